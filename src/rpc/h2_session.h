// One HTTP/2 connection carrying gRPC calls, client or server side, on nghttp2.
//
// The connection owns the nghttp2 session, the byte stream and one read loop, one
// write loop and its timers, all on one executor (a strand when the runtime has more
// threads), so no lock guards its state. Calls talk to it through `StreamState`: the
// inbound messages of a stream, its bounded send buffer and its final status. The
// client channel (channel.h) and the server (server.h) sit on top and own the
// request/response header rules of gRPC; this file owns framing, flow control,
// trailers, resets, keepalive and GOAWAY.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.h"
#include "rpc/errors.h"
#include "rpc/frame.h"
#include "rpc/metadata.h"
#include "rpc/status.h"

struct nghttp2_session;

namespace vorn::rpc {

namespace asio = boost::asio;
using boost::system::error_code;

struct Header {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<Header>;

using Clock = std::chrono::steady_clock;

// Settings of one connection. The defaults favour throughput on one stream: windows
// far above the 64 KiB HTTP/2 default, so a single call can fill a fast link, and a
// send buffer per stream that keeps a writer ahead of the wire without letting a slow
// peer grow memory without end.
struct SessionOptions {
  std::uint32_t max_concurrent_streams = 1000;   // SETTINGS_MAX_CONCURRENT_STREAMS we announce
  // SETTINGS_MAX_FRAME_SIZE we announce: above 16 KiB, so that a peer can send a
  // 16 KiB message with its 5-byte prefix in one DATA frame.
  std::uint32_t max_frame_size = 1u << 20;
  std::uint32_t max_header_list_size = 16384;    // announced and enforced on inbound header blocks
  std::uint32_t stream_window = 4u << 20;        // initial window of every stream
  std::uint32_t connection_window = 16u << 20;   // window of the whole connection
  std::size_t stream_send_buffer = 256u << 10;   // a write waits while this much is queued
  std::size_t stream_recv_buffer = 1u << 20;     // beyond this, unread messages stop the window
  // The window a stream grants once its reader has fallen behind (its unread
  // messages past stream_recv_buffer, more than one of them), until the reader
  // has caught up: then it doubles each time the reader finds the stream empty,
  // back to stream_window. A window is room for bytes on their way, worth having
  // while the reader keeps up; behind, all of it ends up unread here, and small
  // messages past kMaxLiveReadBuffers read buffers (2 MiB) are then copied one
  // by one. With this one, what lies unread stays within stream_recv_buffer and it.
  std::uint32_t stream_behind_window = 256u << 10;
  // The window a stream grants instead once behind while the thread reading
  // it has lately been kept from its CPU (base::CpuContention): that reader is
  // behind because it waits for its turns on a CPU, not because what it feeds
  // is slow, and a peer held to the small window runs dry between two turns,
  // sleeps, and then has to wait for a CPU itself once woken. A thread never
  // kept from its CPU grants the small window as before. This one still keeps
  // what lies unread within stream_recv_buffer and it, the read buffers a
  // connection may pin (README, contended table, for what it changed).
  std::uint32_t stream_contended_window = 1u << 20;
  std::size_t max_recv_message = 4u << 20;       // larger inbound messages: RESOURCE_EXHAUSTED
  std::size_t max_send_message = SIZE_MAX;       // larger outbound messages: RESOURCE_EXHAUSTED
  std::chrono::milliseconds keepalive_interval{0};  // 0: no keepalive pings
  std::chrono::milliseconds keepalive_timeout{20000};
  bool keepalive_while_idle = false;                // ping also with no call open
  std::chrono::milliseconds max_connection_age{0};  // server: GOAWAY after this; 0: never
  std::chrono::milliseconds max_connection_age_grace{0};  // then close after this; 0: wait for calls
  // Message bytes one connection may hold, inbound and outbound together. Past it the
  // connection stops giving window back, refuses new streams and makes writers
  // wait, so a peer that never reads (or announces a zero window) cannot grow the
  // server without end: without it 1000 echo streams held 1.3 GiB.
  // The room a stream's receive rings keep for bursts (see ring_settle_period)
  // counts too, beyond the small room every ring keeps.
  // Counted with the queued messages: the bodies of messages still arriving (as
  // far as they arrived), frames a writer waits to queue, messages a reader has
  // taken and not yet come back for (its next read, or recycle), what each open
  // stream costs (stream_charge) and what a handler charges for its own state
  // (charge). Without these, a zero-window client with 1000 echo streams made
  // the server hold 1.7 GiB while the queued bytes stayed within the budget.
  std::size_t connection_memory_budget = 32u << 20;
  // What an open server stream holds of its own: its state, the request's
  // headers, its handler's frames.
  std::size_t stream_charge = 4u << 10;
  // Server: a connection that holds no stream this long (from its start or its
  // last stream's end) is sent GOAWAY and closed, so idle connections do not
  // keep their descriptors until keepalive gives up. 0: never.
  std::chrono::milliseconds max_idle{0};
  // After our final GOAWAY, how long the read loop drains what the peer still
  // sends before the connection closes (closing with its bytes unread would
  // reset the connection before the peer reads the GOAWAY).
  std::chrono::milliseconds close_linger{1000};
  // A stream's receive rings (its inbox and its reader's batch) keep the room a
  // burst of small messages grew them to, so that the next bursts do not grow
  // them again; once per this period each gives back what the period's fills
  // did not use (InboundMessages::settle), so a stream left idle is back at
  // the small room within two periods. 0: never (the budget still counts it).
  std::chrono::milliseconds ring_settle_period{1000};
  // Streams the peer may reset in a burst, and how fast that allowance comes back;
  // beyond it (HTTP/2 rapid reset) the connection ends with GOAWAY ENHANCE_YOUR_CALM.
  std::uint32_t reset_burst = 200;
  std::uint32_t resets_per_second = 100;
};

// A wake-up for coroutines that wait on a condition of a connection or a
// stream: notify wakes every waiter of that moment (each resumes later, posted
// to its executor, never inside notify), and a notify that finds none is gone;
// the waiter rechecks its condition. The waiters are parked on an unbuffered
// channel, not on a timer that never expires: a timer's wait goes into the
// reactor's timer queue, and where it is the earliest there (a client with no
// timer of its own) every wait re-arms the kernel's timer with a system call,
// which was one more for every write. Parked waits go when the context shuts
// down, as a timer's do. The channel is the locked kind: a client channel's
// event is notified by a connection attempt on one thread while callers on
// others park on it, which a timer's service allowed and a plain channel does
// not.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : waiters_(ex, 0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Ends every parked wait (the waiters see the channel's "cancelled", which
  // wait_event takes as the wake-up it is). Safe after the context has shut
  // down and dropped its parked waits, unlike a send, which would still look
  // for a waiter there.
  void notify() { waiters_.cancel(); }

