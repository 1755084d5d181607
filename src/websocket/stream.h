// WsByteStream: one established WebSocket as the data path's link stream. Every
// binary message carries exactly one encoded Message; text messages are refused
// with close 1003. Serves both ends: the listener's upgraded connections (server
// role) and the dialler's (client role).
//
// Two tasks on the connection's executor do the work and stop together through a
// pump token: the reader (frames in, Messages and statuses onto the inbound queue,
// automatic pong and close answers onto the control queue) and the writer (stop
// signals first, then control frames, then Messages). The reader reads in large
// chunks and decodes every frame a chunk holds before it reads again, each
// message straight into its inbound slot, a run of them at a time; the writer
// takes every Message queued when it looks, frames them back to back into one
// buffer (the gRPC link's Batcher, with binary frames for its framing) and
// writes them at once, so a burst costs a few writes rather than one each. Only the writer writes, and it closes the connection when it ends, which
// also ends a read in progress; so the reader never has to race its reads.
//
// Queue sizes: 128 Messages each way (what a slow peer can make this node hold),
// 8 control frames (answers beyond that are dropped rather than stalling reads).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/cancellation.h"
#include "datapath/header_mac.h"
#include "datapath/link_stream.h"
#include "net/stream.h"
#include "websocket/frame.h"

namespace vorn::websocket {

inline constexpr std::string_view kStreamLogTarget = "vorn_datapath::websocket::stream";
// As deep as a gRPC link's (dataplane_rpc/open_channel.h, kGrpcLinkCapacity,
// says what a deeper queue costs and what it measured).
inline constexpr datapath::LinkCapacity kWsLinkCapacity{128, 128};
inline constexpr std::size_t kControlQueueCapacity = 8;
inline constexpr std::string_view kTextCloseReason = "unsupported data: text frames not accepted";
// Once a link is to end (a stop, a drain, the reader's own close), the write in
// progress and the close frame have this long; then the connection is closed. A
// peer that stopped reading would otherwise hold the link and its task for ever.
inline constexpr std::chrono::seconds kStopWriteLimit{2};

// A link's watch on its peer: a ping every `interval`, and the connection
// closed when its pong has not come within `timeout`. A peer, or a route, that
// went silent with the connection still open is found so, as HTTP/2 pings find
// it on a gRPC link, and a dialled link is dialled again.
struct Liveness {
  std::chrono::milliseconds interval{0};  // 0: no pings
  std::chrono::milliseconds timeout{0};
};

// A connection past its opening handshake. `leftover` holds bytes read past the
// handshake, which are the first frame bytes. The stream's executor must serialise
// its handlers (a strand, or an io_context run by one thread).
struct WebSocket {
  std::shared_ptr<net::Stream> stream;
  Role role = Role::Server;
  std::vector<std::uint8_t> leftover;
  Liveness liveness;
};

// What the writer sends besides Messages.
struct ControlFrame {
  enum class Kind : std::uint8_t { Pong, Close, Ping };
  Kind kind = Kind::Pong;
  std::uint16_t code = kCloseNormal;
  std::vector<std::uint8_t> payload;  // pong payload, or close reason
};

// Starts the two tasks and returns the data path's side of the link. Cancelling
// `link_token` sends close 1000 and ends the link; so does a stop of `drain`,
// wherever the tasks wait (a full inbound queue included). Dropping every copy of
// the outbound sender closes the connection without a close frame. Cancelling
// `abort` closes the connection at once, without a close frame, even while the
// writer waits on a peer that stopped reading (a slow consumer's close); the
// link then ends as a lost one, `link_token` untouched. With `signing`, the
// writer signs the routing headers of what it sends, a run of them at a time,
// once the data path has installed the link's key there.
datapath::LinkStream start_ws_byte_stream(WebSocket ws, base::CancellationToken link_token,
                                          std::optional<std::stop_token> drain = std::nullopt,
                                          std::optional<base::CancellationToken> abort = std::nullopt,
                                          std::shared_ptr<const datapath::header_mac::WriterSigning> signing = nullptr);

}  // namespace vorn::websocket
