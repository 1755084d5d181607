#include "rpc/h2_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "base/cpu_contention.h"
#include "base/log.h"
#include "base/sole_owner.h"
#include "base/utf8.h"
#include "rpc/deadline.h"

namespace vorn::rpc {

namespace {
constexpr std::string_view kLogTarget = "vorn_rpc::h2_session";
constexpr std::size_t kReadChunk = kReadBufferBytes;
// A read buffer with less room than this left is set aside for a fresh one: a
// read into a small rest would cost a system call for few bytes.
constexpr std::size_t kMinReadRoom = 64u << 10;
// Read buffers a connection keeps aside while slices still hold them; when all
// of them are held, a new one is allocated and the oldest held one is left to
// its slices.
constexpr std::size_t kReadSpares = 2;
std::atomic<std::size_t> g_live_read_buffers{0};
constexpr std::size_t kWriteBatch = 256u << 10;
// The largest DATA frame we send, when the peer allows it. Larger frames save
// little more per frame and make nghttp2 keep a larger buffer per connection.
constexpr std::int64_t kMaxDataFrame = 64 << 10;
// Pieces of message bytes at least this long are gathered rather than copied: below
// it a copy costs less than another buffer for the kernel to walk.
constexpr std::size_t kGatherMin = 2048;
// Message buffers a connection keeps for reuse, bounded by their bytes: little
// memory (at most 128 KiB a connection), and so a whole batch of the copies of
// small messages (hundreds of them) rather than a fixed few, however small.
constexpr std::size_t kSpareBytes = 128u << 10;
constexpr std::size_t kSpareCapacity = 2048;

// Frees a read buffer and counts it off its connection's and the process's tallies.
struct ReadBufferRelease {
  std::shared_ptr<std::atomic<std::size_t>> live;
  void operator()(std::uint8_t* bytes) const {
    delete[] bytes;
    live->fetch_sub(1, std::memory_order_relaxed);
    g_live_read_buffers.fetch_sub(1, std::memory_order_relaxed);
  }
};

std::vector<nghttp2_nv> to_nv(const HeaderList& headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& h : headers) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())),
                            h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

Status status_from_block(const HeaderList& block, unsigned http_status) {
  const std::string* code = find_header(block, "grpc-status");
  if (code != nullptr) {
    const std::string* msg = find_header(block, "grpc-message");
    // The message is UTF-8 text once decoded; a server may still send raw bytes
    // or escapes of bytes that are not. Callers show and log it as text, so
    // what is not well formed is replaced rather than handed on (the message
    // is kept, not dropped).
    return Status(parse_status_code(*code), msg ? base::lossy_utf8(percent_decode(*msg)) : std::string());
  }
  if (http_status != 0 && http_status != 200)
    return Status(code_for_http_status(http_status),
                  "received http status " + std::to_string(http_status));
  return Status(StatusCode::Unknown, "missing grpc-status in trailers");
}
}  // namespace

std::size_t live_read_buffers() { return g_live_read_buffers.load(std::memory_order_relaxed); }

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

Metadata metadata_from_headers(const HeaderList& headers) {
  Metadata md;
  for (const auto& h : headers) {
    if (is_reserved_header(h.name)) continue;
    if (is_binary_key(h.name)) {
      // A value that does not decode is dropped rather than passed on as garbage.
      if (auto raw = decode_binary_value(h.value)) md.add(h.name, std::move(*raw));
    } else {
      md.add(h.name, h.value);
    }
  }
  return md;
}

bool append_metadata(HeaderList& out, const Metadata& md) {
  for (const auto& e : md.entries()) {
    if (!is_valid_key(e.key) || is_reserved_header(e.key)) return false;
    if (is_binary_key(e.key)) {
      out.push_back({e.key, encode_binary_value(e.value)});
    } else {
      // HTTP field values: no control bytes but tab; bytes 0x80-0xFF pass as they are.
      // Whitespace around a value is not part of it (and HTTP/2 peers refuse it).
      std::string_view v = e.value;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      out.push_back({e.key, std::string(v)});
    }
  }
  return true;
}

StreamState::StreamState(const asio::any_io_executor& ex, std::size_t max_recv)
    : deframer(max_recv), event(ex), deadline_timer(ex) {}