 private:
  friend asio::awaitable<std::tuple<error_code>> wait_event(Event& event);
  asio::experimental::concurrent_channel<void(error_code)> waiters_;
};

// Waits until `event` is notified; the waiter rechecks its condition. Every
// wake-up ends the wait with the channel's "cancelled" (nothing is ever sent),
// so the result says nothing. The channel's own wait, not a coroutine around
// it: a waiter's wake-up resumes it directly, without a frame of its own
// made for each wait and a return through it.
inline asio::awaitable<std::tuple<error_code>> wait_event(Event& event) {
  return event.waiters_.async_receive(asio::as_tuple(asio::use_awaitable));
}
inline void notify(Event& event) { event.notify(); }

// The state of one HTTP/2 stream, shared between the connection and the call
// object. Only touched on the connection's executor.
struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::size_t max_recv);

  std::int32_t id = 0;
  // Inbound header blocks: request headers (server) or response headers (client).
  HeaderList headers;
  HeaderList trailers;
  std::size_t header_bytes = 0;
  bool headers_received = false;
  bool remote_ended = false;  // END_STREAM arrived
  unsigned http_status = 0;   // client: :status of the response

  Deframer deframer;
  InboundMessages inbox;
  std::size_t inbox_bytes = 0;
  // The room beyond the small one its rings keep, as the connection's budget
  // counts it: the inbox's and that of the ring its reader last read a batch into.
  std::size_t inbox_room = 0;
  std::size_t batch_room = 0;
  bool settle_due = false;  // its rings are to settle when its reader next comes
  std::size_t unconsumed = 0;  // DATA bytes not yet given back to the peer's window
  // The window it grants while cut below stream_window (see
  // SessionOptions::stream_behind_window); 0 while it grants stream_window.
  std::uint32_t cut_window = 0;
  std::size_t partial_bytes = 0;  // the buffer of the message still arriving, as counted
  std::size_t lent_bytes = 0;     // messages its reader took and has not come back for
  std::size_t charged_bytes = 0;  // stream_charge and what its handler charged

  std::deque<FrameBytes> outbox;
  std::size_t out_offset = 0;  // bytes of outbox.front() already handed to nghttp2
  std::size_t outbox_bytes = 0;
  bool data_deferred = false;
  bool local_end_requested = false;  // no more data after the outbox
  bool has_trailers = false;
  HeaderList pending_trailers;

  bool response_submitted = false;  // server: response HEADERS queued
  bool local_finished = false;      // server: status queued; client: writes done
  bool cancelled = false;           // server: the peer reset or the deadline passed
  bool counted = true;              // its inbox still counts towards the connection's budget
  bool closed = false;              // nghttp2 closed the stream
  std::optional<Status> status;     // client: the call's final status once known

  Clock::time_point deadline = Clock::time_point::max();
  Event event;  // wakes readers and writers
  asio::steady_timer deadline_timer;
};

