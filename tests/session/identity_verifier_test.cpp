// The proof on session control messages: what a receiving session accepts and
// drops (forged signatures, wrong identities, expired or foreign tokens, pinned
// invitations, binding modes), replays told apart from identical resends, the
// bounds of the replay table, and the check a join request passes before any
// session is made for it.
#include "session/identity_verifier.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "base/log.h"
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

// The clock the shared-secret tokens are made and checked by, for one scope.
class FixedClock {
 public:
  // The override is shared by everything that reads the auth clock, so tokens made and tokens
  // checked while this object lives see the same time.
  explicit FixedClock(std::uint64_t now) { auth::set_clock_for_test(now); }
  // Clears the override instead of putting back an earlier one. Scopes must therefore not be
  // nested: the inner one's end would also drop the outer one's time.
  ~FixedClock() { auth::set_clock_for_test(std::nullopt); }
};

// Whole seconds, the unit the clock override takes, so a test can step back from the present by
// plain subtraction.
std::uint64_t real_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// App::name combines a readable name with an id that comes from the app's identity.
// carol.name("alice") therefore reads as alice but carries carol's id, which is how the cases
// below build a sender whose token doesn't match its name.
struct Peers {
  App alice{"alice"};  // the sender
  App carol{"carol"};  // someone else with a valid identity
  App stranger{"stranger", std::string(40, 'x')};  // tokens of another secret
};

// One row of the table: a message, the session settings it meets, and both outcomes to check, the
// returned error and the event logged. They are separate because some refusals are silent.
struct VerifyCase {
  const char* name;
  MT type;
  IdentityBinding mode;
  bool mls;
  // Builds the message as it arrives.
  std::function<Message(const Peers&)> make;
  // Empty: accepted. Otherwise the error's display text.
  std::string error;
  // A WARN or ERROR event expected (empty: no WARN and no ERROR at all).
  std::string event;
  // Runs on the case's fresh identities before the check. The join reply cases use it to pin an
  // invited name to a subject; the other rows leave it null and nothing is pinned.
  std::function<void(PeerIdentities&, const Peers&)> setup = nullptr;
};

// Returns the message unsigned, so a case can stamp it, sign it as someone else or leave it bare.
// Calls that don't pass an id all share 77, which matters wherever a replay table outlives one
// message.
Message from_alice(const Peers& p, MT type, std::uint32_t id = 77) {
  return control(type, p.alice.name("alice"), Name::from_strings("org", "ns", "bob"), id);
}

// Changes one bit and keeps the length, so the check fails on the signature's value and not on its
// size. The message must be stamped first: the optional is dereferenced without a test, and data
// messages get no header signature from signing.
void flip_header_sig(Message& m) {
  auto& sig = *(*m.get_vorn_header_mut())->e2e_header_sig;
  sig[0] ^= 0x01;
}

