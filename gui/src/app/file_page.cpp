#include "app/file_page.hpp"

#include <cstddef>

namespace gui::app {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Where the <head> start tag ends, or npos: "<head>" or "<head " up to its ">", in any case.
std::size_t after_head_tag(std::string_view html) {
  constexpr std::string_view TAG = "<head";
  for (std::size_t at = 0; at + TAG.size() < html.size(); ++at) {
    bool match = true;
    for (std::size_t i = 0; i < TAG.size() && match; ++i) {
      match = lower(html[at + i]) == TAG[i];
    }
    const char next = html[at + TAG.size()];
    if (!match || (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r')) {
      continue;
    }
    const std::size_t end = html.find('>', at + TAG.size());
    return end == std::string_view::npos ? end : end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> with_policy_meta(std::string_view html,
                                                         std::string_view policy) {
  const std::size_t at = after_head_tag(html);
  if (at == std::string_view::npos) {
    return std::unexpected(std::string("the start page has no <head> for its security policy"));
  }
  std::string meta = R"(<meta http-equiv="Content-Security-Policy" content=")";
  for (const char c : policy) {
    switch (c) {
      case '&':
        meta += "&amp;";
        break;
      case '"':
        meta += "&quot;";
        break;
      case '<':
        meta += "&lt;";
        break;
      case '>':
        meta += "&gt;";
        break;
      default:
        meta += c;
    }
  }
  meta += "\">";
  std::string page(html.substr(0, at));
  page.append(meta).append(html.substr(at));
  return page;
}

std::string file_url(std::string_view path) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string url = "file:///";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                       byte == '~' || byte == '/';
    if (byte == '\\') {
      url += '/';
    } else if (plain || (byte == ':' && i == 1)) {
      url += static_cast<char>(byte);
    } else {
      url.append(1, '%').append(1, HEX[byte >> 4]).append(1, HEX[byte & 0xF]);
    }
  }
  return url;
}

std::string script_for_page(std::string_view script, std::string_view token,
                            std::string_view page_url) {
  constexpr std::string_view TOKEN = "@KYV_BRIDGE_TOKEN@";
  constexpr std::string_view URL = "@KYV_PAGE_URL@";
  // One pass: what is put in is never read again.
  std::string text;
  std::size_t at = 0;
  for (std::size_t next = script.find('@'); next != std::string_view::npos;
       next = script.find('@', next + 1)) {
    const std::string_view rest = script.substr(next);
    const bool token_here = rest.starts_with(TOKEN);
    if (!token_here && !rest.starts_with(URL)) {
      continue;
    }
    text.append(script.substr(at, next - at)).append(token_here ? token : page_url);
    at = next + (token_here ? TOKEN : URL).size();
    next = at - 1;
  }
  text.append(script.substr(at));
  return text;
}

}  // namespace gui::app
