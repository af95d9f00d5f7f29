// The quoting of a Windows command line.
#include "platform/argument_quoting.hpp"

namespace platform {

// Holds backslashes back as a count until the next character shows whether they must be doubled;
// the command line joins such results with blanks.
std::string quote_windows_argument(std::string_view argument) {
  // Left bare, an empty argument would vanish from the list.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote gives 1 * 2 + 1 = 3.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Undoubled, a trailing backslash would escape the closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& arguments) {
  std::string command = quote_windows_argument(program);
  for (const std::string& argument : arguments) {
    command += ' ';
    command += quote_windows_argument(argument);
  }
  return command;
}

}  // namespace platform
