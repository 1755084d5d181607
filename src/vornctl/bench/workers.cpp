/*
 * Runs the publishers and subscribers of a benchmark as coroutines, each with an application of
 * its own. A worker creates its application, subscribes its own name and gets a session:
 * publishers create one, subscribers wait for it to be announced. It then moves messages while its
 * Progress counts them in atomics that another thread may read through snapshot. DeliveryWait
 * stands between a receiving worker and its session's queue: a delivery is peeked, read in place,
 * then released. Publishers close the session at the end, and a subscriber that has its expected
 * count waits for that close. spawn_worker turns a worker's result or exception into one Event.
 */
#include "vornctl/bench/workers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "auth/shared_secret.h"
#include "base/log.h"

namespace vorn::vornctl::bench {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A steady-clock instant as a single integer, so Progress can keep it in an atomic and use a
// negative value for "not set". at_ns is the way back.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
Clock::time_point at_ns(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// Flushed at once because stdout is fully buffered when it is a pipe or a file, and progress lines
// would otherwise appear only much later.
void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// What a subscriber lost because it read slower than its session delivered.
void report_dropped(const std::string& label, std::uint64_t dropped) {
  if (dropped == 0) return;
  line(fmt::format("[{}] {} messages dropped: the subscriber fell behind its session's deliveries bound\n", label, dropped));
}

template <class E>
CliError wrap(const char* context, const E& e) {
  return CliError::wrap(context, e);
}

// The application payload's bytes of a delivered message; nothing else counts.
std::span<const std::uint8_t> payload_of(const proto::Message& m) {
  // Each level may be absent. A message without an application payload gives an empty span, so the
  // subscribers still count it, with 0 bytes.
  auto content = m.get_payload();
  if (!content || *content == nullptr || !(*content)->content_type) return {};
  const auto* app = std::get_if<proto::ApplicationPayload>(&*(*content)->content_type);
  if (app == nullptr) return {};
  // The span points into the message, so it is valid only until the delivery that holds the
  // message is released.
  return std::span<const std::uint8_t>(app->blob.data(), app->blob.size());
}

// The message a subscriber's delivery holds, to read where it lies; null when
// it is the session's error, released here.
const proto::Message* message_of(DeliveryWait& deliveries, session::AppDelivery& delivery) {
  if (delivery) return &*delivery;
  // Released here because the subscribers leave their loop on null without releasing anything
  // themselves.
  deliveries.release();
  return nullptr;
}

// A subscriber left its session before the publisher's close came: a reliable
// publisher then retries its close unanswered.
void warn_unless_closed(const std::string& label, PeerClose outcome) {
  if (outcome == PeerClose::Closed) return;
  log::warn("vornctl::bench", "the publisher did not close the session in time; leaving it", log::kv("worker", label),
            log::kv("waited", fmt::format("{}s", kPeerCloseWait.count())));
}

// The invitation and its outcome; the caller bounds it with its deadline.
asio::awaitable<std::expected<void, CliError>> invite_steps(session::SessionController* controller,
                                                            const proto::Name* name) {
  // There are two stages: the call starts the invitation, and its completion later brings the
  // answer. An empty answer means the session ended before one came, which is told apart from an
  // answer that is an error.
  auto completion = co_await controller->invite_participant(*name);
  if (!completion) co_return std::unexpected(CliError::from(completion.error()));
  auto done = co_await completion->receive();
  if (!done) co_return std::unexpected(CliError{"the session ended", nullptr});
  if (!*done) co_return std::unexpected(CliError::from(done->error()));
  co_return std::expected<void, CliError>{};
}

}  // namespace

// Unset or empty falls back silently; a value that is set but unusable falls back with a warning,
// so a typing mistake does not go unnoticed.
std::chrono::milliseconds partner_timeout(const char* env_value) {
  const std::chrono::milliseconds fallback = kEstablishTimeout;
  if (env_value == nullptr || *env_value == '\0') return fallback;
  const std::string_view text(env_value);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Past a day it is no bound a bench needs (and the sum with now stays far
  // from the clock's end).
  constexpr std::uint64_t kMaxMs = 24ull * 3600 * 1000;
  // from_chars stops at the first character that is not a digit, so the end has to be compared as
  // well: "500ms" parses as 500 but leaves "ms" over and is refused. A sign or a leading blank
  // fails the parse itself.
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0 || ms > kMaxMs) {
    // The fallback's length is spelled out in this text, not read from kEstablishTimeout, so the
    // two have to be changed together.
    log::warn("vornctl::bench", "invalid VORNCTL_BENCH_ESTABLISH_MS (whole milliseconds, 1 to 86400000), using 35 s",
              log::kv("value", text));
    return fallback;
  }
  return std::chrono::milliseconds(ms);
}

// The general format drops trailing zeros: 35000 ms reads "35" and 1500 ms reads "1.5".
std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{:g}", static_cast<double>(timeout.count()) / 1000.0);
}