// Binding mode and MLS vary across the rows to show what they don't change: a control message with
// a bad proof is refused under Off as well, and in an MLS session too.
TEST(ControlMessageCheck, WhatASessionAcceptsAndDrops) {
  const Peers peers;
  const std::vector<VerifyCase> cases = {
      {"signed join request", MT::JoinRequest, IdentityBinding::Enforce, false,
       [](const Peers& p) { return stamped(from_alice(p, MT::JoinRequest), p.alice); }, "", ""},
      {"forged header signature", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) {
         // Even with binding off the signature is checked, so Off doesn't mean unverified.
         auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
         flip_header_sig(m);
         return m;
       },
       "auth error: token invalid", "verify_identity: verify_header_aad failed: TokenInvalid"},
      {"payload changed after signing", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) {
         // The event names the payload signature, not the header one: metadata is covered by the
         // payload signature, and the header still verifies after the entry is added.
         auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
         m.insert_metadata("added-later", "1");
         return m;
       },
       "auth error: token invalid", "verify_identity: payload signature failed: TokenInvalid"},
      {"alice's token, carol's signature", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) {
         // The token is set before signing and stays alice's, so carol's signatures are checked
         // against alice's identity and fail at the header. Had signing put carol's token in, the
         // refusal would instead be about the name id.
         auto m = from_alice(p, MT::JoinRequest);
         (*m.get_vorn_header_mut())->set_identity(*p.alice.provider.get_token());
         // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be
         // used in a lambda that returns a message.
         EXPECT_TRUE(sign_control_message(m, p.carol.provider));
         return m;
       },
       "auth error: token invalid", "verify_identity: verify_header_aad failed: TokenInvalid"},
      {"no header signature", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) {
         // Removing the signature is refused with the same error as a forged one, but without a
         // WARN or ERROR event.
         auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
         (*m.get_vorn_header_mut())->e2e_header_sig = std::nullopt;
         return m;
       },
       "auth error: token invalid", ""},
      {"token of another secret", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) { return stamped(control(MT::JoinRequest, p.stranger.name("alice"), Name::from_strings("org", "ns", "bob")), p.stranger); },
       "auth error: token invalid", ""},
      {"payload signature not base64", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) {
         // These characters can't be decoded as base64, so the error is "malformed". "Invalid" is
         // what a signature gets that decodes but doesn't verify.
         auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
         m.insert_metadata(kPayloadSignatureKey, "***");
         return m;
       },
       "auth error: token malformed", ""},
      {"name id of another identity, enforce", MT::JoinRequest, IdentityBinding::Enforce, false,
       [](const Peers& p) { return stamped(control(MT::JoinRequest, p.carol.name("alice"), Name::from_strings("org", "ns", "bob")), p.alice); },
       "auth error: token invalid", "control message from a name id its verified identity doesn't derive"},
      // A sender's name is its verified identity's in every mode: the
      // handlers take authority from it.
      {"name id of another identity, warn", MT::JoinRequest, IdentityBinding::Warn, false,
       [](const Peers& p) { return stamped(control(MT::JoinRequest, p.carol.name("alice"), Name::from_strings("org", "ns", "bob")), p.alice); },
       "auth error: token invalid", "control message from a name id its verified identity doesn't derive"},
      {"name id of another identity, off", MT::JoinRequest, IdentityBinding::Off, false,
       [](const Peers& p) { return stamped(control(MT::JoinRequest, p.carol.name("alice"), Name::from_strings("org", "ns", "bob")), p.alice); },
       "auth error: token invalid", "control message from a name id its verified identity doesn't derive"},
      {"carol's name, alice's token, a leave request under off", MT::LeaveRequest, IdentityBinding::Off, false,
       [](const Peers& p) { return stamped(control(MT::LeaveRequest, p.carol.name("carol"), Name::from_strings("org", "ns", "bob")), p.alice); },
       "auth error: token invalid", "control message from a name id its verified identity doesn't derive"},
      {"unsigned payload, off", MT::GroupClose, IdentityBinding::Off, false,
       [](const Peers& p) {
         // Header signature and token stay good, so the refusal comes from the missing payload
         // signature alone. Without this rule, stripping the entry would be a way round the
         // payload check.
         auto m = stamped(from_alice(p, MT::GroupClose), p.alice);
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       "auth error: token invalid", "control message whose payload isn't signed"},
      {"unsigned payload, enforce", MT::JoinRequest, IdentityBinding::Enforce, false,
       [](const Peers& p) {
         // The same removal under Enforce must give the same error and event as under Off.
         auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
         m.remove_metadata(kPayloadSignatureKey);
         return m;
       },
       "auth error: token invalid", "control message whose payload isn't signed"},
      {"data message with a garbage token", MT::Msg, IdentityBinding::Enforce, true,
       [](const Peers& p) {
         // Data messages are accepted here without their token being looked at, even under
         // Enforce. The garbage token would be refused as malformed on a control message, as the
         // next rows show.
         auto m = from_alice(p, MT::Msg);
         (*m.get_vorn_header_mut())->set_identity("garbage");
         return m;
       },
       "", ""},
      {"group ack, no MLS, mode off, garbage token", MT::GroupAck, IdentityBinding::Off, false,
       [](const Peers& p) {
         // The three garbage-token rows differ only in mode. Each refuses the message with the
         // same error; Off does it silently, while Warn and Enforce also log the event.
         auto m = from_alice(p, MT::GroupAck);
         (*m.get_vorn_header_mut())->set_identity("garbage");
         return m;
       },
       "auth error: token malformed", ""},
      {"group ack, no MLS, mode warn, garbage token", MT::GroupAck, IdentityBinding::Warn, false,
       [](const Peers& p) {
         auto m = from_alice(p, MT::GroupAck);
         (*m.get_vorn_header_mut())->set_identity("garbage");
         return m;
       },
       "auth error: token malformed", "unverified control message: auth error: token malformed"},
      {"group ack, no MLS, mode enforce, garbage token", MT::GroupAck, IdentityBinding::Enforce, false,
       [](const Peers& p) {
         auto m = from_alice(p, MT::GroupAck);
         (*m.get_vorn_header_mut())->set_identity("garbage");
         return m;
       },
       "auth error: token malformed", "unverified control message: auth error: token malformed"},
      {"group ack in an MLS session, mode off, forged", MT::GroupAck, IdentityBinding::Off, true,
       [](const Peers& p) {
         // An MLS session gives a control message no exemption: its header signature is still
         // verified, and the forged one is reported although the mode is Off.
         auto m = stamped(from_alice(p, MT::GroupAck), p.alice);
         flip_header_sig(m);
         return m;
       },
       "auth error: token invalid", "verify_identity: verify_header_aad failed: TokenInvalid"},
      {"join reply from a peer other than the pinned one", MT::JoinReply, IdentityBinding::Off, false,
       [](const Peers& p) { return stamped(from_alice(p, MT::JoinReply), p.alice); }, "auth error: token invalid",
       "reply from a peer other than the identity its invite is pinned to",
       [](PeerIdentities& ids, const Peers& p) { ids.set_expected(p.alice.name("alice"), p.carol.subject); }},
      {"join reply from the pinned peer", MT::JoinReply, IdentityBinding::Enforce, false,
       [](const Peers& p) { return stamped(from_alice(p, MT::JoinReply), p.alice); }, "", "",
       [](PeerIdentities& ids, const Peers& p) { ids.set_expected(p.alice.name("alice"), p.alice.subject); }},
      {"message id 0", MT::JoinRequest, IdentityBinding::Enforce, false,
       [](const Peers& p) { return stamped(from_alice(p, MT::JoinRequest, 0), p.alice); }, "auth error: token invalid",
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlCheckSettings settings{testing::verifier(), c.mode, Name::from_strings("org", "ns", "alice"),
                                  Name::from_strings("org", "ns", "alice"), proto::SessionType::PointToPoint, c.mls,
                                  true};
    // Identities and replay table are fresh for each row. Rows reuse source alice and id 77, so
    // with a shared table the accepted join request would make the later accepted join reply a
    // replay: same id, different content.
    PeerIdentities ids;
    if (c.setup) c.setup(ids, peers);
    ReplayTable replays;
    const Message m = c.make(peers);
    // Opened after the message is built, so whatever stamping logs isn't counted among the check's
    // events.
    log::CaptureSink sink;
    auto r = run(verify_control_message(m, settings, ids, replays));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, ControlVerdict::Accepted);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      // The rows distinguish their refusals by text, but all of them must report the Auth kind, so
      // code that branches on the kind treats them alike.
      EXPECT_EQ(r.error().kind(), SessionError::Kind::Auth);
    }
    // Levels are ordered with the more severe ones lower, so this comparison keeps WARN and ERROR.
    // Quieter events are left out and don't fail a row that expects none.
    std::vector<std::string> loud;
    for (const auto& e : sink.events())
      if (e.level <= log::Level::Warn) loud.push_back(e.message);
    if (c.event.empty()) {
      // The streamed message is evaluated only when the expectation fails, so front() isn't called
      // on an empty vector.
      EXPECT_TRUE(loud.empty()) << loud.front();
    } else {
      // Fatal because the next line indexes the vector. Exactly one event also means that a
      // refused message isn't reported twice.
      ASSERT_EQ(loud.size(), 1u);
      EXPECT_EQ(loud[0], c.event);
    }
  }
}

