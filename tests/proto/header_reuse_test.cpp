// Decoding into a message that kept a released publication's routing header
// (keep_publish_header, then decode_reusing), as a link's inbound queue
// decodes each frame into the slot the message before left: whatever the
// slot kept and whatever came in, the result equals a plain decode of the
// same frames (values and marks alike), and the kept header is taken over
// exactly when it holds the reading of the header now read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/codec.h"
#include "test_util.h"

namespace vorn::proto {
namespace {

VornHeader flow_header(std::string token) {
  VornHeader h = VornHeader::make(*Name::from_strings("org", "ns", "pub").with_id((u128{3} << 64) | 4),
                                  Name::from_strings("org", "ns", "sub"), token);
  h.ttl = 7;
  h.incoming_conn = 12;
  h.recv_from = 5;
  h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, 0x42));
  return h;
}

Message publication(std::optional<VornHeader> h, std::uint32_t message_id) {
  Publish p;
  p.header = std::move(h);
  p.session = SessionHeader{1, 1, 9, message_id};
  p.msg = Content{ContentType{std::in_place_index<0>, ApplicationPayload{"bytes", Bytes(48, 0x5a)}}};
  Message m;
  m.message_type = std::move(p);
  return m;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames a step can bring, by letter:
// A  a publication of one flow (a long token: its header owns buffers)
// F  another flow whose header is flat (short texts, read as a block)
// B  another flow; C is A but for its ttl (bytes a hop changes)
// L  a token too long for the decoder to remember
// S  a subscription with A's header; N a publication without a header;
// M  a message of metadata alone
// P  metadata first, then A's publication (one frame: fields merge)
// Q  a publication of a session header alone, then one of A's header alone
// D  A's publication, then A's header once more (the two headers merge)
// T  A cut short (fails before its header); E  A with a content that is not
//    UTF-8 (fails after its header)
Bytes frame(char kind, std::uint32_t id) {
  const VornHeader a = flow_header(std::string(60, 't'));
  switch (kind) {
    case 'A': return encode(publication(a, id));
    case 'F': return encode(publication(flow_header("tok"), id));
    case 'B': return encode(publication(flow_header(std::string(60, 'b')), id));
    case 'C': {
      VornHeader c = a;
      c.ttl = 6;
      return encode(publication(c, id));
    }
    case 'L': return encode(publication(flow_header(std::string(300, 'l')), id));
    case 'S': {
      Message m;
      m.message_type.emplace(std::in_place_index<0>, Subscribe{a, 44});
      return encode(m);
    }
    case 'N': return encode(publication(std::nullopt, id));
    case 'M': {
      Message m;
      m.metadata.insert_or_assign("k", "v");
      return encode(m);
    }
    case 'P': {
      Message m;
      m.metadata.insert_or_assign("k", "v");
      return concat(encode(m), encode(publication(a, id)));
    }
    case 'Q': {
      Message session = publication(std::nullopt, id);
      std::get<Publish>(*session.message_type).msg.reset();
      Message header;
      header.message_type.emplace(std::in_place_index<2>, Publish{a, std::nullopt, std::nullopt});
      return concat(encode(session), encode(header));
    }
    case 'D': {
      Message header;
      header.message_type.emplace(std::in_place_index<2>, Publish{a, std::nullopt, std::nullopt});
      return concat(encode(publication(a, id)), encode(header));
    }
    case 'T': {
      Bytes b = encode(publication(a, id));
      b.pop_back();
      return b;
    }
    case 'E': {
      Bytes b = encode(publication(a, id));
      const std::string_view label = "bytes";
      const auto at = std::search(b.begin(), b.end(), label.begin(), label.end());
      EXPECT_NE(at, b.end());
      *at = 0xFF;
      return b;
    }
    default: ADD_FAILURE() << "no frame " << kind; return {};
  }
}

VornHeader* kept_header(Message& m) {
  if (!m.message_type) return nullptr;
  auto* pub = std::get_if<Publish>(&*m.message_type);
  return pub != nullptr && pub->header ? &*pub->header : nullptr;
}

// What the slot's holder may do to the header it kept before the next frame
// is decoded there: lowercase letters in front of a step's frame.
// u  the fields a hop rewrites, all changed (the mark stays)
// m  the tag dropped; k  the tag moved out (as a packed record takes it)
// x  the token replaced through its setter; c  the version, mark cleared first
void change(char op, VornHeader& h) {
  switch (op) {
    case 'u':
      h.ttl = 1;
      h.fanout = 9;
      h.recv_from = 77;
      h.forward_to = 78;
      h.incoming_conn.reset();
      h.error = true;
      h.header_mac = SmallBytes(std::vector<std::uint8_t>(16, 0x17));
      break;
    case 'm': h.header_mac.reset(); break;
    case 'k': {
      SmallBytes taken = std::move(*h.header_mac);
      (void)taken;
      break;
    }
    case 'x': h.set_identity("another"); break;
    case 'c':
      h.mark.clear();
      h.version = "9.9.9";
      break;
    default: ADD_FAILURE() << "no change " << op;
  }
}

struct Step {
  std::string ops;
  char kind;
};

std::vector<Step> steps_of(const std::string& text) {
  std::vector<Step> steps;
  Step s;
  for (char ch : text) {
    if (ch == ' ') continue;
    if (std::islower(static_cast<unsigned char>(ch))) {
      s.ops += ch;
    } else {
      s.kind = ch;
      steps.push_back(s);
      s = Step{};
    }
  }
  return steps;
}

struct Outcome {
  std::vector<std::optional<Message>> results;  // none: the frame did not decode
  std::string taken_over;                        // per step: 'R' when the kept header was taken over
};

// Plain decodes of the frames, each a fresh message, on a thread of their own
// (the decoder's memory of headers is per thread: a fresh one, like the run's).
std::vector<std::optional<Message>> plain(const std::vector<Step>& steps) {
  std::vector<std::optional<Message>> out;
  std::thread t([&] {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto m = decode(frame(steps[i].kind, static_cast<std::uint32_t>(i)));
      out.push_back(m ? std::optional<Message>(std::move(*m)) : std::nullopt);
    }
  });
  t.join();
  return out;
}