// Starts the close and returns once it has completed. The wait has no bound of its own here, and
// the publishers read their end time after it.
asio::awaitable<std::expected<void, CliError>> close_session(session::SessionController& controller) {
  auto join = controller.close();
  if (!join) co_return std::unexpected(CliError::from(join.error()));
  co_await join->wait();
  co_return std::expected<void, CliError>{};
}

// The deadline is fixed once at the start, so deliveries that still arrive are discarded without
// prolonging the wait.
asio::awaitable<PeerClose> await_peer_close(DeliveryWait& wait) {
  const auto until = Clock::now() + kPeerCloseWait;
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) co_return PeerClose::TimedOut;
    // What is queued already is taken without touching the timer.
    session::AppDelivery* d = wait.peek();
    if (d == nullptr) d = co_await wait.wait_peek(left);
    // The deliveries end once the session's task has: its close is complete.
    if (d == nullptr) co_return wait.ended() ? PeerClose::Closed : PeerClose::TimedOut;
    wait.release();
  }
}

std::string alternate_form(const CliError& e) {
  std::string s = e.text;
  for (const auto& c : distinct_causes(e)) s += ": " + c;
  return s;
}

// An exception_ptr can only be looked into by rethrowing it. A null pointer and a thrown value
// that is no std::exception both end as "unknown failure".
std::string failure_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Starts the worker detached on `ex`; its only way back is the event sent on `tx`. The handler
// keeps panic_text as a bare pointer, so the text must outlive the worker, as a string literal
// does.
void spawn_worker(const asio::any_io_executor& ex, std::uint64_t index, asio::awaitable<Finished> worker,
                  datapath::QueueSender<Event> tx, const char* panic_text) {
  asio::co_spawn(ex, std::move(worker), [tx, index, panic_text](std::exception_ptr e, Finished f) mutable {
    if (e) {
      // The default record a failed task hands over names no worker: the
      // index is the one it was started with.
      f.index = index;
      f.result = std::unexpected(CliError{fmt::format("{}: {}", panic_text, failure_text(e)), nullptr});
      f.panicked = true;
    }
    Event ev{std::move(f)};
    (void)tx.try_send(ev);
  });
}

// Without a clock of the caller's the steady clock is used. A clock passed in must count
// nanoseconds and never return a negative value, which would read as "not set".
Progress::Progress(ClockFn clock) : clock_(clock != nullptr ? clock : &now_ns) {}

void Progress::record(std::uint64_t payload_bytes) {
  // Its worker is the one writer: plain loads and stores, where a locked
  // read-modify-write per field cost every message its bus lock.
  bytes.store(bytes.load(std::memory_order_relaxed) + payload_bytes, std::memory_order_relaxed);
  // Bytes and count are separate relaxed atomics, so a snapshot taken from another thread
  // meanwhile may include a message in one and not yet in the other.
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The clock is read for the first message and then once per kRecordsPerClock messages. Between
  // two readings last_ns lags behind the count, until settle() catches it up. unstamped_ is a
  // plain field, which is why only the worker itself may call record() or settle().
  if (++unstamped_ >= kRecordsPerClock || first_ns.load(std::memory_order_relaxed) < 0) stamp();
}

// Does nothing when the last message is stamped already, so calling it again after a silence does
// not stretch the measured span.
void Progress::settle() {
  if (unstamped_ != 0) stamp();
}

// Both ends get the same reading on the first stamp, so a worker with a single message has a span
// of zero.
void Progress::stamp() {
  const std::int64_t t = clock_();
  if (first_ns.load(std::memory_order_relaxed) < 0) first_ns.store(t, std::memory_order_relaxed);
  last_ns.store(t, std::memory_order_relaxed);
  unstamped_ = 0;
}

// Lets a publisher's span begin before its first message. The exchange succeeds only while
// first_ns is exactly -1, so a start already set is kept.
void Progress::mark_start() {
  std::int64_t unset = -1;
  const std::int64_t t = clock_();
  first_ns.compare_exchange_strong(unset, t, std::memory_order_relaxed);
}

void Progress::reserve_samples(std::size_t n) {
  const std::lock_guard lock(samples_mu_);
  samples_.reserve(n);
}

void Progress::add_sample(Latency sample) {
  const std::lock_guard lock(samples_mu_);
  samples_.push_back(sample);
}

// Returns a copy, so the worker can go on adding samples while the caller reads its own.
Samples Progress::samples() const {
  const std::lock_guard lock(samples_mu_);
  return samples_;
}

// Moves the samples out and leaves an empty set, so samples() called later does not return them a
// second time.
Samples Progress::take_samples() {
  const std::lock_guard lock(samples_mu_);
  return std::exchange(samples_, Samples{});
}

