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

}  // namespace consensus
