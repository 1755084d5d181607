// The reliable-delivery layer on its own, without a network: a session sender
// and receiver exchanging 1 KiB messages in one thread (the default
// configuration, which has no timers, beside the reliable one with its
// per-message timer and acknowledgement, and beside a default one whose
// sender keeps its message ids in an application store, as a persisted
// session does), and what 10,000 idle sessions cost:
// resident memory per session and the CPU their heartbeat timers take between
// ticks and for one round of ticks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "persistence/records.h"
#include "persistence/store.h"
#include "proto/builder.h"
#include "session/controller_sender.h"
#include "session/receiver.h"
#include "session/sender.h"
#include "support/resident_memory.h"

namespace {

using namespace vorn;
using namespace vorn::session;
using namespace std::chrono_literals;

proto::Name named(const char* who, std::uint64_t id) {
  return *proto::Name::from_strings("org", "ns", who).with_id(proto::u128{id});
}

proto::Message kib_message(const proto::Name& from, const proto::Name& to) {
  return *proto::Message::builder()
              .source(from)
              .destination(to)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("bench", proto::SharedBytes(std::vector<std::uint8_t>(1024, 0x5a)))
              .build_publish();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// An application store in a directory of its own, removed with it.
struct TempStore {
  std::filesystem::path dir;
  std::optional<persistence::EncryptedStore> store;
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    const std::string secret = "bench";
    auto opened = persistence::EncryptedStore::open(
        dir, persistence::EncryptedStore::app_id_text(1, 2, 3),
        persistence::StoreKeySource{persistence::StoreKeySource::Secret{{secret.begin(), secret.end()}}});
    if (opened) store = std::move(*opened);
  }
  ~TempStore() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// state.range(0): 0 the default configuration (no interval, no retries:
// unreliable), 1 reliable (interval 1 s, 10 retries), 2 the default one with
// its sender's ids kept in a store.
void BM_SenderReceiver1KiB(benchmark::State& state) {
  const bool reliable = state.range(0) == 1;
  const bool persisted = state.range(0) == 2;
  boost::asio::io_context io;
  auto [tx, rx] = make_session_channel(io.get_executor());
  SessionConfig cfg;
  cfg.session_type = proto::SessionType::PointToPoint;
  if (reliable) {
    cfg.interval = 1s;
    cfg.max_retries = 10;
  }
  std::optional<TimerFactory> factory;
  if (auto t = cfg.reliable_timer_config()) factory = TimerFactory{*t, tx, io.get_executor()};
  const auto a = named("a", 1);
  const auto b = named("b", 2);
  SessionSender sender(factory, 1, cfg.session_type);
  std::optional<TempStore> store;
  if (persisted) {
    store.emplace();
    if (!store->store) {
      state.SkipWithError("no store");
      return;
    }
    sender.restore_sequence(*store->store, persistence::sequence_key(1));
  }
  SessionReceiver receiver(b, factory, 1, cfg.session_type);
  (void)sender.add_endpoint(proto::Participant{b, proto::ParticipantSettings{true, true}, 0});
  const proto::Message prototype = kib_message(a, b);
  std::size_t delivered = 0;
  for (auto _ : state) {
    auto out = sender.on_message(proto::Message(prototype), std::nullopt);
    for (auto& o : *out) {
      auto& msg = std::get<ToNetwork>(o).message;
      (void)msg.set_incoming_conn(3);
      auto in = receiver.on_message(std::move(msg));
      for (auto& r : *in) {
        if (auto* n = std::get_if<ToNetwork>(&r)) {
          (void)n->message.set_incoming_conn(3);
          (void)sender.on_message(std::move(n->message), std::nullopt);
        } else {
          ++delivered;
        }
      }
    }
    if ((delivered & 255) == 0) {
      io.restart();  // a poll that ran out of work leaves the context stopped
      io.poll();     // what the session's context would run meanwhile
    }
  }
  if (delivered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("lost messages");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
  state.SetLabel(reliable ? "reliable (1 s x 10)" : persisted ? "default, persisted ids" : "default (unreliable)");
}
// Wall time: a persisted sender waits for its store, which takes no CPU.
BENCHMARK(BM_SenderReceiver1KiB)->Arg(0)->Arg(2)->Arg(1)->UseRealTime();

// 10,000 idle sessions, each with a sender, a receiver and a controller sender
// whose heartbeat timer runs (every session has one). Counters: resident
// bytes per session, CPU milliseconds over 9 s without ticks, and over the
// 2 s that hold one round of 10,000 heartbeat ticks.
void BM_IdleSessions(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    boost::asio::io_context io;
    struct Idle {
      std::pair<SessionTx, SessionRx> channel;
      std::unique_ptr<SessionSender> sender;
      std::unique_ptr<SessionReceiver> receiver;
      std::unique_ptr<ControllerSender> controller;
    };
    std::vector<Idle> sessions;
    sessions.reserve(n);
    const std::size_t before = vorn::test::resident_bytes();
    const SessionConfig cfg{proto::SessionType::Multicast, std::nullopt, std::nullopt, false, {}, std::nullopt};
    for (std::size_t i = 0; i < n; ++i) {
      Idle s{make_session_channel(io.get_executor()), nullptr, nullptr, nullptr};
      const auto self = named("member", i + 1);
      s.sender = std::make_unique<SessionSender>(std::nullopt, static_cast<std::uint32_t>(i), cfg.session_type);
      s.receiver = std::make_unique<SessionReceiver>(self, std::nullopt, static_cast<std::uint32_t>(i), cfg.session_type);
      s.controller = std::make_unique<ControllerSender>(cfg.reply_timer_config(), self, cfg.session_type,
                                                        static_cast<std::uint32_t>(i), kHeartbeatPeriod, false,
                                                        s.channel.first, io.get_executor());
      s.controller->set_group_name(named("group", 0));
      sessions.push_back(std::move(s));
    }
    io.poll();  // every heartbeat task is now in its wait
    const std::size_t after = vorn::test::resident_bytes();
    const double c0 = cpu_seconds();
    io.run_for(9s);
    const double c1 = cpu_seconds();
    io.run_for(2s);
    const double c2 = cpu_seconds();
    std::size_t ticks = 0;
    for (auto& s : sessions) {
      SessionMessage item;
      while (s.channel.second.try_receive(item)) ++ticks;
    }
    state.counters["rss_bytes_per_session"] = static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["cpu_ms_idle_9s"] = (c1 - c0) * 1e3;
    state.counters["cpu_ms_tick_round"] = (c2 - c1) * 1e3;
    state.counters["ticks"] = static_cast<double>(ticks);
  }
}
BENCHMARK(BM_IdleSessions)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