ClientStats Progress::snapshot() const {
  ClientStats s;
  s.msg_count = count.load(std::memory_order_relaxed);
  s.msg_bytes = bytes.load(std::memory_order_relaxed);
  const std::uint64_t wanted = target.load(std::memory_order_relaxed);
  // A target of 0 means unlimited. The count then serves as its own target, so the report shows no
  // messages as dropped.
  s.target = wanted != 0 ? wanted : s.msg_count;
  const std::int64_t first = first_ns.load(std::memory_order_relaxed);
  const std::int64_t last = last_ns.load(std::memory_order_relaxed);
  // With nothing stamped yet, start and end are both now and the span is zero.
  s.start = first >= 0 ? at_ns(first) : Clock::now();
  // After mark_start() alone there is a first instant but no last one; the end then falls back to
  // the start.
  s.end = last >= first && last >= 0 ? at_ns(last) : s.start;
  return s;
}

// Writes the number lowest byte first, whatever the machine's byte order: 258 gives 2, 1, then
// zeros. A payload too short for it is left unchanged, and read_sequence then finds no number in
// it.
void stamp_sequence(std::vector<std::uint8_t>& payload, std::uint64_t seq) {
  if (payload.size() < kSequenceBytes) return;
  for (std::size_t i = 0; i < kSequenceBytes; ++i) payload[i] = static_cast<std::uint8_t>(seq >> (8 * i));
}

std::optional<std::uint64_t> read_sequence(std::span<const std::uint8_t> payload) {
  if (payload.size() < kSequenceBytes) return std::nullopt;
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < kSequenceBytes; ++i) seq |= std::uint64_t{payload[i]} << (8 * i);
  return seq;
}

asio::awaitable<std::expected<std::pair<std::unique_ptr<vorn::App>, vorn::AppReceiver>, CliError>> create_app(
    vorn::Service& service, const proto::Name& name, const std::string& secret) {
  const std::string identity = name.display();
  auto provider = auth::SharedSecret::make(identity, secret);
  if (!provider) co_return std::unexpected(wrap("failed to create auth provider", provider.error()));
  auto verifier = auth::SharedSecret::make(identity, secret);
  if (!verifier) co_return std::unexpected(wrap("failed to create auth verifier", verifier.error()));
  // The application lives where its worker runs: its session and its
  // connection's task share the worker's thread.
  vorn::AppOptions options;
  // The coroutine's own executor is the worker's, since the worker awaits this function directly.
  options.executor = co_await asio::this_coro::executor;
  auto app = service.create_app_with_options(name, auth::AuthProvider(*provider), auth::AuthVerifier(*verifier),
                                             std::move(options));
  if (!app) co_return std::unexpected(wrap("failed to create app", app.error()));
  co_return std::move(*app);
}

// Every session configured here is one this side initiates. When reliable, 60 retries at 500 ms
// apart cover about 30 s; otherwise the retry fields keep their defaults.
session::SessionConfig sender_session_config(proto::SessionType type, bool reliable) {
  session::SessionConfig config;
  config.session_type = type;
  config.initiator = true;
  if (reliable) {
    config.max_retries = 60;
    config.interval = std::chrono::milliseconds(500);
  }
  return config;
}

// Returns the session only once its establishment has completed. The reference parameters are not
// copied into the coroutine, so the caller must keep them alive until the await ends.
// timeout_message is handed back word for word on a timeout.
asio::awaitable<std::expected<session::SessionContext, CliError>> create_session(
    const proto::Name& destination, std::chrono::steady_clock::duration timeout, vorn::App& app,
    const std::string& timeout_message, proto::SessionType type, bool reliable) {
  const session::SessionConfig config = sender_session_config(type, reliable);
  auto created = co_await app.create_session(config, destination);
  if (!created) co_return std::unexpected(wrap("failed to create session", created.error()));
  auto& [context, completion] = *created;
  // The bound covers the wait for the completion only, not the create_session call before it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // Whichever finishes first cancels the other; index 1 is the timer.
  auto outcome = co_await (completion.receive() || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    // A completion that is ready when the deadline fires still counts.
    if (auto late = completion.try_receive(); late && *late) co_return std::move(context);
    co_return std::unexpected(CliError{timeout_message, nullptr});
  }
  auto& got = std::get<0>(outcome);
  // An empty result means the session ended without an answer, while a result holding an error is
  // the answer itself. The two are reported apart.
  if (!got) co_return std::unexpected(CliError{"session establishment failed", base::make_cause("the session ended")});
  if (!*got) co_return std::unexpected(wrap("session establishment failed", got->error()));
  co_return std::move(context);
}

// Keeps a reference to the receiver, so it must not outlive the session context that owns it. The
// workers declare it after that context, and it is therefore destroyed first.
DeliveryWait::DeliveryWait(asio::any_io_executor ex, session::AppDeliveryReceiver& deliveries)
    : deliveries_(deliveries), timer_(std::move(ex)) {}

void DeliveryWait::arm(Clock::time_point at) {
  // Setting the time cancels a wait still pending, whose handler then does nothing.
  timer_.expires_at(at);
  // The handler holds a waker of its own and not `this`: when the timer is destroyed, its
  // cancelled handler still runs later, by which time this object is gone.
  timer_.async_wait([waker = deliveries_.waker()](const boost::system::error_code& ec) {
    if (!ec) waker();
  });
  armed_ = at;
}

