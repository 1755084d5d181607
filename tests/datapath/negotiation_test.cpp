// Link negotiation over in-memory message streams: two real ends on bounded
// channels, a scripted peer for every check and its text, and the race against
// deadline, drain and cancellation.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "crypto/ml_kem.h"
#include "datapath/link_ecdh/link_ecdh.h"
#include "datapath/header_mac.h"
#include "datapath/negotiation.h"

namespace vorn::datapath::negotiation {
namespace {

namespace asio = boost::asio;
using Result = std::expected<NegotiatedPeer, NegotiationError>;
// One scripted inbound item; nullopt stands for the end of the stream.
using StreamItem = std::optional<InboundItem>;

// A receive error as a transport reports it: a status with its causes.
InboundItem receive_error(std::string message, base::CausePtr causes = nullptr) {
  return InboundItem(std::unexpected(base::Status(base::StatusCode::Unknown, std::move(message), std::move(causes))));
}

// An inbound stream that yields `items` and then ends.
InboundStream scripted_stream(asio::io_context& io, std::vector<StreamItem> items) {
  // One slot more than the script holds, so each try_send finds room although nothing reads the
  // queue yet, and an empty script still asks for a capacity of 1.
  auto [tx, rx] = make_queue<InboundItem>(io.get_executor(), items.size() + 1);
  for (auto& item : items) {
    // A nullopt ends the script here and whatever follows it is dropped. The end of the stream
    // itself is not an item: it comes about when tx, the one sender, is destroyed as this function
    // returns.
    if (!item) break;
    EXPECT_EQ(tx.try_send(*item), TrySend::Sent);
  }
  // A structured binding is not moved implicitly on return, so without std::move this would try to
  // copy the receiver.
  return std::move(rx);
}

// Every message queued on `out` so far.
std::vector<proto::Message> queued_messages(LinkReceiver& out) {
  std::vector<proto::Message> sent;
  // Reused for each receive. An item that is not a proto::Message makes std::get throw, which
  // fails the test. The queue is emptied on the way, so a second call gives just what was queued
  // in between.
  LinkItem item;
  while (out.try_receive(item)) sent.push_back(std::get<proto::Message>(std::move(item)));
  return sent;
}

// Unwraps message_type, Link and link_type down to the payload. Both optionals must be set, since
// neither is checked; a different alternative throws std::bad_variant_access. The reference points
// into `m`, so `m` has to outlive it.
const proto::LinkNegotiationPayload& payload_of(const proto::Message& m) {
  return std::get<proto::LinkNegotiationPayload>(*std::get<proto::Link>(*m.message_type).link_type);
}

// The private half is dropped on return, so a scripted peer cannot compute the shared key.
// Scripted tests can therefore check that the real end installed a session, but not that both ends
// agree on it; run_pair serves for that.
proto::Bytes fresh_x25519_public() {
  auto p = link_ecdh::generate_ecdh_keypair();
  return proto::Bytes(p->public_key.begin(), p->public_key.end());
}

// Goes through the builder of the negotiation code itself, so a scripted message has the layout a
// real end would send. Field values are passed on unchecked, which lets a test send a wrong key
// length or version.
proto::Message negotiation_message(proto::LinkNegotiationPayload p) {
  return build_negotiation_message(proto::Message::builder(), p.link_id, p.vorn_version, p.is_reply, p.link_ecdh_public_key,
                                   p.link_kem_payload, p.connection_type, p.node_id, p.deployment_name);
}

// A valid request that tests spoil one or two fields at a time. The link_id equals the default of
// initiator(), connection_type 1 is Peer on the wire, and no ML-KEM key is offered, so the
// exchange stays classic unless a test sets link_kem_payload.
proto::LinkNegotiationPayload request_payload() {
  proto::LinkNegotiationPayload p;
  p.link_id = "link-1";
  p.vorn_version = "3.4.3";
  p.is_reply = false;
  p.link_ecdh_public_key = fresh_x25519_public();
  p.connection_type = 1;
  p.node_id = "node-a";
  p.deployment_name = "dep";
  return p;
}

// Keeps "link-1" from the request, the id a default initiator() expects back; changing either
// default alone would make valid replies fail the link_id check.
proto::LinkNegotiationPayload reply_payload() {
  auto p = request_payload();
  p.is_reply = true;
  p.node_id = "node-b";
  return p;
}

class Negotiation : public ::testing::Test {
 protected:
  // Debug is needed so that events below Info reach the capture sink. TearDown sets Info outright
  // and does not restore the level found before.
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  // One end against a scripted peer: `inbound` is all the peer ever sends, after
  // which the stream ends; what the end sends is recorded.
  struct Scripted {
    // A failure as the starting value, so an exchange whose coroutine never finishes cannot pass
    // for a success.
    Result result = std::unexpected(NegotiationError{"not run"});
    std::vector<proto::Message> sent;
  };
  // `send_closed`: the link's other end has gone before the exchange starts.
  Scripted run_scripted(LinkState& link, const NegotiationSettings& settings, std::vector<StreamItem> inbound,
                        bool send_closed = false) {
    // The coroutine below refers to these locals, and the queues use the executor of `io`. The
    // order of declaration matters: `io` comes before the queues and is destroyed after them.
    Scripted out;
    asio::io_context io;
    InboundStream stream = scripted_stream(io, std::move(inbound));
    // Nobody reads this queue until the exchange is over, so its capacity must cover whatever the
    // end sends. An end sends one request or one reply, which leaves room to spare in 4.
    auto [send, sent] = make_queue<LinkItem>(io.get_executor(), 4);
    if (send_closed) sent.close();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.result = co_await negotiate_link(link, stream, send, settings); },
                   asio::detached);
    // The script ends the stream, so the exchange cannot wait forever and run() returns once the
    // coroutine is done. Only then is `sent` drained, which makes the recorded messages complete.
    io.run();
    out.sent = queued_messages(sent);
    return out;
  }