// The session loop takes a data message's verdict from the plain call: it must
// be the full check's, for every data type, with or without a source, whatever
// the token, the binding or MLS; a control message gets no plain verdict.
TEST(ControlMessageCheck, TheDataMessagesPlainVerdictIsTheFullChecks) {
  const Peers peers;
  struct DataCase {
    const char* name;
    MT type;
    bool with_source;
    bool garbage_token;
  };
  // Source and token vary independently, so a verdict that depended on the token would show up as
  // a mismatch in at least one row.
  const std::vector<DataCase> cases = {
      {"msg", MT::Msg, true, false},
      {"msg, garbage token", MT::Msg, true, true},
      {"msg without a source", MT::Msg, false, false},
      {"msg ack", MT::MsgAck, true, true},
      {"rtx request without a source", MT::RtxRequest, false, true},
      {"rtx reply", MT::RtxReply, true, false},
  };
  for (const auto& c : cases) {
    // Six rows, with and without MLS, in two modes give 24 combinations, and each compares the
    // plain verdict with the full one.
    for (const bool mls : {false, true}) {
      for (const IdentityBinding mode : {IdentityBinding::Off, IdentityBinding::Enforce}) {
        SCOPED_TRACE(std::string(c.name) + (mls ? ", MLS" : "") + (mode == IdentityBinding::Off ? ", off" : ", enforce"));
        // Not stamped, so none of these messages carries a signature. Both calls have to reach
        // their verdict without any proof.
        Message m = from_alice(peers, c.type);
        if (c.garbage_token) (*m.get_vorn_header_mut())->set_identity("garbage");
        if (!c.with_source) (*m.get_vorn_header_mut())->source.reset();
        ControlCheckSettings settings{testing::verifier(), mode, Name::from_strings("org", "ns", "alice"),
                                      Name::from_strings("org", "ns", "alice"), proto::SessionType::PointToPoint, mls,
                                      false};
        PeerIdentities ids;
        ReplayTable replays;
        // The result has two layers. The outer optional says whether a plain verdict exists at
        // all, the inner value whether the message is accepted or dropped. Hence the ASSERT before
        // the inner part is used and the double dereference further down.
        const auto plain = verify_data_message(m);
        ASSERT_TRUE(plain.has_value()) << "a data message got no plain verdict";
        const auto full = run(verify_control_message(m, settings, ids, replays));
        // Fatal, because the branches below test only the full result and then read the same side
        // of the plain one.
        ASSERT_EQ(plain->has_value(), full.has_value());
        if (full) {
          EXPECT_EQ(**plain, *full);
        } else {
          EXPECT_EQ(plain->error().display(), full.error().display());
          EXPECT_EQ(plain->error().kind(), full.error().kind());
        }
        // Ties both calls to the expected answer. Comparing them only with each other would pass
        // if both were wrong in the same way. The presence of a source alone decides it.
        EXPECT_EQ(full.has_value(), c.with_source) << "a data message without a source must be dropped";
      }
    }
  }
  // These messages are properly stamped, so the type is what withholds the plain verdict and not a
  // bad proof. An empty outer optional tells the caller to run the full check.
  for (const MT control_type : {MT::DiscoveryRequest, MT::JoinRequest, MT::GroupAck, MT::Heartbeat}) {
    SCOPED_TRACE(static_cast<int>(control_type));
    EXPECT_FALSE(verify_data_message(stamped(from_alice(peers, control_type), peers.alice)).has_value())
        << "a control message skipped the full check";
  }
}

