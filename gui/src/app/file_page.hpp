#pragma once
// The page as files in a folder of the user's, for a web view that can serve no scheme of its
// own (the Windows window): the start page carries its content security policy in a <meta>
// element, the page's address is the folder's file: URL, and the bridge script learns that
// address and the process's token for the host's one bound function. Pure functions; any
// thread.

#include <expected>
#include <string>
#include <string_view>

namespace gui::app {

// `html` with `<meta http-equiv="Content-Security-Policy" content="{policy}">` right after its
// <head> start tag (before any script or style sheet it loads), the policy's `&`, `"`, `<`
// and `>` written as character references. The error says that `html` has no <head>.
[[nodiscard]] std::expected<std::string, std::string> with_policy_meta(std::string_view html,
                                                                       std::string_view policy);

// The file: URL of the absolute Windows path `path` (UTF-8, "C:\\Users\\A\\index.html"):
// "file:///C:/Users/A/index.html", with every byte but letters, digits, "-._~", the drive's
// colon and the separators percent-encoded in upper-case hex, which is how the web view then
// reports the document's address.
[[nodiscard]] std::string file_url(std::string_view path);

// The bridge script with its placeholders @KYV_BRIDGE_TOKEN@ and @KYV_PAGE_URL@ replaced by
// `token` and `page_url` (both plain ASCII that needs no escaping inside a script string).
[[nodiscard]] std::string script_for_page(std::string_view script, std::string_view token,
                                          std::string_view page_url);

}  // namespace gui::app
