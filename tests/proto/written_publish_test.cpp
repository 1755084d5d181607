// The straight decode of a publication as our encoder writes it
// (decode_written_publish, the links' receivers' first try): every frame it
// takes must decode as a plain decode into a fresh message does, into an
// empty slot or one that kept a header; every frame it leaves must be left
// as the general decoder can take it, which then gives decode's value or
// error. The table says which frames are ours, so a fast path that stops
// taking them fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.h"
#include "proto/written_publish.h"
#include "test_util.h"

namespace vorn::proto {
namespace {

using testing::cat;
using testing::pattern;
using testing::to_hex;

Bytes varint(std::uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A length-delimited field: its one-byte key, the length, the body.
Bytes ld(std::uint8_t key, const Bytes& body) { return cat({Bytes{key}, varint(body.size()), body}); }
Bytes vf(std::uint8_t key, std::uint64_t v) { return cat({Bytes{key}, varint(v)}); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

VornHeader app_header(std::uint32_t ttl = 8) {
  VornHeader h = VornHeader::make(Name::from_strings("org", "apps", "app-pub"), Name::from_strings("org", "bench", "sink"),
                                  "app-client");
  h.ttl = ttl;
  h.incoming_conn = 3;
  h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, 0x11));
  return h;
}

const Bytes& header_bytes() {
  static const Bytes b = encode_to_vec(app_header());
  return b;
}

// The parts of an application's publication, as the encoder writes them.
Bytes session(std::uint64_t type, std::uint64_t msg_type, std::uint64_t id, std::uint64_t message_id) {
  Bytes b;
  if (type) b = cat({b, vf(0x08, type)});
  if (msg_type) b = cat({b, vf(0x10, msg_type)});
  if (id) b = cat({b, vf(0x18, id)});
  if (message_id) b = cat({b, vf(0x20, message_id)});
  return b;
}
Bytes app(const Bytes& type, const Bytes& blob) { return cat({ld(0x0A, type), ld(0x12, blob)}); }
Bytes content(const Bytes& app_body) { return ld(0x0A, app_body); }
Bytes publish(const Bytes& body) { return ld(0x1A, body); }
Bytes body(const Bytes& header, const Bytes& session_body, const Bytes& content_body) {
  return cat({ld(0x0A, header), ld(0x12, session_body), ld(0x1A, content_body)});
}

Bytes standard_body(std::uint32_t message_id = 7) {
  return body(header_bytes(), session(0, 1, 1, message_id), content(app(text("bytes"), Bytes(64, 0x5A))));
}

std::string outcome(const std::expected<Message, DecodeError>& r) {
  return r ? "ok" : "error: " + r.error().display();
}

// Decodes `frame` by the straight path and the general one from `slot`'s
// state, and checks both against a plain decode. Returns whether the
// straight path took the frame.
bool check_frame(const Bytes& frame, Message slot, bool shared) {
  const auto plain = decode(frame);
  const auto owner = std::make_shared<const Bytes>(frame);
  const std::shared_ptr<const void> any = owner;
  const std::span<const std::uint8_t> bytes(*owner);
  DecodeError err;
  Message straight = slot;
  const bool taken = decode_written_publish(straight, bytes, shared ? &any : nullptr, err);
  if (taken) {
    EXPECT_TRUE(plain.has_value()) << "taken but " << outcome(plain);
    if (plain) {
      EXPECT_EQ(straight, *plain);
    }
  } else {
    // Left unchanged or emptied: either is a state the general decoder takes.
    EXPECT_TRUE(straight == slot || (!straight.message_type && straight.metadata.empty()));
  }
  // decode_reusing, straight path first, from the slot as it was.
  DecodeError reuse_err;
  Message reused = slot;
  const bool ok = decode_reusing(reused, bytes, shared ? &any : nullptr, reuse_err);
  EXPECT_EQ(ok, plain.has_value()) << outcome(plain);
  if (ok && plain) {
    EXPECT_EQ(reused, *plain);
  } else if (!ok && !plain) {
    EXPECT_EQ(reuse_err.display(), plain.error().display());
  }
  return taken;
}

// The slots a frame may find: empty, holding a header kept from the same
// header bytes (marked: the reuse path), and holding something else.
std::vector<std::pair<std::string, Message>> slots() {
  std::vector<std::pair<std::string, Message>> out;
  out.emplace_back("empty", Message(std::nullopt, Metadata{}));
  Message kept(std::nullopt, Metadata{});
  DecodeError err;
  // Twice: the second reading of the same bytes gets a remembered mark.
  for (int i = 0; i < 3; ++i) {
    keep_publish_header(kept);
    EXPECT_TRUE(decode_reusing(kept, publish(standard_body()), nullptr, err));
  }
  keep_publish_header(kept);
  EXPECT_TRUE(std::get<Publish>(*kept.message_type).header->mark.rememberable());
  out.emplace_back("kept header", kept);
  Message other;
  other.message_type.emplace(std::in_place_index<0>, Subscribe{app_header(), 5});
  other.metadata.insert_or_assign("k", "v");
  out.emplace_back("other message", other);
  return out;
}

TEST(WrittenPublish, TakesOurLayoutAndLeavesTheRestToTheGeneralDecoder) {
  const Bytes h = header_bytes();
  const Bytes std_session = session(0, 1, 1, 7);
  const Bytes std_app = app(text("bytes"), Bytes(64, 0x5A));
  // The sender's token no longer UTF-8: the header fails to decode.
  Bytes bad_header = h;
  const std::string_view token = "app-client";
  const auto at = std::search(bad_header.begin(), bad_header.end(), token.begin(), token.end());
  EXPECT_NE(at, bad_header.end());
  *at = 0xFF;
  Bytes command;
  {
    Message m = testing::publish_with_content(testing::command(HeartbeatPayload{9}));
    command = encode(m);
  }
  struct Case {
    const char* name;
    Bytes frame;
    bool ours;  // taken by the straight path
  };
  const Case cases[] = {
      // Our layout, every part varying once.
      {"standard", publish(standard_body()), true},
      {"message id of two bytes", publish(standard_body(300)), true},
      {"message id of three bytes", publish(standard_body(800000)), true},
      {"message id of three bytes, the least", publish(standard_body(1u << 14)), true},
      {"message id of three bytes, the most", publish(standard_body((1u << 21) - 1)), true},
      {"message id of four bytes, the least", publish(standard_body(1u << 21)), true},
      {"message id of five bytes", publish(standard_body(0xFFFFFFFFu)), true},
      {"session numbers above 32 bits", publish(body(h, session(0x1FFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 2, 3), content(std_app))), true},
      {"every session number", publish(body(h, session(1, 2, 3, 4), content(std_app))), true},
      {"explicit zeros", publish(body(h, cat({vf(0x08, 0), vf(0x20, 0)}), content(std_app))), true},
      {"empty session", publish(body(h, {}, content(std_app))), true},
      {"no session", publish(cat({ld(0x0A, h), ld(0x1A, content(std_app))})), true},
      {"no content", publish(cat({ld(0x0A, h), ld(0x12, std_session)})), true},
      {"header alone", publish(ld(0x0A, h)), true},
      {"empty header", publish(body({}, std_session, content(std_app))), true},
      {"another header", publish(body(encode_to_vec(app_header(3)), std_session, content(std_app))), true},
      {"no payload type", publish(body(h, std_session, content(ld(0x12, Bytes(64, 1))))), true},
      {"no data", publish(body(h, std_session, content(ld(0x0A, text("bytes"))))), true},
      {"empty data and type", publish(body(h, std_session, content(app({}, {})))), true},
      {"empty application payload", publish(body(h, std_session, content({}))), true},
      {"data past inline", publish(body(h, std_session, content(app(text("bytes"), pattern(65, 3))))), true},
      {"data of 1 KiB", publish(body(h, std_session, content(app(text("bytes"), pattern(1024, 9))))), true},
      {"UTF-8 payload type", publish(body(h, std_session, content(app(text("d\xC3\xA9j\xC3\xA0"), Bytes(3, 1))))), true},
      // Refused, the general decoder deciding.
      {"payload type not UTF-8", publish(body(h, std_session, content(app(Bytes{0x62, 0xFF}, Bytes(3, 1))))), false},
      {"header that does not decode", publish(body(bad_header, std_session, content(std_app))), false},
      {"no header", publish(cat({ld(0x12, std_session), ld(0x1A, content(std_app))})), false},
      {"empty publication", publish({}), false},
      {"empty content", publish(body(h, std_session, {})), false},
      {"command payload", command, false},
      {"metadata after", cat({publish(standard_body()), ld(0x22, cat({ld(0x0A, text("k")), ld(0x12, text("v"))}))}), false},
      {"metadata before", cat({ld(0x22, cat({ld(0x0A, text("k")), ld(0x12, text("v"))})), publish(standard_body())}), false},
      {"two publications", cat({publish(standard_body(1)), publish(standard_body(2))}), false},
      {"subscription", [] {
         Message m;
         m.message_type.emplace(std::in_place_index<0>, Subscribe{app_header(), 5});
         return encode(m);
       }(), false},
      {"unknown field in the message", cat({publish(standard_body()), vf(0x38, 1)}), false},
      {"unknown field in the publication", publish(cat({standard_body(), vf(0x48, 1)})), false},
      {"unknown field in the session", publish(body(h, cat({std_session, vf(0x28, 5)}), content(std_app))), false},
      {"unknown field in the content", publish(body(h, std_session, cat({content(std_app), vf(0x18, 5)}))), false},
      {"unknown field in the payload", publish(body(h, std_session, content(cat({std_app, vf(0x18, 5)})))), false},
      {"session number twice", publish(body(h, cat({vf(0x20, 1), vf(0x20, 2)}), content(std_app))), false},
      {"session twice", publish(cat({standard_body(), ld(0x12, session(0, 0, 0, 99))})), false},
      {"content twice", publish(cat({standard_body(), ld(0x1A, content(app(text("other"), {})))})), false},
      {"header twice", publish(cat({standard_body(), ld(0x0A, encode_to_vec(app_header(2)))})), false},
      {"payload type twice", publish(body(h, std_session, content(cat({std_app, ld(0x0A, text("x"))})))), false},
      {"data twice", publish(body(h, std_session, content(cat({std_app, ld(0x12, Bytes(2, 7))})))), false},
      {"session before header", publish(cat({ld(0x12, std_session), ld(0x0A, h), ld(0x1A, content(std_app))})), false},
      {"content before session", publish(cat({ld(0x0A, h), ld(0x1A, content(std_app)), ld(0x12, std_session)})), false},
      {"data before type", publish(body(h, std_session, content(cat({ld(0x12, Bytes(4, 1)), ld(0x0A, text("bytes"))})))), false},
      {"session numbers reordered", publish(body(h, cat({vf(0x20, 7), vf(0x10, 1)}), content(std_app))), false},
      {"session number as bytes", publish(body(h, ld(0x22, Bytes{7}), content(std_app))), false},
      {"session as a number", publish(cat({ld(0x0A, h), vf(0x10, 1), ld(0x1A, content(std_app))})), false},
      {"header as a number", publish(cat({vf(0x08, 1), ld(0x12, std_session)})), false},
      {"publication as a number", vf(0x18, 1), false},
      {"payload type as a number", publish(body(h, std_session, content(cat({vf(0x08, 1), ld(0x12, Bytes(2, 1))})))), false},
      {"data as fixed64", publish(body(h, std_session, content(cat({ld(0x0A, text("b")), Bytes{0x11, 1, 2, 3, 4, 5, 6, 7, 8}})))), false},
      {"overlong session varint", publish(body(h, Bytes{0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, content(std_app))), false},
      {"session varint cut by its message", publish(cat({ld(0x0A, h), Bytes{0x12, 0x02, 0x20, 0x80, 0x01}, ld(0x1A, content(std_app))})), false},
      {"three-byte session varint cut by its message",
       publish(cat({ld(0x0A, h), Bytes{0x12, 0x03, 0x20, 0x80, 0x80, 0x01}, ld(0x1A, content(std_app))})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [slot_name, slot] : slots()) {
      SCOPED_TRACE(slot_name);
      for (bool shared : {false, true}) {
        EXPECT_EQ(check_frame(c.frame, slot, shared), c.ours) << to_hex(c.frame);
      }
    }
  }
}

// Every cut of our frame, every length in it one more or one less, and every
// byte of it replaced by a few values: each decodes as a plain decode does,
// whichever path takes it.
TEST(WrittenPublish, DamagedFramesDecodeAsPlainDecodes) {
  const Bytes frame = publish(body(header_bytes(), session(2, 1, 1, 300), content(app(text("bytes"), pattern(70, 1)))));
  std::vector<Bytes> damaged;
  for (std::size_t n = 0; n < frame.size(); ++n) damaged.emplace_back(frame.begin(), frame.begin() + static_cast<long>(n));
  for (std::size_t i = 0; i < frame.size(); ++i) {
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x7F}, std::uint8_t{0x80},
                           std::uint8_t{0xFF}, static_cast<std::uint8_t>(frame[i] + 1),
                           static_cast<std::uint8_t>(frame[i] - 1)}) {
      Bytes b = frame;
      b[i] = v;
      damaged.push_back(b);
    }
  }
  int taken = 0;
  const auto all = slots();
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    SCOPED_TRACE(to_hex(damaged[k]));
    for (const auto& [slot_name, slot] : all) {
      SCOPED_TRACE(slot_name);
      taken += check_frame(damaged[k], slot, k % 2 == 0) ? 1 : 0;
    }
  }
  // Changed values (the message id, the data, the header's bytes) keep the
  // layout: the straight path must have taken those.
  EXPECT_GT(taken, 100);
}