  // With nullopt as link_id the end still sends its request, carrying an empty link_id, which the
  // responder then refuses.
  static LinkState initiator(bool strict, std::optional<std::string> link_id = "link-1") {
    LinkState s;
    s.is_outgoing = true;
    s.require_header_mac = strict;
    s.link_id = std::move(link_id);
    return s;
  }
  // Has no link_id of its own: it takes over the one in the request it accepts.
  static LinkState responder(bool strict) {
    LinkState s;
    s.require_header_mac = strict;
    return s;
  }

  // Gathers the events of the whole test, from both ends where there are two. A loop over cases
  // has to clear it, or a count or an absence would be judged on events of earlier cases.
  log::CaptureSink capture;
};

// ---- two real ends over a pair of bounded channels -------------------------------

struct End {
  // `link` and `settings` go in; negotiate_link updates `link`, run_pair stores `result`, and
  // carry() fills `sent` as messages pass. The object must stay in place until run_pair returns,
  // because the coroutines hold references to it.
  LinkState link;
  NegotiationSettings settings;
  std::vector<proto::Message> sent;
  Result result = std::unexpected(NegotiationError{"not run"});
};

// Carries what one end sends to the other end's inbound stream, as a transport
// would, recording it; the far end sees the stream end once the sender is gone.
asio::awaitable<void> carry(LinkReceiver from, InboundSender to, std::vector<proto::Message>& log) {
  // The loop ends when the sending side is gone and its queue is empty. `to` is a parameter held
  // in the coroutine frame, so it is destroyed when carry() finishes, and that is what closes the
  // far end's stream.
  while (auto item = co_await from.receive()) {
    auto& m = std::get<proto::Message>(*item);
    // Recorded by copy before the move below, which leaves `m` without its content.
    log.push_back(m);
    InboundItem carried(std::move(m));
    // A failed send means the far end has dropped its stream; there is no one left to carry for.
    // The message stays in the record even though it did not arrive.
    if (!co_await to.send(std::move(carried))) co_return;
  }
}

// Runs both ends; an end that fails lets go of its sender, as the connection task
// drops the connection.
void run_pair(End& a, End& b) {
  // Four queues make two one-way paths. What a writes to a_to_b comes out of a_out, carry() passes
  // it to b_in_tx, and b reads it from b_in; the other direction mirrors this.
  asio::io_context io;
  auto [a_to_b, a_out] = make_queue<LinkItem>(io.get_executor(), 4);
  auto [b_to_a, b_out] = make_queue<LinkItem>(io.get_executor(), 4);
  auto [a_in_tx, a_in] = make_queue<InboundItem>(io.get_executor(), 4);
  auto [b_in_tx, b_in] = make_queue<InboundItem>(io.get_executor(), 4);
  asio::co_spawn(io, carry(std::move(a_out), std::move(b_in_tx), a.sent), asio::detached);
  asio::co_spawn(io, carry(std::move(b_out), std::move(a_in_tx), b.sent), asio::detached);
  // `in` and `out` are taken by value so that the coroutine frame owns them. The lambda captures
  // nothing, so the coroutine does not depend on the closure object, only on the End that the
  // caller keeps alive.
  auto run = [](End& e, InboundStream in, LinkSender out) -> asio::awaitable<void> {
    e.result = co_await negotiate_link(e.link, in, out, e.settings);
    // This is how a failure reaches the other end. If b refuses the request, its sender goes,
    // carry() on b_out finishes and drops a_in_tx, and a stops waiting with "stream closed before
    // link negotiation". An end that held on to its sender would leave io.run() waiting for the
    // other.
    if (!e.result) out.reset();
  };
  asio::co_spawn(io, run(a, std::move(a_in), std::move(a_to_b)), asio::detached);
  asio::co_spawn(io, run(b, std::move(b_in), std::move(b_to_a)), asio::detached);
  io.run();
}

