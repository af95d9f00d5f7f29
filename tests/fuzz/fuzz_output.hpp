#pragma once
// An output that checks what the code under test reports instead of showing it: every text line
// valid UTF-8 and one line, every event one line of strict JSON.

#include <string_view>

#include "fuzz_check.hpp"
#include "ipc/ipc.hpp"
#include "shared/output.hpp"
#include "text/utf8.hpp"

class CheckingOutput final : public shared::Output {
 public:
  void line(std::string_view l) override { check_text(l); }
  void error(std::string_view l) override { check_text(l); }
  void event(const ipc::Event& e) override { check_json_line(ipc::format_event(e)); }
  [[nodiscard]] bool json() const override { return false; }

 private:
  static void check_text(std::string_view l) {
    FUZZ_CHECK(text::is_utf8(l));
    FUZZ_CHECK(l.find('\n') == std::string_view::npos);
  }
};