// A run of frames into one slot, as a link's inbound queue decodes them:
// every result equals the plain decode, and a header kept from the same
// bytes is taken over (only the fields a hop rewrites written again) rather
// than read again. A probe shows which: the kept header gets a version no
// frame has, behind its mark's back.
TEST(WrittenPublish, RunIntoOneSlotTakesTheKeptHeaderOver) {
  struct Step {
    std::uint32_t ttl;
    bool taken_over;
  };
  // A header is remembered once the same bytes came twice in a row.
  const Step steps[] = {{8, false}, {8, false}, {8, true}, {8, true}, {5, false}, {8, false}, {8, true}};
  std::vector<Bytes> frames;
  std::vector<Message> plain;
  for (const Step& step : steps) {
    frames.push_back(publish(body(encode_to_vec(app_header(step.ttl)), session(0, 1, 1, 100 * (frames.size() + 1)),
                                  content(app(text("bytes"), pattern(64, 2))))));
    plain.push_back(*decode(frames.back()));
  }
  // On a thread of its own: the decoder's memory of headers is per thread,
  // and fresh there (the plain decodes above would have moved it on).
  std::thread run([&] {
    Message slot(std::nullopt, Metadata{});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("#" + std::to_string(i));
      keep_publish_header(slot);
      if (slot.message_type) std::get<Publish>(*slot.message_type).header->version = "probe";
      DecodeError err;
      ASSERT_TRUE(decode_written_publish(slot, frames[i], nullptr, err));
      VornHeader& h = *std::get<Publish>(*slot.message_type).header;
      EXPECT_EQ(h.version == "probe", steps[i].taken_over);
      EXPECT_TRUE(h.mark.rememberable());
      h.version = std::string(kHeaderVersion);
      EXPECT_EQ(slot, plain[i]);
    }
  });
  run.join();
}


