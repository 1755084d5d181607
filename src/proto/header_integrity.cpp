/*
 * Collects the fields of a publication that the integrity record covers and offers them as a
 * record, as encoded bytes and as printable text. The record and the bytes both start from the
 * same gathering step, so they refuse the same messages with the same errors, and both read the
 * two type numbers through the same helpers. A field added to one has to be added to the other, or
 * the two stop agreeing.
 */
#include "proto/header_integrity.h"

#include "proto/codec.h"
#include "proto/schema.h"

namespace vorn::proto {

namespace {

// The parts of a publication the record covers, by reference; the accessors'
// errors, in their order, for a message that lacks one.
struct AadParts {
  // These refer into the publication, which must outlive the parts; both callers finish with them
  // before returning.
  const VornHeader& header;
  const SessionHeader& session;
  const std::string& payload_type;  // empty unless the content is application data
};

std::expected<AadParts, MessageError> aad_parts(const Message& publication) {
  // Static because the returned parts may refer to it; a local string would be gone by then.
  static const std::string kNoLabel;
  auto header = publication.get_vorn_header();
  if (!header) return std::unexpected(header.error());
  auto session = publication.get_session_header();
  if (!session) return std::unexpected(session.error());
  auto payload = publication.get_payload();
  if (!payload) return std::unexpected(payload.error());
  const VornHeader& h = **header;
  // Names are checked after the three accessors, so a message lacking both payload and source
  // reports the payload error.
  if (!h.source) return std::unexpected(MessageError(MessageError::Kind::SourceNotFound));
  if (!h.destination) return std::unexpected(MessageError(MessageError::Kind::DestinationNotFound));
  const std::string* label = &kNoLabel;
  // The label stays empty when there is no content, its type is unset, or it is not the first
  // alternative. That alternative is picked by index, so reordering the variant would change which
  // content is covered.
  if (const Content* c = *payload; c && c->content_type) {
    if (const auto* app = std::get_if<0>(&*c->content_type)) label = &app->payload_type;
  }
  return AadParts{h, **session, *label};
}

// The number goes through the typed reading first, so the record holds the enum value that reading
// yields, which need not be the number received.
std::int32_t typed_session_type(const SessionHeader& s) {
  return static_cast<std::int32_t>(session_type_from(s.session_type));
}

std::int32_t typed_session_message_type(const SessionHeader& s) {
  return static_cast<std::int32_t>(session_message_type_from(s.session_message_type));
}

}  // namespace

std::expected<HeaderIntegrityAad, MessageError> header_integrity_aad(const Message& publication) {
  auto parts = aad_parts(publication);
  if (!parts) return std::unexpected(parts.error());
  HeaderIntegrityAad aad;
  // The byte builder below has its own version constant, which must stay equal to this one.
  aad.version = 1;
  aad.source = parts->header.source;
  aad.destination = parts->header.destination;
  aad.identity = parts->header.identity;
  aad.session_type = typed_session_type(parts->session);
  aad.session_message_type = typed_session_message_type(parts->session);
  aad.session_id = parts->session.session_id;
  aad.message_id = parts->session.message_id;
  aad.payload_type = parts->payload_type;
  return aad;
}

// The same bytes as encode_to_vec(header_integrity_aad(publication)), written
// straight from the publication: the record would copy both names, the token and
// the payload label only to encode them once. Both MLS sealing and opening build
// it for every message.
std::expected<Bytes, MessageError> build_header_integrity_aad(const Message& publication) {
  auto parts = aad_parts(publication);
  if (!parts) return std::unexpected(parts.error());
  const VornHeader& h = parts->header;
  const SessionHeader& sh = parts->session;
  const std::uint32_t version = 1;
  const std::int32_t kind = typed_session_type(sh);
  const std::int32_t message_kind = typed_session_message_type(sh);

  // Field numbers as in HeaderIntegrityAad's schema.
  const std::size_t size = wire::field_size<1>(version) + wire::field_size<2>(h.source) +
                           wire::field_size<3>(h.destination) + wire::field_size<4>(h.identity) +
                           wire::field_size<5>(kind) + wire::field_size<6>(message_kind) +
                           wire::field_size<7>(sh.session_id) + wire::field_size<8>(sh.message_id) +
                           wire::field_size<9>(parts->payload_type);
  Bytes out(size);
  std::uint8_t* p = out.data();
  // Each write returns the position after its field, where the next one starts. Sealing and
  // opening both rely on these bytes, so the order and numbers can't change on one side alone.
  p = wire::write_field<1>(version, p);
  p = wire::write_field<2>(h.source, p);
  p = wire::write_field<3>(h.destination, p);
  p = wire::write_field<4>(h.identity, p);
  p = wire::write_field<5>(kind, p);
  p = wire::write_field<6>(message_kind, p);
  p = wire::write_field<7>(sh.session_id, p);
  p = wire::write_field<8>(sh.message_id, p);
  wire::write_field<9>(parts->payload_type, p);
  return out;
}

std::string header_integrity_aad_text(const HeaderIntegrityAad& aad) {
  auto name = [](const std::optional<Name>& n) { return n ? n->display() : std::string("None"); };
  std::string out = "HeaderIntegrityAad { version: " + std::to_string(aad.version);
  out += ", source: " + name(aad.source);
  out += ", destination: " + name(aad.destination);
  // Only the length of the identity is shown, so the token itself stays out of the text.
  out += ", identity: <redacted: " + std::to_string(aad.identity.size()) + " bytes>";
  out += ", session_type: ";
  out += value_name(session_type_from(aad.session_type));
  out += ", session_message_type: ";
  out += value_name(session_message_type_from(aad.session_message_type));
  out += ", session_id: " + std::to_string(aad.session_id);
  out += ", message_id: " + std::to_string(aad.message_id);
  out += ", payload_type: \"";
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative, pass the < 0x20
  // test and index hex below its start. As it is they are copied unchanged, so UTF-8 labels stay
  // readable.
  for (unsigned char c : aad.payload_type) {
    // The label comes from the sender: keep it on one line.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      // High digit first: a newline, 0x0A, gives 0 and then a, written as \x0a. Quotes and
      // backslashes are escaped the same way, so a label can't appear to close its own quotes.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\" }";
  return out;
}

}  // namespace vorn::proto