// Returns the oldest delivery without taking it from the queue, or null when nothing is queued.
// The pointer is good until release(), which the caller owes once for each delivery it was given.
session::AppDelivery* DeliveryWait::peek() {
  for (;;) {
    session::AppDelivery* oldest = nullptr;
    if (deliveries_.peek(std::span<session::AppDelivery*>(&oldest, 1)) != 1) return nullptr;
    // A notice of dropped messages is no end of the session: its number is added to dropped_, its
    // slot released, and the next delivery looked at. Any other error goes to the caller.
    if (*oldest || oldest->error().kind() != session::SessionError::Kind::DeliveriesDropped) return oldest;
    dropped_ += oldest->error().dropped_messages();
    release();
  }
}

void DeliveryWait::release() { deliveries_.release(1); }

Clock::time_point DeliveryWait::start(Clock::duration timeout) {
  // The bound is a timer that wakes the receiver, not a race of two awaitables:
  // that cost two coroutines and a cancellation per message (and, with the
  // timer's wait in an awaitable, an exception unwound for each). A timer set
  // for a later time than this bound, or one that has fired, is set again.
  const auto now = Clock::now();
  const auto deadline = now + timeout;
  // With the timer set for 10 s and a new bound of 12 s nothing is changed, and go_on() sets it
  // anew if it fires first. With a new bound of 8 s it must be set now, or it would fire too late.
  // A steady flow of messages thus hardly touches the timer.
  if (!armed_ || *armed_ > deadline || *armed_ <= now) arm(deadline);
  return deadline;
}

// Does not look at the queue before waiting, so callers peek first. Null means the bound passed or
// the deliveries ended; ended() tells which.
asio::awaitable<session::AppDelivery*> DeliveryWait::wait_peek(Clock::duration timeout) {
  const auto deadline = start(timeout);
  for (;;) {
    const datapath::Woken woken = co_await deliveries_.wait_or_wake();
    if (!go_on(woken, deadline)) co_return nullptr;
    // An item may turn out to be only a notice of drops, which peek() consumes. The loop then
    // waits again under the same deadline.
    if (session::AppDelivery* delivery = peek()) co_return delivery;
  }
}

// Decides after each wake whether wait_peek goes on. Only the end of the deliveries sets ended_; a
// bound that has passed leaves it unset.
bool DeliveryWait::go_on(datapath::Woken woken, Clock::time_point deadline) {
  if (woken == datapath::Woken::End) {
    ended_ = true;
    return false;
  }
  // An item (or the last sender gone, nothing queued: the next wait ends).
  if (woken == datapath::Woken::Item) return true;
  // A wake-up: the timer, or a late one. The timer may have fired for an
  // earlier wait's bound, before this one's: it waits again until this one.
  const auto woke_at = Clock::now();
  if (woke_at >= deadline) return false;
  // A timer that fired at 10 s for an earlier wait is set again for this one's 12 s. If armed_
  // still lies ahead, the wake-up was a stale one and the pending timer is left alone.
  if (*armed_ <= woke_at) arm(deadline);
  return true;
}

// An empty result covers the timeout, the end of the deliveries and a session error alike.
asio::awaitable<std::optional<proto::Message>> DeliveryWait::next(Clock::duration timeout) {
  std::optional<proto::Message> out;
  co_await next_into(timeout, out);
  co_return std::move(out);
}

asio::awaitable<void> DeliveryWait::next_into(Clock::duration timeout, std::optional<proto::Message>& out) {
  // What is queued already is taken without a timer: a busy session pays
  // nothing per message for the bound on its silence. A message is moved
  // once, from its slot into `out`.
  session::AppDelivery* delivery = peek();
  if (delivery == nullptr) delivery = co_await wait_peek(timeout);
  if (delivery == nullptr) co_return;
  // An error leaves `out` as it was, so the caller passes it in empty; the slot is released either
  // way.
  if (*delivery) out.emplace(std::move(**delivery));
  release();
}

// For a single receive. The timer and the count of dropped messages live only for this call, so
// loops keep a DeliveryWait of their own.
asio::awaitable<std::optional<proto::Message>> recv_with_timeout(std::chrono::steady_clock::duration timeout,
                                                                 session::AppDeliveryReceiver& deliveries) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeliveryWait wait(ex, deliveries);
  co_return co_await wait.next(timeout);
}

// Waits for the next session announced to the application, with no overall limit: a subscriber may
// be started long before its publisher. Only a closed channel ends it with an error; an error
// delivered on the channel is printed and the wait goes on.
asio::awaitable<std::expected<session::SessionContext, CliError>> notifications(const std::string& label,
                                                                                vorn::AppReceiver& receiver) {
  for (;;) {
    // The timer only restarts the receive every two seconds; its expiry is not a failure.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
    auto outcome = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) continue;
    auto& item = std::get<0>(outcome);
    if (!item) co_return std::unexpected(CliError{"notification channel closed", nullptr});
    if (!*item) {
      std::fputs(fmt::format("[{}] notification error: {} (retrying)\n", label, item->error().display()).c_str(), stderr);
      continue;
    }
    co_return std::move(**item);
  }
}