// ---- headers too long for the decoder's memory of headers ----------------------------
//
// A session's data carries a sender's token of about 250 characters, fresh in
// every message, so its header is never the same twice; within a flow it
// starts with the same two names, and the routing values between the token
// and the tag are the same too. Those are taken from the last reading of the
// same bytes. Whatever came before on the thread, each frame decodes as a
// plain decode on a fresh thread does (value or error); the names come from
// memory only when nothing after them merges into them, and the routing
// values only when they are the same bytes, between the token and a tag that
// ends the header.

std::string long_token(std::size_t n) {
  std::string t = "org/flows/sub-a/NULL_COMPONENT:1798935311:" + std::to_string(100000 + n) + ":";
  while (t.size() < 250) t += static_cast<char>('A' + (t.size() * 7 + n) % 26);
  return t;
}

Name flow_name(std::string_view org, std::string_view who, std::uint64_t id) {
  return *Name::from_strings(org, "flows", who).with_id((u128{id} << 64) | (id + 1));
}

// The header bytes of a flow from `src` to `dst`, message `n`, with `after`
// appended (fields after the tag). `hop` changes the routing values (another
// ttl, no forward_to); without `tag` the header has none.
Bytes long_header(const Name& src, const Name& dst, std::size_t n, const Bytes& after = {}, bool hop = false,
                  bool tag = true) {
  VornHeader h = VornHeader::make(src, dst, long_token(n));
  if (!hop) h.forward_to = 4;
  if (hop) h.ttl = 5;
  if (tag) h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(n)));
  return cat({encode_to_vec(h), after});
}