// strict_a and strict_b become require_header_mac, pqc_a and pqc_b become enforce_pqc. In the
// cases below expect_hybrid follows pqc_a: the initiator decides by offering an ML-KEM key. A
// responder that enforces against an initiator that does not is a failure, covered by
// PairFailures.
struct PairCase {
  const char* name;
  bool strict_a, strict_b;
  bool pqc_a, pqc_b;
  bool expect_hybrid;
};

TEST_F(Negotiation, BothRolesSucceedClassicAndPostQuantum) {
  const PairCase cases[] = {
      {"classic lenient", false, false, false, false, false},
      {"classic strict", true, true, false, false, false},
      {"hybrid, both enforce", true, true, true, true, true},
      {"hybrid, responder follows the initiator", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    End a{initiator(c.strict_a, "3f0c1d2e-aaaa-4bbb-8ccc-0123456789ab"), {"node-a", "dep", ConnType::Peer, c.pqc_a}};
    End b{responder(c.strict_b), {"node-b", "dep", ConnType::Remote, c.pqc_b}};
    run_pair(a, b);
    ASSERT_TRUE(a.result) << a.result.error().display();
    ASSERT_TRUE(b.result) << b.result.error().display();
    EXPECT_EQ(*a.result, (NegotiatedPeer{"node-b", "dep", ConnType::Peer}));  // the reply echoes the request's kind
    EXPECT_EQ(*b.result, (NegotiatedPeer{"node-a", "dep", ConnType::Peer}));
    // The responder started without a link_id, so equality shows that it adopted the one from the
    // request.
    EXPECT_EQ(b.link.link_id, a.link.link_id);
    EXPECT_EQ(a.link.remote_node_id, "node-b");
    EXPECT_EQ(b.link.remote_node_id, "node-a");
    ASSERT_TRUE(a.link.negotiated_version && b.link.negotiated_version);
    EXPECT_EQ(a.link.negotiated_version->to_string(), "3.4.3");
    // A session is installed on lenient links as well; require_header_mac decides whether an
    // unusable key is tolerated, not whether a key is derived.
    ASSERT_TRUE(a.link.link_hmac_session && b.link.link_hmac_session);

    ASSERT_EQ(a.sent.size(), 1u);
    ASSERT_EQ(b.sent.size(), 1u);
    const auto& req = payload_of(a.sent[0]);
    const auto& rep = payload_of(b.sent[0]);
    EXPECT_FALSE(req.is_reply);
    EXPECT_TRUE(rep.is_reply);
    EXPECT_EQ(req.vorn_version, "3.4.3");
    EXPECT_EQ(rep.link_id, req.link_id);
    EXPECT_EQ(req.link_ecdh_public_key.size(), 32u);
    EXPECT_EQ(rep.link_ecdh_public_key.size(), 32u);
    EXPECT_TRUE(a.sent[0].metadata.empty());
    EXPECT_EQ(req.link_kem_payload.has_value(), c.expect_hybrid);
    EXPECT_EQ(rep.link_kem_payload.has_value(), c.expect_hybrid);
    if (c.expect_hybrid) {
      // The sizes differ because the roles do: the request carries the ML-KEM-768 encapsulation
      // key of 1184 bytes, the reply the ciphertext of 1088 bytes made with it.
      EXPECT_EQ(req.link_kem_payload->size(), 1184u);
      EXPECT_EQ(rep.link_kem_payload->size(), 1088u);
    }
    // Both ends hold the same key: what one signs the other verifies.
    proto::VornHeader h;
    h.identity = "t";
    // The link_id goes into both calls, so verification on b needs the same session key and the
    // same link_id as on a.
    ASSERT_TRUE(header_mac::sign(*a.link.link_hmac_session, h, *a.link.link_id));
    EXPECT_TRUE(header_mac::verify(*b.link.link_hmac_session, h, *b.link.link_id));
    EXPECT_TRUE(capture.contains("link negotiation completed successfully", "vorn_datapath::negotiation"));
    const auto received = capture.find("received link negotiation", "vorn_datapath::negotiation");
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received[0].field("is_client").has_value());
    capture.clear();
  }
}

