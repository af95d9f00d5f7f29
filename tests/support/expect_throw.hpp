#pragma once
// The library's errors are exceptions whose texts are part of its contract: this checks both
// the type and the exact text.

#include <gtest/gtest.h>

#include <string_view>

namespace testing_support {

// Expects `f` to throw E with exactly `text`.
template <class E, class F>
void expect_throw_text(F&& f, std::string_view text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const E& e) {
    EXPECT_EQ(std::string_view(e.what()), text);
  }
}

}  // namespace testing_support