// Read buffers (256 KiB each) one connection may have alive at once, counting
// those only slices of its messages still hold, before it stops cutting slices:
// past it, small messages are copied out until held slices let buffers go, so
// a reader that holds a few messages from many reads pins at most this many
// (fewer where the connection's memory budget holds less than this many).
inline constexpr std::size_t kMaxLiveReadBuffers = 8;
// The size of one read buffer.
inline constexpr std::size_t kReadBufferBytes = 256u << 10;
// Read buffers alive in this process, over all connections.
std::size_t live_read_buffers();

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  enum class Role : std::uint8_t { Client, Server };
  // Server: called once per stream when its request headers are complete.
  using RequestHandler = std::function<void(H2Session&, const std::shared_ptr<StreamState>&)>;

  static std::shared_ptr<H2Session> create(asio::any_io_executor ex,
                                            net::Stream stream, Role role,
                                            SessionOptions options,
                                            RequestHandler on_request = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Sends our SETTINGS and starts the loops.
  void start();
  // Completes when the peer's SETTINGS arrived, or with the failure that ended the connection.
  asio::awaitable<std::expected<void, Error>> wait_ready();
  asio::awaitable<void> wait_closed();

  const asio::any_io_executor& executor() const { return ex_; }
  const SessionOptions& options() const { return opts_; }
  // Safe from any thread: the server's bookkeeping asks from its own executor.
  bool closed() const { return dead_.load(std::memory_order_acquire); }
  // True while new calls may be opened on it (alive, no GOAWAY either way).
  bool usable() const { return !dead_ && ready_ && !goaway_received_ && !goaway_sent_; }
  // The peer's SETTINGS have arrived (after its preface, on the server side).
  bool ready() const { return ready_; }
  const std::optional<Error>& failure() const { return failure_; }
  std::size_t active_streams() const { return streams_.size(); }
  // Server, safe from any thread: no stream is open, and since when.
  bool holds_no_stream() const { return open_streams_.load(std::memory_order_relaxed) == 0; }
  Clock::time_point idle_since() const {
    return Clock::time_point(Clock::duration(idle_since_.load(std::memory_order_relaxed)));
  }
  // Server, from any thread: picks this idle connection to make room for a new
  // one (true once: the caller then posts its goaway); it counts as gone.
  bool claim_for_eviction() { return !evicting_.exchange(true, std::memory_order_relaxed); }
  bool evicting() const { return evicting_.load(std::memory_order_relaxed); }
  // Message bytes the connection holds for its open streams, both directions.
  std::size_t buffered_bytes() const { return inbound_bytes_ + outbound_bytes_; }
  // Everything the budget counts (SessionOptions::connection_memory_budget).
  std::size_t budgeted_bytes() const { return held_bytes(); }
  // The room its streams' receive rings keep beyond the small one (see
  // SessionOptions::ring_settle_period); the budget counts it with the above.
  std::size_t kept_ring_bytes() const { return ring_bytes_; }

  // Client: opens a request stream; data follows through `write`.
  std::expected<std::shared_ptr<StreamState>, Status> open_stream(const HeaderList& headers);
  // Server: queues the response headers; data may follow.
  void send_response_headers(StreamState& st, const HeaderList& headers);
  // Server: ends the call with a status, as trailers or as a trailers-only response.
  void finish_server_stream(StreamState& st, const Status& status, const HeaderList& trailing);
  // Server: answers with a plain HTTP status (401, 403, 415 ...) and no gRPC body.
  void refuse_http(StreamState& st, unsigned http_status, const HeaderList& headers);

  // Queues one framed message; waits while the stream's send buffer is full. False
  // when the stream can take no more data (ended, reset, connection gone).
  asio::awaitable<bool> write(std::shared_ptr<StreamState> st, FrameBytes framed);
  // For a writer outside its coroutine (a sender's stack on the connection's
  // thread, see dataplane_rpc's writer door): true when a frame handed to
  // write_now now goes to the socket at once, as write would send it, with
  // no wait: the stream takes data, nothing of it or of the connection is
  // queued outbound, and the write loop waits with nothing of its own in
  // flight (not from inside nghttp2's receive either).
  bool writes_at_once(const StreamState& st) const;
  // Queues `framed` and starts its socket write, where writes_at_once holds
  // (true; `framed` is taken); false, with `framed` as it was, where it does
  // not: the caller then hands it to write.
  bool write_now(StreamState& st, FrameBytes& framed);
  // Client: half-closes the request after the queued data.
  void end_client_stream(StreamState& st);
  // The next inbound message; nullopt once the peer ended the stream or it failed.
  asio::awaitable<std::optional<Bytes>> read(std::shared_ptr<StreamState> st);
  // The messages queued now, in order, appended to `out`: at least one (it waits for
  // one), then more while their bytes stay within `max_bytes`. One wake-up and one
  // window update then serve a whole burst. False, with nothing added, where read
  // would give nullopt. What the caller holds no longer counts against the buffers,
  // so `max_bytes` bounds what a stream may hold outside them.
  // Small messages come as slices of the buffer they were read into (see
  // InboundMessage); holding them keeps that buffer from being read into again.
  // `out` is the stream's batch ring: the room it keeps counts in the budget,
  // and while empty it gives room back as the stream's inbox does (settle, or
  // at once when the connection is over its budget).
  asio::awaitable<bool> read_batch(std::shared_ptr<StreamState> st, InboundMessages& out,
                                   std::size_t max_bytes);
  // Takes back the messages the caller has finished with (`done`, the stream's
  // batch ring, is left empty): slices let go of their read buffer, and the
  // connection's next messages that arrive in pieces are gathered into the own
  // buffers of small ones instead of new allocations. A few small buffers are
  // kept; the rest are freed.
  void recycle(StreamState& st, InboundMessages& done);
  // For a reader that reads the stream no more: takes `done` back as recycle
  // does, frees its ring (left with no room) and gives back the room of the
  // stream's inbox while it is empty. Nothing settles the rings of a stream
  // nobody reads, and what they keep would count in the budget until the
  // stream ends.
  void stop_reading(StreamState& st, InboundMessages& done);
  // Server: counts `bytes` a handler holds for the stream (its own state beside
  // the call's) in the budget until the stream closes; refused (false, nothing
  // counted) when the connection is over its budget.
  bool charge(StreamState& st, std::size_t bytes);
  // Sends RST_STREAM.
  void reset(StreamState& st, std::uint32_t error_code);
  // Arms the stream's deadline: the client call then ends with DEADLINE_EXCEEDED, the
  // server call is cancelled.
  void arm_deadline(const std::shared_ptr<StreamState>& st, Clock::time_point deadline);

  // Graceful GOAWAY: running streams finish, new ones are refused.
  void goaway();
  // Closes at once, without a word to the peer; every open stream fails with this cause.
  void terminate(Error why);
  // Resets every open stream with CANCEL and sends GOAWAY, then closes: the end of a
  // graceful shutdown whose grace ran out, where the peer should learn its calls
  // were cancelled rather than find the link gone.
  void cancel_all(Error why);

 private:
  friend struct SessionCallbacks;
  H2Session(asio::any_io_executor ex, net::Stream stream, Role role,
             SessionOptions options, RequestHandler on_request);

  asio::awaitable<void> read_loop();
  // Where the next read goes: the rest of the current read buffer, or the whole
  // of a buffer no slice holds any more (a free spare or a new one).
  std::span<std::uint8_t> read_room();
  // The owner to slice DATA bytes at `data` out of: the current read buffer, or
  // none (they are copied) should they lie outside it.
  const std::shared_ptr<const void>& chunk_owner(const std::uint8_t* data, std::size_t len) const;
  asio::awaitable<void> write_loop();
  // Puts what nghttp2 has ready into the write batch (batch_, pieces_); false
  // once that failed the session.
  bool collect();
  // From a writer, while the loop waits with nothing of its own in flight:
  // collects and starts the write itself, so a frame queued on an idle
  // connection reaches the socket without waiting for the loop to wake. A
  // batch with gathered pieces is left to the loop (collected_).
  void write_directly();
  asio::awaitable<void> keepalive_loop();
  asio::awaitable<void> age_loop();
  void kick() { notify(write_event_); }
  void fail(Error why);
  void resume(StreamState& st);
  void resume_data(StreamState& st);  // resume without waking the loop
  void on_remote_end(StreamState& st);
  void inbound_failure(StreamState& st, const Status& status);
  void release_consumed(StreamState& st);
  // The stream's reader is behind: its window is cut to stream_behind_window.
  void fell_behind(StreamState& st);
  // Its reader found it empty: a cut window doubles, up to stream_window.
  void caught_up(StreamState& st);
  // No message will arrive any more (once the inbox is empty).
  bool inbound_over(const StreamState& st) const;
  // Waits until the stream has a message to take (true) or will give none
  // (false); the caller holds the session. Settles the stream's rings as it
  // goes (see settle_rings; `batch`: the ring its reader reads batches into).
  asio::awaitable<bool> wait_inbound(std::shared_ptr<StreamState> st, InboundMessages* batch = nullptr);
  // Accounts for `bytes` of messages taken off the stream's inbox, and for the
  // room of its rings (`batch`: the one its reader read into, if it did).
  void took_inbound(StreamState& st, std::size_t bytes, const InboundMessages* batch = nullptr);
  // Counts the room the stream's rings keep now (`batch`: as above).
  void account_rings(StreamState& st, const InboundMessages* batch);
  // Settles the stream's empty rings (its inbox, and `batch` when its reader
  // reads batches), or trims them when over budget.
  void settle_rings(StreamState& st, InboundMessages* batch);
  // While rings keep room: asks their readers to settle them once a period.
  void arm_settle();
  asio::awaitable<void> settle_loop();
  void on_deadline(StreamState& st);
  void submit_final_goaway();

  asio::any_io_executor ex_;
  net::Stream stream_;
  Role role_;
  SessionOptions opts_;
  RequestHandler on_request_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  // Message bytes held for open streams; see SessionOptions::connection_memory_budget.
  std::size_t inbound_bytes_ = 0;
  std::size_t outbound_bytes_ = 0;
  std::size_t ring_bytes_ = 0;      // the streams' inbox_room and batch_room
  // The streams' partial_bytes, lent_bytes and charged_bytes, and the frames
  // writers wait with; see SessionOptions::connection_memory_budget.
  std::size_t other_bytes_ = 0;
  std::size_t budget_waiters_ = 0;  // writers waiting for the budget
  std::size_t held_bytes() const { return inbound_bytes_ + outbound_bytes_ + ring_bytes_ + other_bytes_; }
  // A reader came back: what it took before no longer counts.
  void reader_returned(StreamState& st) {
    other_bytes_ -= st.lent_bytes;
    st.lent_bytes = 0;
  }
  void uncount_stream(StreamState& st);
  asio::awaitable<void> idle_loop();
  bool over_budget() const { return held_bytes() > opts_.connection_memory_budget; }
  void relieve();  // after bytes left: window back and writers woken once under budget
  bool allow_reset();  // takes one token of the peer's reset allowance
  double reset_tokens_ = 0;
  Clock::time_point reset_refill_{};

  bool started_ = false;
  bool ready_ = false;
  std::atomic<bool> dead_{false};
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  bool ping_outstanding_ = false;
  std::optional<Error> failure_;
  std::optional<Error> protocol_failure_;  // why the session was terminated, once it was
  Event write_event_;
  Event state_event_;  // ready, GOAWAY, closed, a stream closed
  asio::steady_timer keepalive_timer_;
  asio::steady_timer age_timer_;
  asio::steady_timer settle_timer_;
  asio::steady_timer idle_timer_;
  // Server: streams open now, and when the connection last held none; read
  // by the server's bookkeeping from its own executor, hence atomic.
  std::atomic<std::size_t> open_streams_{0};
  std::atomic<Clock::rep> idle_since_{0};
  std::atomic<bool> evicting_{false};
  void mark_idle() { idle_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  bool settling_ = false;  // settle_loop runs
  // The write loop's next write. Control frames, DATA frame headers and small
  // pieces of message bytes are copied into batch_; over a socket that gathers,
  // larger pieces stay where the writer queued them and go out beside it.
  std::vector<Bytes> spare_;  // emptied message buffers for the deframers, see recycle()
  std::size_t spare_bytes_ = 0;  // their capacity, or more (see recycle())
  // The read loop's buffers. Messages cut as slices keep the buffer they lie in
  // alive (owner), so a buffer is read into from its start again only once no
  // slice of it is left; until then reads fill it on from where the last one
  // ended, so what slices pin stays close to the bytes they hold.
  struct ReadBuffer {
    std::shared_ptr<const void> owner;
    std::uint8_t* data = nullptr;
  };
  ReadBuffer read_buf_;
  std::size_t read_used_ = 0;     // bytes of read_buf_ already read into
  // Earlier buffers, waiting for their slices to go; kept only while the reader
  // lags behind the reads.
  std::vector<ReadBuffer> read_spares_;
  // Read buffers of this connection still alive: the current one, the spares
  // and any that only slices hold. Dropped by the last holder, on any thread.
  std::shared_ptr<std::atomic<std::size_t>> live_read_buffers_ = std::make_shared<std::atomic<std::size_t>>(0);
  Bytes batch_;
  struct Piece {
    std::size_t at;  // where in batch_ it goes
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<Piece> pieces_;
  std::size_t piece_bytes_ = 0;
  bool gather_ = false;  // the stream writes several buffers in one call
  // The write loop waits for a kick with nothing of its own to write; a write
  // write_directly started is in flight; a batch it collected waits for the loop.
  bool loop_parked_ = false;
  bool direct_write_ = false;
  bool collected_ = false;
  bool in_recv_ = false;  // inside nghttp2_session_mem_recv (its callbacks and what they start inline)
  // Queued buffers pieces_ may point into, kept until the write has taken them:
  // those fully handed to nghttp2, and those of streams closed meanwhile.
  std::vector<FrameBytes> pinned_;
  std::vector<asio::const_buffer> gather_bufs_;
  // Drops a stream's unsent data; what a write in flight points into waits in pinned_.
  void drop_outbox(StreamState& st);
};

// Headers of a block to call metadata: reserved names dropped, "-bin" values decoded.
Metadata metadata_from_headers(const HeaderList& headers);
// Appends metadata as headers ("-bin" values base64, unpadded); false on an invalid key.
bool append_metadata(HeaderList& out, const Metadata& md);
const std::string* find_header(const HeaderList& headers, std::string_view name);

}  // namespace vorn::rpc
