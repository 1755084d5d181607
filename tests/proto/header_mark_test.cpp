// The mark the decoder gives each routing header it reads: the same for every
// header read from the same bytes, never the same for headers read from other
// bytes, and gone from a header once anything may have changed what it holds.
// The encoded-header memo then takes a marked header for the one before it on
// the mark and a few words: what it writes must still be the plain bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/builder.h"
#include "proto/codec.h"
#include "proto/encoded_header_memo.h"
#include "test_util.h"

namespace vorn::proto {
namespace {

using testing::to_hex;

VornHeader flow_header(char token = 't') {
  VornHeader h = VornHeader::make(*Name::from_strings("org", "ns", "pub").with_id((u128{3} << 64) | 4),
                                  Name::from_strings("org", "ns", "sub"), std::string(60, token));
  h.ttl = 7;
  h.incoming_conn = 12;
  h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, 0x42));
  return h;
}

Message publication(VornHeader h, std::uint32_t message_id) {
  Publish p;
  p.header = std::move(h);
  p.session = SessionHeader{1, 1, 9, message_id};
  p.msg = Content{ContentType{std::in_place_index<0>, ApplicationPayload{"bytes", Bytes(64, 0x5a)}}};
  Message m;
  m.message_type = std::move(p);
  return m;
}

VornHeader& header_of(Message& m) { return *std::get<Publish>(*m.message_type).header; }

Message read(const Bytes& bytes) {
  auto m = decode(bytes);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// Sequences of headers read one after the other, each letter a header of its
// own bytes: A and B two flows, C is A but for the token's last byte, D is A
// but for its ttl, L has a token too long for the decoder to remember.
TEST(HeaderMark, HeadersReadFromTheSameBytesShareAMarkAndNoOthersDo) {
  std::map<char, VornHeader> headers = {{'A', flow_header()}, {'B', flow_header('b')}, {'C', flow_header()},
                                        {'D', flow_header()}, {'L', flow_header()}};
  headers['C'].identity.back() = 'u';
  headers['D'].ttl = 6;
  headers['L'].identity.assign(300, 'l');
  const std::vector<std::string> sequences = {"AAAA", "AABB", "ABAB", "AABAAB", "ABBA",  "ACAC",
                                              "AACCAA", "ADDA", "LLAL", "AALLAA", "BBAAB", "DDCCAAD"};
  for (const std::string& seq : sequences) {
    SCOPED_TRACE(seq);
    std::vector<Message> read_ones;
    for (std::size_t i = 0; i < seq.size(); ++i)
      read_ones.push_back(read(encode(publication(headers[seq[i]], static_cast<std::uint32_t>(i)))));
    for (std::size_t i = 0; i < seq.size(); ++i) {
      const HeaderMark& mi = header_of(read_ones[i]).mark;
      EXPECT_TRUE(mi.known()) << "#" << i;
      for (std::size_t j = i + 1; j < seq.size(); ++j) {
        const HeaderMark& mj = header_of(read_ones[j]).mark;
        if (seq[i] != seq[j]) {
          EXPECT_FALSE(mi.same_as(mj)) << "#" << i << " and #" << j << " read other bytes";
        }
        // A repeat straight after is what the stages after the reader gain
        // from; the long header is never remembered.
        if (j == i + 1 && seq[i] == seq[j] && seq[i] != 'L') {
          EXPECT_TRUE(mi.same_as(mj)) << "#" << i << " and #" << j;
        }
        if (seq[i] == 'L' && seq[j] == 'L') {
          EXPECT_FALSE(mi.same_as(mj)) << "#" << i << " and #" << j;
        }
      }
    }
  }
}

// Every way a header read from the wire can be copied, moved or changed:
// copies keep its mark (their values are its values), anything that leaves
// other values behind has none.
TEST(HeaderMark, CopiesKeepTheMarkAndEveryChangeClearsIt) {
  const Bytes wire = encode(publication(flow_header(), 1));
  Message other = publication(flow_header('o'), 2);
  header_of(other).header_mac.reset();
  const Bytes other_wire = encode(other);
  struct Path {
    const char* what;
    std::function<HeaderMark(Message&)> run;  // the mark of the header the path leaves
    bool keeps;
  };
  const std::vector<Path> paths = {
      {"a copy", [](Message& m) { return VornHeader(header_of(m)).mark; }, true},
      {"copy-assigned", [](Message& m) {
         VornHeader h;
         h = header_of(m);
         return h.mark;
       }, true},
      {"moved to", [](Message& m) { return VornHeader(std::move(header_of(m))).mark; }, true},
      {"the message moved to", [](Message& m) {
         Message to(std::move(m));
         return header_of(to).mark;
       }, true},
      {"moved from", [](Message& m) {
         VornHeader to(std::move(header_of(m)));
         return header_of(m).mark;
       }, false},
      {"move-assigned from", [](Message& m) {
         VornHeader to;
         to = std::move(header_of(m));
         return header_of(m).mark;
       }, false},
      {"source set", [](Message& m) {
         header_of(m).set_source(Name::from_strings("org", "ns", "pub"));
         return header_of(m).mark;
       }, false},
      {"destination set", [](Message& m) {
         header_of(m).set_destination(Name::from_strings("org", "ns", "sub"));
         return header_of(m).mark;
       }, false},
      {"identity set", [](Message& m) {
         header_of(m).set_identity(std::string(60, 't'));
         return header_of(m).mark;
       }, false},
      {"other bytes merged into it", [&](Message& m) {
         EXPECT_TRUE(merge(m, other_wire));
         return header_of(m).mark;
       }, false},
      {"its own bytes merged into it", [&](Message& m) {
         EXPECT_TRUE(merge(m, wire));
         return header_of(m).mark;
       }, false},
      {"rebuilt by the builder", [](Message& m) {
         auto built = Message::builder().vorn_header(header_of(m)).build_publish();
         EXPECT_TRUE(built.has_value());
         return header_of(*built).mark;
       }, false},
  };
  // The stamping of a fresh token (stamp_fresh_identity) goes where the mark
  // goes: a header it stays with is told apart from another stamping's.
  HeaderMark another;
  another.stamp_fresh_identity(HeaderMark::fresh());
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    Message m = read(wire);
    header_of(m).mark.stamp_fresh_identity(HeaderMark::fresh());
    const HeaderMark before = header_of(m).mark;
    ASSERT_TRUE(before.known());
    ASSERT_TRUE(before.identities_differ(another));
    const HeaderMark after = path.run(m);
    EXPECT_EQ(after.same_as(before), path.keeps);
    EXPECT_EQ(after.identities_differ(another), path.keeps);
    EXPECT_FALSE(after.identities_differ(before));
    if (!path.keeps) {
      EXPECT_FALSE(after.known());
    }
  }
  EXPECT_FALSE(VornHeader::make(Name::from_strings("a", "b", "c"), Name::from_strings("d", "e", "f"), "t").mark.known());
}