// The nghttp2 callbacks; each recovers the connection from the session user data.
struct SessionCallbacks {
  static H2Session& self(void* ud) { return *static_cast<H2Session*>(ud); }
  static StreamState* stream(nghttp2_session* s, int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    H2Session& c = self(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && c.role_ == H2Session::Role::Server) {
      if (c.over_budget()) {
        // No room for another call's buffers: the client may retry the stream later.
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      auto st = std::make_shared<StreamState>(c.ex_, c.opts_.max_recv_message);
      st->id = frame->hd.stream_id;
      st->charged_bytes = c.opts_.stream_charge;
      c.other_bytes_ += st->charged_bytes;
      c.open_streams_.fetch_add(1, std::memory_order_relaxed);
      nghttp2_session_set_stream_user_data(s, st->id, st.get());
      c.streams_.emplace(st->id, std::move(st));
      return 0;
    }
    if (StreamState* st = stream(s, frame->hd.stream_id)) st->header_bytes = 0;
    return 0;
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* ud) {
    H2Session& c = self(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = stream(s, frame->hd.stream_id);
    if (st == nullptr) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > c.opts_.max_header_list_size) {
      // Resets this stream only; the connection and its other calls go on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    Header h{std::string(reinterpret_cast<const char*>(name), namelen),
             std::string(reinterpret_cast<const char*>(value), valuelen)};
    (st->headers_received ? st->trailers : st->headers).push_back(std::move(h));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    H2Session& c = self(ud);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !c.ready_) {
          c.ready_ = true;
          notify(c.state_event_);
        }
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c.ping_outstanding_ = false;
        return 0;
      case NGHTTP2_RST_STREAM:
        if (c.role_ == H2Session::Role::Server && !c.allow_reset()) {
          log::debug(kLogTarget, "closing a connection that resets streams too fast");
          nghttp2_session_terminate_session(c.session_, NGHTTP2_ENHANCE_YOUR_CALM);
          c.kick();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.goaway_received_ = true;
        notify(c.state_event_);
        return 0;
      case NGHTTP2_HEADERS: {
        auto it = c.streams_.find(frame->hd.stream_id);
        if (it == c.streams_.end()) return 0;
        std::shared_ptr<StreamState> st = it->second;
        bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!st->headers_received) {
          st->headers_received = true;
          if (c.role_ == H2Session::Role::Server) {
            if (end) st->remote_ended = true;
            if (c.on_request_) c.on_request_(c, st);
          } else {
            const std::string* code = find_header(st->headers, ":status");
            st->http_status = code ? static_cast<unsigned>(std::atoi(code->c_str())) : 0;
            if (end) {
              // Trailers-only response: the status sits in the one header block.
              st->trailers = st->headers;
            } else if (st->http_status != 200) {
              c.inbound_failure(*st, status_from_block(st->headers, st->http_status));
            } else {
              const std::string* ct = find_header(st->headers, "content-type");
              if (ct == nullptr || !ct->starts_with("application/grpc"))
                c.inbound_failure(*st, Status(StatusCode::Unknown, "invalid content-type in response"));
            }
          }
        }
        if (end) c.on_remote_end(*st);
        notify(st->event);
        return 0;
      }
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          auto it = c.streams_.find(frame->hd.stream_id);
          if (it != c.streams_.end()) c.on_remote_end(*it->second);
        }
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* ud) {
    H2Session& c = self(ud);
    StreamState* st = stream(s, id);
    bool dropping = st == nullptr || st->closed || st->cancelled ||
                    (c.role_ == H2Session::Role::Client && st->status.has_value()) ||
                    (c.role_ == H2Session::Role::Server && st->local_finished);
    if (dropping) {
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    std::size_t added = 0;
    std::optional<Status> err = st->deframer.feed({data, len}, st->inbox, added, c.spare_, c.chunk_owner(data, len));
    st->inbox_bytes += added;
    c.inbound_bytes_ += added;
    // The message still arriving holds its buffer; counted as it grows, so a
    // peer that leaves many bodies one byte short is held to the budget too.
    if (const std::size_t partial = st->deframer.partial_bytes(); partial != st->partial_bytes) {
      c.other_bytes_ = c.other_bytes_ - st->partial_bytes + partial;
      st->partial_bytes = partial;
    }
    if (st->inbox.extra_bytes() != st->inbox_room) c.account_rings(*st, nullptr);
    if (err) {
      nghttp2_session_consume(s, id, len);
      c.inbound_failure(*st, *err);
      return 0;
    }
    // Unread messages hold the window shut once the read buffer is full, so a slow
    // reader slows the peer's writer instead of growing our memory.
    if (st->inbox_bytes <= c.opts_.stream_recv_buffer && !c.over_budget()) {
      nghttp2_session_consume(s, id, len);
    } else {
      st->unconsumed += len;
      // One message larger than the buffer, alone, is no reader behind.
      if (st->inbox.size() > 1) c.fell_behind(*st);
    }
    if (added > 0) notify(st->event);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* ud) {
    H2Session& c = self(ud);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    std::shared_ptr<StreamState> st = std::move(it->second);
    c.streams_.erase(it);
    st->closed = true;
    c.inbound_bytes_ -= st->inbox_bytes;
    c.ring_bytes_ -= st->inbox_room + st->batch_room;
    st->inbox_room = st->batch_room = 0;
    st->counted = false;
    c.uncount_stream(*st);
    c.drop_outbox(*st);
    if (c.role_ == H2Session::Role::Server) c.open_streams_.fetch_sub(1, std::memory_order_relaxed);
    if (c.streams_.empty()) c.mark_idle();
    if (c.role_ == H2Session::Role::Client) {
      if (!st->status) {
        switch (error_code) {
          case NGHTTP2_REFUSED_STREAM:
            st->status = Status(StatusCode::Unavailable, "stream refused by the server");
            break;
          case NGHTTP2_CANCEL:
            st->status = Status(StatusCode::Cancelled, "stream cancelled by the server");
            break;
          case NGHTTP2_NO_ERROR:
            st->status = Status(StatusCode::Internal, "stream closed without a status");
            break;
          default:
            st->status = Status(StatusCode::Internal,
                                "stream terminated by RST_STREAM with error code: " +
                                    std::to_string(error_code));
        }
      }
    } else if (!st->local_finished) {
      st->cancelled = true;
    }
    st->deadline_timer.cancel();
    notify(st->event);
    notify(c.state_event_);
    return 0;
  }

  static int on_frame_send(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    H2Session& c = self(ud);
    if (c.role_ != H2Session::Role::Server) return 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      StreamState* st = stream(s, frame->hd.stream_id);
      // The response is complete; a client still sending is told to stop.
      if (st != nullptr && !st->remote_ended)
        nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Chooses how much of a stream's queue the next DATA frame carries; the bytes
  // themselves are copied once, by send_data, straight into the write batch.
  static ssize_t read_data(nghttp2_session* s, int32_t id, uint8_t*, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, st->outbox_bytes);
    if (n == st->outbox_bytes && st->local_end_requested) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (st->has_trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = to_nv(st->pending_trailers);
        nghttp2_submit_trailer(s, id, nv.data(), nv.size());
        st->has_trailers = false;
      }
    } else if (n == 0) {
      st->data_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  // Writes one DATA frame (header, padding, the queued message bytes) into the
  // write loop's batch: the message bytes' only copy between encoder and socket.
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                       nghttp2_data_source* source, void* ud) {
    H2Session& c = self(ud);
    auto* st = static_cast<StreamState*>(source->ptr);
    Bytes& out = c.batch_;
    const std::size_t padlen = frame->data.padlen;
    out.insert(out.end(), framehd, framehd + 9);
    if (padlen > 0) out.push_back(static_cast<std::uint8_t>(padlen - 1));
    bool was_full = st->outbox_bytes >= c.opts_.stream_send_buffer;
    std::size_t n = 0;
    while (n < length && !st->outbox.empty()) {
      FrameBytes& front = st->outbox.front();
      std::size_t take = std::min(length - n, front.size() - st->out_offset);
      const std::uint8_t* from = front.data() + st->out_offset;
      if (c.gather_ && take >= kGatherMin) {
        c.pieces_.push_back({out.size(), from, take});
        c.piece_bytes_ += take;
      } else {
        out.insert(out.end(), from, from + take);
      }
      n += take;
      st->out_offset += take;
      if (st->out_offset == front.size()) {
        // Its bytes may still be a piece of the coming write: kept until then.
        // Copied whole into the batch: its room can serve the writer's next
        // batch at once. One a piece of the coming write points into is not
        // handed out again (a write in flight may still read it).
        if (!c.pieces_.empty())
          c.pinned_.push_back(std::move(front));
        else
          give_back_frame_buffer(std::move(front));
        st->outbox.pop_front();
        st->out_offset = 0;
      }
    }
    // The queue cannot shrink between read_data and here: both run inside one
    // nghttp2_session_mem_send, on the connection's executor.
    if (n != length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (padlen > 1) out.insert(out.end(), padlen - 1, 0);
    st->outbox_bytes -= n;
    c.outbound_bytes_ -= n;
    if (n > 0 && (was_full || st->outbox_bytes < c.opts_.stream_send_buffer)) notify(st->event);
    if (n > 0) c.relieve();
    return 0;
  }

  // DATA frames as large as the peer takes, up to kMaxDataFrame: a 16 KiB message
  // and its prefix then leave in one frame instead of two.
  static ssize_t data_length(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                             int32_t stream_window, uint32_t peer_max_frame, void*) {
    std::int64_t n = std::min<std::int64_t>({session_window, stream_window, peer_max_frame, kMaxDataFrame});
    return static_cast<ssize_t>(std::max<std::int64_t>(n, 1));
  }
};

std::shared_ptr<H2Session> H2Session::create(asio::any_io_executor ex,
                                               net::Stream stream, Role role,
                                               SessionOptions options, RequestHandler on_request) {
  return std::shared_ptr<H2Session>(
      new H2Session(std::move(ex), std::move(stream), role, options, std::move(on_request)));
}

H2Session::H2Session(asio::any_io_executor ex, net::Stream stream, Role role,
                       SessionOptions options, RequestHandler on_request)
    : ex_(std::move(ex)),
      stream_(std::move(stream)),
      role_(role),
      opts_(options),
      on_request_(std::move(on_request)),
      write_event_(ex_),
      state_event_(ex_),
      keepalive_timer_(ex_),
      age_timer_(ex_),
      settle_timer_(ex_),
      idle_timer_(ex_) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &SessionCallbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &SessionCallbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &SessionCallbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &SessionCallbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &SessionCallbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &SessionCallbacks::on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &SessionCallbacks::send_data);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, &SessionCallbacks::data_length);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // We give window back as the application reads, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 1u << 20);
  // Our own reset limit decides (GOAWAY ENHANCE_YOUR_CALM); nghttp2's sits above it.
  nghttp2_option_set_stream_reset_rate_limit(opt, std::uint64_t{opts_.reset_burst} * 4,
                                             std::uint64_t{opts_.resets_per_second} * 4);
  if (role_ == Role::Client) {
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
  } else {
    nghttp2_session_server_new2(&session_, cbs, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
}

H2Session::~H2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void H2Session::start() {
  if (started_) return;
  started_ = true;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts_.stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, std::clamp<std::uint32_t>(opts_.max_frame_size, 16384, 16777215)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, opts_.max_header_list_size},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  // A server may not send ENABLE_PUSH; a client announces it off.
  std::size_t count = role_ == Role::Client ? 5 : 4;
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, count);
  if (opts_.connection_window > 65535)
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(opts_.connection_window));
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->write_loop(); }, asio::detached);
  if (opts_.keepalive_interval.count() > 0)
    asio::co_spawn(ex_, [self]() { return self->keepalive_loop(); }, asio::detached);
  if (role_ == Role::Server && opts_.max_connection_age.count() > 0)
    asio::co_spawn(ex_, [self]() { return self->age_loop(); }, asio::detached);
  mark_idle();
  if (role_ == Role::Server && opts_.max_idle.count() > 0) {
    asio::co_spawn(ex_, [self]() { return self->idle_loop(); }, asio::detached);
  }
}