// In both cases the responder finds the fault and sends no reply. The initiator is not told the
// reason; it sees only its stream end, hence the same a_error twice.
TEST_F(Negotiation, PairFailures) {
  struct Case {
    const char* name;
    End a, b;
    const char* a_error;
    const char* b_error;
  };
  Case cases[] = {
      {"responder enforces, initiator sends no key", End{initiator(false), {"a", "d", ConnType::Remote, false}},
       End{responder(false), {"b", "d", ConnType::Remote, true}}, "stream closed before link negotiation",
       "enforce_pqc: initiator did not send ML-KEM-768 public key"},
      {"initiator without link_id", End{initiator(false, std::nullopt), {"a", "d", ConnType::Remote, false}},
       End{responder(false), {"b", "d", ConnType::Remote, false}}, "stream closed before link negotiation",
       "link negotiation request rejected (empty link_id or replay)"},
  };
  // Not const, since run_pair writes results and link state into the two ends of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_pair(c.a, c.b);
    ASSERT_FALSE(c.a.result);
    ASSERT_FALSE(c.b.result);
    EXPECT_EQ(c.a.result.error().text, c.a_error);
    EXPECT_EQ(c.b.result.error().text, c.b_error);
    EXPECT_TRUE(c.b.sent.empty());
  }
  // The empty link_id the initiator sent is on the wire as such.
  End a{initiator(false, std::nullopt), {"a", "d", ConnType::Remote, false}};
  End b{responder(false), {"b", "d", ConnType::Remote, false}};
  run_pair(a, b);
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(payload_of(a.sent[0]).link_id, "");
  EXPECT_EQ(b.result.error().display(), "link negotiation error link negotiation request rejected (empty link_id or replay)");
}

// ---- one end against a scripted peer ------------------------------------------------

struct ScriptCase {
  // `inbound` is a factory rather than a stored message, so key pairs and payloads are built when
  // the case runs. It yields a single item, after which the stream ends; a nullopt gives a stream
  // that ends at once.
  const char* name;
  bool is_client;
  bool strict;
  bool enforce_pqc;
  std::function<StreamItem()> inbound;
  const char* error;  // nullptr: success
};

StreamItem msg(proto::LinkNegotiationPayload p) { return StreamItem{negotiation_message(std::move(p))}; }

