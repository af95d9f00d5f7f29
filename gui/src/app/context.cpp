#include "app/context.hpp"

#include <array>
#include <utility>

#include "app/embedded.hpp"

namespace gui::app {

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Type, 8> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  }};
  for (const Type& type : types) {
    if (key.ends_with(type.extension)) {
      return type.type;
    }
  }
  return "application/octet-stream";
}

std::optional<PageResource> AppContext::page(std::string_view path) const {
  if (path == "/") {
    path = "/index.html";
  }
  const auto it = pages_.find(path);
  if (it == pages_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string_view> AppContext::page_paths() const {
  std::vector<std::string_view> paths;
  paths.reserve(pages_.size());
  for (const auto& [path, page] : pages_) {
    paths.emplace_back(path);
  }
  return paths;
}

std::expected<AppContext, std::string> create_context() {
  AppContext context;
  for (const EmbeddedFile& file : embedded_page_files()) {
    context.pages_.emplace(std::string(file.key),
                           PageResource{file.bytes, content_type_for(file.key)});
  }
  if (!context.pages_.contains("/index.html")) {
    return std::unexpected(std::string("the build embedded no /index.html"));
  }
  std::string policy(embedded_policy());
  while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) {
    policy.pop_back();
  }
  if (policy.empty() || policy.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("the embedded content security policy is not one line"));
  }
  context.policy_ = std::move(policy);
  context.bridge_script_ = embedded_bridge_script();
  if (context.bridge_script_.empty()) {
    return std::unexpected(std::string("the build embedded no bridge script"));
  }
  context.icon_png_ = embedded_window_icon();
  return context;
}

}  // namespace gui::app