TEST(ControlMessageCheck, AnExpiredTokenIsRefused) {
  Peers peers;
  Message m;
  {
    // The token is made two hours (7200 seconds) in the past. The clock goes back at the closing
    // brace, so the check runs at the present time. This works as long as a token's lifetime, with
    // any leeway, is shorter than that.
    FixedClock then(real_now() - 7200);
    m = stamped(from_alice(peers, MT::JoinRequest), peers.alice);
  }
  ControlCheckSettings settings{testing::verifier(), IdentityBinding::Off, Name::from_strings("org", "ns", "alice"),
                                Name::from_strings("org", "ns", "alice"), proto::SessionType::PointToPoint, false, false};
  PeerIdentities ids;
  ReplayTable replays;
  auto r = run(verify_control_message(m, settings, ids, replays));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "auth error: token invalid");
  // The same message stamped now passes: only the token's age was at fault.
  auto fresh = run(verify_control_message(stamped(from_alice(peers, MT::JoinRequest), peers.alice), settings, ids, replays));
  // Only success is asked for, not which verdict: the fresh message has the same source, id and
  // content as the refused one.
  EXPECT_TRUE(fresh);
}

TEST(ControlMessageCheck, AnIdenticalResendIsAnsweredAReplayedDifferentMessageIsNot) {
  Peers peers;
  ControlCheckSettings settings{testing::verifier(), IdentityBinding::Enforce, Name::from_strings("org", "ns", "alice"),
                                Name::from_strings("org", "ns", "alice"), proto::SessionType::PointToPoint, true, false};
  PeerIdentities ids;
  ReplayTable replays;
  // Kept unsigned so that it can be stamped twice. The two results carry different proofs around
  // the same request.
  const Message unsigned_request = from_alice(peers, MT::LeaveRequest);
  const Message first = stamped(unsigned_request, peers.alice);

  // All checks go through one replay table, so their order is part of the test: each result
  // depends on what was recorded before it.
  auto check = [&](const Message& m) { return run(verify_control_message(m, settings, ids, replays)); };
  EXPECT_EQ(check(first).value(), ControlVerdict::Accepted);
  // The very same bytes again: the sender's retry after its answer was lost.
  EXPECT_EQ(check(first).value(), ControlVerdict::IdenticalResend);
  // A retry stamped again: a fresh token and fresh signatures, the same request.
  EXPECT_EQ(check(stamped(unsigned_request, peers.alice)).value(), ControlVerdict::IdenticalResend);

  // The same id saying something else is a replay, whatever its proof.
  Message other = unsigned_request;
  // The added entry changes the content while source and id 77 stay the same. It is stamped
  // afterwards, so its signatures are good and only the replay table can refuse it.
  other.insert_metadata("reason", "another request");
  auto replayed = check(stamped(other, peers.alice));
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().kind(), SessionError::Kind::ControlMessageReplay);
  EXPECT_EQ(replayed.error().display(), "duplicate control message replay: message_id=77");
  // ... and it did not replace the first: the original is still a resend.
  EXPECT_EQ(check(first).value(), ControlVerdict::IdenticalResend);

  // The same id from another source is its own message.
  const Message from_carol = stamped(control(MT::LeaveRequest, peers.carol.name("carol"), Name::from_strings("org", "ns", "bob")), peers.carol);
  EXPECT_EQ(check(from_carol).value(), ControlVerdict::Accepted);

  // A source forgotten (it left) may use its ids again.
  replays.forget(peers.alice.name("alice"));
  // The message refused above as a replay is now accepted under the same id 77, because forgetting
  // alice dropped the content recorded for it.
  EXPECT_EQ(check(stamped(other, peers.alice)).value(), ControlVerdict::Accepted);
}

