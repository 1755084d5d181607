// A lossy link: a dialer that puts a relay between the data path and the real
// transport of every link it dials, and there drops and reorders a share of
// the session data messages (message, acknowledgement, retransmission request
// and reply) in both directions. Link negotiation, subscriptions and session
// control messages pass untouched, so a test sees exactly the losses a
// session's own recovery has to make good, and the counts say how many it met.
//
// The relay runs on the executor given to lossy_dialer; both of its pumps end
// when either side of the link ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "datapath/link_stream.h"
#include "datapath/message_processor.h"

namespace vorn::test {

// What the relay does to the session data messages of one link, and what it did.
struct LossyLink {
  double drop_share = 0.0;     // of the data messages, each way
  double reorder_share = 0.0;  // of the data messages: held back behind the next one
  std::uint32_t seed = 1;
  // A message held back goes out at the latest this long after it came, when
  // no other message follows it.
  std::chrono::milliseconds hold_limit{5};

  std::atomic<std::uint64_t> data_seen{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> reordered{0};

  // Turns the losses on and off while links run (the handshake of a session
  // may be let through before the measured part starts).
  std::atomic<bool> active{true};

  // Draws for one pump: 0 pass, 1 drop, 2 hold back.
  int decide(std::mt19937& rng) {
    if (!active.load(std::memory_order_relaxed)) return 0;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = u(rng);
    if (x < drop_share) return 1;
    if (x < drop_share + reorder_share) return 2;
    return 0;
  }
};

namespace lossy_detail {

inline bool is_session_data(const proto::Message& m) {
  auto type = m.get_session_message_type();
  if (!type) return false;
  const auto t = static_cast<std::int32_t>(*type);
  return t >= 1 && t <= 4;
}

inline const proto::Message* message_of(const datapath::InboundItem& item) { return item ? &*item : nullptr; }
inline const proto::Message* message_of(const datapath::LinkItem& item) { return std::get_if<proto::Message>(&item); }

// Moves what `from` delivers into `to`, dropping and holding back as `link`
// decides. A held item goes out behind the next one, or after hold_limit.
template <class T>
boost::asio::awaitable<void> pump(datapath::QueueReceiver<T> from, datapath::QueueSender<T> to,
                                  std::shared_ptr<LossyLink> link, std::uint32_t seed) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::mt19937 rng(seed);
  std::optional<T> held;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<T> next;
    if (held) {
      // The queue's receive leaves an item queued when the timer wins the race.
      boost::asio::steady_timer limit(ex, link->hold_limit);
      boost::system::error_code ec;
      auto raced = co_await (from.receive() || limit.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      if (raced.index() == 1) {
        T out = std::move(*held);
        held.reset();
        auto sent = co_await to.send(std::move(out));
        if (!sent) co_return;
        continue;
      }
      next = std::move(std::get<0>(raced));
    } else {
      next = co_await from.receive();
    }
    if (!next) break;
    const proto::Message* m = message_of(*next);
    const int verdict = m && is_session_data(*m) ? link->decide(rng) : 0;
    if (m && is_session_data(*m)) link->data_seen.fetch_add(1, std::memory_order_relaxed);
    if (verdict == 1) {
      link->dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (verdict == 2 && !held) {
      link->reordered.fetch_add(1, std::memory_order_relaxed);
      held = std::move(*next);
      continue;
    }
    T out = std::move(*next);
    auto sent = co_await to.send(std::move(out));
    if (!sent) co_return;
    if (held) {
      T late = std::move(*held);
      held.reset();
      auto sent_late = co_await to.send(std::move(late));
      if (!sent_late) co_return;
    }
  }
  if (held) {
    T late = std::move(*held);
    (void)co_await to.send(std::move(late));
  }
  // The end of one direction ends the other: the sender goes with this frame.
  to.end();
}

}  // namespace lossy_detail

// Wraps `inner`: every link it dials gets the relay of `link` on `ex`.
inline datapath::Dialer lossy_dialer(boost::asio::any_io_executor ex, datapath::Dialer inner,
                                     std::shared_ptr<LossyLink> link) {
  return [ex, inner = std::move(inner), link = std::move(link)](
             std::shared_ptr<const config::ClientConfig> config)
             -> boost::asio::awaitable<std::expected<datapath::DialedLink, datapath::DataPathError>> {
    auto dialed = co_await inner(std::move(config));
    if (!dialed) co_return dialed;
    datapath::DialedLink out = std::move(*dialed);
    auto [in_tx, in_rx] = datapath::make_queue<datapath::InboundItem>(ex, 128);
    auto [out_tx, out_rx] = datapath::make_queue<datapath::LinkItem>(ex, 128, out.link.outbound.carries_status());
    static std::atomic<std::uint32_t> pumps{0};
    const std::uint32_t n = pumps.fetch_add(2);
    boost::asio::co_spawn(ex, lossy_detail::pump(std::move(out.link.inbound), std::move(in_tx), link, link->seed + n),
                          boost::asio::detached);
    boost::asio::co_spawn(ex, lossy_detail::pump(std::move(out_rx), std::move(out.link.outbound), link, link->seed + n + 1),
                          boost::asio::detached);
    out.link.inbound = std::move(in_rx);
    out.link.outbound = std::move(out_tx);
    co_return out;
  };
}

}  // namespace vorn::test