TEST_F(Negotiation, EveryCheckInOrderWithItsText) {
  // Applies one change to an otherwise valid payload and wraps it as a stream item. The cases
  // capture it by reference, which holds because they are run inside this same test.
  auto with = [](proto::LinkNegotiationPayload p, auto change) {
    change(p);
    return msg(std::move(p));
  };
  // Rows with two faults fix the order of the checks. A request sent to an enforcing initiator has
  // the wrong role and lacks a ciphertext, and the ciphertext is what gets reported; a strict
  // responder given a 31-byte key and an empty link_id reports the key length. Swapping checks
  // changes the text and fails here.
  const ScriptCase cases[] = {
      {"stream ends", true, false, false, [] { return StreamItem{}; }, "stream closed before link negotiation"},
      {"transport error in chain form", false, false, false,
       [] {
         // Causes nest from the outside in, and the expected text lists them in that order: "h2
         // reset" wraps "broken pipe" and is printed first.
         return StreamItem{receive_error("receive failed", base::make_cause("h2 reset", base::make_cause("broken pipe")))};
       },
       "error reading link negotiation message: receive failed\nCaused by:\n  -> h2 reset\n  -> broken pipe"},
      {"publish first", false, false, false,
       [] {
         proto::Message m;
         m.message_type.emplace(std::in_place_type<proto::Publish>);
         return StreamItem{std::move(m)};
       },
       "first message on remote link is not a link negotiation"},
      {"subscribe first", true, true, false,
       [] {
         proto::Message m;
         m.message_type.emplace(std::in_place_type<proto::Subscribe>);
         return StreamItem{std::move(m)};
       },
       "first message on remote link is not a link negotiation"},
      {"link without payload", false, false, false,
       [] {
         // Link is the right kind of message but its link_type stays unset, so the exchange gets
         // past the check on the message kind and fails on the missing payload instead.
         proto::Message m;
         m.message_type.emplace(std::in_place_type<proto::Link>);
         return StreamItem{std::move(m)};
       },
       "missing link negotiation payload"},
      {"pqc initiator, 1087-byte ciphertext", true, false, true,
       [&] { return with(reply_payload(), [](auto& p) { p.link_kem_payload = proto::Bytes(1087, 1); }); },
       "enforce_pqc: responder did not return ML-KEM-768 ciphertext"},
      {"pqc check comes before the role check", true, false, true, [] { return msg(request_payload()); },
       "enforce_pqc: responder did not return ML-KEM-768 ciphertext"},
      {"pqc responder, 1183-byte key", false, false, true,
       [&] { return with(request_payload(), [](auto& p) { p.link_kem_payload = proto::Bytes(1183, 1); }); },
       "enforce_pqc: initiator did not send ML-KEM-768 public key"},
      {"request on outgoing connection", true, false, false, [] { return msg(request_payload()); },
       "received link negotiation request on outgoing connection"},
      {"reply on incoming connection", false, false, false, [] { return msg(reply_payload()); },
       "received link negotiation reply on incoming connection"},
      {"version 3.4", false, false, false, [&] { return with(request_payload(), [](auto& p) { p.vorn_version = "3.4"; }); },
       "unparsable remote VORN version: unexpected end of input while parsing patch version number"},
      {"version 99.0.0 accepted", false, false, false,
       [&] { return with(request_payload(), [](auto& p) { p.vorn_version = "99.0.0"; }); }, nullptr},
      {"version 3.4.3-rc.1 accepted", true, false, false,
       [&] { return with(reply_payload(), [](auto& p) { p.vorn_version = "3.4.3-rc.1"; }); }, nullptr},
      {"strict, 31-byte key, before the link_id check", false, true, false,
       [&] { return with(request_payload(), [](auto& p) { p.link_ecdh_public_key.resize(31); p.link_id.clear(); }); },
       "public key length is invalid"},
      {"strict initiator, 33-byte key", true, true, false,
       [&] { return with(reply_payload(), [](auto& p) { p.link_ecdh_public_key.resize(33); }); },
       "public key length is invalid"},
      {"empty link_id request, lenient", false, false, false,
       [&] { return with(request_payload(), [](auto& p) { p.link_id.clear(); }); },
       "link negotiation request rejected (empty link_id or replay)"},
      {"empty link_id request, strict", false, true, false,
       [&] { return with(request_payload(), [](auto& p) { p.link_id.clear(); }); },
       "link negotiation request rejected (empty link_id or replay)"},
      {"reply link_id off by one character", true, false, false,
       [&] { return with(reply_payload(), [](auto& p) { p.link_id = "link-2"; }); },
       "link negotiation reply rejected (link_id mismatch or replay)"},
      {"initiator derivation fails (low-order key)", true, false, false,
       [&] { return with(reply_payload(), [](auto& p) { p.link_ecdh_public_key.assign(32, 0); }); },
       "failed to generate client exchange key"},
      {"pqc initiator, reply without usable key", true, false, true,
       [&] {
         // 1088 is the right ciphertext length, so the enforce_pqc length check passes. The
         // 31-byte X25519 key then leaves the link without a session, which a lenient link would
         // accept, and the final enforce_pqc check refuses it.
         return with(reply_payload(), [](auto& p) {
           p.link_ecdh_public_key.resize(31);
           p.link_kem_payload = proto::Bytes(1088, 0);
         });
       },
       "enforce_pqc: hybrid link HMAC session is not installed"},
      {"pqc responder, valid ML-KEM key, 31-byte X25519", false, false, true,
       [&] {
         // The responder's counterpart: the ML-KEM key is genuine and passes the length check, and
         // the short X25519 key alone prevents the session. Without enforce_pqc a 31-byte key
         // completes unkeyed, as LenientLinksWithoutUsableKeysCompleteUnkeyed shows.
         return with(request_payload(), [](auto& p) {
           p.link_ecdh_public_key.resize(31);
           auto kp = crypto::mlkem768::generate_keypair();
           p.link_kem_payload = proto::Bytes(kp->encapsulation_key.begin(), kp->encapsulation_key.end());
         });
       },
       "enforce_pqc: hybrid link HMAC session is not installed"},
      // Mended: a responder whose derivation fails stops here in lenient mode too.
      {"lenient responder derivation fails", false, false, false,
       [&] { return with(request_payload(), [](auto& p) { p.link_ecdh_public_key.assign(32, 0); }); },
       "failed to derive header MAC from link ECDH (server path)"},
      {"strict responder derivation fails", false, true, false,
       [&] { return with(request_payload(), [](auto& p) { p.link_ecdh_public_key.assign(32, 0); }); },
       "failed to derive header MAC from link ECDH (server path)"},
      {"lenient responder, malformed ML-KEM key", false, false, false,
       [&] {
         // The length is right but the content is not a valid key: each 12-bit coefficient reads
         // as 0xfff, 4095, above the ML-KEM modulus 3329. It is thus treated as an offer that
         // fails, not as a missing one, and ends the exchange even on a lenient link.
         return with(request_payload(), [](auto& p) { p.link_kem_payload = proto::Bytes(1184, 0xff); });
       },
       "failed to derive header MAC from link ECDH (server path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    LinkState link = c.is_client ? initiator(c.strict) : responder(c.strict);
    std::vector<StreamItem> inbound;
    inbound.push_back(c.inbound());
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, c.enforce_pqc}, std::move(inbound));
    // A success has no error to compare, and reading error() from it would be undefined, so the
    // case ends here.
    if (c.error == nullptr) {
      EXPECT_TRUE(run.result) << run.result.error().text;
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, c.error);
    // A failing responder never sends a reply.
    if (!c.is_client) {
      // An initiator is left out because its request goes out before it reads the peer's answer.
      EXPECT_TRUE(run.sent.empty());
    }
    EXPECT_FALSE(capture.contains("link negotiation completed successfully"));
  }
}

