// One session's step, both ways, as a `vornctl bench` process takes it, on one
// thread and without a network: the point-to-point session of a publisher (the
// moderator, which initiated it) and of a subscriber (the participant), each
// with a shared-secret identity as the bench applications have.
//
// - BM_Publish: the application's publish up to its item in the session
//   channel (the message built, its completion made).
// - BM_StepSouth: that publish, then the role's step of the item (the sender's
//   header, a fresh identity token, the output), the output queued for the
//   data plane and taken off, the completion read. Reliable adds the peer's
//   acknowledgement, a step north, as the publisher takes one per message.
// - BM_StepNorth: a data message as the data plane hands it over (decoded from
//   the bytes its peer's step made, with its own fresh token) through the data
//   message's check and the role's step up to the delivery queue, and taken
//   off. Reliable adds the acknowledgement (built, token stamped, queued).
//
// Arguments: role 0 the moderator (publisher's end), 1 the participant
// (subscriber's end); reliable 0/1 (the bench's --reliable: retries 60 every
// 500 ms). Timers are made and stopped but never fire here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alloc_count.h"
#include "auth/shared_secret.h"
#include "proto/builder.h"
#include "proto/codec.h"
#include "session/core.h"
#include "session/identity_verifier.h"
#include "session/roles/moderator.h"
#include "session/roles/participant.h"

namespace {

using namespace vorn;
using namespace vorn::session;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "the step benchmark's shared secret, 32+ bytes long";
constexpr std::uint32_t kSessionId = 77;
constexpr std::uint64_t kConn = 3;
constexpr std::size_t kPayloadBytes = 64;
// Inbound messages prepared at a time, outside the timing.
constexpr std::size_t kBatch = 1024;

proto::Name bench_name(const char* who) { return proto::Name::from_strings("bench", "ab", who); }

auth::AuthProvider provider_of(const proto::Name& name) {
  return auth::AuthProvider(*auth::SharedSecret::make(name.display(), std::string(kSecret)));
}
auth::AuthVerifier verifier_of(const proto::Name& name) {
  return auth::AuthVerifier(*auth::SharedSecret::make(name.display(), std::string(kSecret)));
}

SessionConfig config(bool initiator, bool reliable) {
  SessionConfig c;
  c.session_type = proto::SessionType::PointToPoint;
  c.initiator = initiator;
  if (reliable) {
    c.max_retries = 60;
    c.interval = 500ms;
  }
  return c;
}

// One end of the session, made as the session builder makes it, its role
// stepped by hand instead of by the controller task.
struct End {
  asio::io_context& io;
  proto::Name self;
  proto::Name peer;
  std::shared_ptr<SessionSettings> settings;
  std::pair<SessionTx, SessionRx> channel;
  std::pair<datapath::InboundSender, datapath::InboundStream> plane;
  std::pair<AppDeliverySender, AppDeliveryReceiver> app;
  std::shared_ptr<SessionController> controller;
  std::optional<SessionModerator> moderator;
  std::optional<SessionParticipant> participant;

  End(asio::io_context& i, const char* own, const char* other, bool initiator, bool reliable)
      : io(i),
        self(bench_name(own)),
        peer(bench_name(other)),
        channel(make_session_channel(io.get_executor())),
        plane(datapath::make_queue<datapath::InboundItem>(io.get_executor(), 1024)),
        app(datapath::make_queue<AppDelivery>(io.get_executor(), 1024)) {
    const SessionConfig cfg = config(initiator, reliable);
    settings = std::make_shared<SessionSettings>(provider_of(self), verifier_of(self));
    settings->executor = io.get_executor();
    settings->id = kSessionId;
    settings->source = self;
    settings->destination = peer;
    settings->control = peer;
    settings->config = cfg;
    settings->to_data_plane = plane.first;
    settings->to_app = app.first;
    settings->subscriptions = std::make_shared<SubscriptionManager>(plane.first, io.get_executor());
    std::optional<TimerFactory> timers;
    if (auto t = cfg.reliable_timer_config()) timers = TimerFactory{*t, channel.first, io.get_executor()};
    Session session(self, SessionSender(timers, kSessionId, cfg.session_type),
                    SessionReceiver(self, timers, kSessionId, cfg.session_type));
    ControllerSender cs(cfg.reply_timer_config(), self, cfg.session_type, kSessionId, settings->heartbeat_period,
                        initiator, channel.first, io.get_executor());
    RoleParts parts{std::move(session), std::move(cs)};
    if (initiator)
      moderator.emplace(settings, std::move(parts));
    else
      participant.emplace(settings, std::move(parts));
    // The session is up: the peer is the sender's endpoint.
    (void)state().session.add_participant(proto::Participant{peer, proto::ParticipantSettings{true, true}, 0});
    base::CancellationToken token;
    controller = std::make_shared<SessionController>(settings, channel.first, token, std::make_shared<PeerIdentities>(),
                                                     JoinHandle());
  }

