// Byte-exact encodings and the decoding rules of the data-plane codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "proto/builder.h"
#include "proto/codec.h"
#include "proto/schema.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

struct Golden {
  std::string what;
  Bytes encoded;      // what our encoder wrote
  std::string expected;
  bool decodes_back;  // decoding the expected bytes gives the value again
  std::size_t len;    // encoded_len
};

template <class T>
Golden golden(std::string what, const T& value, std::string_view expected_hex) {
  const Bytes expected = hex(expected_hex);
  auto back = decode_as<T>(expected);
  return Golden{std::move(what), encode_to_vec(value), to_hex(expected), back && *back == value,
                encoded_len(value)};
}

VornHeader header_with(std::function<void(VornHeader&)> f) {
  VornHeader h;
  f(h);
  return h;
}

TEST(CodecGolden, EveryFixedEncoding) {
  Message link_with_meta = wrap(Link{});
  link_with_meta.metadata["k"] = "v";

  Subscribe max_id;
  max_id.subscription_id = ~std::uint64_t{0};

  Publish zero_session;
  zero_session.session = SessionHeader{};
  Publish empty_content;
  empty_content.msg = Content{};

  LinkNegotiationPayload kem_empty;
  kem_empty.link_kem_payload = Bytes{};
  LinkNegotiationPayload remote_request;
  remote_request.connection_type = 0;
  remote_request.is_reply = false;
  LinkNegotiationPayload type_seven;
  type_seven.connection_type = 7;

  JoinReplyPayload key_package_empty;
  key_package_empty.key_package = Bytes{};
  Participant settings_only;
  settings_only.settings = ParticipantSettings{};
  Participant sends;
  sends.settings = ParticipantSettings{true, false};
  Participant offline;
  offline.status = 1;
  Participant status_minus_one;
  status_minus_one.status = -1;
  GroupUpdatePayload remove;
  remove.op = 1;
  GroupUpdatePayload op_five;
  op_five.op = 5;
  JoinRequestPayload timers_zero;
  timers_zero.timer_settings = TimerSettings{};
  UpdateParticipantStatePayload empty_participant;
  empty_participant.participant = Name{};
  UpdateParticipantStatePayload state_seven;
  state_seven.new_state = 7;

  EncodedName no_id_value{0, 0, 0, NameId{kU64Max, kU64Max}};
  EncodedName zero_id{0, 0, 0, NameId{0, 0}};

  const Golden table[] = {
      golden("default Message", Message{}, ""),
      golden("subscription ack", wrap(SubscriptionAck{1, true, ""}), "32 04 08 01 10 01"),
      golden("unsubscribe 300", wrap(Unsubscribe{std::nullopt, 300}), "12 03 10 AC 02"),
      golden("subscribe with empty header", wrap(Subscribe{VornHeader{}, 0}), "0A 02 0A 00"),
      golden("link before metadata", link_with_meta, "2A 00 22 06 0A 01 6B 12 01 76"),
      golden("subscription id 2^64-1", wrap(max_id), "0A 0B 10 FF FF FF FF FF FF FF FF FF 01"),
      golden("header defaults", VornHeader{}, ""),
      golden("recv_from present 0", header_with([](auto& h) { h.recv_from = 0; }), "38 00"),
      golden("error present false", header_with([](auto& h) { h.error = false; }), "50 00"),
      golden("header_mac present empty", header_with([](auto& h) { h.header_mac = Bytes{}; }),
             "5A 00"),
      golden("fanout 0 and ttl 0 not written",
             header_with([](auto& h) { h.fanout = 0; h.ttl = 0; }), ""),
      golden("name id both zero", zero_id, "22 00"),
      golden("name id no-id value", no_id_value,
             "22 16 08 FF FF FF FF FF FF FF FF FF 01 10 FF FF FF FF FF FF FF FF FF 01"),
      golden("link kem payload present empty", kem_empty, "42 00"),
      golden("remote request writes nothing", remote_request, ""),
      golden("connection type 7", type_seven, "28 07"),
      golden("publish with zero session header", wrap(zero_session), "1A 02 12 00"),
      golden("session_type -1", SessionHeader{-1, 0, 0, 0}, "08 FF FF FF FF FF FF FF FF FF 01"),
      golden("session_id u32 max", SessionHeader{0, 0, 4294967295u, 0}, "18 FF FF FF FF 0F"),
      golden("session_message_type 25", SessionHeader{0, 25, 0, 0}, "10 19"),
      golden("discovery request content", command(DiscoveryRequestPayload{}), "12 02 0A 00"),
      golden("empty app payload content",
             Content{ContentType{std::in_place_index<0>, ApplicationPayload{}}}, "0A 00"),
      golden("content without member", Content{}, ""),
      golden("publish with empty content", empty_content, "1A 00"),
      golden("key package present empty", key_package_empty, "0A 00"),
      golden("participant settings only", settings_only, "12 00"),
      golden("participant sends data", sends, "12 02 08 01"),
      golden("participant offline", offline, "18 01"),
      golden("participant online", Participant{}, ""),
      golden("participant status -1", status_minus_one, "18 FF FF FF FF FF FF FF FF FF 01"),
      golden("group update remove", remove, "08 01"),
      golden("group update add", GroupUpdatePayload{}, ""),
      golden("group update op 5", op_five, "08 05"),
      golden("timer settings", TimerSettings{1000, 3}, "08 E8 07 10 03"),
      golden("join request with zero timers", timers_zero, "0A 00"),
      golden("empty proposal", GroupProposalPayload{}, ""),
      golden("discovery request payload", DiscoveryRequestPayload{}, ""),
      golden("discovery reply payload", DiscoveryReplyPayload{}, ""),
      golden("leave request payload", LeaveRequestPayload{}, ""),
      golden("leave reply payload", LeaveReplyPayload{}, ""),
      golden("group ack payload", GroupAckPayload{}, ""),
      golden("group nack payload", GroupNackPayload{}, ""),
      golden("heartbeat epoch 5 member", CommandPayload{HeartbeatPayload{5}}, "6A 02 08 05"),
      golden("heartbeat epoch 0 member", CommandPayload{HeartbeatPayload{0}}, "6A 00"),
      golden("heartbeat epoch max", HeartbeatPayload{~std::uint64_t{0}},
             "08 FF FF FF FF FF FF FF FF FF 01"),
      golden("update state member", CommandPayload{UpdateParticipantStatePayload{}}, "72 00"),
      golden("rejoin request member", CommandPayload{RejoinRequestPayload{}}, "7A 00"),
      golden("rejoin reply member", CommandPayload{RejoinReplyPayload{}}, "82 01 00"),
      golden("update state with empty participant", empty_participant, "0A 00"),
      golden("new state 7", state_seven, "10 07"),
      golden("mls payload", MlsPayload{3, {1, 2}}, "08 03 12 02 01 02"),
      golden("rejoin reply like mls payload", RejoinReplyPayload{3, {1, 2}}, "08 03 12 02 01 02"),
  };
  for (const auto& g : table) {
    SCOPED_TRACE(g.what);
    EXPECT_EQ(to_hex(g.encoded), g.expected);
    EXPECT_EQ(g.len, g.encoded.size());
    EXPECT_TRUE(g.decodes_back);
  }
}

