// The window's pure rules: which addresses the page may open, which URIs are its own pages,
// the language tags from locale names, and the content types of the page files.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "app/context.hpp"
#include "app/languages.hpp"
#include "app/open_rule.hpp"

namespace {

using gui::app::may_open_address;

// Runs tables of text through the address, page and language rules, which need no window, then
// checks the page files and settings held by a context from create_context. The tests share no
// state, so each can run alone. Where a table gives a page path, the empty string stands for a
// refusal, which ties is_page_uri and page_path to the same verdict.
TEST(OpenRule, AddressesTheDesktopMayOpen) {
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://github.com/kyvpool/kyv-miner/releases/latest", true},
      {"http://example.org", true},
      {"https://ab", true},
      {"https://a/", true},
      {"mailto:someone@example.org", true},
      {"tel:12", true},
      {"https://a", false},  // a word character and nothing more
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://-x", false},
      {"https://a\n", false},
      {"HTTPS://example.org", false},  // the scheme is compared exactly
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"mailto:", false},
      {"tel:+12", false},
      {" https://example.org", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_open_address(c.address), c.allowed) << c.address;
  }
}

TEST(PageUri, OnlyTheEmbeddedOriginIsAPage) {
  struct Case {
    std::string_view uri;
    std::string_view path;  // empty: not a page
  };
  // Scheme and host match in either case, and the path ends at "?" or "#". The host must match
  // whole: a longer name, a port or an "@" after "app" makes it another origin, and "ap" falls
  // short.
  const Case cases[] = {
      {"kyv://app/index.html", "/index.html"},
      {"KYV://App/main.js", "/main.js"},
      {"kyv://app/fonts/figtree-latin-400-normal.woff2?v=1#x",
       "/fonts/figtree-latin-400-normal.woff2"},
      {"kyv://app", "/"},
      {"kyv://app#top", "/"},
      {"kyv://app.example.org/index.html", ""},
      {"kyv://app:8080/index.html", ""},
      {"kyv://app@evil/index.html", ""},
      {"kyv://ap/index.html", ""},
      {"file:///etc/passwd", ""},
      {"https://app/index.html", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A page's path is never empty, since the bare origin gives "/", so the empty string is free
    // to mean that the URI is not a page.
    EXPECT_EQ(gui::app::is_page_uri(c.uri), !c.path.empty()) << c.uri;
    EXPECT_EQ(gui::app::page_path(c.uri), c.path) << c.uri;
  }
}

TEST(Languages, TagsFromLocaleNames) {
  struct Case {
    std::vector<std::string_view> names;
    std::vector<std::string> tags;
  };
  // The codeset and modifier are cut off, "_" becomes "-", and repeats are dropped while the order
  // stays. In the first row de_DE.UTF-8 gives de-DE, de_DE repeats it, de.UTF-8 gives de, de
  // repeats that, and C names no language.
  const std::vector<Case> cases = {
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de-DE", "de"}},
      {{"sv_SE@euro", "sv"}, {"sv-SE", "sv"}},
      {{"en_US.UTF-8", "en_US", "en", "C.UTF-8", "POSIX"}, {"en-US", "en"}},
      {{"C"}, {}},
      {{"", "_", "x y", "de_DE"}, {"de-DE"}},
      {{"pt_BR", "pt_BR.UTF-8"}, {"pt-BR"}},
  };
  for (const Case& c : cases) {
    // front() needs a non-empty list, so each row must hold at least one name.
    EXPECT_EQ(gui::app::language_tags(c.names), c.tags) << c.names.front();
  }
}

TEST(Context, PageFilesWithTheirTypesAndPolicy) {
  const auto context = gui::app::create_context();
  // The lines below dereference the context, so a failed creation has to end the test here.
  ASSERT_TRUE(context) << context.error();
  const auto index = context->page("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(
      std::string_view(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size())
          .find("main.js"),
      std::string_view::npos);
  // Compares addresses, not contents: "/" must lead to the very bytes of index.html, not to a
  // copy.
  EXPECT_EQ(context->page("/")->bytes.data(), index->bytes.data());
  EXPECT_EQ(context->page("/main.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(context->page("/style.css")->content_type, "text/css; charset=utf-8");
  EXPECT_FALSE(context->page("/missing.html"));
  EXPECT_FALSE(context->page("/../CMakeLists.txt"));
  // The policy as the page's build configured it: one line, the fonts from the page itself.
  EXPECT_TRUE(context->policy().starts_with("default-src 'self'; ")) << context->policy();
  EXPECT_NE(context->policy().find("font-src 'self'"), std::string_view::npos);
  EXPECT_EQ(context->policy().find('\n'), std::string_view::npos);
  EXPECT_NE(context->bridge_script().find("kyvHost"), std::string_view::npos);
  // The three adjacent literals join into one, so the search is for the version inside double
  // quotes, as the script would hold it as a string.
  EXPECT_NE(context->bridge_script().find("\"" KYV_VERSION "\""), std::string_view::npos);
  // The Windows window puts its token and the page's address in at run time: the build leaves
  // each placeholder in, once.
  for (const std::string_view holder : {"\"@KYV_BRIDGE_TOKEN@\"", "\"@KYV_PAGE_URL@\""}) {
    const std::size_t at = context->bridge_script().find(holder);
    EXPECT_NE(at, std::string_view::npos) << holder;
    // If the holder was not found, at + 1 wraps round to 0 and this search covers the whole script
    // again, so a missing holder is reported once, by the check above.
    EXPECT_EQ(context->bridge_script().find(holder, at + 1), std::string_view::npos) << holder;
  }
  // The icon is a PNG.
  ASSERT_GE(context->icon_png().size(), 8u);
  // A PNG signature is eight bytes long and has the letters PNG from its second byte on; the size
  // check above makes this index valid.
  EXPECT_EQ(context->icon_png()[1], 'P');
}

TEST(Context, ContentTypes) {
  // The type follows from the file name's ending, and a name without one falls back to plain
  // bytes.
  EXPECT_EQ(gui::app::content_type_for("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(gui::app::content_type_for("/fonts/LICENSE-figtree.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(gui::app::content_type_for("/mark.svg"), "image/svg+xml");
  EXPECT_EQ(gui::app::content_type_for("/blob"), "application/octet-stream");
}

}  // namespace