TEST(ControlMessageCheck, TheReplayTableForgetsLeastRecentlyUsedSourcesAndIds) {
  // The table compares digests only for equality, so small made-up values can stand for different
  // contents.
  const ControlDigest d{1};
  auto source = [](int i) { return Name::from_strings("org", "ns", "s" + std::to_string(i)); };

  ReplayTable table;
  EXPECT_EQ(table.check(source(0), 5, d), ReplayCheck::First);
  // With source 0 this makes 101 sources for a table that keeps 100, so the last one pushes out
  // the oldest.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(table.check(source(i), 5, d), ReplayCheck::First);
  EXPECT_EQ(table.sources(), 100u);
  // Source 0 was least recently seen and is gone: its id counts as new once.
  EXPECT_FALSE(table.knows(source(0)));
  // Uses a digest other than the first one on purpose. Had id 5 still been remembered for source
  // 0, the answer would be Replay. The call also records the source again, which the next line
  // relies on.
  EXPECT_EQ(table.check(source(0), 5, ControlDigest{2}), ReplayCheck::First);
  EXPECT_EQ(table.check(source(0), 5, ControlDigest{3}), ReplayCheck::Replay);

  ReplayTable ids;  // the default bound: 1000 ids per source
  EXPECT_EQ(ids.seen_ids_per_source(), 1000u);
  const Name s = source(1);
  // Fills the source exactly to its bound, so nothing is evicted yet and id 1 is the least recent.
  for (std::uint32_t id = 1; id <= 1000; ++id) ids.check(s, id, d);
  // A refused check still refreshes the id's place in the order. Without that, adding 1001 would
  // evict id 1 instead of id 2.
  EXPECT_EQ(ids.check(s, 1, ControlDigest{9}), ReplayCheck::Replay);  // id 1 is now the most recent
  ids.check(s, 1001, d);                                              // evicts id 2, the least recent
  // Being First, id 2 is recorded again and evicts id 3, by now the least recent. Id 1 stays.
  EXPECT_EQ(ids.check(s, 2, ControlDigest{9}), ReplayCheck::First);
  // Digest 9 was already offered for id 1 above and is still a Replay. A refused message therefore
  // doesn't replace the recorded digest; otherwise this would count as an identical resend.
  EXPECT_EQ(ids.check(s, 1, ControlDigest{9}), ReplayCheck::Replay);
}

