// A sender and its receivers joined by lossy, reordering links, with timer
// notices delivered by a simulated clock: every message reaches every receiver
// exactly once and in order, every publisher hears success, and what was lost
// on the way was sent again. The same through a link that is briefly full: the
// data plane refuses its copies and reports each refusal to the sender, and the
// message's own retries still deliver it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "delivery_support.h"
#include "proto/error_payload.h"
#include "session/receiver.h"
#include "session/sender.h"

namespace vorn::session {
namespace {

using namespace testing;
using proto::SessionMessageType;
using proto::SessionType;

// One direction of a link: drops `loss_percent` of what it is given and
// delivers the rest out of order (each delivery picks among the oldest few).
class LossyLink {
 public:
  LossyLink(std::uint32_t seed, int loss_percent) : rng_(seed), loss_percent_(loss_percent) {}

  // False when the link refused the message (it is full): nothing is queued,
  // and the data plane reports the refusal to the sender.
  bool send(proto::Message m) {
    if (full_) {
      ++refused_;
      return false;
    }
    const bool data = type_of(m) == SessionMessageType::Msg || type_of(m) == SessionMessageType::RtxReply;
    data_sent_ += data ? 1 : 0;
    const bool in_run = data && data_sent_ > run_from_ && data_sent_ <= run_from_ + run_count_;
    if (cut_ || in_run || (lossy_ && static_cast<int>(rng_() % 100) < loss_percent_)) {
      data_dropped_ += data ? 1 : 0;
      return true;
    }
    queue_.push_back(std::move(m));
    return true;
  }
  // Up to `n` messages, each taken from among the oldest four queued.
  std::vector<proto::Message> take(std::size_t n) {
    std::vector<proto::Message> out;
    while (out.size() < n && !queue_.empty()) {
      const std::size_t pick = rng_() % std::min<std::size_t>(4, queue_.size());
      out.push_back(arrived(std::move(queue_[pick])));
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    return out;
  }
  bool empty() const { return queue_.empty(); }
  void set_lossy(bool on) { lossy_ = on; }
  void set_full(bool on) { full_ = on; }
  // Everything given is dropped (accepted, never delivered) while cut.
  void set_cut(bool on) { cut_ = on; }
  // Drops the `count` data copies after the first `from` ones given.
  void drop_data_run(std::size_t from, std::size_t count) {
    run_from_ = from;
    run_count_ = count;
  }
  std::size_t refused() const { return refused_; }
  std::size_t data_sent() const { return data_sent_; }
  std::size_t data_dropped() const { return data_dropped_; }

 private:
  std::mt19937 rng_;
  int loss_percent_;
  bool lossy_ = true;
  bool full_ = false;
  bool cut_ = false;
  std::size_t run_from_ = 0;
  std::size_t run_count_ = 0;
  std::size_t refused_ = 0;
  std::deque<proto::Message> queue_;
  std::size_t data_sent_ = 0;
  std::size_t data_dropped_ = 0;
};

// Delivers timer notices as the real timers would, one expiry per pending
// entry per tick: timeouts up to the retry count, then the failure.
class FakeTimers {
 public:
  explicit FakeTimers(std::uint32_t retries) : retries_(retries) {}
  // Given the entries pending now, returns for each whether this expiry is a
  // failure; entries that went away start afresh if they come back.
  template <class Key>
  std::vector<std::pair<Key, bool>> tick(const std::vector<Key>& pending, std::map<Key, std::uint32_t>& counts) {
    std::map<Key, std::uint32_t> kept;
    std::vector<std::pair<Key, bool>> out;
    for (const auto& k : pending) {
      const std::uint32_t n = counts[k] + 1;
      kept[k] = n;
      out.emplace_back(k, n > retries_);
    }
    counts = std::move(kept);
    return out;
  }