asio::awaitable<std::expected<void, Error>> H2Session::wait_ready() {
  auto self = shared_from_this();
  while (!ready_ && !dead_) co_await wait_event(state_event_);
  if (ready_ && !dead_) co_return std::expected<void, Error>();
  co_return std::unexpected(failure_.value_or(Error(Error::Kind::HandshakeFailed)));
}

asio::awaitable<void> H2Session::wait_closed() {
  auto self = shared_from_this();
  while (!dead_) co_await wait_event(state_event_);
}

std::span<std::uint8_t> H2Session::read_room() {
  // The last slice may have gone on another thread (base::sole_owner).
  const auto unshared = [](const ReadBuffer& b) { return base::sole_owner(b.owner); };
  if (read_buf_.owner != nullptr && unshared(read_buf_)) {
    // The reader keeps up: one buffer does, and the spares a lag left are let go.
    read_used_ = 0;
    read_spares_.clear();
  } else if (read_buf_.owner == nullptr || kReadChunk - read_used_ < kMinReadRoom) {
    ReadBuffer next;
    for (auto it = read_spares_.begin(); it != read_spares_.end(); ++it) {
      if (unshared(*it)) {
        next = std::move(*it);
        read_spares_.erase(it);
        break;
      }
    }
    if (read_buf_.owner != nullptr) {
      if (read_spares_.size() >= kReadSpares) read_spares_.erase(read_spares_.begin());
      read_spares_.push_back(std::move(read_buf_));
    }
    if (next.owner == nullptr) {
      live_read_buffers_->fetch_add(1, std::memory_order_relaxed);
      g_live_read_buffers.fetch_add(1, std::memory_order_relaxed);
      std::shared_ptr<std::uint8_t> bytes(new std::uint8_t[kReadChunk], ReadBufferRelease{live_read_buffers_});
      next.data = bytes.get();
      next.owner = std::move(bytes);
    }
    read_buf_ = std::move(next);
    read_used_ = 0;
  }
  return {read_buf_.data + read_used_, kReadChunk - read_used_};
}