// The routing header field twice in one publication: the second is merged
// into the first, so what is read holds values of two byte strings and may
// carry neither one's mark, in either order and however often it is read.
TEST(HeaderMark, AHeaderFieldGivenTwiceInOnePublicationCarriesNoMark) {
  const auto varint = [](Bytes& out, std::size_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  const auto read_varint = [](const Bytes& in, std::size_t& at) {
    std::size_t v = 0;
    for (int shift = 0; at < in.size(); shift += 7) {
      const std::uint8_t b = in[at++];
      v |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  // A publication's bytes: its tag, then its body, whose first field is the
  // header (field 1, length-delimited).
  struct Parts {
    std::uint8_t tag = 0;
    Bytes header;
    Bytes rest;  // the body's fields after the header
  };
  const auto split = [&](const Bytes& wire) {
    Parts p;
    std::size_t at = 0;
    p.tag = wire.at(at++);
    const std::size_t body_len = read_varint(wire, at);
    const std::size_t body_end = at + body_len;
    EXPECT_EQ(body_end, wire.size());
    EXPECT_EQ(wire.at(at++), 0x0a);
    const std::size_t header_len = read_varint(wire, at);
    p.header.assign(wire.begin() + static_cast<std::ptrdiff_t>(at),
                    wire.begin() + static_cast<std::ptrdiff_t>(at + header_len));
    p.rest.assign(wire.begin() + static_cast<std::ptrdiff_t>(at + header_len),
                  wire.begin() + static_cast<std::ptrdiff_t>(body_end));
    return p;
  };
  const Bytes a = encode(publication(flow_header('a'), 1));
  const Bytes b = encode(publication(flow_header('b'), 2));
  const Parts pa = split(a);
  const Parts pb = split(b);
  const auto twice = [&](const Parts& first, const Parts& second) {
    Bytes body;
    for (const Parts* p : {&first, &second}) {
      body.push_back(0x0a);
      varint(body, p->header.size());
      body.insert(body.end(), p->header.begin(), p->header.end());
    }
    body.insert(body.end(), first.rest.begin(), first.rest.end());
    Bytes wire{first.tag};
    varint(wire, body.size());
    wire.insert(wire.end(), body.begin(), body.end());
    return wire;
  };
  struct Case {
    const char* what;
    Bytes wire;
    char token;  // the second header's: its values win
  };
  const std::vector<Case> cases = {{"a then b", twice(pa, pb), 'b'}, {"b then a", twice(pb, pa), 'a'},
                                   {"a then a", twice(pa, pa), 'a'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 3; ++round) {
      Message alone_a = read(a);
      Message both = read(c.wire);
      Message alone_b = read(b);
      ASSERT_EQ(header_of(both).identity, std::string(60, c.token));
      EXPECT_FALSE(header_of(both).mark.known()) << "round " << round;
      EXPECT_FALSE(header_of(both).mark.same_as(header_of(alone_a).mark));
      EXPECT_FALSE(header_of(both).mark.same_as(header_of(alone_b).mark));
    }
  }
}

// A writer's run of headers read from the wire, one of them changed after
// reading or read from other bytes: the memo writes the plain encoder's bytes
// for each, and reuses them wherever a header repeats the one before.
TEST(HeaderMark, TheEncodedHeaderMemoWritesThePlainBytesForReadHeadersChangedOrNot) {
  struct Change {
    const char* what;
    std::function<void(VornHeader&)> after_reading;
    std::function<void(VornHeader&)> before_writing;
  };
  const std::vector<Change> changes = {
      {"source set", [](VornHeader& h) { h.set_source(Name::from_strings("org", "ns", "puc")); }, nullptr},
      {"destination set", [](VornHeader& h) { h.set_destination(Name::from_strings("org", "nt", "sub")); }, nullptr},
      {"identity set", [](VornHeader& h) { h.set_identity(std::string(60, 'u')); }, nullptr},
      {"fanout", [](VornHeader& h) { h.fanout = 2; }, nullptr},
      {"ttl", [](VornHeader& h) { h.ttl = 6; }, nullptr},
      {"recv_from", [](VornHeader& h) { h.recv_from = 5; }, nullptr},
      {"forward_to", [](VornHeader& h) { h.forward_to = 0; }, nullptr},
      {"incoming_conn", [](VornHeader& h) { h.incoming_conn = 13; }, nullptr},
      {"incoming_conn dropped", [](VornHeader& h) { h.incoming_conn.reset(); }, nullptr},
      {"error", [](VornHeader& h) { h.error = false; }, nullptr},
      {"MAC, its last byte", [](VornHeader& h) { (*h.header_mac)[31] ^= 1; }, nullptr},
      {"MAC dropped", [](VornHeader& h) { h.header_mac.reset(); }, nullptr},
      {"version, read", nullptr, [](VornHeader& h) { h.version = "3.4.4"; }},
      {"end-to-end signature, read", nullptr, [](VornHeader& h) { h.e2e_header_sig = Bytes{1, 2, 3}; }},
      {"identity, read", nullptr, [](VornHeader& h) { h.identity.front() = 'u'; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    VornHeader other = flow_header();
    if (change.before_writing) change.before_writing(other);
    // The flow's twice, the changed one twice, then taking turns; all alive
    // at once, as the messages of a queued run are.
    const std::string order = "AACCAC";
    std::vector<Message> run;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const bool changed = order[i] == 'C';
      run.push_back(read(encode(publication(changed ? other : flow_header(), static_cast<std::uint32_t>(i)))));
      if (changed && change.after_reading) change.after_reading(header_of(run.back()));
    }
    ASSERT_TRUE(header_of(run[0]).mark.same_as(header_of(run[1]).mark));
    EncodedHeaderMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const MessageEncoder encoder(run[i], &memo);
      Bytes out(encoder.size());
      encoder.write_to(out.data());
      EXPECT_EQ(to_hex(out), to_hex(encode(run[i]))) << "message " << i;
    }
    EXPECT_EQ(memo.reused(), 4u);
  }
}

// Readers on several threads mark at once: no mark is zero and none is given
// twice, whichever thread draws it.
TEST(HeaderMark, FreshMarksAreNeverZeroAndNeverRepeatAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(HeaderMark::fresh().value());
    });
  for (std::thread& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& values : drawn) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kEach);
  EXPECT_EQ(all.count(0), 0u);
}

