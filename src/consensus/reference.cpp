#include "consensus/consensus.hpp"
#include "kyvhash/lib.hpp"

// The reference hash lives apart from the pure arithmetic so that programs using only the
// arithmetic do not pull in the proof-of-work library.

namespace consensus {

Hash kyvhash_reference(const Header& header) {
  const kyvhash::Outcome ready = kyvhash::initialize();
  if (!ready) {
    kyvhash::fatal_error(ready.error().text());
  }
  return kyvhash::raw_hash(header);
}

void kyvhash_reference_many(std::span<const Header> headers, std::span<Hash> out) {
  const kyvhash::Outcome ready = kyvhash::initialize();
  if (!ready) {
    kyvhash::fatal_error(ready.error().text());
  }
  static_assert(sizeof(Header) == 80);
  kyvhash::raw_hash_many(
      std::span(reinterpret_cast<const std::uint8_t*>(headers.data()), headers.size_bytes()),
      sizeof(Header), out.first(headers.size()));
}

}  // namespace consensus
