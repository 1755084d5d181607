// A reader at the far end of a real link, of each kind a node serves, whose
// whole process is held up (preempted on a busy host, or stopped): the node
// sees only its own link writer blocked once the link's buffers are full.
// One that had taken everything it was sent, then meets a burst while it is
// held up for a few full-link waits, is waited for and loses nothing; one
// held up for good is still a slow consumer: the healthy reader beside it gets
// everything, its copies past its queue and allowance are dropped and
// counted, and its link is closed past the write deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "processor_test_support.h"
#include "proto/builder.h"
#include "serving_node.h"
#include "support/test_certs.h"

namespace vorn::dataplane_rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace test;

proto::Message large(std::uint32_t message_id) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "pub"))
              .destination(kName)
              .fanout(0)  // every subscriber
              .session_id(9)
              .message_id(message_id)
              .session_message_type(proto::SessionMessageType::Msg)
              .application_payload("bytes", proto::Bytes(64 * 1024, static_cast<std::uint8_t>(message_id)))
              .build_publish();
}

std::uint64_t counted(const log::CaptureSink& capture, std::string_view counter) {
  std::uint64_t sum = 0;
  for (const auto& e : capture.events())
    if (auto v = e.field(counter)) sum += std::stoull(std::string(*v));
  return sum;
}

// The far process: a processor of its own on a thread of its own, which the
// test holds up by giving that thread something else to do.
struct FarProcess {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::atomic<bool> released{false};

  ~FarProcess() { stop(); }
  // Held up until `until`, or until release().
  void hold_up(std::chrono::steady_clock::time_point until) {
    released = false;
    asio::post(io, [this, until] {
      while (!released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    });
  }
  void release() { released = true; }
  void stop() {
    if (!thread.joinable()) return;
    release();
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(FarReader, OneHeldUpAfterAQuietSpellLosesNothingAndOneHeldUpForGoodIsClosed) {
  const vorn::test::TestCa ca;
  const vorn::test::PemPair leaf = ca.issue("node", {"IP:127.0.0.1"});
  constexpr std::uint32_t kEach = 400;
  // Its horizon is kPaceWindows of the wait (200 ms): the pause is several
  // waits long and well within it.
  constexpr auto kWait = 25ms;
  constexpr auto kPause = 100ms;
  const std::string closing = "closing slow consumer: its outbound queue stayed full past the write deadline";
  for (const LinkKind& kind : kLinkKinds) {
    for (const bool for_good : {false, true}) {
      SCOPED_TRACE(::testing::Message() << kind.scheme << (for_good ? ", held up for good" : ", held up"));
      log::CaptureSink capture;
      asio::io_context io;
      auto node_settings = datapath::ProcessorSettings::basic("node-x", false);
      node_settings.full_link_wait = kWait;
      node_settings.write_deadline = 400ms;
      node_settings.slow_link_allowance = 256 * 1024;
      ServingNode x(io, node_settings, kind);
      FarProcess far_process;
      // The far process waits for its own application to read, as a
      // lossless reader does: whatever is lost is lost at the node.
      auto far_settings = datapath::ProcessorSettings::basic("far-reader", false);
      far_settings.wait_for_full_links = true;
      auto far = std::make_unique<ServingNode>(far_process.io, far_settings, kind);
      rpc::test::run_test(io, [&]() -> asio::awaitable<void> {
        if (!co_await x.start(leaf)) co_return;
        auto publisher = x.processor->register_local_connection(false);
        auto healthy = x.processor->register_local_connection(false);
        EXPECT_TRUE(publisher && healthy);
        if (!publisher || !healthy) co_return;
        co_await subscribe_acked(*healthy, subscribe(11));
        std::optional<datapath::LocalConnection> reader;
        const auto attach = [&]() -> asio::awaitable<bool> {
          auto app = far->processor->register_local_connection(false);
          auto link = co_await far->processor->connect(x.client_config(ca));
          EXPECT_TRUE(app && link) << (link ? "" : link.error().display());
          if (!app || !link) co_return false;
          co_await subscribe_acked(*app, subscribe(12, *link));
          reader = std::move(*app);
          co_return true;
        };
        if (!co_await asio::co_spawn(far_process.io, attach(), asio::use_awaitable)) co_return;

        // Everything the far reader is given it takes, from this thread.
        std::uint32_t reader_got = 0;
        bool in_order = true;
        const auto take = [&] {
          for (std::optional<LinkItem> item(std::in_place); reader->from_data_plane.try_receive(*item);)
            if (const auto* p = as_publish(item)) {
              if (p->session->message_id != reader_got) in_order = false;
              ++reader_got;
            }
        };
        // One publication reaches both; then the link is quiet, its reader
        // having taken everything.
        co_await send_local(*publisher, large(0));
        EXPECT_NE(as_publish(co_await next_item(healthy->from_data_plane)), nullptr);
        co_await until([&] {
          take();
          return reader_got == 1;
        });
        EXPECT_EQ(reader_got, 1u);
        co_await rpc::test::sleep_for(30ms);

        far_process.hold_up(std::chrono::steady_clock::now() + (for_good ? 20s : kPause));
        std::uint32_t healthy_got = 0;
        const auto healthy_reads = [&]() -> asio::awaitable<void> {
          while (healthy_got < kEach) {
            const auto* p = as_publish(co_await next_item(healthy->from_data_plane, 5s));
            if (p == nullptr) co_return;
            if (p->session->message_id != ++healthy_got) in_order = false;
          }
        };
        const auto publish_all = [&]() -> asio::awaitable<void> {
          for (std::uint32_t id = 1; id <= kEach; ++id) co_await send_local(*publisher, large(id));
        };
        co_await ((publish_all() && healthy_reads()) || rpc::test::sleep_for(20s));
        EXPECT_EQ(healthy_got, kEach);
        if (for_good) {
          co_await until([&] { return capture.contains(closing); }, 5s);
          EXPECT_EQ(capture.find(closing).size(), 1u);
          EXPECT_GT(counted(capture, "monotonic_counter.num_slow_consumer_dropped_messages"), 0u);
          EXPECT_EQ(counted(capture, "monotonic_counter.num_slow_consumers"), 1u);
          far_process.release();
        } else {
          co_await until([&] {
            take();
            return reader_got == kEach + 1;
          }, 10s);
          EXPECT_EQ(reader_got, kEach + 1);
          EXPECT_EQ(counted(capture, "monotonic_counter.num_slow_consumer_dropped_messages"), 0u);
          EXPECT_FALSE(capture.contains(closing));
        }
        EXPECT_TRUE(in_order);
        x.processor->drain();
        co_await asio::co_spawn(
            far_process.io, [&]() -> asio::awaitable<void> { far->processor->drain(); co_return; },
            asio::use_awaitable);
      });
      far_process.stop();
      far.reset();
    }
  }
}

}  // namespace
}  // namespace vorn::dataplane_rpc
