#include "net/tunnel.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/duration.h"
#include "net/deadline.h"

namespace vorn::net {

namespace {

struct TunnelTarget {
  Connector to_proxy;
  std::string host;
  std::uint16_t port;
  std::string request;
  TunnelProxy proxy;

  base::CausePtr naming_proxy(base::CausePtr cause) const;
};

// `cause` under the proxy's name, when it has one.
base::CausePtr naming(const std::string& proxy_uri, base::CausePtr cause) {
  if (proxy_uri.empty()) return cause;
  return base::make_cause("proxy " + proxy_uri, std::move(cause));
}

base::CausePtr TunnelTarget::naming_proxy(base::CausePtr cause) const { return naming(proxy.uri, std::move(cause)); }

std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return base::format_duration(base::Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
}

// Reads come from the kept bytes first; writes and close go straight through.
class PrefixLayer final : public StreamLayer {
 public:
  PrefixLayer(Stream inner, std::vector<std::uint8_t> prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void read_some(asio::mutable_buffer buf, IoHandler handler) override {
    if (offset_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::memcpy(buf.data(), prefix_.data() + offset_, n);
      offset_ += n;
      if (offset_ == prefix_.size()) std::vector<std::uint8_t>().swap(prefix_), offset_ = 0;
      // Complete as a socket would: never inside the initiating call.
      asio::post(inner_.get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    inner_.async_read_some(buf, std::move(handler));
  }
  void write_some(asio::const_buffer buf, IoHandler handler) override { inner_.async_write_some(buf, std::move(handler)); }
  void close() override { inner_.close(); }
  StreamInfo info() const override { return inner_.info(); }

 private:
  Stream inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t offset_ = 0;
};

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

enum class HeadParse { Incomplete, Ok, Bad };
struct ParsedHead {
  HeadParse state = HeadParse::Incomplete;
  unsigned status = 0;
  std::size_t length = 0;  // bytes of the head, blank line included
};

// An HTTP/1.x response head: "HTTP/1.x SSS reason", header fields, a blank line.
// Lines may end in CR LF or a bare LF.
ParsedHead parse_response_head(std::string_view data) {
  ParsedHead out;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  for (;;) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return out;  // incomplete
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line_no == 0) {
      if (line.size() < 12 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")) ||
          !std::isdigit(static_cast<unsigned char>(line[9])) || !std::isdigit(static_cast<unsigned char>(line[10])) ||
          !std::isdigit(static_cast<unsigned char>(line[11])) || (line.size() > 12 && line[12] != ' ')) {
        out.state = HeadParse::Bad;
        return out;
      }
      out.status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    } else if (line.empty()) {
      out.state = HeadParse::Ok;
      out.length = pos;
      return out;
    } else {
      if (line_no > kMaxTunnelResponseHeaders) {
        out.state = HeadParse::Bad;
        return out;
      }
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos ||
          !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
        out.state = HeadParse::Bad;
        return out;
      }
    }
    ++line_no;
  }
}

// The exchange on a stream to the proxy: the request out, the answer's head in.
// Any bytes past the head already belong to the destination: they come back.
asio::awaitable<std::expected<std::vector<std::uint8_t>, Error>> exchange(const TunnelTarget& t, Stream& stream) {
  auto [wec, wn] = co_await stream.write_all(asio::buffer(t.request));
  if (wec) co_return std::unexpected(Error::tunnel(TunnelFailure::Io, base::make_cause(wec.message())));

  std::string answer(kMaxTunnelResponseHead, '\0');
  std::size_t have = 0;
  for (;;) {
    auto [rec, n] = co_await stream.read_some(asio::buffer(answer.data() + have, answer.size() - have));
    if (rec == asio::error::eof || (!rec && n == 0)) co_return std::unexpected(Error::tunnel(TunnelFailure::UnexpectedEof));
    if (rec) co_return std::unexpected(Error::tunnel(TunnelFailure::Io, base::make_cause(rec.message())));
    have += n;
    auto head = parse_response_head(std::string_view(answer.data(), have));
    if (head.state == HeadParse::Bad) co_return std::unexpected(Error::tunnel(TunnelFailure::Unsuccessful));
    if (head.state == HeadParse::Ok) {
      if (head.status == 407) co_return std::unexpected(Error::tunnel(TunnelFailure::AuthorizationRequired));
      if (head.status != 200) co_return std::unexpected(Error::tunnel(TunnelFailure::Unsuccessful));
      // The destination already spoke (a server that talks first, or a pipelined
      // answer): those bytes are the start of the tunnelled stream.
      std::vector<std::uint8_t> early(answer.begin() + static_cast<std::ptrdiff_t>(head.length),
                                      answer.begin() + static_cast<std::ptrdiff_t>(have));
      co_return early;
    }
    if (have == answer.size()) co_return std::unexpected(Error::tunnel(TunnelFailure::HeadersTooLong));
  }
}

// The exchange's timeout: the proxy named, and how long it had.
Error no_answer(const std::string& proxy_uri, const std::string& host, std::uint16_t port, Clock::duration limit) {
  return Error::tunnel(TunnelFailure::TimedOut,
                       naming(proxy_uri, base::make_cause("no answer to CONNECT " + host + ":" + std::to_string(port) +
                                                          " within " + limit_text(limit))));
}

// Under the caller's bound, each step up to the proxy's answer fails as the
// tunnel's own failure would: the proxy, not the destination, is what did not
// answer in time. Whatever way the tunnel ends, the stage is left to the layers
// above. What the stage holds names the proxy by copies, not by the target that
// holds the stage.
class TunnelStage {
 public:
  explicit TunnelStage(const TunnelTarget& t) : t_(t) {
    if (!t_.proxy.stage) return;
    t_.proxy.stage->enter([uri = t_.proxy.uri](Clock::duration) {
      return Error::tunnel(TunnelFailure::UnderlyingConnection,
                           naming(uri, base::to_cause(Error(Error::Kind::ConnectTimedOut))));
    });
  }
  ~TunnelStage() {
    if (t_.proxy.stage) t_.proxy.stage->leave();
  }
  TunnelStage(const TunnelStage&) = delete;
  TunnelStage& operator=(const TunnelStage&) = delete;
  void awaiting_answer() {
    if (!t_.proxy.stage) return;
    t_.proxy.stage->enter([uri = t_.proxy.uri, host = t_.host, port = t_.port](Clock::duration limit) {
      return no_answer(uri, host, port, limit);
    });
  }

