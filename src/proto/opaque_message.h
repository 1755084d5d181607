// `OpaqueMessage`: a message field the node carries but never reads, held as its
// encoded fields.
//
// The one such field is the free-form metadata of a data-plane endpoint that a
// node reports to its control plane (a JSON-like struct the control plane
// interprets). Keeping its bytes spares the codec a model of JSON values. The
// codec writes it as any present message (key, length, the bytes) and, like
// protobuf's merge of an embedded message, appends a further occurrence's bytes
// to the ones held: parsing the concatenation is merging the two.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::proto {

struct OpaqueMessage {
  std::vector<std::uint8_t> fields;  // the message's encoding, without key or length
  bool operator==(const OpaqueMessage&) const = default;
};

}  // namespace vorn::proto