  RoleState& state() { return moderator ? moderator->state() : participant->state(); }

  asio::awaitable<StepResult> step(SessionMessage&& item) {
    if (moderator) co_return co_await moderator->on_message(std::move(item));
    co_return co_await participant->on_message(std::move(item));
  }

  // Hands a step's outputs to their queues, as the controller task does, and
  // takes them off again: the number handed out.
  std::size_t deliver(SessionOutputs& outputs) {
    std::size_t n = 0;
    for (auto& out : outputs) {
      if (auto* net = std::get_if<ToNetwork>(&out))
        n += settings->to_data_plane.try_send(net->message) == datapath::TrySend::Sent;
      else
        n += settings->to_app.try_send(std::get<ToApp>(out).item) == datapath::TrySend::Sent;
    }
    datapath::InboundItem sent;
    while (plane.second.try_receive(sent)) benchmark::DoNotOptimize(sent);
    AppDelivery got;
    while (app.second.try_receive(got)) benchmark::DoNotOptimize(got);
    return n;
  }
};

// A message as the data plane hands it to the session: decoded from what its
// sender's step gave, with the connection it came in on.
proto::Message arrived(const proto::Message& sent) {
  const proto::Bytes wire = proto::encode(sent);
  proto::Message m = *proto::decode(wire);
  (void)m.set_incoming_conn(kConn);
  return m;
}

// Data messages from `from` to `to` with ids from `first` on, each with a
// fresh token of `from`: what `from`'s sender step puts on the wire.
std::vector<proto::Message> inbound_batch(const End& from, std::uint32_t first, std::size_t n, bool ack) {
  std::vector<proto::Message> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto m = *proto::Message::builder()
                  .source(from.self)
                  .destination(from.peer)
                  .identity(*from.settings->provider.get_token())
                  .session_type(proto::SessionType::PointToPoint)
                  .session_message_type(ack ? proto::SessionMessageType::MsgAck : proto::SessionMessageType::Msg)
                  .session_id(kSessionId)
                  .message_id(first + static_cast<std::uint32_t>(i))
                  .application_payload(ack ? "" : "msg",
                                       proto::SharedBytes(std::vector<std::uint8_t>(ack ? 0 : kPayloadBytes, 0x5a)))
                  .build_publish();
    out.push_back(arrived(m));
  }
  return out;
}

// Runs `body` on the context to its end; the session's heartbeat timers,
// which would keep the context running, are left behind.
void run(asio::io_context& io, asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [&io](std::exception_ptr) { io.stop(); });
  io.run();
}

// Lets the context run what the steps posted (stopped timers' ends), as the
// controller task's waits do.
asio::awaitable<void> yield_now() { co_await asio::post(asio::use_awaitable); }

// Allocations per iteration, those of the inbound batches prepared outside
// the timing left out.
void per_step(benchmark::State& state, std::uint64_t allocs_before, std::size_t n) {
  const auto made = vorn::bench::thread_allocations() - allocs_before;
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(made) / static_cast<double>(n ? n : 1));
}

asio::awaitable<void> publish_loop(benchmark::State& state, End& end) {
  const std::vector<std::uint8_t> body(kPayloadBytes, 0x5a);
  std::size_t n = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    proto::SharedBytes bytes(body);
    auto completion = co_await end.controller->publish(end.peer, std::move(bytes));
    SessionMessage item;
    benchmark::DoNotOptimize(end.channel.second.try_receive(item));
    benchmark::DoNotOptimize(completion);
    if (++n % kBatch == 0) co_await yield_now();
  }
  per_step(state, allocs, n);
}