TEST(CodecGolden, EmptyMetadataEntryIsAnItemAndIsWrittenAgain) {
  auto m = decode(hex("22 00"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->metadata.size(), 1u);
  EXPECT_EQ(m->metadata.at(""), "");
  EXPECT_EQ(to_hex(encode(*m)), "22 00");
}

TEST(CodecDecode, OrderAndRepetition) {
  // Metadata first, link second: same message as the canonical order.
  auto reordered = decode(hex("22 06 0A 01 6B 12 01 76 2A 00"));
  ASSERT_TRUE(reordered);
  Message expected = wrap(Link{});
  expected.metadata["k"] = "v";
  EXPECT_EQ(*reordered, expected);

  // The last member on the wire decides the kind.
  auto last_wins = decode(hex("0A 02 10 05 1A 00"));
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(*last_wins, wrap(Publish{}));

  // Two subscribes merge; a zero id in the second is not written, so the first stays.
  VornHeader h1;
  h1.fanout = 3;
  h1.identity = "a";
  VornHeader h2;
  h2.ttl = 4;
  const Bytes first = encode(wrap(Subscribe{h1, 5}));
  auto merged = decode(cat({first, encode(wrap(Subscribe{h2, 9}))}));
  ASSERT_TRUE(merged);
  const auto& sub = std::get<Subscribe>(*merged->message_type);
  EXPECT_EQ(sub.subscription_id, 9u);
  EXPECT_EQ(sub.header->fanout, 3u);
  EXPECT_EQ(sub.header->identity, "a");
  EXPECT_EQ(sub.header->ttl, 4u);
  auto kept = decode(cat({first, encode(wrap(Subscribe{h2, 0}))}));
  EXPECT_EQ(std::get<Subscribe>(*kept->message_type).subscription_id, 5u);

  // A repeated metadata key keeps the later value.
  auto dup = decode(hex("22 06 0A 01 6B 12 01 31 22 06 0A 01 6B 12 01 32"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->metadata.at("k"), "2");
  // An entry without value, and one without key.
  auto partial = decode(hex("22 03 0A 01 61 22 03 12 01 62"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->metadata.at("a"), "");
  EXPECT_EQ(partial->metadata.at(""), "b");
}

// The decoder first takes each message's fields in the order it writes them
// and searches by number only for what is left; searching for every field
// must give the same value or the same error, whatever the order, repetition
// or damage of the input.
template <class T>
std::expected<T, DecodeError> decode_by_search(const Bytes& bytes) {
  std::expected<T, DecodeError> out{std::in_place};
  wire::Cursor c{bytes.data(), bytes.data() + bytes.size(), nullptr, false};
  DecodeError err;
  if (!wire::merge_body(*out, c, c.end, wire::kRecursionLimit, err)) out = std::unexpected(std::move(err));
  return out;
}

TEST(CodecDecode, FieldsInWriteOrderOrNotDecodeAlike) {
  VornHeader full = VornHeader::make(*Name::from_strings("org", "ns", "source").with_id(7),
                                     Name::from_strings("org", "ns", "destination"), "identity");
  full.recv_from = 1;
  full.forward_to = 2;
  full.incoming_conn = 3;
  full.error = true;
  full.header_mac = Bytes(32, 0x11);
  full.e2e_header_sig = Bytes{1, 2, 3};
  // Each field of `full` encoded alone; concatenated they merge into `full`.
  std::vector<Bytes> fields;
  const auto field = [&](auto set) {
    VornHeader h;
    set(h);
    fields.push_back(encode_to_vec(h));
  };
  field([&](VornHeader& h) { h.source = full.source; });
  field([&](VornHeader& h) { h.destination = full.destination; });
  field([&](VornHeader& h) { h.identity = full.identity; });
  field([&](VornHeader& h) { h.fanout = full.fanout; });
  field([&](VornHeader& h) { h.version = full.version; });
  field([&](VornHeader& h) { h.ttl = full.ttl; });
  field([&](VornHeader& h) { h.recv_from = full.recv_from; });
  field([&](VornHeader& h) { h.forward_to = full.forward_to; });
  field([&](VornHeader& h) { h.incoming_conn = full.incoming_conn; });
  field([&](VornHeader& h) { h.error = full.error; });
  field([&](VornHeader& h) { h.header_mac = full.header_mac; });
  field([&](VornHeader& h) { h.e2e_header_sig = full.e2e_header_sig; });
  Bytes reversed;
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) reversed.insert(reversed.end(), it->begin(), it->end());
  Bytes rotated;  // from the middle on, then the start
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Bytes& f = fields[(i + 5) % fields.size()];
    rotated.insert(rotated.end(), f.begin(), f.end());
  }
  VornHeader later_ttl = full;
  later_ttl.ttl = 5;
  VornHeader with_unknown = full;
  with_unknown.fanout = 0;

  struct Case {
    const char* what;
    Bytes input;
    std::optional<VornHeader> expected;  // nothing: must fail
  } cases[] = {
      {"every field in write order", encode_to_vec(full), full},
      {"every field in reverse order", reversed, full},
      {"the second half first", rotated, full},
      {"a field again after the rest", cat({encode_to_vec(full), hex("30 05")}), later_ttl},
      {"an unknown field between known ones",
       cat({fields[0], fields[1], fields[2], hex("F8 01 09 A2 06 01 00"), fields[4], fields[5], fields[6], fields[7],
            fields[8], fields[9], fields[10], fields[11]}),
       with_unknown},
      {"ttl written as bytes", cat({fields[0], fields[1], hex("32 01 00")}), std::nullopt},
      {"fanout cut at the end", cat({fields[0], fields[1], fields[2], hex("20 FF")}), std::nullopt},
      {"a name's length past the header", hex("0A 09 0A 01"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ordered = decode_as<VornHeader>(c.input);
    auto searched = decode_by_search<VornHeader>(c.input);
    ASSERT_EQ(ordered.has_value(), c.expected.has_value()) << (ordered ? "" : ordered.error().display());
    ASSERT_EQ(searched.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*ordered, *c.expected);
      EXPECT_EQ(*searched, *c.expected);
    } else {
      EXPECT_EQ(ordered.error().display(), searched.error().display());
    }
  }

  // Members of a oneof and repeated entries around them, in a whole message:
  // metadata before and after the member, a member replaced by a later one,
  // and a CommandPayload member whose key takes two bytes.
  struct Whole {
    const char* what;
    Bytes input;
  } wholes[] = {
      {"metadata around the member", hex("22 06 0A 01 61 12 01 31 1A 02 12 00 22 06 0A 01 62 12 01 32")},
      {"member replaced", hex("2A 00 1A 02 12 00 0A 02 10 05")},
      {"two-byte member key", hex("1A 09 1A 07 12 05 82 01 02 08 04")},
      {"member cut short", hex("1A 09 1A 07 12 05 82 01 04 08")},
  };
  for (const auto& w : wholes) {
    SCOPED_TRACE(w.what);
    auto ordered = decode_as<Message>(w.input);
    auto searched = decode_by_search<Message>(w.input);
    ASSERT_EQ(ordered.has_value(), searched.has_value());
    if (ordered)
      EXPECT_EQ(*ordered, *searched);
    else
      EXPECT_EQ(ordered.error().display(), searched.error().display());
  }
}

// A name inside a header is read in one pass when it is written as the
// encoder writes it, and the general way otherwise: both must give the same
// value or the same error for names near the written form.
TEST(CodecDecode, NamesNearTheWrittenFormDecodeAsBySearch) {
  const auto delimited = [](std::uint8_t key, const Bytes& body) {
    Bytes out{key, static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const Name full = *Name::from_strings("org", "apps", "publisher").with_id((u128{3} << 64) | 4);
  const Bytes encoded = encode_to_vec(*full.name);
  const Bytes texts = encode_to_vec(*full.str_name);
  const Bytes written = encode_to_vec(full);
  ASSERT_EQ(written, cat({delimited(0x0A, encoded), delimited(0x12, texts)}));
  const Bytes c0 = encode_to_vec(EncodedName{full.name->component_0, 0, 0, std::nullopt});
  const Bytes id = encode_to_vec(*full.name->name_id);

  Name no_id = full;
  no_id.name->name_id.reset();
  Name only_encoded = full;
  only_encoded.str_name.reset();
  Name only_texts = full;
  only_texts.name.reset();
  Name empty_parts;
  empty_parts.name.emplace();
  empty_parts.str_name.emplace();
  Name c0_changed = full;  // a repeated component: the later value
  c0_changed.name->component_0 = 5;
  Name c0_and_id = full;
  c0_and_id.name->component_1 = 0;
  c0_and_id.name->component_2 = 0;
  Name utf8 = full;
  utf8.str_name->str_component_1 = "\xC3\xA9t\xC3\xA9";

  struct Case {
    const char* what;
    Bytes name;                     // the bytes of the source name
    std::optional<Name> expected;   // nothing: the header must fail
  } cases[] = {
      {"as written", written, full},
      {"without id", cat({delimited(0x0A, encode_to_vec(*no_id.name)), delimited(0x12, texts)}), no_id},
      {"encoded part only", delimited(0x0A, encoded), only_encoded},
      {"texts only", delimited(0x12, texts), only_texts},
      {"no fields", {}, Name{}},
      {"both parts empty", hex("0A 00 12 00"), empty_parts},
      {"zeros and empty texts written out", hex("0A 06 08 00 10 00 18 00 12 06 0A 00 12 00 1A 00"), empty_parts},
      {"texts before the encoded part", cat({delimited(0x12, texts), delimited(0x0A, encoded)}), full},
      {"encoded part in two pieces",
       cat({delimited(0x0A, c0), delimited(0x0A, Bytes(encoded.begin() + static_cast<std::ptrdiff_t>(c0.size()), encoded.end())),
            delimited(0x12, texts)}),
       full},
      {"a component again", cat({delimited(0x0A, cat({encoded, hex("08 05")})), delimited(0x12, texts)}), c0_changed},
      {"id before the components", cat({delimited(0x0A, cat({delimited(0x22, id), Bytes(encoded.begin(), encoded.end() - static_cast<std::ptrdiff_t>(id.size() + 2))})), delimited(0x12, texts)}), full},
      {"unknown field between the parts", cat({delimited(0x0A, encoded), hex("18 07"), delimited(0x12, texts)}), full},
      {"unknown field in the texts", cat({delimited(0x0A, encoded), delimited(0x12, cat({texts, hex("20 01")}))}), full},
      {"unknown field in the id", cat({delimited(0x0A, cat({c0, delimited(0x22, cat({hex("18 01"), id}))})), delimited(0x12, texts)}), c0_and_id},
      {"a component as bytes", cat({delimited(0x0A, hex("0A 01 00")), delimited(0x12, texts)}), std::nullopt},
      {"a text as a varint", cat({delimited(0x0A, encoded), delimited(0x12, hex("08 01"))}), std::nullopt},
      {"the texts as a varint", cat({delimited(0x0A, encoded), hex("10 01")}), std::nullopt},
      {"text not UTF-8", cat({delimited(0x0A, encoded), delimited(0x12, hex("0A 02 C3 28"))}), std::nullopt},
      {"text UTF-8 beyond ASCII", cat({delimited(0x0A, encoded), delimited(0x12, encode_to_vec(*utf8.str_name))}), utf8},
      {"tenth varint byte too big", delimited(0x0A, hex("08 FF FF FF FF FF FF FF FF FF 02")), std::nullopt},
      {"varint of eleven bytes", delimited(0x0A, hex("08 FF FF FF FF FF FF FF FF FF 81 00")), std::nullopt},
      {"varint cut by the encoded part's end", cat({delimited(0x0A, hex("08 FF FF")), hex("01")}), std::nullopt},
      {"encoded part longer than the name", hex("0A 7F 08 01"), std::nullopt},
      {"text longer than the texts", cat({delimited(0x0A, encoded), hex("12 03 0A 05 61")}), std::nullopt},
      {"id longer than the encoded part", delimited(0x0A, hex("08 01 22 09 08 01")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes header = cat({delimited(0x0A, c.name), hex("30 01")});  // the source, then a ttl
    auto ordered = decode_as<VornHeader>(header);
    auto searched = decode_by_search<VornHeader>(header);
    ASSERT_EQ(ordered.has_value(), c.expected.has_value()) << (ordered ? "" : ordered.error().display());
    ASSERT_EQ(searched.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(ordered->source, c.expected);
      EXPECT_EQ(*ordered, *searched);
    } else {
      EXPECT_EQ(ordered.error().display(), searched.error().display());
    }
  }

  // A second source merges into the first, whichever way the first was read.
  const Bytes twice = cat({delimited(0x0A, delimited(0x0A, encoded)), delimited(0x0A, delimited(0x12, texts))});
  auto merged = decode_as<VornHeader>(twice);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->source, full);
  EXPECT_EQ(*merged, *decode_by_search<VornHeader>(twice));

  // A received publication cut at every byte: the same error each time.
  Message m = *Message::builder()
                   .source(full)
                   .destination(Name::from_strings("org", "apps", "sink"))
                   .identity("app-client")
                   .application_payload("bytes", Bytes(64, 0x5A))
                   .build_publish();
  (*m.get_vorn_header_mut())->header_mac = Bytes(32, 0x11);
  const Bytes whole = encode(m);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    auto ordered = decode_as<Message>(cut);
    auto searched = decode_by_search<Message>(cut);
    ASSERT_EQ(ordered.has_value(), searched.has_value());
    if (ordered)
      EXPECT_EQ(*ordered, *searched);
    else
      EXPECT_EQ(ordered.error().display(), searched.error().display());
  }
  auto back = decode(whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// The messages of one flow carry the same names byte for byte, and a name
// whose bytes equal one read just before is stored from that reading. Bursts
// of one publication with single messages changed in one name (a byte of a
// text, of a component, of an id; a part absent or added; a text one byte
// longer; bytes that do not decode) at several places, read back to back as
// the reader reads one buffer: every message must be exactly what it is read
// as on its own by the general search (value, or error text), and those that
// decode must be the publication that was encoded. A remembered name that
// outlived its bytes shows as a wrong name right after the change, or as a
// change that was missed.
TEST(CodecDecode, BurstsOfOneFlowReadEachNameFromItsOwnBytes) {
  const Name source = *Name::from_strings("org", "apps", "publisher").with_id((u128{3} << 64) | 4);
  const Name destination = Name::from_strings("org", "apps", "sink");
  const auto publication = [](std::optional<Name> src, std::optional<Name> dst) {
    Message m = *Message::builder()
                     .source(Name::from_strings("x", "y", "z"))
                     .destination(Name::from_strings("x", "y", "z"))
                     .identity("app-client")
                     .ttl(8)
                     .fanout(1)
                     .message_id(7)
                     .application_payload("bytes", Bytes(64, 0x5A))
                     .build_publish();
    VornHeader& h = **m.get_vorn_header_mut();
    h.source = std::move(src);
    h.destination = std::move(dst);
    h.header_mac = Bytes(32, 0x11);
    (void)m.set_incoming_conn(3);
    return m;
  };
  const auto with = [](Name n, const std::function<void(Name&)>& f) {
    f(n);
    return n;
  };
  // The bytes of `m` with the first `from` in them replaced by `to`.
  const auto patched = [](const Message& m, std::string_view from, std::string_view to) {
    Bytes b = encode(m);
    const auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(at, b.end()) << from;
    if (at != b.end()) std::copy(to.begin(), to.end(), at);
    return b;
  };
  const Message base = publication(source, destination);
  struct Variant {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Variant> variants = {
      {"source text byte", encode(publication(with(source, [](Name& n) { n.str_name->str_component_2 = "publishes"; }),
                                              destination))},
      {"destination text byte",
       encode(publication(source, with(destination, [](Name& n) { n.str_name->str_component_0 = "orh"; })))},
      {"source text one byte longer",
       encode(publication(with(source, [](Name& n) { n.str_name->str_component_1 = "apps2"; }), destination))},
      {"source component low byte",
       encode(publication(with(source, [](Name& n) { n.name->component_1 ^= 1; }), destination))},
      {"destination component high byte",
       encode(publication(source, with(destination, [](Name& n) { n.name->component_2 ^= std::uint64_t{1} << 62; })))},
      {"source id low word", encode(publication(with(source, [](Name& n) { n.name->name_id->id_1 ^= 2; }), destination))},
      {"destination id absent",
       encode(publication(source, with(destination, [](Name& n) { n.name->name_id.reset(); })))},
      {"source texts absent", encode(publication(with(source, [](Name& n) { n.str_name.reset(); }), destination))},
      {"source encoded part absent", encode(publication(with(source, [](Name& n) { n.name.reset(); }), destination))},
      {"destination absent", encode(publication(source, std::nullopt))},
      {"names swapped", encode(publication(destination, source))},
      {"source text not UTF-8", patched(base, "publisher", "\xFFublisher")},
      {"destination text not UTF-8", patched(base, "sink", "s\xC3\x28k")},
      // The source's texts (tag 2 of the name) written with the wire type of
      // a varint: the name is refused.
      {"source texts with a wrong wire type", patched(base, "\x12\x16\x0A\x03org", "\x10\x16\x0A\x03org")},
      // The rest of the routing header: a whole header read before may only
      // stand for one with the same bytes.
      {"identity byte", patched(base, "app-client", "app-clienT")},
      {"identity not UTF-8", patched(base, "app-client", "app\xC0" "client")},
      {"version byte", patched(base, "3.4.3", "3.4.4")},
      {"tag byte", patched(base, std::string(32, '\x11'), std::string(31, '\x11') + "\x12")},
      {"ttl", [&] {
         Message m = base;
         (void)m.decrease_ttl();
         return encode(m);
       }()},
      {"incoming connection", [&] {
         Message m = base;
         (void)m.set_incoming_conn(4);
         return encode(m);
       }()},
      {"fanout", [&] {
         Message m = base;
         (**m.get_vorn_header_mut()).fanout = 2;
         return encode(m);
       }()},
      {"error flag set", [&] {
         Message m = base;
         (**m.get_vorn_header_mut()).error = false;
         return encode(m);
       }()},
      {"header cut short", [&] {
         // The header's length one byte short: its tag runs past it.
         Bytes b = encode(base);
         std::size_t at = 1;  // past the publication's key, then its length
         while (b[at] & 0x80) ++at;
         at += 1;
         EXPECT_EQ(b[at], 0x0A);  // the header's key; its length follows
         at += 1;
         EXPECT_NE(b[at] & 0x7F, 0);
         b[at] = static_cast<std::uint8_t>(b[at] - 1);
         return b;
       }()},
  };
  const Bytes base_bytes = encode(base);
  struct Pattern {
    const char* what;
    std::vector<bool> changed;  // per message of the burst
  };
  const std::vector<Pattern> patterns = {
      {"middle", {false, false, false, true, false, false}},
      {"first", {true, false, false}},
      {"last", {false, false, true}},
      {"twice in a row", {false, true, true, false}},
      {"every other", {true, false, true, false, true}},
      {"runs", {false, false, true, true, true, false, false}},
  };
  for (const Variant& v : variants) {
    for (const Pattern& pat : patterns) {
      SCOPED_TRACE(std::string(v.what) + ", " + pat.what);
      // One buffer, each message a slice of it, read in turn.
      auto buffer = std::make_shared<Bytes>();
      std::vector<std::pair<std::size_t, std::size_t>> frames;
      for (const bool changed : pat.changed) {
        const Bytes& b = changed ? v.bytes : base_bytes;
        frames.emplace_back(buffer->size(), b.size());
        buffer->insert(buffer->end(), b.begin(), b.end());
      }
      const std::shared_ptr<const void> owner = buffer;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes alone(buffer->begin() + static_cast<std::ptrdiff_t>(frames[i].first),
                          buffer->begin() + static_cast<std::ptrdiff_t>(frames[i].first + frames[i].second));
        const auto read = decode_slice(alone, owner);
        const auto copied = decode(alone);
        const auto searched = decode_by_search<Message>(alone);
        ASSERT_EQ(read.has_value(), searched.has_value()) << (read ? "" : read.error().display());
        ASSERT_EQ(copied.has_value(), searched.has_value());
        if (!searched) {
          EXPECT_EQ(read.error().display(), searched.error().display());
          EXPECT_EQ(copied.error().display(), searched.error().display());
          continue;
        }
        EXPECT_EQ(*read, *searched);
        EXPECT_EQ(*copied, *searched);
        EXPECT_EQ(encode(*read), alone);
        if (!pat.changed[i]) {
          EXPECT_EQ(*read, base);
        }
      }
    }
  }
}

// A header whose bytes came twice in a row stands for the next one with the
// same bytes: the copy made from it must be the header those bytes hold, every
// field of it, whatever is present or long (texts past the inline string size,
// a signature, flags).
TEST(CodecDecode, ARememberedHeaderGivesEveryFieldOfTheHeader) {
  const Name both = *Name::from_strings("org", "apps", "publisher-of-a-flow").with_id((u128{5} << 64) | 6);
  Name encoded_only = Name::from_strings("org", "apps", "sink");
  encoded_only.str_name.reset();
  Name texts_only = Name::from_strings("org", "", "sink");
  texts_only.name.reset();
  struct Case {
    const char* what;
    VornHeader header;
  };
  const Case cases[] = {
      {"every field", header_with([&](VornHeader& h) {
         h.source = both;
         h.destination = Name::from_strings("org", "apps", "sink");
         h.identity = "a-token-past-the-inline-size";
         h.fanout = 3;
         h.version = "3.4.3";
         h.ttl = 7;
         h.recv_from = 11;
         h.forward_to = 12;
         h.incoming_conn = 13;
         h.error = true;
         h.header_mac = Bytes(32, 0x33);
         h.e2e_header_sig = Bytes{0xAB, 0xCD, 0xEF};
       })},
      {"encoded names only", header_with([&](VornHeader& h) {
         h.source = encoded_only;
         h.destination = encoded_only;
       })},
      {"texts only, one of them empty", header_with([&](VornHeader& h) {
         h.source = texts_only;
         h.destination = texts_only;
         h.identity = "id";
       })},
      {"no source, a signature but no tag", header_with([&](VornHeader& h) {
         h.destination = both;
         h.error = false;
         h.e2e_header_sig = Bytes(40, 0x44);
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Short enough to be remembered.
    ASSERT_LE(encoded_len(c.header), vorn::proto::wire::HeaderMemo::kBytes);
    Message m;
    m.message_type = Publish{c.header, std::nullopt, std::nullopt};
    const Bytes bytes = encode(m);
    const auto searched = decode_by_search<Message>(bytes);
    ASSERT_TRUE(searched) << searched.error().display();
    ASSERT_EQ(*searched, m);
    // The first two read it, the rest are copies of the remembered reading,
    // into a fresh message (decode) and into one built where it is kept.
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const auto read = decode(bytes);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, m);
      Message in_place(std::nullopt, Metadata{});
      DecodeError err;
      ASSERT_TRUE(decode_into(in_place, bytes, nullptr, err)) << err.display();
      EXPECT_EQ(in_place, m);
    }
  }
}

// Where each non-empty text, the tag and the signature of `h` keep their bytes.
std::vector<const void*> storage_of(const VornHeader& h) {
  std::vector<const void*> at;
  const auto text = [&](const std::string& t) {
    if (!t.empty()) at.push_back(t.data());
  };
  for (const std::optional<Name>* n : {&h.source, &h.destination}) {
    if (!*n || !(*n)->str_name) continue;
    text((*n)->str_name->str_component_0);
    text((*n)->str_name->str_component_1);
    text((*n)->str_name->str_component_2);
  }
  text(h.identity);
  text(h.version);
  if (h.header_mac && !h.header_mac->empty()) at.push_back(h.header_mac->data());
  if (h.e2e_header_sig) at.push_back(h.e2e_header_sig->data());
  return at;
}

// Copies of a remembered header, block copies or not, each hold their own
// bytes: a short text in its own buffer, nothing shared with another copy or
// with the reading they came from, which the next header replaces. Around the
// inline sizes (a text of 15 and of 16 bytes, a tag of 32 and of 33), and after
// a reading whose texts were longer.
TEST(CodecDecode, CopiesOfARememberedHeaderOwnTheirBytes) {
  const auto flow = [](std::string identity, std::size_t tag) {
    return header_with([&](VornHeader& h) {
      h.source = *Name::from_strings("org", "apps", "pub").with_id(7);
      h.destination = Name::from_strings("org", "apps", "sink");
      h.identity = identity;
      h.version = "3.4.3";
      h.fanout = 1;
      h.ttl = 8;
      h.incoming_conn = 3;
      h.header_mac = Bytes(tag, 0x5C);
    });
  };
  struct Case {
    const char* what;
    std::optional<VornHeader> before;  // read twice first, then replaced
    VornHeader header;
  };
  const Case cases[] = {
      {"short texts, an inline tag", std::nullopt, flow("fifteen-bytes-x", 32)},
      {"a token one past the inline text", std::nullopt, flow("sixteen-bytes-xx", 32)},
      {"a tag one past the inline size", std::nullopt, flow("token", 33)},
      {"a signature", std::nullopt, header_with([&](VornHeader& h) {
         h = flow("token", 32);
         h.e2e_header_sig = Bytes{1, 2, 3};
       })},
      {"short texts after a reading with long ones", flow("a-token-well-past-the-inline-size", 32),
       flow("token", 32)},
  };
  const VornHeader other = flow("another-flow", 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto publication = [](const VornHeader& h) {
      Message m;
      m.message_type = Publish{h, SessionHeader{.message_id = 9}, std::nullopt};
      return m;
    };
    const Message m = publication(c.header);
    const Bytes bytes = encode(m);
    ASSERT_LE(encoded_len(c.header), vorn::proto::wire::HeaderMemo::kBytes);
    if (c.before) {
      const Bytes before = encode(publication(*c.before));
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(decode(before));
    }
    // The first two read the header, the rest copy the remembered reading.
    std::vector<std::unique_ptr<Message>> kept;
    for (int i = 0; i < 5; ++i) {
      kept.push_back(std::make_unique<Message>(std::nullopt, Metadata{}));
      DecodeError err;
      ASSERT_TRUE(decode_into(*kept.back(), bytes, nullptr, err)) << err.display();
    }
    // Another flow's header replaces the reading.
    const Bytes next = encode(publication(other));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode(next));
    std::vector<const void*> seen;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(*kept[i], m);
      const VornHeader& h = **kept[i]->get_vorn_header();
      for (const Text* t : {&h.identity, &h.version, &h.destination->str_name->str_component_2}) {
        if (t->size() <= 15) {
          EXPECT_TRUE(t->holds_no_buffer()) << *t;
        }
      }
      for (const void* at : storage_of(h)) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), at), 0);
        seen.push_back(at);
      }
    }
    // Each copy changes and goes alone.
    for (std::size_t i = 0; i < kept.size(); ++i) {
      VornHeader& h = **kept[i]->get_vorn_header_mut();
      h.identity += "-grown-past-any-inline-buffer";
      h.destination->str_name->str_component_0 = "x";
      kept[i].reset();
      for (std::size_t j = i + 1; j < kept.size(); ++j) EXPECT_EQ(*kept[j], m) << i << " " << j;
    }
    const auto again = decode(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, m);
  }
}

// The header's own fields are read in one pass when they come in the order
// the encoder writes them, and the general way otherwise: both must give the
// same value or the same error for headers near the written form.
TEST(CodecDecode, HeaderFieldsNearTheWrittenFormDecodeAsBySearch) {
  const Bytes names = encode_to_vec(VornHeader{.source = Name::from_strings("org", "apps", "publisher"),
                                               .destination = Name::from_strings("org", "apps", "sink")});
  const Bytes identity = hex("1A 03 61 62 63");  // "abc"
  const Bytes fanout = hex("20 02");
  const Bytes version = hex("2A 05 33 2E 34 2E 33");  // "3.4.3"
  const Bytes ttl = hex("30 08");
  const Bytes conns = hex("38 05 40 06 48 AC 02");  // recv_from 5, forward_to 6, incoming_conn 300
  const Bytes error = hex("50 01");
  const Bytes mac = hex("5A 04 11 22 33 44");
  const Bytes sig = hex("62 02 AB CD");
  const Bytes written = cat({identity, fanout, version, ttl, conns, error, mac, sig});

  struct Case {
    const char* what;
    Bytes fields;  // what follows the two names
    bool decodes;
  } cases[] = {
      {"as written", written, true},
      {"none", {}, true},
      {"texts only", cat({identity, version}), true},
      {"numbers only", cat({fanout, ttl, conns, error}), true},
      {"MAC only", mac, true},
      {"zeros and empty values written out", hex("1A 00 20 00 2A 00 30 00 38 00 40 00 48 00 50 00 5A 00"), true},
      {"ttl before the identity", cat({ttl, identity, fanout, version, conns, error, mac}), true},
      {"MAC before the connections", cat({identity, fanout, version, ttl, mac, conns, error}), true},
      {"the names after the fields", cat({written, names}), true},
      {"the identity again", cat({identity, fanout, version, ttl, hex("1A 01 7A"), conns, error, mac}), true},
      {"the ttl again at the end", cat({written, hex("30 03")}), true},
      {"the MAC again", cat({written, hex("5A 02 55 66")}), true},
      {"unknown varint between", cat({identity, fanout, hex("68 07"), version, ttl, conns, error, mac}), true},
      {"unknown bytes between", cat({identity, fanout, version, ttl, hex("7A 02 01 02"), conns, error, mac}), true},
      {"unknown field with a two-byte key", cat({identity, hex("80 01 01"), fanout, version, ttl, mac}), true},
      {"error flag of 2", cat({identity, hex("50 02")}), true},
      {"fanout past 32 bits", cat({identity, hex("20 FF FF FF FF 1F"), version}), true},
      {"connection of ten bytes", cat({identity, hex("48 FF FF FF FF FF FF FF FF FF 01"), mac}), true},
      {"text UTF-8 beyond ASCII", cat({hex("1A 04 C3 A9 74 74"), fanout}), true},
      {"identity as a varint", cat({hex("18 01"), fanout}), false},
      {"ttl as bytes", cat({identity, hex("32 01 00"), mac}), false},
      {"MAC as a varint", cat({identity, ttl, hex("58 01")}), false},
      {"error flag as fixed64", cat({identity, hex("51 01 02 03 04 05 06 07 08")}), false},
      {"identity not UTF-8", cat({hex("1A 02 C3 28"), fanout}), false},
      {"version not UTF-8", cat({identity, fanout, hex("2A 01 FF"), ttl}), false},
      {"tenth varint byte too big", cat({identity, hex("38 FF FF FF FF FF FF FF FF FF 02")}), false},
      {"varint of eleven bytes", cat({identity, hex("40 FF FF FF FF FF FF FF FF FF 81 00")}), false},
      {"identity longer than the header", cat({fanout, hex("1A 7F 61")}), false},
      {"MAC longer than the header", cat({identity, hex("5A 7F 11")}), false},
  };
  const auto header_of = [&](const Bytes& fields) { return cat({names, fields}); };
  // Field 1 of a publication holding `body`, its length declared as `len`.
  const auto in_field_1 = [](const Bytes& body, std::size_t len) {
    Bytes out{0x0A};
    for (; len >= 0x80; len >>= 7) out.push_back(static_cast<std::uint8_t>(len | 0x80));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes header = header_of(c.fields);
    auto ordered = decode_as<VornHeader>(header);
    auto searched = decode_by_search<VornHeader>(header);
    ASSERT_EQ(ordered.has_value(), c.decodes) << (ordered ? "" : ordered.error().display());
    ASSERT_EQ(searched.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(*ordered, *searched);
    } else {
      EXPECT_EQ(ordered.error().display(), searched.error().display());
    }
    // The header inside a publication ends where the publication's other
    // parts begin: the pass must stop at the header's own end.
    const Bytes in_publish = cat({in_field_1(header, header.size()), hex("12 02 18 01")});
    auto p_ordered = decode_as<Publish>(in_publish);
    auto p_searched = decode_by_search<Publish>(in_publish);
    ASSERT_EQ(p_ordered.has_value(), p_searched.has_value());
    if (p_ordered)
      EXPECT_EQ(*p_ordered, *p_searched);
    else
      EXPECT_EQ(p_ordered.error().display(), p_searched.error().display());
  }

  // The values themselves, as written and with later values replacing earlier.
  auto as_written = decode_as<VornHeader>(header_of(written));
  ASSERT_TRUE(as_written) << as_written.error().display();
  EXPECT_EQ(as_written->identity, "abc");
  EXPECT_EQ(as_written->fanout, 2u);
  EXPECT_EQ(as_written->version, "3.4.3");
  EXPECT_EQ(as_written->ttl, 8u);
  EXPECT_EQ(as_written->recv_from, 5u);
  EXPECT_EQ(as_written->forward_to, 6u);
  EXPECT_EQ(as_written->incoming_conn, 300u);
  EXPECT_EQ(as_written->error, true);
  ASSERT_TRUE(as_written->header_mac);
  EXPECT_EQ(Bytes(as_written->header_mac->begin(), as_written->header_mac->end()), hex("11 22 33 44"));
  ASSERT_TRUE(as_written->e2e_header_sig);
  EXPECT_EQ(*as_written->e2e_header_sig, hex("AB CD"));
  auto repeated = decode_as<VornHeader>(header_of(cat({written, hex("1A 01 7A 30 03 5A 01 55 50 00 20 FF FF FF FF 1F")})));
  ASSERT_TRUE(repeated) << repeated.error().display();
  EXPECT_EQ(repeated->identity, "z");
  EXPECT_EQ(repeated->ttl, 3u);
  EXPECT_EQ(Bytes(repeated->header_mac->begin(), repeated->header_mac->end()), hex("55"));
  EXPECT_EQ(repeated->error, false);
  EXPECT_EQ(repeated->fanout, 0xFFFFFFFFu);

  // The written header cut at every byte, alone and as a publication's: the
  // same value or error either way.
  const Bytes whole = header_of(written);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    auto ordered = decode_as<VornHeader>(cut);
    auto searched = decode_by_search<VornHeader>(cut);
    ASSERT_EQ(ordered.has_value(), searched.has_value());
    if (ordered)
      EXPECT_EQ(*ordered, *searched);
    else
      EXPECT_EQ(ordered.error().display(), searched.error().display());
    const Bytes framed = in_field_1(cut, whole.size());
    auto f_ordered = decode_as<Publish>(framed);
    auto f_searched = decode_by_search<Publish>(framed);
    ASSERT_FALSE(f_ordered);  // the header's length runs past the input
    ASSERT_FALSE(f_searched);
    EXPECT_EQ(f_ordered.error().display(), f_searched.error().display());
  }
}

