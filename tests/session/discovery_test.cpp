// Discovery before a session: the reply a verified request gets (names, route,
// ids, proof), the requests that get none and what is logged for them, the bound
// of 128 tasks at work at once, and tokens kept out of every log line.
#include "session/discovery.h"

#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "datapath/link_stream.h"
#include "session/proof_support.h"

namespace vorn::session {
namespace {

using testing::App;
using testing::control;
using testing::run;
using testing::stamped;
using proto::Message;
using proto::Name;
using MT = proto::SessionMessageType;

// The connection the requests are marked as arriving on. The value only has to be recognisable:
// the reply's forward-to must equal it.
constexpr std::uint64_t kIncomingConn = 17;

// Two applications with separate identities, the moderator asking and the invitee answering. The
// services hold a pointer back to the fixture, so it must outlive every task that uses them.
struct Fixture {
  App moderator{"moderator"};
  App invitee{"invitee"};
  // Shows how many requests got as far as looking up a local name, since the lookup counts each
  // call before it compares anything.
  std::atomic<int> name_lookups{0};

  // The invitee has subscribed org/ns/invitee only.
  std::shared_ptr<DiscoveryServices> services(IdentityBinding mode) {
    auto s = std::make_shared<DiscoveryServices>(DiscoveryServices{invitee.provider, testing::verifier(), {}, {}});
    s->local_name_for = [this](const Name& destination) -> std::expected<Name, SessionError> {
      name_lookups.fetch_add(1);
      const Name mine = invitee.name("invitee");
      // The id is left out of the comparison because a request's destination carries none. The
      // name returned is the invitee's own, which is how the reply's source gets its id.
      if (destination.name && mine.name && destination.name->component_0 == mine.name->component_0 &&
          destination.name->component_1 == mine.name->component_1 &&
          destination.name->component_2 == mine.name->component_2)
        return mine;
      // Any other destination ends here. The "a name not subscribed" case relies on this error
      // reaching the log.
      return std::unexpected(SessionError::with_name(SessionError::Kind::SubscriptionNotFound, destination));
    };
    s->binding = [mode] { return mode; };
    return s;
  }

