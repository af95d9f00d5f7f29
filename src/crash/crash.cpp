#include "crash/crash.hpp"

namespace crash {

namespace {

constexpr std::uint32_t ACCESS_VIOLATION = 0xC0000005;
constexpr std::uint32_t IN_PAGE_ERROR = 0xC0000006;

void append_location(Line& line, std::uint64_t address, const Module* module) noexcept {
  if (module != nullptr) {
    line.append(" in ");
    line.append(module->file_name);
    line.append("+0x");
    const std::uint64_t offset = address - module->base;
    line.append_hex(offset, offset < (std::uint64_t{1} << 32) ? 8 : 16);
  } else {
    line.append(" at 0x");
    line.append_hex(address, 16);
  }
}

}  // namespace

std::string_view exception_name(std::uint32_t code) noexcept {
  switch (code) {
    case 0x80000002:
      return "datatype misalignment";
    case ACCESS_VIOLATION:
      return "access violation";
    case IN_PAGE_ERROR:
      return "in-page error";
    case 0xC000001D:
      return "illegal instruction";
    case 0xC0000094:
      return "integer division by zero";
    case 0xC0000096:
      return "privileged instruction";
    case 0xC00000FD:
      return "stack overflow";
    case 0xC0000374:
      return "heap corruption";
    case 0xC0000409:
      return "stack buffer overrun";
    default:
      return "exception";
  }
}

std::string_view access_text(std::uint64_t kind) noexcept {
  switch (kind) {
    case ACCESS_READ:
      return " reading 0x";
    case ACCESS_WRITE:
      return " writing 0x";
    case ACCESS_EXECUTE:
      return " executing 0x";
    default:
      return " at 0x";
  }
}

void build_exception_line(Line& line, const ExceptionFacts* facts, const Module* module) noexcept {
  if (facts == nullptr) {
    line.append(PREFIX);
    line.append("unknown exception");
  } else {
    line.append(PREFIX);
    line.append(exception_name(facts->code));
    line.append(" (0x");
    line.append_hex(facts->code, 8);
    line.put(')');
    if ((facts->code == ACCESS_VIOLATION || facts->code == IN_PAGE_ERROR) &&
        facts->parameter_count >= 2) {
      line.append(access_text(facts->parameters[0]));
      line.append_hex(facts->parameters[1], 16);
    }
    append_location(line, facts->address, module);
  }
  line.put('\r');
  line.put('\n');
}

void build_signal_line(Line& line, const SignalFacts& facts, const Module* module) noexcept {
  line.append(PREFIX);
  line.append(facts.name);
  line.append(" (");
  line.append(facts.signal_name);
  line.put(')');
  if (facts.has_data_address) {
    line.append(access_text(facts.access));
    line.append_hex(facts.data_address, 16);
  }
  if (facts.has_instruction) {
    append_location(line, facts.instruction, module);
  }
  line.put('\n');
}

}  // namespace crash
