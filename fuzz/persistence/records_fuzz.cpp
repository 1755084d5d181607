// Arbitrary bytes into the session and identity record readers: whatever reads
// must write and read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "persistence/records.h"

namespace {

template <class Record>
void round_trip(std::span<const std::uint8_t> input) {
  auto record = Record::from_json(input);
  if (!record) return;
  auto text = record->to_json();
  // The reader only takes UTF-8 texts, so the writer never fails on what it read.
  if (!text) std::abort();
  auto back = Record::from_json({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  if (!back || !(*back == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip<vorn::persistence::PersistedSession>(input);
  round_trip<vorn::persistence::ExportedIdentity>(input);
  return 0;
}
