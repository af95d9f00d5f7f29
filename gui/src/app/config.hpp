#pragma once
// The application's built-in configuration: identity, the one window, the content security
// policy and the scheme its pages are served from. Nothing is read at run time; the values
// that are build settings (the release service's origin) come in through the build.
// Plain constants and pure functions: callable from any thread.

#include <string>
#include <string_view>

namespace gui::app {

inline constexpr std::string_view PRODUCT_NAME = "kyvpool miner";
inline constexpr std::string_view IDENTIFIER = "app.kyvpool.miner";
inline constexpr std::string_view WINDOW_TITLE = "kyvpool miner";
inline constexpr int WINDOW_WIDTH = 1000;
inline constexpr int WINDOW_HEIGHT = 980;
inline constexpr int WINDOW_MIN_WIDTH = 760;
inline constexpr int WINDOW_MIN_HEIGHT = 660;

// The pages are served from one origin of a scheme of our own; no other origin is ever loaded
// into the window.
inline constexpr std::string_view PAGE_SCHEME = "kyv";
inline constexpr std::string_view PAGE_HOST = "app";
inline constexpr std::string_view PAGE_ORIGIN = "kyv://app";
inline constexpr std::string_view START_PAGE = "kyv://app/index.html";

// The start-up failure of the window toolkit, followed by ": " and the cause.
inline constexpr std::string_view START_FAILURE = "kunde inte starta kyvpool miner";
inline constexpr int EXIT_START_FAILURE = 101;

// True when `uri` lies on the pages' origin: scheme and host equal (ASCII case-insensitive,
// as URIs compare them), with a path or nothing after the host, and no user or port part.
[[nodiscard]] bool is_page_uri(std::string_view uri);

// The page's path inside the origin ("/index.html"), or empty when `uri` is not a page URI;
// the query and fragment are dropped.
[[nodiscard]] std::string page_path(std::string_view uri);

}  // namespace gui::app
