// The host core's face to the window: the framework's part of a page call (argument object,
// unknown names) around the dispatcher.
#include "host.hpp"

#include "commands.hpp"
#include "platform/files.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"

namespace gui {

struct Host::Impl {
  std::shared_ptr<App> app;
};

std::string_view app_version() noexcept {
  return KYV_VERSION;
}

namespace {

std::expected<std::filesystem::path, std::string> own_executable(const HostOptions& options) {
  if (!options.executable.empty()) {
    return options.executable;
  }
  return platform::current_executable();
}

}  // namespace

Host::Host(EventSink sink, HostOptions options)
    : impl_(std::make_shared<Impl>(std::make_shared<App>(std::move(sink), own_executable(options),
                                                         KYV_DEFAULT_POOL_HOST))) {}

Host::~Host() = default;

void Host::invoke(std::string_view command, const nlohmann::json& args, Responder respond) {
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& arguments = args.is_null() ? empty : args;
  const std::string name = text::valid_utf8(command);
  if (!arguments.is_object()) {
    respond(std::unexpected("invalid args for command " + name + ": not an object"));
    return;
  }
  if (text::json_depth(arguments) > MAX_JSON_DEPTH + 1) {
    respond(std::unexpected("invalid args for command " + name + ": nested deeper than " +
                            std::to_string(MAX_JSON_DEPTH) + " levels"));
    return;
  }
  if (!invoke_handler(impl_->app, command, arguments, respond)) {
    respond(std::unexpected("command " + name + " not found"));
  }
}

}  // namespace gui