Bytes long_frame(const Bytes& header, std::size_t n) {
  return publish(body(header, session(2, 1, 384903558, 1000 + n),
                      content(app(text("msg"), pattern(64, static_cast<std::uint8_t>(n))))));
}

// The frames of a step, by letter, message `n`:
// A  a flow (pub-a to sub-a); B  its other direction; C  a third flow
// X  A with a source field after the tag (it merges into the names)
// U  A with an unknown field after the tag
// H  A with other routing values; G  A without a tag
// T  A with a token that is not UTF-8 (fails after the names)
// W  a flow whose names own a buffer (a long text); V  its other direction
// S  a short header (the memory of headers' own)
// N  no token, a long version; R  the destination before the source
Bytes long_step(char kind, std::size_t n) {
  const Name a = flow_name("org", "pub-a", 1), b = flow_name("org", "sub-a", 2), c = flow_name("org", "pub-c", 3);
  switch (kind) {
    case 'A': return long_frame(long_header(a, b, n), n);
    case 'B': return long_frame(long_header(b, a, n), n);
    case 'C': return long_frame(long_header(c, b, n), n);
    case 'X': {
      Name late = flow_name("org", "late", 9);
      late.str_name.reset();
      return long_frame(long_header(a, b, n, ld(0x0A, encode_to_vec(late))), n);
    }
    case 'U': return long_frame(long_header(a, b, n, vf(0x78, 5)), n);
    case 'H': return long_frame(long_header(a, b, n, {}, true), n);
    case 'G': return long_frame(long_header(a, b, n, {}, false, false), n);
    case 'T': {
      Bytes f = long_frame(long_header(a, b, n), n);
      const std::string t = long_token(n);
      const auto at = std::search(f.begin(), f.end(), t.begin(), t.end());
      EXPECT_NE(at, f.end());
      at[100] = 0xFF;
      return f;
    }
    case 'W': {
      const Name w = flow_name("organisation-of-the-bench", "pub-w", 4);
      return long_frame(long_header(w, b, n), n);
    }
    case 'V': {
      const Name w = flow_name("organisation-of-the-bench", "pub-w", 4);
      return long_frame(long_header(b, w, n), n);
    }
    case 'S': return long_frame(header_bytes(), n);
    case 'N': {
      VornHeader h = VornHeader::make(a, b, "");
      h.version = std::string(250, 'v');
      return long_frame(encode_to_vec(h), n);
    }
    case 'R': {
      const Bytes h = cat({ld(0x12, encode_to_vec(b)), ld(0x0A, encode_to_vec(a)), ld(0x1A, text(long_token(n))),
                           vf(0x20, 1), ld(0x2A, text("3.4.3")), vf(0x30, 8)});
      return long_frame(h, n);
    }
    default: ADD_FAILURE() << "no frame " << kind; return {};
  }
}