  // A signed request from the moderator to a name (with no id) the invitee may have subscribed.
  Message request(std::uint32_t message_id = 31, const std::string& to = "invitee") const {
    Message m = control(MT::DiscoveryRequest, moderator.name("moderator"), Name::from_strings("org", "ns", to),
                        message_id, proto::SessionType::Multicast);
    EXPECT_TRUE(m.set_incoming_conn(kIncomingConn));
    return stamped(std::move(m), moderator);
  }
};

TEST(Discovery, AVerifiedRequestGetsASignedReplyFromTheLocalName) {
  Fixture f;
  const Message req = f.request(31);
  auto services = f.services(IdentityBinding::Enforce);
  // 4242 is the session id the reply must carry in its header; the message id 31 must come back
  // unchanged, so that the asker can match the reply to its request.
  auto reply = run(answer_discovery_request(req, *services, 4242, 2));
  ASSERT_TRUE(reply);

  EXPECT_EQ(reply->get_source().value(), f.invitee.name("invitee"));
  EXPECT_EQ(reply->get_destination().value(), f.moderator.name("moderator"));
  // The reply leaves by the connection the request came in on, and has no incoming connection of
  // its own.
  EXPECT_EQ(reply->get_forward_to().value(), std::optional<std::uint64_t>(kIncomingConn));
  EXPECT_EQ(reply->incoming_conn_opt().value(), std::nullopt);
  EXPECT_EQ(reply->get_fanout().value(), 1u);
  EXPECT_EQ(reply->get_session_message_type().value(), MT::DiscoveryReply);
  EXPECT_EQ(reply->get_session_type().value(), proto::SessionType::Multicast);
  EXPECT_EQ((*reply->get_session_header())->session_id, 4242u);
  EXPECT_EQ(reply->get_id().value(), 31u);
  auto payload = reply->get_command_payload();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(std::holds_alternative<proto::DiscoveryReplyPayload>(*(*payload)->command_payload_type));
  // The payload signature is the only metadata entry, so anything else added to the reply fails
  // here.
  ASSERT_EQ(reply->metadata.size(), 1u);
  EXPECT_NE(reply->get_metadata(kPayloadSignatureKey), nullptr);

  // It carries the invitee's own proof.
  auto verified = run(verify_identity(*reply, testing::verifier()));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_EQ(verified->outcome, VerifyOutcome::Signed);
  // Outcome and subject are both checked: a proof copied from the request would verify as the
  // moderator's, not the invitee's.
  EXPECT_EQ(VerifiedIdentity::from_claims(verified->claims)->sub, f.invitee.subject);
}

// One request, the binding mode it meets, and what must follow. The maker takes the fixture so
// that each case signs with fresh identities.
struct DropCase {
  const char* name;
  IdentityBinding mode;
  std::function<Message(const Fixture&)> make;
  bool replied;
  log::Level level;  // of the one event expected (Trace: none at Debug or above)
  std::string event;
};

TEST(Discovery, RequestsThatGetNoReplyAndWhatIsLogged) {
  const std::vector<DropCase> cases = {
      {"no header signature, mode off", IdentityBinding::Off,
       [](const Fixture& f) {
         // Even with binding off, a request without a header signature is dropped: the mode
         // governs the later checks, not this one.
         Message m = f.request();
         (*m.get_vorn_header_mut())->e2e_header_sig = std::nullopt;
         return m;
       },
       false, log::Level::Error, "dropping pre-session message: identity verification failed"},
      {"unsigned payload, enforce", IdentityBinding::Enforce,
       [](const Fixture& f) {
         // The signature is removed after stamping, so the header proof still stands and only the
         // payload check can object. The next two cases send the same message: Warn logs the same
         // event but replies, Off replies with no event.
         Message m = f.request();
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       false, log::Level::Warn, "discovery request whose payload isn't signed"},
      {"unsigned payload, warn", IdentityBinding::Warn,
       [](const Fixture& f) {
         Message m = f.request();
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       true, log::Level::Warn, "discovery request whose payload isn't signed"},
      {"unsigned payload, off", IdentityBinding::Off,
       [](const Fixture& f) {
         Message m = f.request();
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       true, log::Level::Trace, ""},
      {"name id of another identity, enforce (the unsigned check does not run)", IdentityBinding::Enforce,
       [](const Fixture& f) {
         // The source name is built from the invitee's identity but the message is stamped by the
         // moderator, so the two disagree. The payload signature is missing too, and the single
         // event expected shows that the name check decides first.
         Message m = control(MT::DiscoveryRequest, f.invitee.name("moderator"), Name::from_strings("org", "ns", "invitee"));
         EXPECT_TRUE(m.set_incoming_conn(kIncomingConn));
         m = stamped(std::move(m), f.moderator);
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       false, log::Level::Warn, "discovery request from a name id its verified identity doesn't derive"},
      {"a name not subscribed", IdentityBinding::Enforce, [](const Fixture& f) { return f.request(31, "somebody-else"); },
       false, log::Level::Debug, "error handling discovery request"},
  };
  // The unsubscribed name is logged at Debug, so the level must let that through.
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Message req = c.make(f);
    auto services = f.services(c.mode);
    // Capture starts after the request is built and signed, leaving only the events of answering
    // it.
    log::CaptureSink sink;
    auto reply = run(answer_discovery_request(req, *services, 1, 2));
    EXPECT_EQ(reply.has_value(), c.replied);
    std::vector<log::Event> seen;
    // Errors and warnings count from any target, Debug events only from the session layer, so
    // other components' debug lines don't upset the count of one.
    for (const auto& e : sink.events())
      if (e.level <= log::Level::Warn || (e.level == log::Level::Debug && e.target == "vorn_session::session_layer"))
        seen.push_back(e);
    if (c.event.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front().message;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << seen.front().message;
    EXPECT_EQ(seen[0].message, c.event);
    EXPECT_EQ(seen[0].level, c.level);
    if (c.level == log::Level::Error) {
      EXPECT_EQ(seen[0].field("msg_type").value_or(""), "SESSION_MESSAGE_TYPE_DISCOVERY_REQUEST");
    }
    if (c.level == log::Level::Debug) {
      // The prefix is 24 characters long; what follows it is not compared.
      EXPECT_EQ(seen[0].field("error").value_or("").substr(0, 24), "subscription not found: ");
    }
  }
  log::set_max_level(log::Level::Info);
}

// 200 requests at once while the data-plane channel takes one reply: 128 tasks
// hold a permit (one reply queued, the rest waiting for room), the others wait
// for one; once the channel is read every request is answered.
TEST(Discovery, AtMost128RequestsAreAtWorkAtOnceAndAllAreAnswered) {
  Fixture f;
  boost::asio::io_context io;
  auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1);
  auto limiter = std::make_shared<DiscoveryLimiter>(io.get_executor());
  std::shared_ptr<const DiscoveryServices> services = f.services(IdentityBinding::Enforce);
  // Everything is captured, so the token search at the end covers the most detailed lines too.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink sink;
  std::vector<std::string> tokens;
  for (std::uint32_t i = 1; i <= 200; ++i) {
    Message req = f.request(i);
    tokens.push_back(req.get_identity().value());
    boost::asio::co_spawn(io, handle_discovery_request<datapath::InboundItem>(std::move(req), services, limiter, tx, 9, 2),
                          boost::asio::detached);
  }
  // Polls until no handler is ready, which leaves each unfinished task parked on a permit or on
  // room in the channel.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(limiter->in_use(), 128u);
  // One reply sent and 128 at work: the other 71 have not been looked at yet.
  EXPECT_EQ(f.name_lookups.load(), 129);

  // A set, so a repeated reply doesn't count: reaching 200 takes 200 different message ids.
  std::set<std::uint32_t> answered;
  std::size_t peak = limiter->in_use();
  while (answered.size() < 200) {
    datapath::InboundItem item;
    if (!rx.try_receive(item)) {
      // With nothing to read, some task must be able to move on. If none can, the test fails here
      // instead of looping forever.
      ASSERT_GT(io.poll(), 0u) << "stalled with " << answered.size() << " answered";
      peak = std::max(peak, limiter->in_use());
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(item->get_session_message_type().value(), MT::DiscoveryReply);
    answered.insert(item->get_id().value());
    tokens.push_back(item->get_identity().value());
  }
  // The last replies may be read before their tasks have finished, so these run to their end
  // before the permits are counted.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(answered.size(), 200u);
  EXPECT_LE(peak, 128u);
  EXPECT_EQ(limiter->in_use(), 0u);

  // No token, the requests' or the replies', reached any log line.
  for (const auto& e : sink.events()) {
    // Checks all 400 tokens, 200 from requests and 200 from replies, against each event's message
    // and field values.
    for (const auto& t : tokens) {
      ASSERT_EQ(e.message.find(t), std::string::npos) << e.message;
      for (const auto& field : e.fields) ASSERT_EQ(field.value.find(t), std::string::npos) << e.message;
    }
  }
  log::set_max_level(log::Level::Info);
}

TEST(Discovery, AClosedLimiterEndsWaitingTasksWithoutAReply) {
  Fixture f;
  boost::asio::io_context io;
  // The channel has room for eight, so its staying empty can't be put down to a reply waiting for
  // space.
  auto [tx, rx] = datapath::make_queue<datapath::InboundItem>(io.get_executor(), 8);
  auto limiter = std::make_shared<DiscoveryLimiter>(io.get_executor(), 1);
  std::shared_ptr<const DiscoveryServices> services = f.services(IdentityBinding::Enforce);
  // Closed before the task is spawned, so the task meets a closed limiter although its one permit
  // was never taken.
  limiter->close();
  boost::asio::co_spawn(io, handle_discovery_request<datapath::InboundItem>(f.request(), services, limiter, tx, 9, 2),
                        boost::asio::detached);
  while (io.poll() > 0) {
  }
  datapath::InboundItem item;
  EXPECT_FALSE(rx.try_receive(item));
  // No lookup means the task ended before it began to answer, not merely that its reply was lost.
  EXPECT_EQ(f.name_lookups.load(), 0);
}

}  // namespace
}  // namespace vorn::session