// A session's headers: the names of one flow, a fresh token in each. None
// shares another's mark, but once the reader knows the flow's names and
// routing values they share what routing keys its answers by (route_value),
// which no header of other names has, nor one whose bytes name a destination
// again after the token (merged into the names), nor one changed since.
TEST(HeaderMark, HeadersOfOneFlowWithFreshTokensShareOnlyWhatRoutingKeysBy) {
  const auto session_header = [](const char* to, int n) {
    VornHeader h = VornHeader::make(*Name::from_strings("org", "ns", "pub").with_id((u128{3} << 64) | 4),
                                    Name::from_strings("org", "ns", to),
                                    std::string(250, static_cast<char>('a' + n % 26)));
    h.ttl = 7;
    h.header_mac = SmallBytes(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(n)));
    return h;
  };
  std::thread t([&] {
    std::vector<Message> a;
    for (int n = 0; n < 6; ++n) a.push_back(read(encode(publication(session_header("sub", n), n))));
    std::vector<Message> b;
    for (int n = 0; n < 4; ++n) b.push_back(read(encode(publication(session_header("other", n), n))));
    for (int n = 6; n < 9; ++n) a.push_back(read(encode(publication(session_header("sub", n), n))));
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(header_of(a[i]).mark.same_as(header_of(a[j]).mark));
    // The third of a flow is the first read with its routing values known.
    const std::uint64_t route_a = header_of(a[2]).mark.route_value();
    const std::uint64_t route_b = header_of(b[2]).mark.route_value();
    EXPECT_NE(route_a, 0u);
    EXPECT_NE(route_a, route_b);
    for (std::size_t i = 2; i < a.size(); ++i) EXPECT_EQ(header_of(a[i]).mark.route_value(), route_a) << "A #" << i;
    for (std::size_t i = 2; i < b.size(); ++i) EXPECT_EQ(header_of(b[i]).mark.route_value(), route_b) << "B #" << i;
    for (Message& m : b) EXPECT_NE(header_of(m).mark.route_value(), route_a);
    // What changes a header takes its routing key with the mark.
    VornHeader copy = header_of(a[3]);
    EXPECT_EQ(copy.mark.route_value(), route_a);
    VornHeader moved(std::move(copy));
    EXPECT_EQ(moved.mark.route_value(), route_a);
    EXPECT_EQ(copy.mark.route_value(), 0u);
    moved.set_destination(Name::from_strings("org", "ns", "other"));
    EXPECT_EQ(moved.mark.route_value(), 0u);
  });
  t.join();
}