const std::shared_ptr<const void>& H2Session::chunk_owner(const std::uint8_t* data, std::size_t len) const {
  static const std::shared_ptr<const void> none;
  const std::uint8_t* begin = read_buf_.data;
  if (begin == nullptr || data < begin || data + len > begin + kReadChunk) return none;
  // Too many buffers are held already: copy, so held messages pin no more of
  // them. Counted at their full size they stay within the memory budget too.
  const std::size_t most = std::min(kMaxLiveReadBuffers, opts_.connection_memory_budget / kReadChunk);
  if (live_read_buffers_->load(std::memory_order_relaxed) >= most) return none;
  return read_buf_.owner;
}

asio::awaitable<void> H2Session::read_loop() {
  auto self = shared_from_this();
  while (!dead_) {
    const std::span<std::uint8_t> room = read_room();
    auto [ec, n] = co_await stream_.read_some(asio::buffer(room.data(), room.size()));
    if (dead_) co_return;
    if (ec) {
      fail(ec == asio::error::eof ? Error::with_text(Error::Kind::ConnectionClosed, "connection closed by peer")
                                  : Error(Error::Kind::ConnectionClosed, base::io_cause(ec)));
      co_return;
    }
    read_used_ += n;
    in_recv_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, room.data(), n);
    in_recv_ = false;
    if (rv < 0) {
      // nghttp2 has queued a GOAWAY where the fault allows one; flush it, then close.
      log::debug(kLogTarget, "closing connection on a protocol error",
                 log::kv("error", nghttp2_strerror(static_cast<int>(rv))));
      // The write loop sends that GOAWAY and then closes, since nghttp2 wants neither
      // read nor write any more; the guard closes a peer that does not take it.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      protocol_failure_ = Error::with_text(Error::Kind::ProtocolError,
                                           nghttp2_strerror(static_cast<int>(rv)));
      kick();
      asio::co_spawn(
          ex_,
          [self]() -> asio::awaitable<void> {
            asio::steady_timer guard(self->ex_);
            guard.expires_after(std::chrono::seconds(1));
            error_code ec;
            co_await guard.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            self->fail(*self->protocol_failure_);
          },
          asio::detached);
      co_return;
    }
    // The write loop is woken only when the bytes read left it something to do:
    // frames to answer with (SETTINGS or PING acks, window updates), DATA the
    // peer's window now lets out, or a session nghttp2 is done with. A burst of
    // DATA it merely takes in leaves it asleep, instead of waking it to find
    // nothing to send after every read.
    if (nghttp2_session_want_write(session_) != 0 || nghttp2_session_want_read(session_) == 0) kick();
  }
}

bool H2Session::collect() {
  // Everything nghttp2 has ready goes into one write: control frames as nghttp2
  // serialised them, DATA frames by send_data (copied, or gathered in pieces).
  Bytes& out = batch_;
  out.clear();
  pieces_.clear();
  piece_bytes_ = 0;
  pinned_.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      fail(Error::with_text(Error::Kind::ProtocolError, nghttp2_strerror(static_cast<int>(n))));
      return false;
    }
    if (n > 0) out.insert(out.end(), data, data + n);
    if (n == 0 || out.size() + piece_bytes_ >= kWriteBatch) return true;
  }
}

void H2Session::write_directly() {
  if (!collect()) return;
  if (!pieces_.empty()) {
    // Pieces gathered from the queued messages: the loop writes them, as it
    // writes every gathered batch.
    collected_ = true;
    kick();
    return;
  }
  if (batch_.empty()) {
    // Nothing to send (no window, say); the loop looks again when woken, and
    // now if the session is over.
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) kick();
    return;
  }
  direct_write_ = true;
  auto self = shared_from_this();
  asio::async_write(stream_, asio::buffer(batch_), net::TransferAll{},
                    asio::bind_executor(ex_, [self](error_code ec, std::size_t) {
                      self->direct_write_ = false;
                      if (self->dead_) return;
                      if (ec) {
                        self->fail(Error(Error::Kind::ConnectionClosed, base::io_cause(ec)));
                        return;
                      }
                      // What was queued meanwhile, or the session's end, is the loop's.
                      if (nghttp2_session_want_write(self->session_) != 0 ||
                          nghttp2_session_want_read(self->session_) == 0)
                        self->kick();
                    }));
}