TEST(CodecDecode, UnknownFieldsAreDroppedEverywhere) {
  struct Case {
    const char* what;
    const char* input;
    const char* reencoded;
  } cases[] = {
      {"field 7 in Message", "3A 02 01 02 32 02 08 01", "32 02 08 01"},
      {"field 9 in SubscriptionAck", "32 04 48 07 08 01", "32 02 08 01"},
      {"tag 17 in CommandPayload", "1A 07 1A 05 12 03 8A 01 00", "1A 04 1A 02 12 00"},
      {"tag 3 in Content", "1A 04 1A 02 1A 00", "1A 02 1A 00"},
      {"fields inside DiscoveryRequest", "1A 08 1A 06 12 04 0A 02 08 01", "1A 06 1A 04 12 02 0A 00"},
      {"fixed32, fixed64 and a group", "3D 01 02 03 04 41 01 02 03 04 05 06 07 08 4B 08 01 4C",
       ""},
      {"100 nested groups at top level", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes input;
    if (c.input) {
      input = hex(c.input);
    } else {
      input.assign(100, 0x3B);
      input.insert(input.end(), 100, 0x3C);
    }
    auto m = decode(input);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(to_hex(encode(*m)), to_hex(hex(c.reencoded)));
  }
}

TEST(CodecDecode, NumbersKeepTheirLowBitsAndOpenEnums) {
  // session_id with bits above 32, and commit_id 2^32+1.
  auto sh = decode_as<SessionHeader>(hex("18 FF FF FF FF 1F 10 19"));
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->session_id, 0xFFFFFFFFu);
  EXPECT_EQ(sh->session_message_type, 25);
  EXPECT_EQ(session_message_type_from(sh->session_message_type), SessionMessageType::Unspecified);
  auto mls = decode_as<RejoinReplyPayload>(hex("08 81 80 80 80 10"));
  ASSERT_TRUE(mls);
  EXPECT_EQ(mls->commit_id, 1u);
  // A bool reads any non-zero varint as true.
  auto ack = decode_as<SubscriptionAck>(hex("10 80 01"));
  EXPECT_TRUE(ack->success);
  // Negative enums travel as ten bytes and come back.
  auto neg = decode_as<SessionHeader>(hex("08 FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_EQ(neg->session_type, -1);
  EXPECT_EQ(session_type_from(neg->session_type), SessionType::Unspecified);
  // Explicit defaults decode to the default and are then left out.
  auto hb = decode_as<HeartbeatPayload>(hex("08 00"));
  EXPECT_TRUE(encode_to_vec(*hb).empty());
}

TEST(CodecDecode, OneofMembersMergeOrReplace) {
  // JoinRequest then LeaveRequest: LeaveRequest alone.
  auto replaced = decode_as<CommandPayload>(hex("1A 02 0A 00 2A 00"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, CommandPayload{LeaveRequestPayload{}});
  // Heartbeat twice: merged, later fields win.
  auto hb = decode_as<CommandPayload>(hex("6A 02 08 05 6A 02 08 07"));
  EXPECT_EQ(*hb, CommandPayload{HeartbeatPayload{7}});
  // Two LinkNegotiation fields: later fields replace, missing ones keep.
  auto link = decode_as<Link>(hex("0A 06 0A 01 61 12 01 62 0A 03 0A 01 63"));
  ASSERT_TRUE(link);
  const auto& p = std::get<LinkNegotiationPayload>(*link->link_type);
  EXPECT_EQ(p.link_id, "c");
  EXPECT_EQ(p.vorn_version, "b");
  // Two participant fields of a group update merge.
  auto gu = decode_as<GroupUpdatePayload>(hex("12 02 18 01 12 04 12 02 10 01"));
  ASSERT_TRUE(gu && gu->participant);
  EXPECT_EQ(gu->participant->status, 1);
  EXPECT_EQ(gu->participant->settings, (ParticipantSettings{false, true}));
  // Repeated fields append in order.
  GroupClosePayload close;
  close.participants = {Name::from_strings("a", "b", "c"), Name{},
                        *Name::from_strings("x", "y", "z").with_id(9)};
  auto back = decode_as<GroupClosePayload>(encode_to_vec(close));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, close);
}

TEST(CodecDecode, PresenceSurvivesTheRoundTrip) {
  LinkNegotiationPayload with_kem;
  with_kem.link_kem_payload = Bytes{};
  auto a = decode_as<LinkNegotiationPayload>(encode_to_vec(with_kem));
  auto b = decode_as<LinkNegotiationPayload>(Bytes{});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->link_kem_payload.has_value());
  EXPECT_FALSE(b->link_kem_payload.has_value());

  VornHeader h;
  h.recv_from = 0;
  h.error = false;
  auto hb = decode_as<VornHeader>(encode_to_vec(h));
  EXPECT_EQ(hb->recv_from, std::optional<std::uint64_t>(0));
  EXPECT_EQ(hb->error, std::optional<bool>(false));
  EXPECT_FALSE(hb->forward_to.has_value());

  auto no_header = decode(hex("1A 00"));
  EXPECT_FALSE(std::get<Publish>(*no_header->message_type).session.has_value());
  auto zero_header = decode(hex("1A 02 12 00"));
  EXPECT_TRUE(std::get<Publish>(*zero_header->message_type).session.has_value());
}

TEST(CodecDecode, ErrorTextsAndPaths) {
  const std::string p = "failed to decode Protobuf message: ";
  Bytes groups_101(101, 0x3B);
  groups_101.insert(groups_101.end(), 101, 0x3C);
  Bytes field_in_100th(100, 0x3B);
  field_in_100th.push_back(0x08);
  field_in_100th.push_back(0x00);
  field_in_100th.insert(field_in_100th.end(), 100, 0x3C);

  struct Case {
    const char* what;
    Bytes input;
    std::string text;
  } cases[] = {
      {"bad UTF-8 metadata key", hex("22 04 0A 02 C3 28"),
       p + "Message.metadata: invalid string value: data is not UTF-8 encoded"},
      {"bad UTF-8 metadata value", hex("22 03 12 01 FF"),
       p + "Message.metadata: invalid string value: data is not UTF-8 encoded"},
      {"subscribe as varint", hex("08 01"),
       p + "Message.message_type: invalid wire type: Varint (expected LengthDelimited)"},
      {"metadata as varint", hex("20 01"),
       p + "Message.metadata: invalid wire type: Varint (expected LengthDelimited)"},
      {"success as bytes", hex("32 02 12 00"),
       p + "SubscriptionAck.success: Message.message_type: invalid wire type: LengthDelimited "
           "(expected Varint)"},
      {"timeout cut inside a join request", hex("1A 0A 1A 08 12 06 1A 04 0A 02 08 FF"),
       p + "TimerSettings.timeout: JoinRequestPayload.timer_settings: "
           "CommandPayload.command_payload_type: Content.content_type: Publish.msg: "
           "Message.message_type: invalid varint"},
      {"payload_type not UTF-8", hex("1A 07 1A 05 0A 03 0A 01 80"),
       p + "ApplicationPayload.payload_type: Content.content_type: Publish.msg: "
           "Message.message_type: invalid string value: data is not UTF-8 encoded"},
      {"key_package as varint", hex("1A 08 1A 06 12 04 7A 02 10 01"),
       p + "RejoinRequestPayload.key_package: CommandPayload.command_payload_type: "
           "Content.content_type: Publish.msg: Message.message_type: invalid wire type: Varint "
           "(expected LengthDelimited)"},
      {"new_state as bytes", hex("1A 08 1A 06 12 04 72 02 12 00"),
       p + "UpdateParticipantStatePayload.new_state: CommandPayload.command_payload_type: "
           "Content.content_type: Publish.msg: Message.message_type: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {"identity not UTF-8", hex("0A 05 0A 03 1A 01 FE"),
       p + "VornHeader.identity: Subscribe.header: Message.message_type: invalid string value: "
           "data is not UTF-8 encoded"},
      {"name text not UTF-8", hex("0A 09 0A 07 0A 05 12 03 0A 01 C0"),
       p + "StringName.str_component_0: Name.str_name: VornHeader.source: Subscribe.header: "
           "Message.message_type: invalid string value: data is not UTF-8 encoded"},
      {"length past the input", hex("0A 05 00"), p + "Message.message_type: buffer underflow"},
      {"unknown bytes past the input", hex("3A 05 00"), p + "buffer underflow"},
      {"header fields past its length", hex("0A 04 0A 01 20 05"),
       p + "Subscribe.header: Message.message_type: delimited length exceeded"},
      {"wire type 7", hex("0F"), p + "invalid wire type value: 7"},
      {"wire type 6 inside a message", hex("32 01 0E"),
       p + "Message.message_type: invalid wire type value: 6"},
      {"key above u32", hex("80 80 80 80 10"), p + "invalid key value: 4294967296"},
      {"tag 0", hex("02 00"), p + "invalid tag value: 0"},
      {"cut key", hex("80"), p + "invalid varint"},
      {"eleven-byte varint", hex("32 0C 08 FF FF FF FF FF FF FF FF FF FF 01"),
       p + "SubscriptionAck.subscription_id: Message.message_type: invalid varint"},
      {"tenth byte too large", hex("32 0B 08 FF FF FF FF FF FF FF FF FF 02"),
       p + "SubscriptionAck.subscription_id: Message.message_type: invalid varint"},
      {"end group alone", hex("3C"), p + "unexpected end group tag"},
      {"end group of another field", hex("3B 44"), p + "unexpected end group tag"},
      {"101 nested groups", groups_101, p + "recursion limit reached"},
      {"a field inside the 100th group", field_in_100th, p + "recursion limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode(c.input);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), c.text);
    // Decoded where the message is kept, as a link's receiver does: the same error.
    Message in_place(std::nullopt, Metadata{});
    DecodeError err;
    EXPECT_FALSE(decode_into(in_place, c.input, nullptr, err));
    EXPECT_EQ(err.display(), c.text);
  }
}

TEST(CodecDecode, VarintsOfEveryLengthAndTextsPastTheFirstWord) {
  // Each value is read once with more input after it (the whole-word path) and
  // once at the very end of the input (the byte-by-byte path).
  for (int bits = 0; bits <= 64; ++bits) {
    for (std::uint64_t v : {bits == 0 ? 0 : (std::uint64_t{1} << (bits - 1)),
                            bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1}) {
      SCOPED_TRACE(v);
      const NameId id{v, v};
      const Bytes bytes = encode_to_vec(id);
      auto back = decode_as<NameId>(bytes);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(*back, id);
    }
  }

  const std::string ascii(21, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"ASCII of an odd length", ascii, true},
      {"two-byte letter after ASCII words", ascii + "\xc3\xa9", true},
      {"four-byte letter between ASCII words", ascii + "\xf0\x9f\x98\x80" + ascii, true},
      {"cut sequence after ASCII words", ascii + "\xc3", false},
      {"bad continuation inside the last word", ascii + "\xc3\x28", false},
      {"lone continuation byte first", "\x80" + ascii, false},
      {"short text with a two-byte letter", "h\xc3\xa9", true},
      {"short text cut inside a letter", "ab\xc3", false},
      {"short text with a byte UTF-8 never uses", "a\xff", false},
      {"empty text", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // First with more input after the text, then as the last bytes of the input.
    const StringName name{c.text, ascii, "x"};
    auto name_back = decode_as<StringName>(encode_to_vec(name));
    ASSERT_EQ(name_back.has_value(), c.valid);
    if (c.valid)
      EXPECT_EQ(*name_back, name);
    else
      EXPECT_EQ(name_back.error().display(),
                "failed to decode Protobuf message: StringName.str_component_0: invalid string value: "
                "data is not UTF-8 encoded");
    SubscriptionAck ack;
    ack.error = c.text;
    auto back = decode_as<SubscriptionAck>(encode_to_vec(ack));
    ASSERT_EQ(back.has_value(), c.valid);
    if (c.valid)
      EXPECT_EQ(back->error, c.text);
    else
      EXPECT_EQ(back.error().display(),
                "failed to decode Protobuf message: SubscriptionAck.error: invalid string value: data is "
                "not UTF-8 encoded");
  }
}

TEST(CodecDecode, TextsAroundTheInlineStringSizeWhereverTheInputEnds) {
  // Short texts are copied in fixed-size words: each length around a word
  // size or the inline string size is read with 0 to 20 bytes of input after
  // it, and over a longer text the same field held before.
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (std::size_t n : {0, 1, 2, 3, 4, 7, 8, 14, 15, 16, 17, 32, 33, 40}) {
    const std::string text = letters.substr(0, n);
    for (std::size_t after = 0; after <= 20; ++after) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(after) + " after");
      // str_component_2 holds what follows the text: its key and length are
      // two bytes, so `after` counts those.
      StringName name{text, "", after < 2 ? "" : letters.substr(0, after - 2)};
      const Bytes bytes = encode_to_vec(name);
      auto back = decode_as<StringName>(bytes);
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(*back, name);
      EXPECT_EQ(back->str_component_0.size(), n);

      // The same field twice: the second value replaces a longer first one.
      StringName first{letters, "", ""};
      Bytes twice = encode_to_vec(first);
      const Bytes second = encode_to_vec(name);
      twice.insert(twice.end(), second.begin(), second.end());
      auto replaced = decode_as<StringName>(twice);
      ASSERT_TRUE(replaced) << replaced.error().display();
      EXPECT_EQ(replaced->str_component_0, text.empty() ? letters : text);
      EXPECT_EQ(replaced->str_component_2, name.str_component_2);
    }
  }
}