void BM_Publish(benchmark::State& state) {
  asio::io_context io;
  End end(io, "pub-0", "sub-0", state.range(0) == 0, false);
  run(io, publish_loop(state, end));
}
BENCHMARK(BM_Publish)->ArgName("role")->Arg(0)->Arg(1);

// The inbound messages of a loop, prepared kBatch at a time with the timing
// paused; their allocations are counted apart.
struct Inbound {
  const End& from;
  bool acks;
  std::vector<proto::Message> batch;
  std::uint32_t next_id = 1;
  std::size_t taken = 0;
  std::uint64_t untimed = 0;

  proto::Message next(benchmark::State& state) {
    if (taken % kBatch == 0) {
      state.PauseTiming();
      const std::uint64_t before = vorn::bench::thread_allocations();
      batch = inbound_batch(from, next_id, kBatch, acks);
      untimed += vorn::bench::thread_allocations() - before;
      next_id += kBatch;
      state.ResumeTiming();
    }
    return std::move(batch[taken++ % kBatch]);
  }
};

// One message from the data plane through the data message's check and the
// step: the outputs handed out.
asio::awaitable<std::size_t> step_north(benchmark::State& state, End& end, proto::Message&& message) {
  SessionMessage item(std::in_place_type<OnMessage>, OnMessage{std::move(message), MessageDirection::North, std::nullopt});
  const auto checked = verify_data_message(std::get<OnMessage>(item).message);
  if (!checked || !*checked) state.SkipWithError("the data message's check refused it");
  auto step = co_await end.step(std::move(item));
  if (!step) {
    state.SkipWithError(step.error().display().c_str());
    co_return 0;
  }
  co_return end.deliver(*step);
}

asio::awaitable<void> south_loop(benchmark::State& state, End& end, const End& peer, bool reliable) {
  const std::vector<std::uint8_t> body(kPayloadBytes, 0x5a);
  Inbound acks{peer, true, {}};
  std::size_t n = 0;
  std::size_t handed = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    proto::SharedBytes bytes(body);
    auto completion = co_await end.controller->publish(end.peer, std::move(bytes));
    SessionMessage item;
    (void)end.channel.second.try_receive(item);
    auto step = co_await end.step(std::move(item));
    if (!step) state.SkipWithError(step.error().display().c_str());
    handed += end.deliver(*step);
    if (reliable) {
      proto::Message ack = acks.next(state);
      handed += co_await step_north(state, end, std::move(ack));
    }
    auto done = completion->try_receive();
    benchmark::DoNotOptimize(done);
    if (++n % kBatch == 0) co_await yield_now();
  }
  state.counters["handed"] = benchmark::Counter(static_cast<double>(handed) / static_cast<double>(n));
  per_step(state, allocs + acks.untimed, n);
}

asio::awaitable<void> north_loop(benchmark::State& state, End& end, const End& peer, bool) {
  Inbound data{peer, false, {}};
  std::size_t n = 0;
  std::size_t handed = 0;
  const std::uint64_t allocs = vorn::bench::thread_allocations();
  for (auto _ : state) {
    proto::Message message = data.next(state);
    handed += co_await step_north(state, end, std::move(message));
    if (++n % kBatch == 0) co_await yield_now();
  }
  state.counters["handed"] = benchmark::Counter(static_cast<double>(handed) / static_cast<double>(n));
  per_step(state, allocs + data.untimed, n);
}

// The two ends of one session for `loop`: range(0) picks the end stepped
// (0 the moderator, 1 the participant), range(1) reliable.
template <asio::awaitable<void> (*Loop)(benchmark::State&, End&, const End&, bool)>
void BM_Step(benchmark::State& state) {
  asio::io_context io;
  const bool moderator = state.range(0) == 0;
  const bool reliable = state.range(1) == 1;
  End end(io, moderator ? "pub-0" : "sub-0", moderator ? "sub-0" : "pub-0", moderator, reliable);
  End peer(io, moderator ? "sub-0" : "pub-0", moderator ? "pub-0" : "sub-0", !moderator, reliable);
  run(io, Loop(state, end, peer, reliable));
}
BENCHMARK(BM_Step<south_loop>)->Name("BM_StepSouth")->ArgNames({"role", "reliable"})->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_Step<north_loop>)->Name("BM_StepNorth")->ArgNames({"role", "reliable"})->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