asio::awaitable<void> H2Session::write_loop() {
  auto self = shared_from_this();
  Bytes& out = batch_;
  out.reserve(kWriteBatch + kMaxDataFrame + 64);
  gather_ = stream_.gathers();
  while (!dead_) {
    if (direct_write_) {
      // A writer's write is on its way (write_directly); its end wakes the
      // loop when something is left to do.
      loop_parked_ = true;
      co_await wait_event(write_event_);
      loop_parked_ = false;
      continue;
    }
    if (!std::exchange(collected_, false) && !collect()) co_return;
    if (!out.empty() || !pieces_.empty()) {
      error_code ec;
      if (pieces_.empty()) {
        auto [wec, written] = co_await stream_.write_all(asio::buffer(out));
        ec = wec;
      } else {
        gather_bufs_.clear();
        std::size_t at = 0;
        for (const Piece& p : pieces_) {
          if (p.at > at) gather_bufs_.push_back(asio::buffer(out.data() + at, p.at - at));
          gather_bufs_.push_back(asio::buffer(p.data, p.size));
          at = p.at;
        }
        if (out.size() > at) gather_bufs_.push_back(asio::buffer(out.data() + at, out.size() - at));
        auto [wec, written] = co_await stream_.write_all(gather_bufs_);
        ec = wec;
      }
      if (dead_) co_return;
      if (ec) {
        fail(Error(Error::Kind::ConnectionClosed, base::io_cause(ec)));
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      if (role_ == Role::Server && !goaway_received_) {
        // Our GOAWAY is written; closing while the peer's bytes sit unread would
        // reset the connection and destroy it before the peer reads it. The read
        // loop keeps draining until the peer closes, for a second at most.
        auto until = deadline_after(Clock::now(), opts_.close_linger);
        asio::steady_timer linger(ex_);
        while (!dead_ && Clock::now() < until) {
          linger.expires_after(std::chrono::milliseconds(10));
          error_code ignored;
          co_await linger.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (dead_) co_return;
      }
      if (protocol_failure_) {
        fail(*protocol_failure_);
      } else {
        fail(Error::with_text(Error::Kind::ConnectionClosed,
                              goaway_received_ ? "peer sent GOAWAY" : "connection finished"));
      }
      co_return;
    }
    loop_parked_ = true;
    co_await wait_event(write_event_);
    loop_parked_ = false;
  }
}

asio::awaitable<void> H2Session::keepalive_loop() {
  auto self = shared_from_this();
  while (!dead_) {
    error_code ec;
    keepalive_timer_.expires_after(opts_.keepalive_interval);
    co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (dead_) co_return;
    if (!opts_.keepalive_while_idle && streams_.empty()) continue;
    ping_outstanding_ = true;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    kick();
    keepalive_timer_.expires_after(opts_.keepalive_timeout);
    co_await keepalive_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (dead_) co_return;
    if (ping_outstanding_) {
      log::info(kLogTarget, "keepalive ping timed out, closing connection");
      fail(Error(Error::Kind::KeepaliveTimeout));
      co_return;
    }
  }
}

asio::awaitable<void> H2Session::idle_loop() {
  auto self = shared_from_this();
  while (!dead_ && !goaway_sent_) {
    const Clock::time_point due = deadline_after(idle_since(), opts_.max_idle);
    if (streams_.empty() && Clock::now() >= due) {
      log::debug(kLogTarget, "closing a connection that held no stream for its idle time");
      goaway();
      co_return;
    }
    // While streams are open the connection is not idle: look again one idle
    // time on (the last stream's end restarts the count).
    idle_timer_.expires_at(streams_.empty() ? due : deadline_after(Clock::now(), opts_.max_idle));
    error_code ec;
    co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> H2Session::age_loop() {
  auto self = shared_from_this();
  error_code ec;
  age_timer_.expires_after(opts_.max_connection_age);
  co_await age_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (dead_ || ec) co_return;
  log::debug(kLogTarget, "max connection age reached, sending GOAWAY");
  goaway();
  if (opts_.max_connection_age_grace.count() == 0) co_return;
  age_timer_.expires_after(opts_.max_connection_age_grace);
  co_await age_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (dead_ || ec) co_return;
  terminate(Error::with_text(Error::Kind::ConnectionClosed, "max connection age grace expired"));
}

void H2Session::goaway() {
  if (dead_ || goaway_sent_) return;
  goaway_sent_ = true;
  notify(state_event_);
  if (role_ == Role::Server) {
    // First a notice with the highest stream id, so requests already on the wire are
    // not lost; the final GOAWAY names the last stream we took.
    nghttp2_submit_shutdown_notice(session_);
    kick();
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self]() -> asio::awaitable<void> {
          asio::steady_timer t(self->ex_);
          t.expires_after(std::chrono::milliseconds(100));
          error_code ec;
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          self->submit_final_goaway();
        },
        asio::detached);
  } else {
    submit_final_goaway();
  }
}

void H2Session::submit_final_goaway() {
  if (dead_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void H2Session::terminate(Error why) {
  if (dead_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  fail(std::move(why));
}

void H2Session::cancel_all(Error why) {
  if (dead_) return;
  for (auto& [id, st] : streams_) {
    if (!st->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (role_ == Role::Server && !st->local_finished) st->cancelled = true;
    notify(st->event);
  }
  // Not terminate_session: that would drop the queued resets in favour of the GOAWAY.
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  // The write loop closes once the resets and the GOAWAY are out; the guard closes a
  // peer that does not read them.
  protocol_failure_ = why;
  kick();
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, why]() -> asio::awaitable<void> {
        asio::steady_timer guard(self->ex_);
        guard.expires_after(std::chrono::milliseconds(500));
        error_code ec;
        co_await guard.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        self->fail(why);
      },
      asio::detached);
}

void H2Session::fail(Error why) {
  if (dead_) return;
  dead_.store(true, std::memory_order_release);
  failure_ = why;
  stream_.close();
  keepalive_timer_.cancel();
  age_timer_.cancel();
  settle_timer_.cancel();
  idle_timer_.cancel();
  base::CausePtr cause = base::to_cause(why);
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (role_ == Role::Client) {
      if (!st->status) st->status = Status(StatusCode::Unavailable, why.display(), cause);
    } else if (!st->local_finished) {
      st->cancelled = true;
    }
    st->deadline_timer.cancel();
    notify(st->event);
  }
  // The map keeps the states alive until the session, which points at them, is gone.
  notify(write_event_);
  notify(state_event_);
}

std::expected<std::shared_ptr<StreamState>, Status> H2Session::open_stream(const HeaderList& headers) {
  if (!usable()) {
    base::CausePtr cause = failure_ ? base::to_cause(*failure_) : nullptr;
    return std::unexpected(Status(StatusCode::Unavailable, "connection is not available", cause));
  }
  auto st = std::make_shared<StreamState>(ex_, opts_.max_recv_message);
  auto nv = to_nv(headers);
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = &SessionCallbacks::read_data;
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &prd, st.get());
  if (id < 0)
    return std::unexpected(Status(StatusCode::Unavailable, nghttp2_strerror(id)));
  st->id = id;
  streams_.emplace(id, st);
  kick();
  return st;
}

void H2Session::send_response_headers(StreamState& st, const HeaderList& headers) {
  if (dead_ || st.closed || st.response_submitted) return;
  st.response_submitted = true;
  auto nv = to_nv(headers);
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = &SessionCallbacks::read_data;
  nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), &prd);
  kick();
}

