// The page as files for the Windows window: the policy's place in the start page, the file:
// URL the web view reports for a path, and the bridge with its placeholders filled.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/file_page.hpp"

namespace {

using gui::app::file_url;
using gui::app::script_for_page;
using gui::app::with_policy_meta;

constexpr std::string_view META =
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)";

TEST(FilePage, PolicyComesRightAfterTheHeadStartTag) {
  struct Case {
    std::string_view html;
    std::string_view expected;  // "" for an error
  };
  const std::string meta(META);
  const std::string cases_html[] = {
      "<!doctype html><html><head><script src=a.js></script></head></html>",
      "<HTML><HEAD lang=en>\n<link rel=stylesheet href=s.css></HEAD>",
      "<html><header></header><head>x",  // <header> is not <head>
      "<html><body>no head</body></html>",
      "<head",
  };
  const std::string expected[] = {
      "<!doctype html><html><head>" + meta + "<script src=a.js></script></head></html>",
      "<HTML><HEAD lang=en>" + meta + "\n<link rel=stylesheet href=s.css></HEAD>",
      "<html><header></header><head>" + meta + "x",
      "",
      "",
  };
  for (std::size_t i = 0; i < std::size(cases_html); ++i) {
    SCOPED_TRACE(cases_html[i]);
    const auto page = with_policy_meta(cases_html[i], "default-src 'self'");
    if (expected[i].empty()) {
      EXPECT_FALSE(page);
    } else {
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(*page, expected[i]);
    }
  }
}

TEST(FilePage, PolicyCannotLeaveTheAttribute) {
  const auto page = with_policy_meta("<head>", R"(a "b" <c> & d)");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; "
            "&lt;c&gt; &amp; d\">");
}

TEST(FilePage, FileUrlOfAWindowsPath) {
  struct Case {
    std::string_view path;
    std::string_view url;
  };
  const Case cases[] = {
      {R"(C:\Users\A\AppData\Local\app.kyvpool.miner\page\index.html)",
       "file:///C:/Users/A/AppData/Local/app.kyvpool.miner/page/index.html"},
      {R"(D:\Program Files (x86)\a b\index.html)",
       "file:///D:/Program%20Files%20%28x86%29/a%20b/index.html"},
      // UTF-8 bytes, and the characters that would end the path or the script's string.
      {"C:\\Users\\J\xC3\xBCrgen\\#?%\"'`\\i.html",
       "file:///C:/Users/J%C3%BCrgen/%23%3F%25%22%27%60/i.html"},
      {R"(C:\a:b~c_d-e)", "file:///C:/a%3Ab~c_d-e"},  // only the drive's colon stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_url(c.path), c.url) << c.path;
  }
}

TEST(FilePage, BridgeGetsTokenAndAddressEverywhere) {
  EXPECT_EQ(script_for_page("t='@KYV_BRIDGE_TOKEN@';u=\"@KYV_PAGE_URL@\";t2='@KYV_BRIDGE_TOKEN@'",
                            "00ff", "file:///C:/p/index.html"),
            "t='00ff';u=\"file:///C:/p/index.html\";t2='00ff'");
  // A value that holds a placeholder's text is not replaced again.
  EXPECT_EQ(script_for_page("@KYV_BRIDGE_TOKEN@@KYV_PAGE_URL@", "@KYV_PAGE_URL@", "u"),
            "@KYV_PAGE_URL@u");
  EXPECT_EQ(script_for_page("no placeholders", "t", "u"), "no placeholders");
}

}  // namespace
