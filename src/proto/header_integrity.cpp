#include "proto/header_integrity.h"

#include "proto/codec.h"

namespace vorn::proto {

std::expected<HeaderIntegrityAad, MessageError> header_integrity_aad(const Message& publication) {
  auto header = publication.get_vorn_header();
  if (!header) return std::unexpected(header.error());
  auto session = publication.get_session_header();
  if (!session) return std::unexpected(session.error());
  auto payload = publication.get_payload();
  if (!payload) return std::unexpected(payload.error());
  auto source = (*header)->get_source();
  if (!source) return std::unexpected(source.error());
  auto destination = (*header)->get_destination();
  if (!destination) return std::unexpected(destination.error());

  HeaderIntegrityAad aad;
  aad.version = 1;
  aad.source = std::move(*source);
  aad.destination = std::move(*destination);
  aad.identity = (*header)->identity;
  aad.session_type = static_cast<std::int32_t>(session_type_from((*session)->session_type));
  aad.session_message_type =
      static_cast<std::int32_t>(session_message_type_from((*session)->session_message_type));
  aad.session_id = (*session)->session_id;
  aad.message_id = (*session)->message_id;
  if (const Content* c = *payload; c && c->content_type) {
    if (const auto* app = std::get_if<0>(&*c->content_type)) aad.payload_type = app->payload_type;
  }
  return aad;
}

std::expected<Bytes, MessageError> build_header_integrity_aad(const Message& publication) {
  auto aad = header_integrity_aad(publication);
  if (!aad) return std::unexpected(aad.error());
  return encode_to_vec(*aad);
}

std::string header_integrity_aad_text(const HeaderIntegrityAad& aad) {
  auto name = [](const std::optional<Name>& n) { return n ? n->display() : std::string("None"); };
  std::string out = "HeaderIntegrityAad { version: " + std::to_string(aad.version);
  out += ", source: " + name(aad.source);
  out += ", destination: " + name(aad.destination);
  out += ", identity: <redacted: " + std::to_string(aad.identity.size()) + " bytes>";
  out += ", session_type: ";
  out += value_name(session_type_from(aad.session_type));
  out += ", session_message_type: ";
  out += value_name(session_message_type_from(aad.session_message_type));
  out += ", session_id: " + std::to_string(aad.session_id);
  out += ", message_id: " + std::to_string(aad.message_id);
  out += ", payload_type: \"";
  for (unsigned char c : aad.payload_type) {
    // The label comes from the sender: keep it on one line.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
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