// The frames decoded one after the other into one slot. With `probe`, a kept
// header that still has a mark gets a version no frame has, behind its mark's
// back: it shows in the result when the header was taken over as it was.
Outcome into_one_slot(const std::vector<Step>& steps, bool probe) {
  Outcome o;
  std::thread t([&] {
    Message slot;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      keep_publish_header(slot);
      EXPECT_TRUE(slot.metadata.empty());
      VornHeader* kept = kept_header(slot);
      if (kept != nullptr) {
        EXPECT_TRUE(kept->mark.known()) << "#" << i << ": an unmarked header was kept";
        const Publish& pub = std::get<Publish>(*slot.message_type);
        EXPECT_FALSE(pub.session || pub.msg) << "#" << i << ": more than the header was kept";
      }
      for (char op : steps[i].ops) {
        ASSERT_NE(kept, nullptr) << "#" << i << ": no header kept to change";
        change(op, *kept);
      }
      if (probe && kept != nullptr && kept->mark.known()) kept->version = "probe";
      DecodeError err;
      const Bytes bytes = frame(steps[i].kind, static_cast<std::uint32_t>(i));
      const bool ok = decode_reusing(slot, bytes, nullptr, err);
      VornHeader* now = kept_header(slot);
      o.taken_over += ok && now != nullptr && now->version == "probe" ? 'R' : '-';
      if (ok) {
        o.results.emplace_back(slot);
      } else {
        o.results.emplace_back(std::nullopt);
        EXPECT_FALSE(slot.message_type) << "#" << i << ": a failed decode left a message";
        EXPECT_TRUE(slot.metadata.empty()) << "#" << i;
      }
    }
  });
  t.join();
  return o;
}

const HeaderMark* mark_of(const std::optional<Message>& m) {
  if (!m || !m->message_type) return nullptr;
  return std::visit(
      [](const auto& v) -> const HeaderMark* {
        if constexpr (requires { v.header; }) return v.header ? &v.header->mark : nullptr;
        return nullptr;
      },
      *m->message_type);
}