asio::awaitable<std::expected<PublisherResult, CliError>> publisher(WorkerCommon c, std::vector<std::uint8_t> payload,
                                                                     std::uint64_t n, bool request, bool reliable) {
  // Workers are paired by index: pub-3 opens its session to sub-3. Both sides therefore need the
  // same prefix, and every index used here needs its subscriber there.
  const proto::Name own = proto::Name::from_strings(c.org, c.ns, fmt::format("pub-{}", c.index));
  const proto::Name peer = proto::Name::from_strings(c.org, c.ns, fmt::format("sub-{}", c.index));
  auto made = co_await create_app(*c.service, own, c.secret);
  if (!made) co_return std::unexpected(made.error());
  auto& app = made->first;
  if (auto r = co_await app->subscribe(own, c.connection); !r) co_return std::unexpected(wrap("subscribe failed", r.error()));
  if (auto r = co_await app->set_route(peer, c.connection); !r)
    co_return std::unexpected(wrap("set route to subscriber failed", r.error()));
  line(fmt::format("[pub-{}] subscribed {} \u2014 creating session to {}...\n", c.index, own.display(), peer.display()));
  const auto timeout = partner_timeout(std::getenv(kEstablishTimeoutEnv));
  const std::string timeout_message = fmt::format(
      "[pub-{}] session to {} not established within {} s \u2014 is `vornctl bench sub` running with a matching "
      "--prefix and --count?",
      c.index, peer.display(), seconds_text(timeout));
  auto ctx = co_await create_session(peer, timeout, *app, timeout_message, proto::SessionType::PointToPoint, reliable);
  if (!ctx) co_return std::unexpected(ctx.error());
  // The context holds the controller weakly. The locked pointer keeps it alive for the rest of the
  // worker, and is empty if the session is gone already.
  auto controller = ctx->controller.lock();
  if (!controller) co_return std::unexpected(CliError{"session closed", nullptr});
  line(fmt::format("[pub-{}] session established \u2014 publishing {} messages\n", c.index, n));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeliveryWait replies(ex, ctx->deliveries);
  // Whether the last reply read is still held in its slot.
  bool held = false;
  PublisherResult out;
  // Round trips are kept where the runner can report them if the run is
  // interrupted: reserved up front so recording never allocates, but never
  // more than a bounded amount on the strength of a command-line number.
  if (request) c.progress->reserve_samples(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 20)));
  // Set before the first message, so that a run interrupted after 400 of 1,000 reports its count
  // against the full target.
  c.progress->target.store(n, std::memory_order_relaxed);
  c.progress->mark_start();
  const PendingSettle settle_at_end(*c.progress);
  c.cpu->open();
  const auto start = Clock::now();
  for (std::uint64_t seq = 0; seq < n; ++seq) {
    // Only a round trip needs the instant its message left.
    const auto sent = request ? Clock::now() : Clock::time_point{};
    // The worker's own copy of the payload carries each message's number, and
    // each message copies it once (no buffer in between).
    stamp_sequence(payload, seq);
    proto::SharedBytes bytes(payload);
    // The attempt without a wait comes first and saves a coroutine per message. `bytes` is not
    // moved into it, because the awaited publish below needs it when the attempt gives nothing.
    std::optional<std::expected<session::Completion, session::SessionError>> completion =
        controller->try_publish(peer, bytes);
    if (!completion) {
      auto waited = co_await controller->publish(peer, std::move(bytes));
      completion.emplace(std::move(waited));
    }
    if (!*completion) co_return std::unexpected(wrap("publish failed", completion->error()));
    // A session without retries answers in the publish's own step: taken
    // then without a wait (and its coroutine).
    std::optional<session::AckResult> done = (*completion)->try_receive();
    if (!done) done = co_await (*completion)->receive();
    if (!done) co_return std::unexpected(CliError{"publish completion failed", base::make_cause("the session ended")});
    if (!*done) co_return std::unexpected(wrap("publish completion failed", done->error()));
    // Counted only after the completion has succeeded, so the progress never includes a message
    // still in flight.
    c.progress->record(payload.size());
    if (request) {
      // Echoes of earlier messages (a late one, a duplicate) are passed over:
      // only the echo of this message ends its round trip.
      const auto until = sent + kReplyTimeout;
      bool matched = false;
      while (!matched) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) break;
        // Read where it lies (DeliveryWait::peek), in this frame; the one
        // read before goes first (released after the publish that followed it).
        if (held) replies.release();
        held = false;
        session::AppDelivery* reply = replies.peek();
        if (reply == nullptr) reply = co_await replies.wait_peek(left);
        if (reply == nullptr) break;
        held = true;
        // A session error ends the wait as well and is reported below with the same message as a
        // timeout.
        if (!*reply) break;
        const auto echoed = read_sequence(payload_of(**reply));
        // While message 5 is awaited, an echo numbered 4 is passed over. A reply without a
        // readable number, from a payload shorter than kSequenceBytes, matches whatever it
        // answers.
        matched = !echoed || *echoed == seq;
      }
      if (!matched) co_return std::unexpected(CliError{"awaiting reply timed out", nullptr});
      // The round trip includes the wait for the publish's completion, not just the way to the
      // subscriber and back.
      c.progress->add_sample(Clock::now() - sent);
    }
  }
  // The measured time ends once the session's closing has completed.
  if (auto closed = co_await close_session(*controller); !closed) co_return std::unexpected(closed.error());
  const auto end = Clock::now();
  c.cpu->close();
  // Every message has completed when this is reached, so the counts are exactly n. The span is
  // this function's own and includes the close, which the stamps in Progress do not.
  out.stats = ClientStats{n, n, n * payload.size(), start, end};
  out.samples = c.progress->take_samples();
  co_return out;
}

