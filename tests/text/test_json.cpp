// The one JSON reader: the whole text is one value, its nesting is bounded, repeated keys are
// refused where asked, and a fault says where the text stops being JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/json.hpp"

namespace {

using nlohmann::json;
using Kind = text::JsonError::Kind;

std::string with_nul(std::string before, std::string after) {
  return before + '\0' + after;
}

TEST(ReadJson, TheWholeTextIsOneValue) {
  struct Case {
    std::string text;
    std::optional<json> value;  // empty: a syntax fault
    std::size_t offset = 0;     // of the fault
    bool at_end = false;
  };
  const Case cases[] = {
      {R"({"a":[1,2]})", json{{"a", {1, 2}}}},
      {" \r\n\t{}\n ", json::object()},
      {"\xEF\xBB\xBF{\"a\":1}", json{{"a", 1}}},  // a byte-order mark is skipped
      {"3", json(3)},
      {"", std::nullopt, 0, true},
      {"{\"a\":", std::nullopt, 5, true},
      {"{} {}", std::nullopt, 3},
      {"{}\nx", std::nullopt, 3},
      {"{\"a\":\xFF}", std::nullopt, 5},
      // nlohmann stops at a NUL byte as if the text ended there; the reader does not.
      {with_nul("{}", ""), std::nullopt, 2},
      {with_nul(R"({"a":1})", "junk"), std::nullopt, 7},
      {with_nul("{} ", " "), std::nullopt, 3},
      {with_nul("{\"a\":", "1}"), std::nullopt, 5},
      {with_nul("{\"a", "\"}"), std::nullopt, 3},  // inside a string
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.text);
    const auto read = text::read_json(c.text, {.max_depth = 8});
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << shown;
      EXPECT_EQ(*read, *c.value) << shown;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << shown;
    EXPECT_EQ(read.error().kind, Kind::syntax) << shown;
    EXPECT_EQ(read.error().offset, c.at_end ? c.text.size() : c.offset) << shown;
    EXPECT_EQ(read.error().at_end, c.at_end) << shown;
  }
}

TEST(ReadJson, NestingIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  for (const std::size_t limit : {1u, 2u, 32u, 64u}) {
    EXPECT_TRUE(text::read_json(nested(limit), {.max_depth = limit})) << limit;
    const auto deeper = text::read_json(nested(limit + 1), {.max_depth = limit});
    ASSERT_FALSE(deeper) << limit;
    EXPECT_EQ(deeper.error().kind, Kind::too_deep) << limit;
  }
  // Objects count as arrays do, and a hostile depth is refused without reading it all.
  EXPECT_TRUE(text::read_json(R"({"a":{"b":[1]}})", {.max_depth = 3}));
  EXPECT_FALSE(text::read_json(R"({"a":{"b":[1]}})", {.max_depth = 2}));
  EXPECT_EQ(text::read_json(std::string(1 << 20, '['), {.max_depth = 32}).error().kind,
            Kind::too_deep);
  EXPECT_TRUE(text::read_json("7", {.max_depth = 0}));
  EXPECT_FALSE(text::read_json("[]", {.max_depth = 0}));
}

TEST(ReadJson, RepeatedKeysWhereRefused) {
  struct Case {
    const char* text;
    std::size_t unique_from;
    bool refused;
  };
  const Case cases[] = {
      {R"({"k":1,"k":2})", 0, false},
      {R"({"k":1,"k":2})", 1, true},
      {R"({"k":1,"k":2})", 2, false},  // the outermost object may repeat a key
      {R"({"k":{"a":1,"a":2}})", 2, true},
      {R"({"k":{"a":1},"j":{"a":2}})", 2, false},  // sibling objects have keys of their own
      {R"({"k":{"a":{"x":1},"b":{"x":1}}})", 2, false},
      {R"({"k":[{"a":1,"a":2}]})", 2, true},  // arrays count as levels
      {R"({"k":{"a":1,"b":2}})", 1, false},
  };
  for (const Case& c : cases) {
    const auto read =
        text::read_json(c.text, {.max_depth = 8, .unique_keys_from_depth = c.unique_from});
    EXPECT_EQ(!read.has_value(), c.refused) << c.text << " from " << c.unique_from;
    if (!read) {
      EXPECT_EQ(read.error().kind, Kind::repeated_key) << c.text;
    }
  }
  EXPECT_EQ(*text::read_json(R"({"k":1,"k":2})", {.max_depth = 1}), (json{{"k", 2}}));
}

TEST(ReadJson, RepeatedKeysRefusedOnlyWhereTheCallerReadsThem) {
  // "w" at the second level counts; every other key may repeat.
  const auto reads_w = [](std::size_t depth, std::string_view key) {
    return depth == 2 && key == "w";
  };
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {R"({"k":{"w":1,"w":2}})", true},
      {R"({"k":{"w":1,"w":1}})", true},  // even with the same value
      {R"({"k":{"x":1,"x":2,"w":1}})", false},
      {R"({"w":1,"w":2})", false},              // the first level
      {R"({"k":{"x":{"w":1,"w":2}}})", false},  // the third level
      {R"({"k":{"w":1},"j":{"w":2}})", false},  // sibling objects
      {R"({"k":{"W":1,"W":2,"w":0}})", false},  // case counts
      {R"({"k":[{"w":1,"w":2}]})", false},      // an array's object is a level deeper
  };
  for (const auto& c : cases) {
    const auto read = text::read_json(c.text, {.max_depth = 8, .unique_key = reads_w});
    EXPECT_EQ(!read.has_value(), c.refused) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().kind, Kind::repeated_key) << c.text;
    }
  }
  // The rule by depth still holds beside it.
  EXPECT_FALSE(
      text::read_json(R"({"k":{"x":1,"x":2}})",
                      {.max_depth = 8, .unique_keys_from_depth = 2, .unique_key = reads_w}));
}

TEST(ReadJson, FaultsAreWordedWithTheirPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"{\"a\":1,\n\"b\":}", "not valid JSON at line 2 column 5"},
      {"{\"\u00e9\u00e9\":x}", "not valid JSON at line 1 column 7"},
      {"{}\n\n x", "not valid JSON at line 3 column 2"},
      {"{\"a\":", "unexpected end of input at line 1 column 6"},
      {std::string(65, '['), "nested deeper than 64 levels"},
      {R"({"k":1,"k":2})", "a key given twice"},
  };
  const text::JsonLimits limits{.max_depth = 64, .unique_keys_from_depth = 1};
  for (const Case& c : cases) {
    const auto read = text::read_json(c.text, limits);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(text::json_error_text(c.text, read.error(), limits), c.error) << c.text;
  }
}

TEST(JsonDepth, CountsLevelsOfAnyValue) {
  EXPECT_EQ(text::json_depth(json(3)), 0u);
  EXPECT_EQ(text::json_depth(json::array()), 1u);
  EXPECT_EQ(text::json_depth(json{{"a", {1, {{"b", json::object()}}}}}), 4u);
  json deep = 1;
  for (int i = 0; i < 100000; ++i) {  // no recursion: a depth that would exhaust the stack
    deep = json::array({std::move(deep)});
  }
  EXPECT_EQ(text::json_depth(deep), 100000u);
  deep.clear();
}

}  // namespace