void H2Session::finish_server_stream(StreamState& st, const Status& status, const HeaderList& trailing) {
  if (dead_ || st.closed || st.local_finished) return;
  st.local_finished = true;
  HeaderList block;
  if (!st.response_submitted) {
    block.push_back({":status", "200"});
    block.push_back({"content-type", "application/grpc"});
  }
  block.push_back({"grpc-status", std::to_string(static_cast<unsigned>(status.code))});
  if (!status.message.empty()) block.push_back({"grpc-message", percent_encode(status.message)});
  block.insert(block.end(), trailing.begin(), trailing.end());
  if (!st.response_submitted) {
    st.response_submitted = true;
    drop_outbox(st);
    auto nv = to_nv(block);
    nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), nullptr);
  } else {
    st.pending_trailers = std::move(block);
    st.has_trailers = true;
    st.local_end_requested = true;
    resume(st);
  }
  st.deadline_timer.cancel();
  notify(st.event);
  kick();
}

void H2Session::refuse_http(StreamState& st, unsigned http_status, const HeaderList& headers) {
  if (dead_ || st.closed || st.response_submitted) return;
  st.response_submitted = true;
  st.local_finished = true;
  HeaderList block;
  block.push_back({":status", std::to_string(http_status)});
  block.insert(block.end(), headers.begin(), headers.end());
  auto nv = to_nv(block);
  nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), nullptr);
  notify(st.event);
  kick();
}

void H2Session::drop_outbox(StreamState& st) {
  outbound_bytes_ -= st.outbox_bytes;
  // Pieces of the coming write may point into them (nghttp2 can close a stream
  // within the very mem_send that cut its DATA frames).
  if (!pieces_.empty())
    for (FrameBytes& b : st.outbox) pinned_.push_back(std::move(b));
  st.outbox.clear();
  st.outbox_bytes = 0;
  st.out_offset = 0;
}

void H2Session::resume_data(StreamState& st) {
  if (st.data_deferred && !dead_ && !st.closed) {
    st.data_deferred = false;
    nghttp2_session_resume_data(session_, st.id);
  }
}

void H2Session::resume(StreamState& st) {
  resume_data(st);
  kick();
}

asio::awaitable<bool> H2Session::write(std::shared_ptr<StreamState> st, FrameBytes framed) {
  auto self = shared_from_this();
  const std::size_t size = framed.size();
  // A frame that waits is held all the same: the budget counts it meanwhile.
  std::size_t waiting = 0;
  for (;;) {
    bool ended = dead_ || st->closed || st->cancelled || st->local_end_requested ||
                 (role_ == Role::Client && st->status.has_value()) ||
                 (role_ == Role::Server && st->local_finished);
    if (ended) {
      other_bytes_ -= waiting;
      co_return false;
    }
    bool stream_room = st->outbox_bytes == 0 || st->outbox_bytes + size <= opts_.stream_send_buffer;
    // One message larger than the whole budget still goes once nothing else is queued.
    bool budget_room = outbound_bytes_ == 0 || held_bytes() - waiting + size <= opts_.connection_memory_budget;
    if (stream_room && budget_room) break;
    if (waiting == 0) {
      waiting = size;
      other_bytes_ += waiting;
    }
    if (!budget_room) ++budget_waiters_;
    co_await wait_event(st->event);
    if (!budget_room) --budget_waiters_;
  }
  other_bytes_ -= waiting;
  st->outbox_bytes += framed.size();
  outbound_bytes_ += framed.size();
  st->outbox.push_back(std::move(framed));
  if (loop_parked_ && !direct_write_ && !collected_ && !in_recv_) {
    // The write loop waits with nothing of its own to write: the frame goes
    // to the socket from here, one wake-up of the loop sooner. (Not from a
    // handler that nghttp2's receive started inline: nghttp2 is in the middle
    // of a frame there.)
    resume_data(*st);
    write_directly();
  } else if (direct_write_) {
    // The end of the write on its way finds this frame (nghttp2 wants to
    // write again) and wakes the loop for it: no wake-up now that the loop
    // would only answer by waiting again.
    resume_data(*st);
  } else {
    resume(*st);
  }
  co_return true;
}

bool H2Session::writes_at_once(const StreamState& st) const {
  const bool ended = dead_ || st.closed || st.cancelled || st.local_end_requested ||
                     (role_ == Role::Client && st.status.has_value()) ||
                     (role_ == Role::Server && st.local_finished);
  // With nothing queued outbound, write takes any frame without a wait (the
  // stream's buffer and the budget let one frame in alone).
  return !ended && st.outbox_bytes == 0 && outbound_bytes_ == 0 && loop_parked_ && !direct_write_ &&
         !collected_ && !in_recv_;
}

bool H2Session::write_now(StreamState& st, FrameBytes& framed) {
  if (!writes_at_once(st)) return false;
  st.outbox_bytes += framed.size();
  outbound_bytes_ += framed.size();
  st.outbox.push_back(std::move(framed));
  resume_data(st);
  write_directly();
  return true;
}

void H2Session::end_client_stream(StreamState& st) {
  if (dead_ || st.closed || st.local_end_requested) return;
  st.local_end_requested = true;
  st.local_finished = true;
  resume(st);
}