 private:
  std::uint32_t retries_;
};

struct Endpoint {
  proto::Name name;
  SessionReceiver receiver;
  LossyLink down;  // sender -> this receiver
  LossyLink up;    // this receiver -> sender
  std::vector<std::string> delivered;
  std::vector<std::string> reports;
  std::map<std::uint32_t, std::uint32_t> rtx_timers;  // by id: one producer
  std::size_t requests_sent = 0;
};

struct Outcome {
  std::size_t retransmissions = 0;  // data copies beyond the first of each message, all links
  std::size_t data_dropped = 0;
  std::size_t requests = 0;
  std::size_t failures = 0;  // publishers told anything but success
  std::size_t refused = 0;   // copies a full link refused, all links
  std::vector<bool> told_ok;  // by message, in publishing order: its publisher heard success
};

class DeliveryHarness {
 public:
  DeliveryHarness(SessionType type, int receivers, std::uint32_t seed, int loss_percent, std::uint32_t retries)
      : type_(type), sender_(rt_.factory(retries), 1, type), timers_(retries) {
    for (int i = 0; i < receivers; ++i) {
      const auto name = named("r" + std::to_string(i), 10 + static_cast<std::uint64_t>(i));
      endpoints_.push_back(std::make_unique<Endpoint>(Endpoint{
          name, SessionReceiver(name, rt_.factory(retries), 1, type),
          LossyLink(seed * 7 + static_cast<std::uint32_t>(i), loss_percent),
          LossyLink(seed * 13 + static_cast<std::uint32_t>(i), loss_percent), {}, {}, {}, 0}));
      EXPECT_TRUE(sender_.add_endpoint(participant(name)));
    }
  }

  // A group receiver takes its first message as the start of the sequence, so
  // the links begin losing once every receiver has its first one.
  void hold_loss_until_first_delivery() {
    for (auto& e : endpoints_) e->down.set_lossy(false);
    hold_loss_ = true;
  }

  // The link to receiver `endpoint` is full from step `from` up to `to`.
  void fill_link(std::size_t endpoint, int from, int to) { full_spell_ = FullSpell{endpoint, from, to}; }
  // What goes to receiver `endpoint` (and with `up_too` what it sends) from
  // step `from` up to `to` is dropped: a reader held back, a link down.
  void cut_link(std::size_t endpoint, int from, int to, bool up_too) { cut_spell_ = CutSpell{endpoint, from, to, up_too}; }
  Endpoint& endpoint(std::size_t i) { return *endpoints_[i]; }
  // Messages each link delivers per step (3 unless set).
  void set_rate(std::size_t n) { rate_ = n; }
  // Messages the application publishes per step (1 unless set).
  void set_publish_rate(std::size_t n) { publish_rate_ = n; }

  Outcome run(int messages) {
    std::vector<AckReceiver> acks;
    int next = 1;
    for (int step = 0; step < 200000; ++step) {
      if (full_spell_)
        endpoints_[full_spell_->endpoint]->down.set_full(step >= full_spell_->from && step < full_spell_->to);
      if (cut_spell_) {
        const bool cut = step >= cut_spell_->from && step < cut_spell_->to;
        endpoints_[cut_spell_->endpoint]->down.set_cut(cut);
        endpoints_[cut_spell_->endpoint]->up.set_cut(cut && cut_spell_->up_too);
      }
      for (std::size_t k = 0; k < publish_rate_ && next <= messages; ++k) {
        auto [tx, rx] = rt_.ack();
        auto out = sender_.on_message(app_message(self_, group_, "m" + std::to_string(next)), std::move(tx));
        EXPECT_TRUE(out);
        if (out) route_down(*out);
        acks.push_back(std::move(rx));
        ++next;
      }
      for (auto& e : endpoints_) {
        for (auto& m : e->down.take(rate_)) {
          auto out = e->receiver.on_message(std::move(m));
          EXPECT_TRUE(out) << out.error().display();
          if (out) route_up(*e, *out);
        }
        if (hold_loss_ && !e->delivered.empty()) e->down.set_lossy(true);
        for (auto& m : e->up.take(rate_)) {
          auto out = sender_.on_message(std::move(m), std::nullopt);
          EXPECT_TRUE(out);
          if (out) route_down(*out);
        }
      }
      if (step % 5 == 4) tick();
      if (next > messages && idle()) break;
    }
    Outcome o;
    for (auto& rx : acks) {
      auto got = rx.try_receive();
      if (!got || !*got) ++o.failures;
      o.told_ok.push_back(got && *got);
    }
    for (auto& e : endpoints_) {
      o.retransmissions += e->down.data_sent();
      o.data_dropped += e->down.data_dropped();
      o.requests += e->requests_sent;
      o.refused += e->down.refused();
    }
    o.retransmissions -= static_cast<std::size_t>(messages) * endpoints_.size();
    return o;
  }