TEST_F(Negotiation, DerivationFailuresAreLoggedOnBothPaths) {
  {
    LinkState link = responder(false);
    auto p = request_payload();
    p.link_ecdh_public_key.assign(32, 0);
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in));
    ASSERT_FALSE(run.result);
    // The result carries a general text; the underlying cause appears in the log event's "error"
    // field, so both are needed to tell what failed.
    const auto ev = capture.find("link ECDH key derivation failed (server path)", "vorn_datapath::negotiation");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Error);
    EXPECT_EQ(ev[0].field("error"), "inter-node link key agreement failed");
    EXPECT_FALSE(link.link_hmac_session);
  }
  {
    LinkState link = initiator(false);
    auto p = reply_payload();
    p.link_ecdh_public_key.assign(32, 0);
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(capture.find("link ECDH key derivation failed (client path)").size(), 1u);
  }
}

// A key of the wrong length counts as no key, and a lenient link goes on without one. A key of the
// right length whose derivation fails is different: that ends the exchange, as the derivation
// cases in EveryCheckInOrderWithItsText show.
TEST_F(Negotiation, LenientLinksWithoutUsableKeysCompleteUnkeyed) {
  {  // responder, 31-byte initiator key: no key, an empty key in the reply, no ciphertext
    LinkState link = responder(false);
    auto p = request_payload();
    p.link_ecdh_public_key.resize(31);
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in));
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(link.link_hmac_session);
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_TRUE(payload_of(run.sent[0]).link_ecdh_public_key.empty());
    EXPECT_FALSE(payload_of(run.sent[0]).link_kem_payload);
  }
  {  // initiator, 31-byte reply key
    LinkState link = initiator(false);
    auto p = reply_payload();
    p.link_ecdh_public_key.resize(31);
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in));
    ASSERT_TRUE(run.result);
    EXPECT_FALSE(link.link_hmac_session);
    // The reply was accepted in full although no key came of it, so the version is recorded while
    // the session stays empty.
    EXPECT_TRUE(link.negotiated_version);
  }
}

TEST_F(Negotiation, ResponderFollowsAnOfferedMlKemKeyByLength) {
  auto kp = crypto::mlkem768::generate_keypair();
  ASSERT_TRUE(kp);
  // At 1184 bytes the responder goes hybrid and returns a ciphertext. At 1183 the offer is ignored
  // and not refused, because enforce_pqc is off: the reply has no ciphertext, and the session
  // comes from X25519 alone.
  for (std::size_t len : {1184u, 1183u}) {
    SCOPED_TRACE(len);
    LinkState link = responder(false);
    auto p = request_payload();
    proto::Bytes ek(kp->encapsulation_key.begin(), kp->encapsulation_key.end());
    // Cuts the last byte in the second pass. `ek` is a new copy in each pass, so the key pair
    // itself stays whole.
    ek.resize(len);
    p.link_kem_payload = ek;
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in));
    ASSERT_TRUE(run.result) << run.result.error().text;
    ASSERT_EQ(run.sent.size(), 1u);
    const auto& rep = payload_of(run.sent[0]);
    EXPECT_EQ(rep.link_ecdh_public_key.size(), 32u);
    if (len == 1184) {
      ASSERT_TRUE(rep.link_kem_payload);
      EXPECT_EQ(rep.link_kem_payload->size(), 1088u);
    } else {
      EXPECT_FALSE(rep.link_kem_payload);
    }
    EXPECT_TRUE(link.link_hmac_session);
  }
}

