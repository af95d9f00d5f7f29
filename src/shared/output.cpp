#include "shared/output.hpp"

#include <string>

#include "platform/process.hpp"

namespace shared {

namespace {

std::string with_line_feed(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  return whole;
}

class ProcessOutput final : public Output {
 public:
  explicit ProcessOutput(bool json) : json_(json) {}

  void line(std::string_view text) override {
    if (!json_) {
      platform::write_stdout(with_line_feed(text));
    }
  }
  void error(std::string_view text) override { platform::write_stderr(with_line_feed(text)); }
  void event(const ipc::Event& e) override {
    if (json_) {
      platform::write_stdout(with_line_feed(ipc::format_event(e)));
    }
  }
  bool json() const override { return json_; }

 private:
  const bool json_;
};

}  // namespace

std::shared_ptr<Output> process_output(bool json) {
  return std::make_shared<ProcessOutput>(json);
}

}  // namespace shared