TEST(CodecApi, EncodeIntoChecksCapacityAndMergeIsAllOrNothing) {
  const Message m = wrap(SubscriptionAck{1, true, ""});
  std::uint8_t small[3] = {0xEE, 0xEE, 0xEE};
  auto r = encode_into(m, std::span<std::uint8_t>(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (EncodeError{6, 3}));
  EXPECT_EQ(small[0], 0xEE);  // nothing written
  EXPECT_EQ(r.error().display(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 6, "
            "remaining: 3)");
  std::uint8_t big[8];
  auto ok = encode_into(m, std::span<std::uint8_t>(big));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 6u);

  Bytes buf = {0x99};
  ASSERT_TRUE(m.encode(buf));
  EXPECT_EQ(to_hex(buf), "99 32 04 08 01 10 01");

  Message target = wrap(SubscriptionAck{4, false, "x"});
  const Message before = target;
  EXPECT_FALSE(target.merge(hex("32 02 08 07 22 03 12 01 FF")));
  EXPECT_EQ(target, before);
  ASSERT_TRUE(target.merge(hex("32 02 08 07")));
  EXPECT_EQ(std::get<SubscriptionAck>(*target.message_type), (SubscriptionAck{7, false, "x"}));
}

}  // namespace

namespace {

TEST(CodecApi, EncoderMeasuresOnceAndAppendsWhatEncodeWrites) {
  // Small messages keep their lengths inline; a welcome naming many members needs
  // more embedded lengths than fit there.
  GroupWelcomePayload welcome;
  for (std::uint64_t i = 0; i < 40; ++i)
    welcome.participants.push_back(
        Participant{*Name::from_strings("org", "ns", "member").with_id(i), ParticipantSettings{true, i % 2 == 0}, 0});
  welcome.mls = MlsPayload{3, Bytes(100, 0x42)};
  Message big = publish_with_content(command(CommandPayloadType{std::in_place_type<GroupWelcomePayload>, welcome}));
  std::get<Publish>(*big.message_type).header =
      VornHeader::make(Name::from_strings("org", "ns", "a"), Name::from_strings("org", "ns", "b"), "token");

  Message subscribe = wrap(Subscribe{VornHeader::make(Name::from_strings("o", "n", "s"),
                                                      Name::from_strings("o", "n", "d"), "t"),
                                     9});
  const std::vector<Message> messages = {big, subscribe, Message{}};
  for (const Message& msg : messages) {
    const MessageEncoder encoder(msg);
    EXPECT_EQ(encoder.size(), msg.encoded_len());
    Bytes buf = {0xAA, 0xBB};  // a frame prefix already in the buffer stays
    ASSERT_TRUE(encoder.append_to(buf));
    ASSERT_EQ(buf.size(), 2 + encoder.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(Bytes(buf.begin() + 2, buf.end()), encode(msg));
    auto back = decode(std::span(buf).subspan(2));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, msg);
  }
}

}  // namespace