TEST(ControlMessageCheck, AnMlsJoinRecordsTheModeratorsIdentityOnce) {
  Peers peers;
  const Name channel = Name::from_strings("org", "ns", "channel");
  // The channel serves as both names in the settings. Warn matters here: the join is accepted
  // although the channel's name doesn't belong to alice's identity, so there is an accepted join
  // whose identity can be recorded.
  ControlCheckSettings settings{testing::verifier(), IdentityBinding::Warn, channel, channel,
                                proto::SessionType::Multicast, true, false};
  PeerIdentities ids;
  ReplayTable replays;
  log::CaptureSink sink;
  auto first = run(verify_control_message(stamped(from_alice(peers, MT::JoinRequest, 1), peers.alice), settings, ids, replays));
  ASSERT_TRUE(first);
  // The channel names were not derived from alice's identity: reported, kept under warn.
  EXPECT_TRUE(sink.contains("invite to a channel its moderator's verified identity doesn't derive", "vorn_session::identity_check"));
  ASSERT_TRUE(ids.peer());
  EXPECT_EQ(ids.peer()->sub, peers.alice.subject);
  // A second valid join, from another identity and with its own id, so neither the proof nor the
  // replay table stops it.
  auto second = run(verify_control_message(stamped(control(MT::JoinRequest, peers.carol.name("carol"), channel, 2), peers.carol),
                                           settings, ids, replays));
  ASSERT_TRUE(second);
  // Carol's join was accepted but must not take over the recorded moderator: the first identity
  // stays for the life of this object.
  EXPECT_EQ(ids.peer()->sub, peers.alice.subject);
}

TEST(ControlMessageCheck, AnUnboundSenderIsRefusedAndReportedInEveryMode) {
  Peers peers;
  for (const IdentityBinding mode : {IdentityBinding::Off, IdentityBinding::Warn, IdentityBinding::Enforce}) {
  SCOPED_TRACE(static_cast<int>(mode));
  ControlCheckSettings settings{testing::verifier(), mode, Name::from_strings("org", "ns", "alice"),
                                Name::from_strings("org", "ns", "alice"), proto::SessionType::PointToPoint, false, false};
  PeerIdentities ids;
  ReplayTable replays;
  // Carries two faults at once: the name id is carol's while the token is alice's, and the next
  // line strips the payload signature. Each alone is enough for a refusal, which lets the test see
  // which one is found first.
  Message m = stamped(control(MT::JoinRequest, peers.carol.name("alice"), Name::from_strings("org", "ns", "bob")), peers.alice);
  m.remove_metadata(kPayloadSignatureKey);
  log::CaptureSink sink;
  auto r = run(verify_control_message(m, settings, ids, replays));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "auth error: token invalid");
  // The first finding refuses it.
  const auto events = sink.events();
  // One event for two faults shows that checking stops at the first finding. The missing payload
  // signature comes before the comparison of name and identity.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "control message whose payload isn't signed");
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "vorn_session::identity_check");
    // The source is the name the message claims, and the sub field below is the subject its token
    // proved. Logging both lets a reader see whose token came with whose name.
    EXPECT_EQ(e.field("source").value_or(""), peers.carol.name("alice").display());
    EXPECT_EQ(e.field("message_type").value_or(""), "SESSION_MESSAGE_TYPE_JOIN_REQUEST");
    EXPECT_EQ(e.field("sub").value_or(""), peers.alice.subject);
    // Expected in all three modes, Off included: the field tells that the message was refused, not
    // which mode was configured.
    EXPECT_EQ(e.field("enforced").value_or(""), "true");
  }
  }
}