std::optional<Message> decoded_alone(const Bytes& frame) {
  std::optional<Message> out;
  // A thread of its own: the decoder's memories are per thread, fresh there.
  std::thread t([&] {
    if (auto m = decode(frame)) out.emplace(std::move(*m));
  });
  t.join();
  return out;
}

const Name* source_of(const Message& m) {
  const auto* pub = m.message_type ? std::get_if<Publish>(&*m.message_type) : nullptr;
  return pub != nullptr && pub->header && pub->header->source ? &*pub->header->source : nullptr;
}

TEST(WrittenPublish, LongHeadersDecodeAsPlainDecodesWhateverCameBefore) {
  struct Case {
    const char* name;
    const char* steps;
    // Per step: 'W' when its names and routing values came from memory,
    // 'R' when its names alone did.
    const char* remembered;
  };
  const Case cases[] = {
      {"one flow", "AAAA", "-WWW"},
      {"both directions of a flow", "ABABAB", "--WWWW"},
      {"three flows in turn", "ABCABC", "------"},
      {"a later source merges into the names", "XXAAXA", "---WRW"},
      {"an unknown field after the tag", "UUAA", "-RRW"},
      {"routing values changing", "AAHHA", "-WRWR"},
      {"with and without a tag", "GGAG", "-WWW"},
      {"names that own a buffer", "WWWAA", "-WW-W"},
      {"names that own a buffer in both directions", "WVWVA", "--WW-"},
      {"short headers between", "ASASA", "--W-W"},
      {"a token that does not decode", "ATAA", "--WW"},
      {"not our layout", "NNRRAA", "-----W"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string steps = c.steps;
    std::vector<Bytes> frames;
    std::vector<std::optional<Message>> want;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      frames.push_back(long_step(steps[i], i));
      want.push_back(decoded_alone(frames.back()));
    }
    // Twice on a fresh thread, into one slot and through the general
    // decoder in turn; the second time every name and version in memory is
    // given a text no frame has, which shows in a result that came from there.
    for (bool probe : {false, true}) {
      SCOPED_TRACE(probe ? "probed" : "plain");
      std::string remembered;
      std::thread run([&] {
        Message slot(std::nullopt, Metadata{});
        for (std::size_t i = 0; i < frames.size(); ++i) {
          SCOPED_TRACE("#" + std::to_string(i));
          if (probe) {
            for (auto& e : wire::t_long_header_memo.entries) {
              if (e.len != 0) {
                e.header->source->str_name->str_component_2 = "probe";
                if (e.with_routing) e.header->version = "probe";
              }
            }
          }
          keep_publish_header(slot);
          DecodeError err;
          bool ok = true;
          if (i % 2 == 0) {
            ok = decode_reusing(slot, frames[i], nullptr, err);
          } else if (auto m = decode(frames[i])) {
            slot = std::move(*m);
          } else {
            ok = false;
          }
          ASSERT_EQ(ok, want[i].has_value());
          const Name* src = ok ? source_of(slot) : nullptr;
          const bool names = src != nullptr && src->str_name && src->str_name->str_component_2 == "probe";
          const bool routing = names && std::get<Publish>(*slot.message_type).header->version == "probe";
          remembered += routing ? 'W' : names ? 'R' : '-';
          if (ok && !probe) {
            EXPECT_EQ(slot, *want[i]);
          }
          if (!ok) slot = Message(std::nullopt, Metadata{});
        }
      });
      run.join();
      if (probe) {
        EXPECT_EQ(remembered, c.remembered);
      }
    }
  }
}

