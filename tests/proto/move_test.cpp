// Moves of messages and of their texts: every field arrives, a moved-from value
// is valid and takes a new value, a move onto itself changes nothing, and copies
// stay deep.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "proto/builder.h"
#include "proto/codec.h"
#include "proto/messages.h"
#include "proto/text.h"
#include "test_util.h"

namespace {

using namespace vorn::proto;
using namespace vorn::proto::testing;

bool inside(const void* p, const Text& t) {
  const auto* at = static_cast<const char*>(p);
  const auto* start = reinterpret_cast<const char*>(&t);
  return at >= start && at < start + sizeof(Text);
}

// A moved-from text is empty, terminated, and takes a new value.
void expect_moved_from_usable(Text& from) {
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(from.c_str()[0], '\0');
  from += "again";
  EXPECT_EQ(from, "again");
  from.assign(40, 'r');  // grows onto the heap from the moved-from state
  EXPECT_EQ(from, std::string(40, 'r'));
}

TEST(TextMove, EveryLengthAndTargetKeepsTheValue) {
  const std::vector<std::string> values = {"", "a", "app-client", std::string(15, 's'), std::string(16, 'h'),
                                           std::string(200, 'L')};
  // What the target holds before the assignment.
  const std::vector<std::pair<const char*, std::string>> targets = {
      {"empty", ""}, {"short", "old"}, {"on the heap", std::string(64, 'o')}};
  for (const auto& value : values) {
    SCOPED_TRACE("length " + std::to_string(value.size()));
    {
      Text from(value);
      const char* chars = from.data();
      const bool heap = !from.holds_no_buffer();
      Text to(std::move(from));
      EXPECT_EQ(to, value);
      // A short text lives in the new value itself, a long one keeps its buffer.
      if (heap) {
        EXPECT_EQ(to.data(), chars);
      } else {
        EXPECT_TRUE(inside(to.data(), to));
      }
      EXPECT_EQ(to.c_str()[to.size()], '\0');
      expect_moved_from_usable(from);
      EXPECT_EQ(to, value) << "the source's new value reached the moved-to text";
    }
    for (const auto& [what, old] : targets) {
      SCOPED_TRACE(std::string("target ") + what);
      Text from(value);
      Text to(old);
      to = std::move(from);
      EXPECT_EQ(to, value);
      if (to.holds_no_buffer()) {
        EXPECT_TRUE(inside(to.data(), to));
      }
      expect_moved_from_usable(from);
      EXPECT_EQ(to, value);
    }
    {
      Text same(value);
      Text& alias = same;
      same = std::move(alias);
      EXPECT_EQ(same, value);
    }
    {
      Text original(value);
      Text copy(original);
      copy += "!";
      EXPECT_EQ(original, value);
      Text assigned;
      assigned = original;
      original += "?";
      EXPECT_EQ(assigned, value);
    }
  }
}

TEST(TextMove, ReadsAndWritesAsAString) {
  Text t = "org";
  const std::string& as_string = t;
  EXPECT_EQ(as_string, "org");
  t = std::string("apps");
  EXPECT_EQ(std::string_view(t), "apps");
  t = std::string_view("bench");
  EXPECT_EQ(t, Text("bench"));
  EXPECT_NE(t, Text("benc"));
  EXPECT_EQ(std::hash<Text>{}(t), std::hash<std::string>{}(std::string("bench")));
}

// A publication as the node bench's applications send it, arrived with a tag.
Message base_publish() {
  Message m = *Message::builder()
                   .source(Name::from_strings("org", "apps", "app-pub"))
                   .destination(Name::from_strings("org", "bench", "sink"))
                   .identity("app-client")
                   .ttl(8)
                   .fanout(1)
                   .session_message_type(SessionMessageType::Msg)
                   .session_id(1)
                   .message_id(7)
                   .application_payload("bytes", SharedBytes(Bytes(64, 0x5A)))
                   .build_publish();
  (*m.get_vorn_header_mut())->header_mac = Bytes(32, 0x11);
  return m;
}

// A publication whose every text and byte differs from base_publish()'s: given
// to a moved-from message, it overwrites the storage the moved value left, so a
// moved value still reading from there shows.
Message other_publish() {
  Message m = *Message::builder()
                   .source(Name::from_strings("ORG", "APPS", "APP-PUB"))
                   .destination(Name::from_strings("XYZ", "BENCH", "SINK"))
                   .identity("APP-CLIENT")
                   .session_message_type(SessionMessageType::Msg)
                   .message_id(9)
                   .application_payload("BYTES", SharedBytes(Bytes(64, 0xA5)))
                   .build_publish();
  (*m.get_vorn_header_mut())->version = "0.0.0";
  return m;
}

VornHeader& header(Message& m) { return **m.get_vorn_header_mut(); }
ApplicationPayload& app(Message& m) {
  return std::get<ApplicationPayload>(*std::get<Publish>(*m.message_type).msg->content_type);
}

struct Case {
  const char* name;
  std::function<void(Message&)> change;
};

// Each case changes one part of the base publication (or gives another kind of
// message), so a part that a move forgets shows as that case failing.
std::vector<Case> cases() {
  return {
      {"base", [](Message&) {}},
      {"source texts", [](Message& m) { header(m).source->str_name->str_component_0 = std::string(30, 'x'); }},
      {"source app", [](Message& m) { header(m).source->str_name->str_component_2 = "other"; }},
      {"destination namespace", [](Message& m) { header(m).destination->str_name->str_component_1 = "ns2"; }},
      {"destination id", [](Message& m) { (void)header(m).destination->set_id(99); }},
      {"source components", [](Message& m) { header(m).source->name->component_1 = 5; }},
      {"no source", [](Message& m) { header(m).source.reset(); }},
      {"identity short", [](Message& m) { header(m).identity = "tok"; }},
      {"identity long", [](Message& m) { header(m).identity = std::string(180, 't'); }},
      {"version", [](Message& m) { header(m).version = "9.9.9"; }},
      {"fanout", [](Message& m) { header(m).fanout = 3; }},
      {"ttl", [](Message& m) { header(m).ttl = 2; }},
      {"recv_from", [](Message& m) { header(m).recv_from = 11; }},
      {"forward_to", [](Message& m) { header(m).forward_to = 12; }},
      {"incoming_conn", [](Message& m) { header(m).incoming_conn = 13; }},
      {"error", [](Message& m) { header(m).error = true; }},
      {"long header_mac", [](Message& m) { header(m).header_mac = Bytes(48, 0x22); }},
      {"e2e_header_sig", [](Message& m) { header(m).e2e_header_sig = Bytes(64, 0x33); }},
      {"no header", [](Message& m) { std::get<Publish>(*m.message_type).header.reset(); }},
      {"session ids", [](Message& m) { (*m.get_session_header_mut())->session_id = 77; }},
      {"message id", [](Message& m) { (void)m.set_message_id(78); }},
      {"session type", [](Message& m) { (*m.get_session_header_mut())->session_type = 2; }},
      {"payload_type", [](Message& m) { app(m).payload_type = "text/plain; charset=utf-8"; }},
      {"small blob", [](Message& m) { app(m).blob = SharedBytes(Bytes{1, 2, 3}); }},
      {"shared blob", [](Message& m) { app(m).blob = SharedBytes(Bytes(1024, 0x44)); }},
      {"command payload",
       [](Message& m) {
         (void)m.set_payload(command(CommandPayloadType{std::in_place_type<HeartbeatPayload>, HeartbeatPayload{5}}));
       }},
      {"metadata", [](Message& m) { m.insert_metadata("PUBLISH_TO", "1"); }},
      {"subscribe",
       [](Message& m) {
         m = wrap(Subscribe{VornHeader::make(Name::from_strings("o", "n", "s"), Name::from_strings("o", "n", "d"), "id"), 4});
       }},
      {"unsubscribe", [](Message& m) { m = wrap(Unsubscribe{std::nullopt, 5}); }},
      {"link",
       [](Message& m) { m = wrap(Link{LinkType{LinkNegotiationPayload{.link_id = "l", .node_id = "n"}}}); }},
      {"subscription ack", [](Message& m) { m = wrap(SubscriptionAck{6, false, "refused"}); }},
      {"no type", [](Message& m) { m.message_type.reset(); }},
  };
}

// A moved-from publication keeps its kind and session header; its routing
// header and content went with the move.
// Moved by construction or assigned onto any member kind, a publication leaves
// the same shell behind: its kind and session header, no header, no content.
TEST(MessageMove, AMovedFromPublicationIsAnEmptyPublication) {
  struct Case {
    const char* name;
    std::function<Message(Message&&)> move;
  };
  const auto onto = [](Message target) {
    return [target](Message&& from) mutable {
      target = std::move(from);
      return std::move(target);
    };
  };
  const std::vector<Case> cases = {
      {"constructed", [](Message&& from) { return Message(std::move(from)); }},
      {"onto a publication", onto(base_publish())},
      {"onto a subscribe", onto(wrap(Subscribe{std::nullopt, 1}))},
      {"onto an empty message", onto(Message{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message from = base_publish();
    const Message to = c.move(std::move(from));
    EXPECT_EQ(to, base_publish());
    ASSERT_TRUE(from.is_publish().value_or(false));
    EXPECT_FALSE(std::get<Publish>(*from.message_type).header.has_value());
    EXPECT_FALSE(std::get<Publish>(*from.message_type).msg.has_value());
    EXPECT_EQ(*from.get_session_header().value(), *to.get_session_header().value());
    EXPECT_FALSE(from.validate().has_value()) << "a moved-from publication has no header to route by";
    EXPECT_TRUE(to.validate().has_value());
  }
}

TEST(MessageMove, EveryPartSurvivesMovesAndCopies) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Message want = base_publish();
    c.change(want);
    if (std::string_view(c.name) != "base") {
      EXPECT_NE(want, base_publish()) << "the case changes nothing";
    }
    const Bytes wire = encode(want);

    {
      Message from = want;
      Message to(std::move(from));
      EXPECT_EQ(to, want);
      EXPECT_EQ(encode(to), wire);
      // The moved-from message is valid: it encodes, and takes a new value.
      (void)encode(from);
      from = other_publish();
      EXPECT_EQ(from, other_publish());
      EXPECT_EQ(to, want);
    }
    // Assigned onto a fresh message, a publication, a moved-from publication,
    // a subscribe and a message with metadata.
    std::vector<std::pair<const char*, Message>> targets;
    targets.emplace_back("fresh", Message{});
    targets.emplace_back("publication", base_publish());
    {
      Message shell = base_publish();
      Message taken(std::move(shell));
      targets.emplace_back("moved-from", std::move(shell));
    }
    {
      // Its own heap texts, tag and shared data, which the assignment frees.
      Message long_parts = base_publish();
      header(long_parts).identity = std::string(100, 'i');
      header(long_parts).source->str_name->str_component_1 = std::string(50, 'n');
      header(long_parts).header_mac = Bytes(40, 0x55);
      app(long_parts).blob = SharedBytes(Bytes(2048, 0x66));
      targets.emplace_back("publication with long parts", std::move(long_parts));
    }
    targets.emplace_back("subscribe", wrap(Subscribe{std::nullopt, 1}));
    {
      Message with_metadata = base_publish();
      with_metadata.insert_metadata("k", "v");
      targets.emplace_back("with metadata", std::move(with_metadata));
    }
    for (auto& [what, to] : targets) {
      SCOPED_TRACE(std::string("onto ") + what);
      Message from = want;
      to = std::move(from);
      EXPECT_EQ(to, want);
      EXPECT_EQ(encode(to), wire);
      from = other_publish();
      EXPECT_EQ(from, other_publish());
      EXPECT_EQ(to, want);
    }
    {
      Message same = want;
      Message& alias = same;
      same = std::move(alias);
      EXPECT_EQ(same, want);
    }
    {
      // Copies are deep: changing the original leaves the copy alone.
      Message original = want;
      const Message copy = original;
      original = base_publish();
      original.insert_metadata("later", "x");
      if (auto h = original.get_vorn_header_mut(); h) (*h)->identity = "changed";
      EXPECT_EQ(copy, want);
      EXPECT_EQ(encode(copy), wire);
    }
  }
}

}  // namespace
