#pragma once
// A table buffer of tens of gigabytes for the host builds of the kernel text: an anonymous
// mapping without reserved memory, so only the pages a test writes or reads take room (Linux and
// other POSIX systems only). Zero words everywhere it was not written.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kyv::test_support {

class SparseTables {
 public:
  explicit SparseTables(std::uint64_t words) : bytes_(words * 8) {
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      words_ = static_cast<std::uint64_t*>(p);
    }
  }
  SparseTables(const SparseTables&) = delete;
  SparseTables& operator=(const SparseTables&) = delete;
  ~SparseTables() {
    if (words_ != nullptr) {
      munmap(words_, bytes_);
    }
  }
  // The words, or null when the address space had no room for the mapping.
  [[nodiscard]] std::uint64_t* get() const { return words_; }

 private:
  std::size_t bytes_;
  std::uint64_t* words_ = nullptr;
};

}  // namespace kyv::test_support