TEST_F(Negotiation, ConnectionTypesOnTheWire) {
  EXPECT_EQ(to_wire(ConnType::Peer), 1);
  EXPECT_EQ(to_wire(ConnType::Edge), 2);
  // Local and Remote share 0, so the receiving end cannot tell them apart.
  EXPECT_EQ(to_wire(ConnType::Local), 0);
  EXPECT_EQ(to_wire(ConnType::Remote), 0);
  {  // a reply with type 7 reads as Remote
    LinkState link = initiator(false);
    auto p = reply_payload();
    p.connection_type = 7;
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Edge, false}, std::move(in));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->connection_type, ConnType::Remote);
    ASSERT_EQ(run.sent.size(), 1u);
    EXPECT_EQ(payload_of(run.sent[0]).connection_type, 2);  // the request carried our Edge
  }
  // Each tuple is the type in the request, the type in the reply and the kind reported. The reply
  // is encoded from the decoded kind, not copied: 7 decodes to Remote and goes back as 0. Our own
  // kind is Peer, which would give 1 every time.
  for (auto [sent, expected_reply, expected_kind] :
       {std::tuple{7, 0, ConnType::Remote}, std::tuple{2, 2, ConnType::Edge}, std::tuple{1, 1, ConnType::Peer}}) {
    LinkState link = responder(false);
    auto p = request_payload();
    p.connection_type = sent;
    std::vector<StreamItem> in;
    in.push_back(msg(p));
    auto run = run_scripted(link, {"self", "dep", ConnType::Peer, false}, std::move(in));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->connection_type, expected_kind);
    EXPECT_EQ(payload_of(run.sent[0]).connection_type, expected_reply);  // the request's, not our own kind
  }
}

TEST_F(Negotiation, ReplayOnANegotiatedConnectionIsRefused) {
  const auto v = *base::SemVer::parse("3.4.3");
  LinkState r = responder(false);
  // The first acceptance marks the link as negotiated, so the same request is refused the second
  // time.
  EXPECT_TRUE(r.accept_link_request("link-1", v));
  EXPECT_FALSE(r.accept_link_request("link-1", v));
  LinkState i = initiator(false);
  // A reply with the wrong link_id is refused without using up the exchange: the right one is
  // still accepted on the next line, and only its repetition fails.
  EXPECT_FALSE(i.accept_link_reply("link-x", v));
  EXPECT_TRUE(i.accept_link_reply("link-1", v));
  EXPECT_FALSE(i.accept_link_reply("link-1", v));
  LinkState no_id = initiator(false, std::nullopt);
  EXPECT_FALSE(no_id.accept_link_reply("", v));

  // A second exchange on a negotiated connection fails, for either role.
  std::vector<StreamItem> in;
  // `r` and `i` keep the state the direct calls above left in them. The payloads are valid and
  // carry "link-1", so the refusal can only come from the earlier negotiation.
  in.push_back(msg(request_payload()));
  auto again = run_scripted(r, {"self", "dep", ConnType::Remote, false}, std::move(in));
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().text, "link negotiation request rejected (empty link_id or replay)");
  std::vector<StreamItem> in2;
  in2.push_back(msg(reply_payload()));
  auto again2 = run_scripted(i, {"self", "dep", ConnType::Remote, false}, std::move(in2));
  ASSERT_FALSE(again2.result);
  EXPECT_EQ(again2.result.error().text, "link negotiation reply rejected (link_id mismatch or replay)");
}

TEST_F(Negotiation, SendFailuresAreReported) {
  {
    LinkState link = initiator(false);
    // The script is empty as well, yet the error is about sending and not about a closed stream:
    // the request is sent before the stream is read.
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, {}, true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "failed to send link negotiation request: link closed");
  }
  {
    LinkState link = responder(false);
    std::vector<StreamItem> in;
    // The responder needs a valid request here, since it reaches its send only after accepting
    // one.
    in.push_back(msg(request_payload()));
    auto run = run_scripted(link, {"self", "dep", ConnType::Remote, false}, std::move(in), true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "failed to send link negotiation reply: link closed");
  }
}

// ---- the race -----------------------------------------------------------------------

enum class Trigger { None, Drain, Cancel, DrainBefore, CancelBefore };

// expected_index is the alternative of NegotiationOutcome that must be held. `error` is read only
// for index 0, so the drained and cancelled cases leave it null.
struct RaceCase {
  const char* name;
  Trigger trigger;
  std::chrono::milliseconds timeout;
  int expected_index;  // 0 result, 1 drained, 2 cancelled
  const char* error;
};

