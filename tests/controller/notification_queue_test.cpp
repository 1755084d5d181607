// The notices to the control planes: offered to every listed live stream
// without waiting, queued once when none took them, the oldest dropped at
// 1000, and flushed in the order they were queued.
#include "controller/notification_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log.h"

namespace vorn::controller {
namespace {

// The payload stays empty, since these tests tell messages apart by id alone.
ctl::ControlMessage notice(std::string id) { return ctl::ControlMessage{std::move(id), std::nullopt}; }

// Reduces messages to their ids, keeping the order, so that a whole queue can be compared in one
// expectation.
std::vector<std::string> ids(const std::vector<ctl::ControlMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.message_id);
  return out;
}

// Fills a control stream's queue to its 128 items.
void fill(const ControlSender& tx) {
  // ASSERT_EQ returns from the enclosing function, which must therefore be void. Each send has to
  // report Sent, so a capacity below the constant fails here and not later in a test.
  for (std::size_t i = 0; i < kControlQueueCapacity; ++i) {
    OutboundItem item(notice("filler"));
    ASSERT_EQ(tx.try_send(item), datapath::TrySend::Sent);
  }
}

class NotificationQueue : public ::testing::Test {
 protected:
  // The hand-over's lines are DEBUG.
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  // Only lends its executor to the control queues. No test runs it: try_send and try_receive
  // finish without an event loop.
  boost::asio::io_context io_;
  ControlSenders senders_;
  PendingNotifications pending_;
  log::CaptureSink logs_;
};

TEST_F(NotificationQueue, AtCapacityTheOldestNoticeGoesAndTheNewestIsAtTheBack) {
  // With no stream listed, nobody can take the notice and it goes straight to pending_. This loop
  // queues "0" to "998", one short of the capacity.
  for (int i = 0; i < 999; ++i) queue_notification(senders_, pending_, {}, notice(std::to_string(i)));
  EXPECT_FALSE(logs_.contains("queue full, removed oldest notification"));
  queue_notification(senders_, pending_, {}, notice("999"));
  EXPECT_EQ(pending_.size(), kPendingCapacity);
  EXPECT_FALSE(logs_.contains("queue full, removed oldest notification"));
  // The 1001st notice is the first to push one out: "0" leaves, so the queue runs from "1" to
  // "1000" and its size stays the same.
  queue_notification(senders_, pending_, {}, notice("1000"));
  EXPECT_EQ(pending_.size(), kPendingCapacity);
  EXPECT_TRUE(logs_.contains("queue full, removed oldest notification"));
  const auto all = ids(pending_.take_all());
  EXPECT_EQ(all.front(), "1");
  EXPECT_EQ(all.back(), "1000");
  EXPECT_EQ(pending_.size(), 0u);
}

TEST_F(NotificationQueue, EveryLiveStreamGetsItsCopyAndAFullOneIsNotServedLater) {
  auto [full_tx, full_rx] = make_control_queue(io_.get_executor());
  auto [open_tx, open_rx] = make_control_queue(io_.get_executor());
  auto [other_tx, other_rx] = make_control_queue(io_.get_executor());
  fill(full_tx);
  senders_.insert("full", full_tx);
  senders_.insert("open", open_tx);
  senders_.insert("other", other_tx);
  // "absent" has no sender recorded. It stands before two open streams to show that neither a full
  // nor an unknown entry ends the delivery early.
  const std::vector<std::string> listed = {"full", "absent", "open", "other"};
  queue_notification(senders_, pending_, listed, notice("n"));
  EXPECT_EQ(pending_.size(), 0u);
  // The full stream is logged even though nothing ends up in pending_: one stream taking the
  // notice is enough to keep it out of the queue.
  const auto full_lines = logs_.find("channel full, queuing notification instead of blocking");
  ASSERT_EQ(full_lines.size(), 1u);
  for (auto* rx : {&open_rx, &other_rx}) {
    OutboundItem got;
    ASSERT_TRUE(rx->try_receive(got));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message_id, "n");
  }
  // The full stream's queue holds its fillers only.
  std::size_t queued = 0;
  // Draining until try_receive reports nothing shows both that "n" never got in and that no filler
  // was lost.
  for (OutboundItem got; full_rx.try_receive(got);) {
    EXPECT_EQ(got->message_id, "filler");
    ++queued;
  }
  EXPECT_EQ(queued, kControlQueueCapacity);
}

TEST_F(NotificationQueue, NoticesNoStreamTakesAreQueuedOnceWhateverTheReason) {
  auto [full_a, rx_a] = make_control_queue(io_.get_executor());
  auto [full_b, rx_b] = make_control_queue(io_.get_executor());
  fill(full_a);
  fill(full_b);
  auto [closed, closed_rx] = make_control_queue(io_.get_executor());
  // Closing the receiving end makes the send fail as closed instead of full, which is logged with
  // a different line.
  closed_rx.close();
  senders_.insert("a", full_a);
  senders_.insert("b", full_b);
  senders_.insert("c", closed);
  const std::vector<std::string> listed = {"a", "b", "c"};
  queue_notification(senders_, pending_, listed, notice("n"));
  EXPECT_EQ(logs_.find("channel full, queuing notification instead of blocking").size(), 2u);
  EXPECT_EQ(logs_.find("channel closed, queuing notification").size(), 1u);
  // Three refusals, two full and one closed, still leave a single entry; one per refusal would
  // give "n" three times.
  EXPECT_EQ(ids(pending_.take_all()), std::vector<std::string>{"n"});
}

TEST_F(NotificationQueue, QueuedNoticesLeaveInOrderAndWhatComesBackGoesBehindNewOnes) {
  for (const char* id : {"A", "B", "C"}) queue_notification(senders_, pending_, {}, notice(id));
  auto taken = pending_.take_all();
  EXPECT_EQ(ids(taken), (std::vector<std::string>{"A", "B", "C"}));
  queue_notification(senders_, pending_, {}, notice("D"));
  // Stands for a flush that delivered "A" and hands back the rest. "D" was queued in the meantime,
  // so it now leads, while "B" and "C" keep their order behind it.
  pending_.put_back({notice("B"), notice("C")});
  EXPECT_EQ(ids(pending_.take_all()), (std::vector<std::string>{"D", "B", "C"}));
}

TEST_F(NotificationQueue, ARemovedSenderIsOnlyTheOneStillRecorded) {
  auto [first, first_rx] = make_control_queue(io_.get_executor());
  auto [second, second_rx] = make_control_queue(io_.get_executor());
  senders_.insert("k", first);
  // A second insert under the same key replaces the first sender.
  senders_.insert("k", second);
  // The key matches but the queue does not, so nothing is removed. Cleaning up after a replaced
  // stream thus cannot unregister its successor; only the call with the recorded sender empties
  // the entry.
  senders_.remove_if_same("k", first);
  ASSERT_TRUE(senders_.find("k"));
  EXPECT_TRUE(senders_.find("k")->same_queue(second));
  senders_.remove_if_same("k", second);
  EXPECT_FALSE(senders_.find("k"));
}

}  // namespace
}  // namespace vorn::controller