asio::awaitable<bool> H2Session::wait_inbound(std::shared_ptr<StreamState> st, InboundMessages* batch) {
  for (;;) {
    // The rings are settled here, where the reader's are at hand: a reader
    // that takes messages one at a time has the inbox alone to settle.
    if (st->settle_due || (ring_bytes_ > 0 && over_budget())) settle_rings(*st, batch);
    if (st->cancelled) co_return false;
    if (!st->inbox.empty()) co_return true;
    if (inbound_over(*st)) co_return false;
    caught_up(*st);
    co_await wait_event(st->event);
  }
}

void H2Session::took_inbound(StreamState& st, std::size_t bytes, const InboundMessages* batch) {
  st.inbox_bytes -= bytes;
  if (st.counted) {
    inbound_bytes_ -= bytes;
    // Short of memory, an emptied inbox keeps no room for the next burst.
    if (ring_bytes_ > 0 && over_budget()) st.inbox.trim();
    account_rings(st, batch);
  }
  release_consumed(st);
  relieve();
}

void H2Session::account_rings(StreamState& st, const InboundMessages* batch) {
  if (!st.counted) return;
  ring_bytes_ -= st.inbox_room + st.batch_room;
  st.inbox_room = st.inbox.extra_bytes();
  if (batch != nullptr) st.batch_room = batch->extra_bytes();
  ring_bytes_ += st.inbox_room + st.batch_room;
  if (ring_bytes_ > 0) arm_settle();
}

void H2Session::settle_rings(StreamState& st, InboundMessages* batch) {
  st.settle_due = false;
  const bool short_of_memory = over_budget();
  for (InboundMessages* ring : {&st.inbox, batch}) {
    if (ring == nullptr) continue;
    if (short_of_memory)
      ring->trim();
    else
      ring->settle();
  }
  account_rings(st, batch);
  relieve();
}

void H2Session::arm_settle() {
  if (settling_ || dead_ || opts_.ring_settle_period.count() <= 0) return;
  settling_ = true;
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->settle_loop(); }, asio::detached);
}

asio::awaitable<void> H2Session::settle_loop() {
  auto self = shared_from_this();
  // Each period's end is told to the readers of streams whose rings keep
  // room; each settles its rings when it next comes for messages (woken for
  // it when it waits), since the batch ring is in its hands. The loop ends
  // once no room is kept; the next that is starts it again.
  while (!dead_ && ring_bytes_ > 0) {
    settle_timer_.expires_after(opts_.ring_settle_period);
    error_code ec;
    co_await settle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (dead_) break;
    for (auto& [id, st] : streams_) {
      if (st->inbox_room + st->batch_room == 0) continue;
      st->settle_due = true;
      notify(st->event);
    }
  }
  settling_ = false;
}

asio::awaitable<std::optional<Bytes>> H2Session::read(std::shared_ptr<StreamState> st) {
  auto self = shared_from_this();
  reader_returned(*st);
  // A message already queued is taken without a nested wait.
  if ((st->cancelled || st->inbox.empty()) && !co_await wait_inbound(st)) co_return std::nullopt;
  Bytes msg = std::move(st->inbox.front()).take();
  st->inbox.pop_front();
  // The reader holds it until it comes back for the next one.
  if (st->counted) {
    st->lent_bytes = msg.size();
    other_bytes_ += st->lent_bytes;
  }
  took_inbound(*st, msg.size());
  co_return msg;
}

void H2Session::recycle(StreamState& st, InboundMessages& done) {
  reader_returned(st);
  // spare_bytes_ also counts buffers the deframers have taken out since: it is
  // counted afresh once it says full, at most once a call.
  bool recounted = false;
  // Slices the deframer cut hold no buffer, and their shares go with the
  // ring's at once: only the stretch of messages that may hold one is walked,
  // so a burst of slices is taken back without a walk.
  for (std::size_t i = done.holding_begin(), end = done.holding_end(); i < end; ++i) {
    InboundMessage& m = done[i];
    const std::size_t capacity = m.capacity();
    if (capacity == 0 || capacity > kSpareCapacity) continue;
    if (spare_bytes_ + capacity > kSpareBytes) {
      if (recounted) break;
      recounted = true;
      spare_bytes_ = 0;
      for (const Bytes& b : spare_) spare_bytes_ += b.capacity();
      if (spare_bytes_ + capacity > kSpareBytes) break;
    }
    spare_bytes_ += capacity;
    spare_.push_back(std::move(m).release_buffer());
  }
  done.clear();
  if (ring_bytes_ > 0 && over_budget() && done.trim()) {
    account_rings(st, &done);
    relieve();
  } else if (done.extra_bytes() != st.batch_room) {
    account_rings(st, &done);
  }
}

void H2Session::stop_reading(StreamState& st, InboundMessages& done) {
  recycle(st, done);
  { InboundMessages gone(std::move(done)); }  // `done` is left empty, with no slots
  st.inbox.trim();  // the session's own: no reader holds it between reads
  account_rings(st, &done);
  relieve();
}

bool H2Session::inbound_over(const StreamState& st) const {
  return dead_ || st.closed || st.remote_ended || (role_ == Role::Client && st.status.has_value()) ||
         (role_ == Role::Server && st.local_finished);
}

asio::awaitable<bool> H2Session::read_batch(std::shared_ptr<StreamState> st, InboundMessages& out,
                                            std::size_t max_bytes) {
  auto self = shared_from_this();
  reader_returned(*st);
  // `out` is the caller's batch ring, settled with the inbox. A stream with
  // messages queued and nothing to settle goes straight on, without the
  // nested frame of a wait: that is every batch of a busy stream.
  const bool ready =
      !st->settle_due && !st->cancelled && !st->inbox.empty() && !(ring_bytes_ > 0 && over_budget());
  if (!ready && !co_await wait_inbound(st, &out)) co_return false;
  std::size_t taken = 0;
  if (out.empty() && st->inbox_bytes <= max_bytes && out.capacity() >= st->inbox.capacity()) {
    // All of it fits: the queues trade places, with no walk over the messages.
    // Not where the inbox would get less room than it has: the next read
    // would grow it again (a 256 KiB read brings thousands of small messages).
    taken = st->inbox_bytes;
    out.swap(st->inbox);
  } else {
    taken = st->inbox.move_front_to(out, max_bytes);
  }
  // The reader holds the batch until it hands it back (recycle) or reads again.
  if (st->counted) {
    st->lent_bytes = taken;
    other_bytes_ += taken;
  }
  took_inbound(*st, taken, &out);
  co_return true;
}