// A flow's frame damaged anywhere (every byte replaced by a few values, every
// cut) after its names are in memory: each decodes as it does alone.
TEST(WrittenPublish, DamagedLongHeadersDecodeAsAlone) {
  // A flow whose names are short texts, and one whose names own a buffer.
  for (const char kind : {'A', 'W'}) {
    SCOPED_TRACE(std::string("flow ") + kind);
    const Bytes intact = long_step(kind, 1);
    std::vector<Bytes> damaged;
    for (std::size_t n = 0; n < intact.size(); n += 3) damaged.emplace_back(intact.begin(), intact.begin() + static_cast<long>(n));
    for (std::size_t i = 0; i < intact.size(); ++i) {
      for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0xFF},
                             static_cast<std::uint8_t>(intact[i] + 1)}) {
        Bytes b = intact;
        b[i] = v;
        damaged.push_back(b);
      }
    }
    // Alone: after two other flows, which leave nothing of this one's in memory.
    const Bytes other = long_step('C', 2), another = long_step('B', 3);
    std::vector<std::optional<Message>> want;
    std::vector<std::string> want_error;
    std::thread alone([&] {
      for (const Bytes& b : damaged) {
        (void)decode(other);
        (void)decode(another);
        auto m = decode(b);
        want.push_back(m ? std::optional<Message>(std::move(*m)) : std::nullopt);
        want_error.push_back(m ? std::string() : m.error().display());
      }
    });
    alone.join();
    std::size_t remembered_reads = 0;
    std::thread run([&] {
      Message slot(std::nullopt, Metadata{});
      for (std::size_t k = 0; k < damaged.size(); ++k) {
        DecodeError err;
        keep_publish_header(slot);
        ASSERT_TRUE(decode_reusing(slot, intact, nullptr, err));
        keep_publish_header(slot);
        const bool ok = decode_reusing(slot, damaged[k], nullptr, err);
        ASSERT_EQ(ok, want[k].has_value()) << to_hex(damaged[k]);
        if (ok) {
          EXPECT_EQ(slot, *want[k]) << to_hex(damaged[k]);
          ++remembered_reads;
        } else {
          EXPECT_EQ(err.display(), want_error[k]) << to_hex(damaged[k]);
          slot = Message(std::nullopt, Metadata{});
        }
      }
    });
    run.join();
    // Changed tokens, tags and data keep the layout: most of them decode.
    EXPECT_GT(remembered_reads, 500u);
  }
}

}  // namespace
}  // namespace vorn::proto
