// The benchmark's workers: one application each on the command's in-process
// node service, each travelling over a link of its own to the server (see
// connect_links). Point-to-point
// publisher i opens a session to subscriber i and sends its share one message
// at a time; subscriber i counts what its session delivers (and echoes it in
// reply mode). The channel publisher invites channel subscribers into one
// group session and broadcasts to them.
//
// Each worker runs on a context of the bench's runtime of its own (as many as
// the machine has cores for), with its application on the same context, so
// the workers of one run work side by side. Each keeps a Progress that the
// runner can read at any moment from its own thread, so an interrupted run
// still reports what was measured.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "datapath/link_stream.h"
#include "proto/name.h"
#include "session/controller.h"
#include "vorn/app.h"
#include "vorn/service.h"
#include "vornctl/bench/cpu.h"
#include "vornctl/bench/stats.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::bench {

using Samples = std::vector<Latency>;

// What a worker has done so far, written by the worker alone and readable by
// the runner while it runs.
//
// The clock is read for the first message and then once per
// kRecordsPerClock of them, not for each: four unreliable publishers of 128 B
// into one node spent 2.4 % of their workers' CPU reading it for every
// message, and the four subscribers 2.8 % of theirs. The instant of the last
// message is then taken by settle(), which a worker calls before it waits and
// once it is done (PendingSettle), so what it reports ends at its last message
// as before. Only a run interrupted while messages stream reads an end up to
// kRecordsPerClock - 1 messages early (well under a millisecond at the rates
// a bench runs).
struct Progress {
  // Steady-clock nanoseconds; the bench's clock unless a test gives another.
  using ClockFn = std::int64_t (*)();
  static constexpr std::uint64_t kRecordsPerClock = 64;

  explicit Progress(ClockFn clock = nullptr);

  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> first_ns{-1};  // steady-clock instants, -1 while unset
  std::atomic<std::int64_t> last_ns{-1};
  std::atomic<std::uint64_t> target{0};

  void record(std::uint64_t payload_bytes);
  // The instant of the last message recorded, when record() left it untaken
  // (nothing to do otherwise). By the worker alone, as record().
  void settle();
  void mark_start();
  // A request-reply publisher's round trips: kept by the worker on its thread,
  // read by the runner on another (a run interrupted, a worker that failed).
  void reserve_samples(std::size_t n);
  void add_sample(Latency sample);
  Samples samples() const;
  Samples take_samples();
  // The record of what was measured: from the first message (or the start
  // mark) to the last one.
  ClientStats snapshot() const;

 private:
  void stamp();

  ClockFn clock_;
  // Messages recorded since the clock was last read; the worker's alone.
  std::uint64_t unstamped_ = 0;
  mutable std::mutex samples_mu_;
  Samples samples_;
};

// Settles a worker's progress when it goes out of scope: a worker that ends,
// by any of its returns, leaves the instant of its last message taken.
class PendingSettle {
 public:
  explicit PendingSettle(Progress& progress) : progress_(progress) {}
  PendingSettle(const PendingSettle&) = delete;
  PendingSettle& operator=(const PendingSettle&) = delete;
  ~PendingSettle() { progress_.settle(); }

 private:
  Progress& progress_;
};

// Whether a run's threads poll before they sleep (its bound otherwise: see
// bench_poll_before_sleep). A subscriber whose session answers every message
// (an echo, or a reliable session's acknowledgement) has a publisher waiting
// on each answer, which a thread found asleep delays by its wake-up. One that
// answers nothing only takes what streams in; its threads' spinning took CPUs
// the node and the publishers needed (four unreliable publishers of 128 B into
// one node, cli_bench's fan-in at loads of 6 to 15: faster with the subscriber
// not polling in 23 of 27 rounds, up to 2.4 times, and at most 4 % slower in
// the other four). So the
// threads poll until a subscriber's session is established, and then only
// while one of the established sessions answers.
class RunPolling {
 public:
  // `set` turns the run's polling on or off; it is called under a lock of this
  // object, each time the answer changes.
  explicit RunPolling(std::function<void(bool)> set) : set_(std::move(set)) {}
  // A worker's session is established; `answers`: it answers every message.
  void established(bool answers);

 private:
  std::mutex mu_;
  std::size_t answering_ = 0;  // guarded by mu_: established sessions that answer
  bool on_ = true;             // guarded by mu_
  std::function<void(bool)> set_;
};

// Whether a subscriber's session answers every message it delivers: an echo
// in reply mode, or the acknowledgement of a reliable session.
bool answers_each_message(const session::SessionController& controller, bool reply);