asio::awaitable<std::expected<ClientStats, CliError>> subscriber(WorkerCommon c, std::uint64_t expected,
                                                                 std::uint64_t size, bool reply) {
  (void)size;
  const proto::Name own = proto::Name::from_strings(c.org, c.ns, fmt::format("sub-{}", c.index));
  auto made = co_await create_app(*c.service, own, c.secret);
  if (!made) co_return std::unexpected(made.error());
  // The bindings refer into `made`, which keeps the application and its receiver alive until the
  // coroutine ends.
  auto& [app, receiver] = *made;
  if (auto r = co_await app->subscribe(own, c.connection); !r) co_return std::unexpected(wrap("subscribe failed", r.error()));
  line(fmt::format("[sub-{}] ready at {} \u2014 waiting for publisher session...\n", c.index, own.display()));
  const std::string label = fmt::format("sub-{}", c.index);
  auto ctx = co_await notifications(label, receiver);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto controller = ctx->controller.lock();
  if (!controller) co_return std::unexpected(CliError{"session closed", nullptr});
  line(fmt::format("[sub-{}] session established\n", c.index));
  // Reported once per session, as soon as its configuration is known and before the first message
  // is read.
  if (c.polling) c.polling->established(answers_each_message(*controller, reply));
  line(expected != 0 ? fmt::format("[sub-{}] expecting {} messages\n", c.index, expected)
                     : fmt::format("[sub-{}] expecting unlimited messages\n", c.index));
  c.progress->target.store(expected, std::memory_order_relaxed);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeliveryWait deliveries(ex, ctx->deliveries);
  const PendingSettle settle_at_end(*c.progress);
  for (;;) {
    // Each delivery is read where it lies (DeliveryWait::peek), in this
    // frame, and released once its reply is out.
    session::AppDelivery* delivery = deliveries.peek();
    // Only an empty queue leads to a wait; a busy subscriber stays in this loop without suspending
    // here.
    if (delivery == nullptr) delivery = co_await wait_next(deliveries, *c.progress);
    const proto::Message* const m = delivery != nullptr ? message_of(deliveries, *delivery) : nullptr;
    // A silence past the bound, the end of the session and a session error all end the loop
    // normally: what was received until then is still the result.
    if (m == nullptr) break;
    const auto bytes = payload_of(*m);
    c.progress->record(bytes.size());
    // The window opens at the first message, so the time spent waiting for the publisher is not in
    // it.
    if (c.progress->count.load(std::memory_order_relaxed) == 1) c.cpu->open();
    if (reply) {
      // The source is read where it lies (the message outlives the publish).
      auto header = m->get_vorn_header();
      const proto::Name* source = header && (*header)->source ? &*(*header)->source : nullptr;
      auto conn = m->get_incoming_conn();
      // A message without a source or an incoming connection has been counted already but gets no
      // reply.
      if (source && conn) {
        session::PublishOptions options;
        proto::VornHeaderFlags flags;
        // Sends the reply out on the connection the message came in on.
        flags.forward_to = *conn;
        options.flags = flags;
        // The echo carries the received bytes unchanged, sequence number included, which is how
        // the publisher matches it to its round trip.
        proto::SharedBytes echo(bytes);
        std::optional<std::expected<session::Completion, session::SessionError>> completion =
            controller->try_publish(*source, echo, &options);
        if (!completion) {
          auto waited = co_await controller->publish(*source, std::move(echo), &options);
          completion.emplace(std::move(waited));
        }
        if (!*completion) co_return std::unexpected(CliError::from(completion->error()));
        // Waits until this echo is finished before the next message is read; its outcome is not
        // looked at.
        if (!(*completion)->try_receive()) (void)co_await (*completion)->receive();
      }
    }
    // Must come after the echo, because `source` and `bytes` point into the delivery. From here on
    // neither may be used.
    deliveries.release();
    // Dropped messages count as accounted for: with 990 received and 10 dropped of 1,000 the
    // subscriber ends at once, instead of waiting out the silence for messages that cannot come.
    if (expected != 0 && c.progress->count.load() + deliveries.dropped() >= expected) {
      line(deliveries.dropped() == 0
               ? fmt::format("[sub-{}] received all expected messages, exiting\n", c.index)
               : fmt::format("[sub-{}] every expected message received or dropped, exiting\n", c.index));
      break;
    }
  }
  c.cpu->close();
  line(fmt::format("[sub-{}] received {} messages\n", c.index, c.progress->count.load()));
  report_dropped(fmt::format("sub-{}", c.index), deliveries.dropped());
  // The measured time ends at the last message, not after the silence that
  // ended the wait, nor the publisher's close.
  c.progress->settle();
  const ClientStats stats = c.progress->snapshot();
  if (expected != 0 && c.progress->count.load() >= expected) {
    const PeerClose closed = co_await await_peer_close(deliveries);
    warn_unless_closed(label, closed);
  }
  co_return stats;
}