 private:
  const TunnelTarget& t_;
};

asio::awaitable<ConnectResult> open_tunnel(std::shared_ptr<const TunnelTarget> t, asio::any_io_executor ex) {
  TunnelStage stage(*t);
  auto to_proxy = co_await t->to_proxy(ex);
  if (!to_proxy) {
    Error failed = Error::tunnel(TunnelFailure::UnderlyingConnection, t->naming_proxy(base::to_cause(to_proxy.error())));
    // A connect to the proxy that ran out of time is the dial's time running out.
    if (to_proxy.error().timed_out()) co_return std::unexpected(std::move(failed).as_timeout());
    co_return std::unexpected(std::move(failed));
  }
  if (t->host.empty()) co_return std::unexpected(Error::tunnel(TunnelFailure::MissingHost));
  stage.awaiting_answer();
  Stream stream = std::move(*to_proxy);
  // A proxy that accepts and never answers would hold the exchange for as long
  // as it stays silent: the limit closes the stream under it. The stream lives
  // in this frame, which outlives the deadline.
  std::optional<ClosingDeadline> deadline;
  if (t->proxy.answer_limit) deadline.emplace(stream.get_executor(), *t->proxy.answer_limit, [&stream] { stream.close(); });
  auto early = co_await exchange(*t, stream);
  const bool timed_out = deadline && deadline->expired();
  deadline.reset();
  if (timed_out) {
    stream.close();
    co_return std::unexpected(no_answer(t->proxy.uri, t->host, t->port, *t->proxy.answer_limit));
  }
  if (!early) co_return std::unexpected(early.error());
  Stream tunnelled = with_prefix(std::move(stream), std::move(*early));
  co_return tunnelled;
}

}  // namespace

std::string tunnel_request(std::string_view host, std::uint16_t port, const TunnelHeaders& headers) {
  std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (headers.map) {
    bool has_auth = false;
    for (const auto& [name, value] : *headers.map) {
      out += name + ": " + value + "\r\n";
      has_auth = has_auth || name == "proxy-authorization";
    }
    if (headers.credentials && !has_auth) out += "proxy-authorization: " + *headers.credentials + "\r\n";
  } else if (headers.credentials) {
    out += "Proxy-Authorization: " + *headers.credentials + "\r\n";
  }
  out += "\r\n";
  return out;
}

Connector tunnel_connector(Connector to_proxy, std::string host, std::uint16_t port, TunnelHeaders headers,
                           TunnelProxy proxy) {
  auto request = tunnel_request(host, port, headers);
  auto target = std::make_shared<const TunnelTarget>(
      TunnelTarget{std::move(to_proxy), std::move(host), port, std::move(request), std::move(proxy)});
  return [target](asio::any_io_executor ex) { return open_tunnel(target, std::move(ex)); };
}

Connector tunnel_connector(Connector to_proxy, std::string host, std::uint16_t port, TunnelHeaders headers) {
  return tunnel_connector(std::move(to_proxy), std::move(host), port, std::move(headers), TunnelProxy{});
}

Stream with_prefix(Stream inner, std::vector<std::uint8_t> prefix) {
  if (prefix.empty()) return inner;
  return Stream(std::make_unique<PrefixLayer>(std::move(inner), std::move(prefix)));
}

}  // namespace vorn::net
