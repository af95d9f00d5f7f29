// What both forms of the file services share: the ownership of an output file. Its system calls
// are in files_posix.cpp and files_win.cpp.
#include "platform/files.hpp"

#include <utility>

namespace platform {

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  (void)close();
}

}  // namespace platform