  const std::vector<std::unique_ptr<Endpoint>>& endpoints() const { return endpoints_; }
  const SessionSender& sender() const { return sender_; }

 private:
  bool idle() const {
    if (sender_.pending() != 0) return false;
    for (const auto& e : endpoints_)
      if (!e->down.empty() || !e->up.empty() || e->receiver.pending_rtx() != 0) return false;
    return true;
  }

  void tick() {
    for (const auto& [id, failed] : timers_.tick(sender_.pending_ids(), sender_timers_)) {
      auto out = failed ? sender_.on_timer_failure(id) : sender_.on_timeout(id);
      EXPECT_TRUE(out);
      if (out) route_down(*out);
    }
    for (auto& e : endpoints_) {
      std::vector<std::uint32_t> ids;
      for (const auto& [key, id] : e->receiver.pending_requests()) ids.push_back(id);
      const proto::EncodedName producer = *self_.name;
      for (const auto& [id, failed] : timers_.tick(ids, e->rtx_timers)) {
        auto out = failed ? e->receiver.on_timer_failure(id, producer) : e->receiver.on_timeout(id, producer);
        EXPECT_TRUE(out);
        if (out) route_up(*e, *out);
      }
    }
  }

  // The network's fan-out: a message to the group reaches every receiver, one
  // to a receiver's name only that one.
  void route_down(const SessionOutputs& out) {
    for (const auto& m : network(out)) {
      const auto dst = m.get_destination().value();
      for (auto& e : endpoints_)
        if ((dst == group_ || dst == e->name) && !e->down.send(m)) report_refused(m);
    }
  }

  // What the data plane tells the sender of a copy a full link refused.
  void report_refused(const proto::Message& m) {
    const auto header = m.get_session_header();
    const std::uint32_t session = header && *header ? (*header)->session_id : 0;
    auto out = sender_.on_send_failure(SessionError::vorn_send_failure(proto::ErrorPayload{
        "message processing error: connection send error",
        proto::MessageContext{id_of(m), session, static_cast<std::int32_t>(type_of(m))}}));
    EXPECT_TRUE(out) << out.error().display();
    if (out) route_down(*out);
  }

  void route_up(Endpoint& e, SessionOutputs& out) {
    for (auto& o : out) {
      if (auto* n = std::get_if<ToNetwork>(&o)) {
        if (type_of(n->message) == SessionMessageType::RtxRequest) ++e.requests_sent;
        e.up.send(std::move(n->message));
      } else {
        auto& item = std::get<ToApp>(o).item;
        if (item)
          e.delivered.push_back(text_of(*item));
        else
          e.reports.push_back(item.error().display());
      }
    }
  }