TEST(HeaderReuse, DecodesIntoAKeptHeaderAsIntoAnEmptyMessage) {
  struct Case {
    const char* name;
    const char* steps;
    const char* taken_over;  // the probe's finding, step by step
  };
  // A header is remembered once the same bytes came twice in a row, so the
  // third frame of a flow is the first that can take a kept header over.
  const Case cases[] = {
      {"same header stream", "A A A A", "--RR"},
      {"same flat header stream", "F F F F", "--RR"},
      {"kept header's hop fields changed", "A A A uA mA kA umA", "--RRRRR"},
      {"another flow mid-stream", "A A A B B B A A", "--R--R--"},
      {"another flow for one frame", "A A A B A A", "--R--R"},
      {"the same flow's hop fields changed for one frame", "A A A C A A", "--R--R"},
      {"the same flow's hop fields changed in the bytes", "A A A C C C A", "--R--R-"},
      {"covered field changed in place", "A A A xA A cA A", "--R-R-R"},
      {"headers never remembered", "L L L A A A", "-----R"},
      {"other messages between", "A A A S A A N A M A", "--R--R----"},
      {"fields in another order or twice", "A A A P A Q A D A", "--R-RRR--"},
      {"decode errors part way", "A A A T A E A A", "--R----R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Step> steps = steps_of(c.steps);
    const std::vector<std::optional<Message>> want = plain(steps);
    const Outcome got = into_one_slot(steps, false);
    ASSERT_EQ(got.results.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("#" + std::to_string(i));
      ASSERT_EQ(got.results[i].has_value(), want[i].has_value());
      if (!want[i]) continue;
      EXPECT_EQ(*got.results[i], *want[i]);
      const HeaderMark* g = mark_of(got.results[i]);
      const HeaderMark* w = mark_of(want[i]);
      ASSERT_EQ(g != nullptr, w != nullptr);
      if (w == nullptr) continue;
      EXPECT_EQ(g->known(), w->known());
      // Marks are drawn per thread: compared by which results share one.
      for (std::size_t j = 0; j < i; ++j) {
        const HeaderMark* gj = mark_of(got.results[j]);
        const HeaderMark* wj = mark_of(want[j]);
        if (gj != nullptr && wj != nullptr) {
          EXPECT_EQ(g->same_as(*gj), w->same_as(*wj)) << "with #" << j;
        }
      }
    }
    EXPECT_EQ(into_one_slot(steps, true).taken_over, c.taken_over);
  }
}

// A session's header carries a fresh token in each message: the decoder
// reads the first of a flow the general way and the ones after it from the
// memory of its names, and on both ways a token's bytes are looked at a word
// or four at a time before the full UTF-8 check. A byte outside UTF-8 is
// refused wherever it lies in the token and whatever the token's length; a
// valid two-byte character anywhere is kept as it came.
TEST(HeaderReuse, ATokenIsCheckedForUtf8InEachOfItsBytesOnEveryWayItIsRead) {
  const std::size_t lengths[] = {1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 96, 127, 250, 251, 300};
  for (const std::size_t n : lengths) {
    for (std::size_t at = 0; at < n; ++at) {
      SCOPED_TRACE("length " + std::to_string(n) + ", byte " + std::to_string(at));
      // Each position on a thread of its own: the decoder's memory starts empty.
      std::thread t([&] {
        for (int earlier = 0; earlier <= 2; ++earlier) {
          // `earlier` valid tokens of the flow come before the one looked at.
          for (int k = 0; k < earlier; ++k) {
            std::string good(n, static_cast<char>('a' + k));
            ASSERT_TRUE(decode(encode(publication(flow_header(good), static_cast<std::uint32_t>(k)))).has_value());
          }
          std::string bad(n, 'z');
          bad[at] = '\xFF';
          EXPECT_FALSE(decode(encode(publication(flow_header(bad), 7))).has_value()) << "after " << earlier;
          if (at + 1 < n) {
            std::string wide(n, 'y');
            wide[at] = '\xC3';
            wide[at + 1] = '\xA9';
            auto m = decode(encode(publication(flow_header(wide), 8)));
            ASSERT_TRUE(m.has_value()) << "after " << earlier;
            EXPECT_EQ(m->get_vorn_header().value()->identity, wide);
          }
        }
      });
      t.join();
    }
  }
}

}  // namespace
}  // namespace vorn::proto
