// The header-integrity record: the end-to-end parts of a publication's routing and
// session headers, encoded as the bytes that MLS binds as additional data and that
// the session layer signs into `e2e_header_sig`. Fields that nodes rewrite on the
// way (ttl, forwarding ids, MAC, signature) are left out, so both ends rebuild the
// same bytes.
#pragma once

#include <expected>
#include <string>

#include "proto/errors.h"
#include "proto/messages.h"

namespace vorn::proto {

// The record of a publication. A message that is not a validated publication gets
// the accessor's error instead of a record.
std::expected<HeaderIntegrityAad, MessageError> header_integrity_aad(const Message& publication);

// Its protobuf encoding: always starts with 08 01.
std::expected<Bytes, MessageError> build_header_integrity_aad(const Message& publication);

// The text form used when a mismatch is reported: names in their text form, enums
// by value name, the identity token redacted to its length.
std::string header_integrity_aad_text(const HeaderIntegrityAad& aad);

}  // namespace vorn::proto