void H2Session::relieve() {
  const bool over = over_budget();
  // Over the budget, writers still look again once nothing is queued: what
  // holds the budget then (held messages, frames that wait) leaves only when
  // one of them goes.
  if (over && (budget_waiters_ == 0 || outbound_bytes_ != 0)) return;
  // Streams whose window was held back for the budget get it now; writers waiting
  // for the budget look again. Both walks happen only while someone waits.
  for (auto& [id, st] : streams_) {
    if (!over && st->unconsumed > 0) release_consumed(*st);
    if (budget_waiters_ > 0) notify(st->event);
  }
}

void H2Session::uncount_stream(StreamState& st) {
  other_bytes_ -= st.partial_bytes + st.lent_bytes + st.charged_bytes;
  st.partial_bytes = st.lent_bytes = st.charged_bytes = 0;
}

bool H2Session::charge(StreamState& st, std::size_t bytes) {
  if (dead_ || st.closed || over_budget() || held_bytes() + bytes > opts_.connection_memory_budget) return false;
  st.charged_bytes += bytes;
  other_bytes_ += bytes;
  return true;
}

bool H2Session::allow_reset() {
  auto now = Clock::now();
  if (reset_refill_ == Clock::time_point{}) {
    reset_refill_ = now;
    reset_tokens_ = opts_.reset_burst;
  }
  double elapsed = std::chrono::duration<double>(now - reset_refill_).count();
  reset_refill_ = now;
  reset_tokens_ = std::min<double>(opts_.reset_burst, reset_tokens_ + elapsed * opts_.resets_per_second);
  if (reset_tokens_ < 1) return false;
  reset_tokens_ -= 1;
  return true;
}

void H2Session::release_consumed(StreamState& st) {
  if (st.unconsumed == 0 || st.inbox_bytes > opts_.stream_recv_buffer || over_budget()) return;
  if (!dead_ && !st.closed) nghttp2_session_consume(session_, st.id, st.unconsumed);
  st.unconsumed = 0;
  kick();
}

void H2Session::fell_behind(StreamState& st) {
  const std::uint32_t behind =
      base::CpuContention::here() ? std::max(opts_.stream_contended_window, opts_.stream_behind_window)
                                  : opts_.stream_behind_window;
  const std::uint32_t cut = std::min(behind, opts_.stream_window);
  if (dead_ || st.closed || cut == opts_.stream_window || (st.cut_window != 0 && st.cut_window <= cut)) return;
  // Lowering it takes back no credit the peer holds: nghttp2 leaves that much
  // of what we consume unacknowledged instead.
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id, static_cast<std::int32_t>(cut)) == 0)
    st.cut_window = cut;
}

void H2Session::caught_up(StreamState& st) {
  if (st.cut_window == 0 || dead_ || st.closed) return;
  // Doubled rather than given back whole: a reader that empties its stream
  // once, between two bursts, is not yet keeping up, and the whole window
  // would queue here again.
  const std::uint64_t doubled = std::uint64_t{st.cut_window} * 2;
  const std::uint32_t next = doubled >= opts_.stream_window ? opts_.stream_window : static_cast<std::uint32_t>(doubled);
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, st.id, static_cast<std::int32_t>(next)) != 0)
    return;
  st.cut_window = next == opts_.stream_window ? 0 : next;
  kick();  // the WINDOW_UPDATE that grants the room
}

void H2Session::reset(StreamState& st, std::uint32_t error_code) {
  if (dead_ || st.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, error_code);
  kick();
}

void H2Session::on_remote_end(StreamState& st) {
  st.remote_ended = true;
  if (st.deframer.mid_message()) {
    inbound_failure(st, Status(StatusCode::Internal, "stream ended inside a message"));
    return;
  }
  if (role_ == Role::Client && !st.status) {
    if (!st.trailers.empty())
      st.status = status_from_block(st.trailers, st.http_status);
    else
      st.status = Status(StatusCode::Internal, "server closed the stream without sending trailers");
  }
  notify(st.event);
}

void H2Session::inbound_failure(StreamState& st, const Status& status) {
  if (role_ == Role::Client) {
    if (!st.status) st.status = status;
    reset(st, NGHTTP2_CANCEL);
  } else {
    finish_server_stream(st, status, {});
  }
  notify(st.event);
}

void H2Session::arm_deadline(const std::shared_ptr<StreamState>& st, Clock::time_point deadline) {
  st->deadline = deadline;
  if (deadline == Clock::time_point::max()) return;
  st->deadline_timer.expires_at(deadline);
  std::weak_ptr<StreamState> ws = st;
  std::weak_ptr<H2Session> wc = weak_from_this();
  st->deadline_timer.async_wait([ws, wc](error_code ec) {
    if (ec) return;
    auto s = ws.lock();
    auto c = wc.lock();
    if (s && c) c->on_deadline(*s);
  });
}

void H2Session::on_deadline(StreamState& st) {
  if (role_ == Role::Client) {
    if (st.status) return;
    st.status = Status(StatusCode::DeadlineExceeded, "Deadline Exceeded");
    reset(st, NGHTTP2_CANCEL);
  } else {
    if (st.local_finished) return;
    finish_server_stream(st, Status(StatusCode::DeadlineExceeded, "Deadline Exceeded"), {});
    st.cancelled = true;
  }
  notify(st.event);
}

}  // namespace vorn::rpc