struct WorkerCommon {
  std::string org, ns, secret;
  std::shared_ptr<vorn::Service> service;
  std::uint64_t index = 0;
  std::uint64_t connection = 0;
  std::shared_ptr<Progress> progress;
  // The run's CPU window, shared by its workers.
  std::shared_ptr<CpuWindow> cpu;
  // The run's polling, told of each subscriber's session; none: left as it is.
  std::shared_ptr<RunPolling> polling = nullptr;
};

inline constexpr std::chrono::seconds kEstablishTimeout{35};
inline constexpr std::chrono::seconds kReplyTimeout{10};
inline constexpr std::chrono::seconds kSilenceTimeout{30};
inline constexpr std::chrono::seconds kGroupEstablishTimeout{5};
inline constexpr std::chrono::seconds kInviteTimeout{35};

// How long a publisher waits for its partner: for its point-to-point session
// to be established, or for each channel subscriber to answer its invitation.
// 35 s (kEstablishTimeout, kInviteTimeout) unless VORNCTL_BENCH_ESTABLISH_MS
// gives whole milliseconds (at least 1), so a script or a test that knows its
// partner is not there need not wait that long. A value that is not such a
// number is logged as a WARN and the default kept.
inline constexpr const char* kEstablishTimeoutEnv = "VORNCTL_BENCH_ESTABLISH_MS";
std::chrono::milliseconds partner_timeout(const char* env_value);
// The timeout as the publishers' messages name it, in seconds ("35", "1.5").
std::string seconds_text(std::chrono::milliseconds timeout);

// An application named `name` with a shared-secret identity of that name.
boost::asio::awaitable<std::expected<std::pair<std::unique_ptr<vorn::App>, vorn::AppReceiver>, CliError>> create_app(
    vorn::Service& service, const proto::Name& name, const std::string& secret);

// The settings of a sender's session: its type, this side the initiator, and
// when reliable 60 retries 500 ms apart (none, so no retransmission, otherwise).
session::SessionConfig sender_session_config(proto::SessionType type, bool reliable);

// A sender's session, established within `timeout` (else `timeout_message`).
boost::asio::awaitable<std::expected<session::SessionContext, CliError>> create_session(
    const proto::Name& destination, std::chrono::steady_clock::duration timeout, vorn::App& app,
    const std::string& timeout_message, proto::SessionType type, bool reliable);

// A session's deliveries, each wait for one bounded. One timer serves all the
// waits: it is armed again only when a wait's bound comes before the time it is
// armed for, or once that time has passed, so a receiver that keeps getting
// messages within the bound sets no timer per message (a timer per wait cost
// its set-up, its cancellation and the run of the cancelled handler each time).
class DeliveryWait {
 public:
  DeliveryWait(boost::asio::any_io_executor ex, session::AppDeliveryReceiver& deliveries);
  // The next message within `timeout`; nothing on silence, a closed receiver
  // or a session error.
  boost::asio::awaitable<std::optional<proto::Message>> next(std::chrono::steady_clock::duration timeout);
  // The same, moved straight from its slot into `out` (the caller's, empty,
  // living across the wait): a message is moved once, not again through the
  // coroutine's result.
  boost::asio::awaitable<void> next_into(std::chrono::steady_clock::duration timeout,
                                         std::optional<proto::Message>& out);

  // The same wait for a loop that reads each delivery where it lies (moving a
  // message out of its slot costs more than reading it there):
  //   session::AppDelivery* d = wait.peek();
  //   if (d == nullptr) d = co_await wait.wait_peek(timeout);
  //   ... read *d (a message, or the session's error) ...; wait.release();
  // The oldest queued delivery, left queued until release(); null when none is.
  session::AppDelivery* peek();
  // Destroys the delivery peek returned (once read: nothing else takes it).
  void release();
  // Where peek found nothing: waits up to `timeout` for a delivery and returns
  // it as peek would (left queued until release()); null on silence or once
  // the queue has ended.
  boost::asio::awaitable<session::AppDelivery*> wait_peek(std::chrono::steady_clock::duration timeout);

  // Messages the session dropped because this reader fell behind its
  // deliveries' bound. Its reports are counted here and never handed out: a
  // subscriber that lagged goes on reading and says what it lost.
  std::uint64_t dropped() const { return dropped_; }
  // Whether a wait found the deliveries ended: the session's task is over.
  bool ended() const { return ended_; }

 private:
  void arm(std::chrono::steady_clock::time_point at);
  // The deadline of a wait of `timeout` from now, its timer armed for it.
  std::chrono::steady_clock::time_point start(std::chrono::steady_clock::duration timeout);
  // After a wake of the wait that ends at `deadline`: false once the wait is
  // over without a delivery (the queue ended, or the deadline has passed),
  // true to look and wait again (the timer armed again when it fired for an
  // earlier bound).
  bool go_on(datapath::Woken woken, std::chrono::steady_clock::time_point deadline);