// Stamps the last message before the worker goes to sleep. Stamped after the wait, it would carry
// the time of the wake-up, and the silence at the end of a run would lower the measured rate.
asio::awaitable<session::AppDelivery*> wait_next(DeliveryWait& deliveries, Progress& progress,
                                                 Clock::duration timeout) {
  progress.settle();
  co_return co_await deliveries.wait_peek(timeout);
}

// One answering session is enough to have the whole run poll. The count never falls, so once such
// a session exists, later ones that do not answer cannot switch polling off.
void RunPolling::established(bool answers) {
  std::lock_guard lock(mu_);
  if (answers) ++answering_;
  const bool on = answering_ > 0;
  if (on == on_) return;
  on_ = on;
  // Called only when the state changes, and under the lock, so two sessions established at once
  // cannot apply their changes in the wrong order. The callback must not call established()
  // itself.
  set_(on);
}

// A subscriber counts as answering when it echoes or when its session has a reliable timer
// configured.
bool answers_each_message(const session::SessionController& controller, bool reply) {
  return reply || controller.config().reliable_timer_config().has_value();
}

// One deadline covers both stages of invite_steps. That coroutine gets pointers to the caller's
// controller and name, which stay valid because the caller is suspended in this await.
asio::awaitable<std::expected<void, CliError>> invite_subscriber(session::SessionController& controller,
                                                                 const proto::Name& name, Clock::duration timeout) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (invite_steps(&controller, &name) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return std::unexpected(CliError{
        fmt::format("[ch-pub] invite of {} timed out \u2014 is `vornctl bench channel sub` running with matching --prefix "
                    "and --count?",
                    name.display()),
        nullptr});
  auto& r = std::get<0>(outcome);
  // The inner error becomes the cause under a text naming the subscriber, and its own source stays
  // attached below it.
  if (!r) co_return std::unexpected(CliError{fmt::format("invite of {} failed", name.display()),
                                             base::make_cause(r.error().text, r.error().source)});
  co_return std::expected<void, CliError>{};
}

asio::awaitable<std::expected<ClientStats, CliError>> channel_subscriber(WorkerCommon c, std::uint64_t expected) {
  // The publisher builds the same names from 0 up to its count, so a subscriber whose index lies
  // outside that range is never invited.
  const proto::Name own = proto::Name::from_strings(c.org, c.ns, fmt::format("channel-sub-{}", c.index));
  auto made = co_await create_app(*c.service, own, c.secret);
  if (!made) co_return std::unexpected(made.error());
  auto& [app, receiver] = *made;
  if (auto r = co_await app->subscribe(own, c.connection); !r) co_return std::unexpected(wrap("subscribe failed", r.error()));
  line(fmt::format("[ch-sub-{}] ready at {} \u2014 waiting for channel invite...\n", c.index, own.display()));
  auto ctx = co_await notifications(fmt::format("ch-sub-{}", c.index), receiver);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto controller = ctx->controller.lock();
  if (!controller) co_return std::unexpected(CliError{"session closed", nullptr});
  line(fmt::format("[ch-sub-{}] joined channel session\n", c.index));
  // Channel subscribers never echo, so only the session's reliability decides here.
  if (c.polling) c.polling->established(answers_each_message(*controller, false));
  c.progress->target.store(expected, std::memory_order_relaxed);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DeliveryWait deliveries(ex, ctx->deliveries);
  const PendingSettle settle_at_end(*c.progress);
  for (;;) {
    // Each delivery is read where it lies, as the point-to-point subscriber does.
    session::AppDelivery* delivery = deliveries.peek();
    if (delivery == nullptr) delivery = co_await wait_next(deliveries, *c.progress);
    const proto::Message* const m = delivery != nullptr ? message_of(deliveries, *delivery) : nullptr;
    if (m == nullptr) break;
    // The size is taken before the release, after which the message may no longer be read.
    c.progress->record(payload_of(*m).size());
    deliveries.release();
    if (c.progress->count.load(std::memory_order_relaxed) == 1) c.cpu->open();
    // An expected count of 0 never ends the loop here; the run then goes on until a silence, a
    // session error or the session's end.
    if (expected != 0 && c.progress->count.load() + deliveries.dropped() >= expected) break;
  }
  c.cpu->close();
  report_dropped(fmt::format("ch-sub-{}", c.index), deliveries.dropped());
  c.progress->settle();
  const ClientStats stats = c.progress->snapshot();
  if (expected != 0 && c.progress->count.load() + deliveries.dropped() >= expected) {
    const PeerClose closed = co_await await_peer_close(deliveries);
    const std::string label = fmt::format("ch-sub-{}", c.index);
    warn_unless_closed(label, closed);
  }
  co_return stats;
}