  Runtime rt_;
  SessionType type_;
  proto::Name self_ = named("producer", 1);
  proto::Name group_ = named("group", 0);
  SessionSender sender_;
  FakeTimers timers_;
  std::map<std::uint32_t, std::uint32_t> sender_timers_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  bool hold_loss_ = false;
  std::size_t rate_ = 3;
  std::size_t publish_rate_ = 1;
  struct FullSpell {
    std::size_t endpoint;
    int from, to;
  };
  std::optional<FullSpell> full_spell_;
  struct CutSpell {
    std::size_t endpoint;
    int from, to;
    bool up_too;
  };
  std::optional<CutSpell> cut_spell_;
};

std::vector<std::string> expected_texts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST(DeliveryTest, PointToPointUnderTenPercentLossAndReorderingDeliversEverythingOnceInOrder) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    DeliveryHarness h(SessionType::PointToPoint, 1, seed, 10, 10);
    const Outcome o = h.run(1000);
    const auto& e = *h.endpoints()[0];
    EXPECT_EQ(e.delivered, expected_texts(1000));
    EXPECT_TRUE(e.reports.empty()) << e.reports.front();
    EXPECT_EQ(o.failures, 0u);
    EXPECT_EQ(h.sender().pending(), 0u);
    // Each data message lost on the way was sent again at least once, and
    // the receiver asked for the gaps it saw.
    EXPECT_GT(o.data_dropped, 50u);
    EXPECT_GE(o.retransmissions, o.data_dropped);
    EXPECT_GT(o.requests, 0u);
  }
}

TEST(DeliveryTest, AGroupOfThreeUnderLossAndReorderingDeliversEverythingOnceInOrderToEach) {
  DeliveryHarness h(SessionType::Multicast, 3, 7, 10, 10);
  h.hold_loss_until_first_delivery();
  const Outcome o = h.run(600);
  for (const auto& e : h.endpoints()) {
    SCOPED_TRACE(e->name.display());
    EXPECT_EQ(e->delivered, expected_texts(600));
    EXPECT_TRUE(e->reports.empty());
  }
  EXPECT_EQ(o.failures, 0u);
  EXPECT_GE(o.retransmissions, o.data_dropped);
  EXPECT_GT(o.data_dropped, 0u);
}

// A reliable session whose link to a receiver is briefly full (for fewer
// ticks than the retries last), its copies refused and each refusal reported
// to the sender: the retries deliver every message once and in order, and no
// publisher is told of a failure.
TEST(DeliveryTest, AReliableSessionThroughABrieflyFullLinkDeliversEverythingOnce) {
  struct Case {
    const char* name;
    SessionType type;
    int receivers;
    std::size_t full;  // whose link fills
  };
  const Case cases[] = {
      {"point to point", SessionType::PointToPoint, 1, 0},
      {"group, one member's link", SessionType::Multicast, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryHarness h(c.type, c.receivers, 3, 0, 10);
    h.fill_link(c.full, 20, 40);  // four ticks of ten retries
    const Outcome o = h.run(200);
    for (const auto& e : h.endpoints()) {
      SCOPED_TRACE(e->name.display());
      EXPECT_EQ(e->delivered, expected_texts(200));
      EXPECT_TRUE(e->reports.empty()) << e->reports.front();
    }
    EXPECT_EQ(o.failures, 0u);
    EXPECT_GT(o.refused, 10u);
    EXPECT_EQ(h.sender().pending(), 0u);
  }
}

TEST(DeliveryTest, WhenRetriesRunOutTheReceiverReportsAndThePublisherHearsFailure) {
  // A link that loses every other message in both directions and few retries:
  // some messages cannot get through. Whatever was not delivered is reported,
  // never silently skipped, and the order of what was delivered holds.
  DeliveryHarness h(SessionType::PointToPoint, 1, 5, 60, 1);
  const Outcome o = h.run(200);
  const auto& e = *h.endpoints()[0];
  EXPECT_GT(o.failures, 0u);
  EXPECT_LT(e.delivered.size(), 200u);
  int last = 0;
  for (const auto& t : e.delivered) {
    const int n = std::stoi(t.substr(1));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_FALSE(e.reports.empty());
  EXPECT_EQ(e.delivered.size() + e.reports.size(), 200u);  // each message delivered or reported
  EXPECT_EQ(h.sender().pending(), 0u);
  EXPECT_EQ(e.receiver.pending_rtx(), 0u);
}

// Long runs of a reliable session's copies lost at once: by a relay, by the
// data path dropping what a held-back reader cannot take, by a link that goes
// down both ways. The sender keeps its last 512 messages, so a run shorter
// than that is repaired in full; of a longer one, what the sender no longer
// holds is lost. Either way the two sides agree: every message is delivered
// once and in order or reported lost to the receiving application, one report
// per message, and its publisher hears failure exactly for those, never
// success for a message the receiver was told is lost.
TEST(DeliveryTest, LongRunsOfLostCopiesAreRepairedOrReportedAlikeOnBothSides) {
  struct Case {
    const char* name;
    std::size_t run;   // consecutive data copies a relay drops, after the 100th
    int cut_from = 0;  // steps of a cut link
    int cut_to = 0;
    bool up_too = false;
    bool repaired;  // everything delivered
    std::size_t publish_rate = 1;  // per step: at 20 the buffer turns over within a message's retries
  };
  const Case cases[] = {
      {"relay drops 300", 300, 0, 0, false, true},
      {"relay drops 1500", 1500, 0, 0, false, false},
      {"reader held back 40 steps", 0, 100, 140, false, true},
      {"reader held back 900 steps", 0, 100, 1000, false, false},
      {"link down both ways 900 steps", 0, 100, 1000, true, false},
      {"fast publisher, relay drops 300", 300, 0, 0, false, true, 20},
      {"fast publisher, relay drops 3000", 3000, 0, 0, false, false, 20},
      {"fast publisher, reader held back 40 steps", 0, 20, 60, false, false, 20},
      {"fast publisher, link down both ways 10 steps", 0, 20, 30, true, true, 20},
  };
  constexpr int kMessages = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryHarness h(SessionType::PointToPoint, 1, 11, 0, 10);
    // Links fast enough that a repair's burst (up to a window of replies)
    // drains well within the retries: a timeout is then a loss.
    h.set_rate(40 * c.publish_rate);
    h.set_publish_rate(c.publish_rate);
    if (c.run > 0) h.endpoint(0).down.drop_data_run(100, c.run);
    if (c.cut_to > 0) h.cut_link(0, c.cut_from, c.cut_to, c.up_too);
    const Outcome o = h.run(kMessages);
    const auto& e = *h.endpoints()[0];
    int last = 0;
    for (const auto& t : e.delivered) {
      const int n = std::stoi(t.substr(1));
      ASSERT_GT(n, last) << "out of order or twice";
      last = n;
    }
    EXPECT_EQ(e.delivered.size() + e.reports.size(), static_cast<std::size_t>(kMessages));
    // A publisher hears success only for a message that was delivered. (It
    // may hear failure for one delivered after all: its last retry's copy
    // still on the way when the retries ran out.)
    const std::set<std::string> got(e.delivered.begin(), e.delivered.end());
    for (std::size_t i = 0; i < o.told_ok.size(); ++i) {
      if (!o.told_ok[i]) continue;
      EXPECT_TRUE(got.contains("m" + std::to_string(i + 1))) << "m" << i + 1 << " told delivered, never was";
    }
    EXPECT_GE(o.failures, e.reports.size());
    EXPECT_LE(o.failures, e.reports.size() + 10);
    if (c.repaired) {
      EXPECT_EQ(e.delivered, expected_texts(kMessages));
    } else {
      EXPECT_GT(e.reports.size(), 0u);
      // The session goes on past the loss.
      ASSERT_FALSE(e.delivered.empty());
      EXPECT_EQ(e.delivered.back(), "m" + std::to_string(kMessages));
    }
    EXPECT_EQ(h.sender().pending(), 0u);
    EXPECT_EQ(e.receiver.pending_rtx(), 0u);
  }
}

}  // namespace
}  // namespace vorn::session