  session::AppDeliveryReceiver& deliveries_;
  boost::asio::steady_timer timer_;
  // When the timer is set to fire; nothing before the first wait that needed it.
  std::optional<std::chrono::steady_clock::time_point> armed_;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
};

// A subscriber's wait for its next delivery where none is queued, as
// DeliveryWait::wait_peek. The wait may be the silence after the last
// message, so `progress` takes that message's instant first.
boost::asio::awaitable<session::AppDelivery*> wait_next(DeliveryWait& deliveries, Progress& progress,
                                                        std::chrono::steady_clock::duration timeout = kSilenceTimeout);

// Closes a sender's session and waits until its task has ended: the closing
// belongs to the measured time. A close that fails ("session already closed")
// is the worker's error, as it stands.
boost::asio::awaitable<std::expected<void, CliError>> close_session(session::SessionController& controller);

// How long a subscriber that has all it expected stays in its session for the
// publisher's close.
inline constexpr std::chrono::seconds kPeerCloseWait{2};

// How a subscriber's stay for its publisher's close ended.
enum class PeerClose : std::uint8_t {
  Closed,    // the session's task ended: its deliveries did
  TimedOut,  // kPeerCloseWait passed first
};

// A subscriber that had all it expected stays in its session until the
// publisher closes it (bounded by kPeerCloseWait), what still arrives dropped.
// Leaving at once left the publisher's close unanswered: a reliable session
// retried it for its whole retry budget (60 x 500 ms) before its worker could end.
boost::asio::awaitable<PeerClose> await_peer_close(DeliveryWait& wait);

// One bounded wait of a DeliveryWait of its own.
boost::asio::awaitable<std::optional<proto::Message>> recv_with_timeout(std::chrono::steady_clock::duration timeout,
                                                                          session::AppDeliveryReceiver& deliveries);

// The next session the network opens for this application.
boost::asio::awaitable<std::expected<session::SessionContext, CliError>> notifications(const std::string& label,
                                                                                       vorn::AppReceiver& receiver);

struct PublisherResult {
  ClientStats stats;
  Samples samples;
};
boost::asio::awaitable<std::expected<PublisherResult, CliError>> publisher(WorkerCommon common, std::vector<std::uint8_t> payload,
                                                                        std::uint64_t messages, bool request,
                                                                        bool reliable);
boost::asio::awaitable<std::expected<ClientStats, CliError>> subscriber(WorkerCommon common, std::uint64_t expected,
                                                                        std::uint64_t size, bool reply);

// The group publisher's invitation of one subscriber, under its own deadline.
boost::asio::awaitable<std::expected<void, CliError>> invite_subscriber(
    session::SessionController& controller, const proto::Name& name,
    std::chrono::steady_clock::duration timeout = kInviteTimeout);
boost::asio::awaitable<std::expected<ClientStats, CliError>> channel_subscriber(WorkerCommon common,
                                                                                std::uint64_t expected);
struct ChannelPublisherArgs {
  std::uint64_t count = 0, msgs = 0;
  bool reliable = false;
};
boost::asio::awaitable<std::expected<ClientStats, CliError>> channel_publisher(WorkerCommon common,
                                                                               std::vector<std::uint8_t> payload,
                                                                               ChannelPublisherArgs args);

// One finished worker as the runner takes it: its index, its record or error,
// and whether it failed as a task (threw) rather than with an error of its own.
struct Finished {
  std::uint64_t index = 0;
  std::expected<PublisherResult, CliError> result;
  bool panicked = false;
};
struct Interrupted {};
using Event = std::variant<Finished, Interrupted>;

// The error and its causes joined by ": ". An error whose own text already ends
// with its cause's (a session error that shows the error it wraps, and also
// hands it on as its cause) does not say it twice.
std::string alternate_form(const CliError& e);

// What a task's failure says: an exception's what(), else that it was unknown.
std::string failure_text(const std::exception_ptr& failure);

// Runs one worker as its own task on `ex`; its result, or its failure as a task
// ("<panic_text>: <failure text>", under the worker's own index), goes to `tx`.
void spawn_worker(const boost::asio::any_io_executor& ex, std::uint64_t index, boost::asio::awaitable<Finished> worker,
                  datapath::QueueSender<Event> tx, const char* panic_text);

// The payload's first eight bytes carry the message's sequence number, so an
// echo is matched to the message it answers; shorter payloads are paired by
// order alone.
inline constexpr std::size_t kSequenceBytes = 8;
void stamp_sequence(std::vector<std::uint8_t>& payload, std::uint64_t seq);
std::optional<std::uint64_t> read_sequence(std::span<const std::uint8_t> payload);

}  // namespace vorn::vornctl::bench
