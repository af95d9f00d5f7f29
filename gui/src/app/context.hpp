#pragma once
// The application's context: the embedded pages with their content types, the content
// security policy they are served with, the bridge script and the window icon. Built once at
// start-up from what the build embedded, then read-only: any thread may read it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gui::app {

struct PageResource {
  std::span<const std::uint8_t> bytes;
  std::string_view content_type;  // with "; charset=utf-8" for text
};

// The content type served for a page file, from its name's extension;
// "application/octet-stream" for one not known.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

class AppContext {
 public:
  // The page file at `path` ("/index.html"; "/" is the start page), or nothing.
  [[nodiscard]] std::optional<PageResource> page(std::string_view path) const;
  // Every page file's path ("/index.html", "/main.js", ...), sorted.
  [[nodiscard]] std::vector<std::string_view> page_paths() const;
  [[nodiscard]] std::string_view policy() const { return policy_; }
  [[nodiscard]] std::string_view bridge_script() const { return bridge_script_; }
  [[nodiscard]] std::span<const std::uint8_t> icon_png() const { return icon_png_; }

 private:
  friend std::expected<AppContext, std::string> create_context();
  std::map<std::string, PageResource, std::less<>> pages_;
  std::string policy_;
  std::string_view bridge_script_;
  std::span<const std::uint8_t> icon_png_;
};

// Assembles the context from the embedded files; fails when the build left out the start
// page, the policy or the bridge script, or the policy is not one line.
[[nodiscard]] std::expected<AppContext, std::string> create_context();

}  // namespace gui::app