// A flow's header bytes with a destination given again after the token: the
// reader merges it into the names, so the header has names of its own and
// no routing key it shares with the flow.
void put_varint(Bytes& out, std::size_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}
std::size_t take_varint(const Bytes& in, std::size_t& at) {
  std::size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = in.at(at++);
    v |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

TEST(HeaderMark, AFlowsNamesGivenAgainAfterItsTokenGiveNoSharedRoutingKey) {
  const auto wire = [](char token, bool again) {
    VornHeader h = VornHeader::make(*Name::from_strings("org", "ns", "pub").with_id((u128{3} << 64) | 4),
                                    Name::from_strings("org", "ns", "sub"), std::string(250, token));
    h.ttl = 7;
    const Bytes plain = encode(publication(h, 1));
    if (!again) return plain;
    // The publication: its tag, its body's length, then the header field
    // (0x0A, length, bytes) and the rest. A second destination (field 2)
    // goes at the header's end.
    const Bytes other = encode_to_vec(Name::from_strings("org", "ns", "elsewhere"));
    std::size_t at = 1;
    (void)take_varint(plain, at);
    EXPECT_EQ(plain.at(at), 0x0a);
    ++at;
    const std::size_t header_len = take_varint(plain, at);
    Bytes header(plain.begin() + static_cast<std::ptrdiff_t>(at),
                 plain.begin() + static_cast<std::ptrdiff_t>(at + header_len));
    header.push_back(0x12);
    put_varint(header, other.size());
    header.insert(header.end(), other.begin(), other.end());
    Bytes body{0x0a};
    put_varint(body, header.size());
    body.insert(body.end(), header.begin(), header.end());
    body.insert(body.end(), plain.begin() + static_cast<std::ptrdiff_t>(at + header_len), plain.end());
    Bytes out{plain.at(0)};
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  std::thread t([&] {
    std::vector<std::uint64_t> flow;
    for (char token : {'a', 'b', 'c', 'd'}) {
      Message m = read(wire(token, false));
      flow.push_back(header_of(m).mark.route_value());
    }
    ASSERT_EQ(flow[2], flow[3]);
    auto again = decode(wire('q', true));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(header_of(*again).destination->display(), Name::from_strings("org", "ns", "elsewhere").display());
    EXPECT_NE(header_of(*again).mark.route_value(), flow[3]);
    // The flow's next header still has the flow's key.
    Message next = read(wire('r', false));
    EXPECT_EQ(header_of(next).mark.route_value(), flow[3]);
  });
  t.join();
}

}  // namespace
}  // namespace vorn::proto