asio::awaitable<std::expected<ClientStats, CliError>> channel_publisher(WorkerCommon c, std::vector<std::uint8_t> payload,
                                                                        ChannelPublisherArgs a) {
  const proto::Name own = proto::Name::from_strings(c.org, c.ns, "channel-pub");
  const proto::Name channel = proto::Name::from_strings(c.org, c.ns, "channel");
  auto made = co_await create_app(*c.service, own, c.secret);
  if (!made) co_return std::unexpected(made.error());
  auto& app = made->first;
  if (auto r = co_await app->subscribe(own, c.connection); !r) co_return std::unexpected(wrap("subscribe failed", r.error()));
  std::vector<proto::Name> subscribers;
  // Every subscriber is routed over this worker's connection before the group exists, so a route
  // that fails ends the run before anyone is invited.
  for (std::uint64_t i = 0; i < a.count; ++i) {
    subscribers.push_back(proto::Name::from_strings(c.org, c.ns, fmt::format("channel-sub-{}", i)));
    if (auto r = co_await app->set_route(subscribers.back(), c.connection); !r)
      co_return std::unexpected(wrap("set route to subscriber failed", r.error()));
  }
  line(fmt::format("[ch-pub] subscribed {} \u2014 creating group session on {}...\n", own.display(), channel.display()));
  // The group starts without subscribers; they are added one by one below. The message text is a
  // temporary string that lives until this await has finished, as the reference parameter needs.
  auto ctx = co_await create_session(channel, kGroupEstablishTimeout, *app, "group session creation timed out unexpectedly",
                                     proto::SessionType::Multicast, a.reliable);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto controller = ctx->controller.lock();
  if (!controller) co_return std::unexpected(CliError{"session closed", nullptr});
  line(fmt::format("[ch-pub] group session created on {}\n", channel.display()));
  const auto invite_timeout = partner_timeout(std::getenv(kEstablishTimeoutEnv));
  // Invitations go out one after another, each with the full timeout, so the waits can add up: ten
  // subscribers at 2 s each may take 20 s. The first failure ends the publisher.
  for (const auto& sub : subscribers) {
    line(fmt::format("[ch-pub] inviting {}...\n", sub.display()));
    if (auto r = co_await invite_subscriber(*controller, sub, invite_timeout); !r) co_return std::unexpected(r.error());
    line(fmt::format("[ch-pub] {} joined\n", sub.display()));
  }
  line(fmt::format("[ch-pub] all {} subscriber(s) joined \u2014 publishing {} messages\n", a.count, a.msgs));
  // Measuring begins only when everyone has joined, so the invitations do not weigh on the rate
  // and each subscriber is in the group from the first message on.
  c.progress->target.store(a.msgs, std::memory_order_relaxed);
  c.progress->mark_start();
  const PendingSettle settle_at_end(*c.progress);
  c.cpu->open();
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < a.msgs; ++i) {
    // No sequence number is stamped, since no reply is matched here; every message carries the
    // same bytes.
    proto::SharedBytes bytes(payload);
    auto completion = co_await controller->publish(channel, std::move(bytes));
    if (!completion) co_return std::unexpected(wrap("publish failed", completion.error()));
    std::optional<session::AckResult> done = completion->try_receive();
    // The next message is sent only after this one has completed, so a single message is in flight
    // at a time.
    if (!done) done = co_await completion->receive();
    if (!done) co_return std::unexpected(CliError{"publish completion failed", base::make_cause("the session ended")});
    if (!*done) co_return std::unexpected(wrap("publish completion failed", done->error()));
    // Counted once per message published, not per subscriber: 1,000 messages to five subscribers
    // are 1,000 here.
    c.progress->record(payload.size());
  }
  // The close is part of the measured time, as it is for the point-to-point publisher.
  if (auto closed = co_await close_session(*controller); !closed) co_return std::unexpected(closed.error());
  const auto end = Clock::now();
  c.cpu->close();
  co_return ClientStats{a.msgs, a.msgs, a.msgs * payload.size(), start, end};
}

}  // namespace vorn::vornctl::bench