TEST(ControlMessageCheck, SigningCoversNeitherItsOwnEntryNorThePeerSubject) {
  Peers peers;
  Message data = from_alice(peers, MT::Msg);
  const Message before = data;
  // Signing a data message succeeds without doing anything, so a sender can call it for any
  // message without testing the type first.
  ASSERT_TRUE(sign_control_message(data, peers.alice.provider));
  EXPECT_EQ(data, before);  // data messages carry no proof

  Message m = stamped(from_alice(peers, MT::JoinRequest), peers.alice);
  ASSERT_TRUE((*m.get_vorn_header())->e2e_header_sig);
  ASSERT_NE(m.get_metadata(kPayloadSignatureKey), nullptr);
  // Both entries are added after signing and must not break the payload signature. An ordinary
  // entry added late does break it, as the "added-later" case in the table shows, so these keys
  // are left out of what is signed.
  m.insert_metadata(kPeerSubjectKey, "someone");
  m.insert_metadata("traceparent", "00-abc");
  // Calls the identity check directly, without name binding, pinning or replay table, so the
  // result speaks for the signatures alone.
  auto r = run(verify_identity(m, testing::verifier()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outcome, VerifyOutcome::Signed);

  // This provider has a token but no signing keys. Signing must then fail with its own error kind
  // instead of returning an unsigned message as a success.
  const auth::AuthProvider no_keys = testing::static_token_provider();
  auto refused = sign_control_message(m, no_keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SessionError::Kind::SignatureKeyCollectionFailedWithAuthErr);
}

struct BeforeSessionCase {
  const char* name;
  IdentityBinding mode;
  std::function<Message(const Peers&)> make;
  bool passes;
};

// This check takes neither peer identities nor a replay table, as those belong to a session.
// Signature, token and name must settle the matter alone.
TEST(JoinRequestBeforeSession, OnlyAVerifiedRequestMayMakeASession) {
  const Peers peers;
  const auto good = [](const Peers& p) { return stamped(from_alice(p, MT::JoinRequest), p.alice); };
  const auto forged = [](const Peers& p) {
    auto m = stamped(from_alice(p, MT::JoinRequest), p.alice);
    flip_header_sig(m);
    return m;
  };
  // Name, token and signatures all belong to the stranger and agree with each other, so the only
  // ground for refusal is the secret behind the token.
  const auto foreign = [](const Peers& p) {
    return stamped(control(MT::JoinRequest, p.stranger.name("alice"), Name::from_strings("org", "ns", "bob")), p.stranger);
  };
  // The reverse case: alice's token and signatures are good, but the name id is carol's. It is
  // refused in all three modes.
  const auto other_name = [](const Peers& p) {
    return stamped(control(MT::JoinRequest, p.carol.name("alice"), Name::from_strings("org", "ns", "bob")), p.alice);
  };
  const std::vector<BeforeSessionCase> cases = {
      {"signed, enforce", IdentityBinding::Enforce, good, true},
      {"forged signature, off", IdentityBinding::Off, forged, false},
      {"forged signature, warn", IdentityBinding::Warn, forged, false},
      {"token of another secret, off", IdentityBinding::Off, foreign, false},
      {"name id of another identity, enforce", IdentityBinding::Enforce, other_name, false},
      {"name id of another identity, warn", IdentityBinding::Warn, other_name, false},
      {"name id of another identity, off", IdentityBinding::Off, other_name, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = c.make(peers);
    auto r = run(verify_before_session(m, testing::verifier(), c.mode));
    EXPECT_EQ(r.has_value(), c.passes) << (r ? "" : r.error().display());
    if (r) {
      // On success the caller gets the verified identity back, and its subject must be the
      // signer's.
      EXPECT_EQ(r->sub, peers.alice.subject);
    }
  }
}

}  // namespace
}  // namespace vorn::session