TEST_F(Negotiation, DeadlineDrainAndCancellationEndTheWait) {
  // The 30-second timeouts lie beyond the 10 seconds the loop may run, so in those cases the
  // deadline cannot be what ends the wait. Only the first case, at 30 ms, can time out.
  const RaceCase cases[] = {
      {"deadline passes", Trigger::None, std::chrono::milliseconds(30), 0, "timed out waiting for link negotiation"},
      {"drain while waiting", Trigger::Drain, std::chrono::seconds(30), 1, nullptr},
      {"cancellation while waiting", Trigger::Cancel, std::chrono::seconds(30), 2, nullptr},
      {"drain before the start", Trigger::DrainBefore, std::chrono::seconds(30), 1, nullptr},
      {"cancellation before the start", Trigger::CancelBefore, std::chrono::seconds(30), 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The peer never answers: the end waits on an open, silent stream.
    auto [silent_peer, stream] = make_queue<InboundItem>(io.get_executor(), 4);
    // silent_peer is not written to but must stay in scope: dropping it would end the stream, and
    // the exchange would fail with "stream closed before link negotiation" before the trigger
    // came. `out` likewise keeps the request from failing to send.
    auto [send, out] = make_queue<LinkItem>(io.get_executor(), 4);
    base::DrainSignal drain;
    base::CancellationToken cancel;
    // Fired before watch() is taken and before the coroutine starts, so the wait must notice a
    // state that is already set and not just a change to it.
    if (c.trigger == Trigger::DrainBefore) drain.start_drain();
    if (c.trigger == Trigger::CancelBefore) cancel.cancel();
    LinkState link = initiator(true);
    std::optional<NegotiationOutcome> outcome;
    const auto start = std::chrono::steady_clock::now();
    // Named, not temporaries: g++ 12 mishandles temporaries inside co_await expressions.
    const NegotiationSettings settings{"self", "dep", ConnType::Remote, true};
    const auto deadline = deadline_after(start, c.timeout);
    const auto watch = drain.watch();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          outcome = co_await negotiate_with_deadline(link, stream, send, settings, deadline, watch, cancel);
        },
        asio::detached);
    // 20 ms gives the exchange time to send its request and settle into waiting. The handler runs
    // on the same io_context as the coroutine, so the trigger falls between two of its steps and
    // not alongside one.
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](boost::system::error_code) {
      if (c.trigger == Trigger::Drain) drain.start_drain();
      if (c.trigger == Trigger::Cancel) cancel.cancel();
    });
    // Bounded so that a wait which never ends shows up as an empty `outcome` in the next assertion
    // and does not hang the test.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(static_cast<int>(outcome->index()), c.expected_index);
    if (c.expected_index == 0) {
      const auto& r = std::get<0>(*outcome);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().display(), "link negotiation error timed out waiting for link negotiation");
    }
    // Stopped before starting: nothing was sent.
    if (c.trigger == Trigger::DrainBefore || c.trigger == Trigger::CancelBefore) {
      EXPECT_TRUE(queued_messages(out).empty());
    }
  }
}

TEST_F(Negotiation, RaceReturnsTheExchangeWhenItFinishesFirst) {
  asio::io_context io;
  End a{initiator(false), {"a", "d", ConnType::Remote, false}};
  std::vector<StreamItem> items;
  // The reply is queued before the exchange starts, so it can finish without waiting on the peer,
  // far ahead of the 30-second deadline and with neither drain nor cancellation raised.
  items.push_back(msg(reply_payload()));
  InboundStream stream = scripted_stream(io, std::move(items));
  auto [send, out] = make_queue<LinkItem>(io.get_executor(), 4);
  base::DrainSignal drain;
  base::CancellationToken cancel;
  std::optional<NegotiationOutcome> outcome;
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), std::chrono::seconds(30));
  const auto watch = drain.watch();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await negotiate_with_deadline(a.link, stream, send, a.settings, deadline, watch, cancel);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->index(), 0u);
  ASSERT_TRUE(std::get<0>(*outcome));
  EXPECT_EQ(std::get<0>(*outcome)->node_id, "node-b");
}

TEST(NegotiationDeadline, SaturatesInsteadOfOverflowing) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  EXPECT_EQ(deadline_after(now, std::chrono::seconds(5)), now + std::chrono::seconds(5));
  // Added plainly, duration::max() to a `now` past the clock's epoch would overflow the signed
  // tick count. The result is held at time_point::max() instead, a deadline that is never reached
  // in practice.
  EXPECT_EQ(deadline_after(now, clock::duration::max()), clock::time_point::max());
}

}  // namespace
}  // namespace vorn::datapath::negotiation
