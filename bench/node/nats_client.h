// NatsClient: the smallest client of the NATS text protocol that the node
// benchmark needs to drive a nats-server the way it drives a node: CONNECT,
// SUB, PUB (with an optional reply subject), and reading MSG frames, answering
// the server's PINGs on the way. Blocking sockets on the calling thread; one
// thread per client. It is a comparison peer, not a product client: no TLS,
// no reconnection, no headers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bench {

class NatsClient {
 public:
  // One delivered message: its subject, reply subject (may be empty) and payload.
  struct Msg {
    std::string subject;
    std::string reply;
    std::string payload;
  };

  NatsClient() = default;
  ~NatsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // Connects to 127.0.0.1:`port`, reads INFO, sends CONNECT and waits for the
  // PONG that says the server took it. Empty on success, else the reason.
  std::string connect(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return "socket: " + std::string(std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return "connect: " + std::string(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that stops talking ends a read after 10 s instead of hanging the run.
    set_read_timeout(10000);
    auto info = read_line();
    if (!info || !info->starts_with("INFO ")) return "no INFO from the server";
    if (!write_all("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"vorn-bench\"}\r\nPING\r\n"))
      return "CONNECT not sent";
    return flush() ? std::string() : "no PONG after CONNECT";
  }

  bool subscribe(std::string_view subject, int sid) {
    return write_all("SUB " + std::string(subject) + " " + std::to_string(sid) + "\r\n");
  }

  // Queues one PUB in the write buffer; send() or flush() puts it on the wire.
  void publish(std::string_view subject, std::string_view reply, std::string_view payload) {
    out_ += "PUB ";
    out_ += subject;
    if (!reply.empty()) {
      out_ += ' ';
      out_ += reply;
    }
    out_ += ' ';
    out_ += std::to_string(payload.size());
    out_ += "\r\n";
    out_ += payload;
    out_ += "\r\n";
    if (out_.size() >= kWriteBatch) send();
  }

  // Writes what publish() queued.
  bool send() {
    if (out_.empty()) return true;
    const bool ok = write_all(out_);
    out_.clear();
    return ok;
  }

  // PING, then read until PONG: everything sent before has been processed.
  bool flush() {
    if (!send() || !write_all("PING\r\n")) return false;
    for (;;) {
      auto line = read_line();
      if (!line) return false;
      if (*line == "PONG") return true;
      if (*line == "PING" && !write_all("PONG\r\n")) return false;
      if (line->starts_with("-ERR")) return false;
      if (line->starts_with("MSG ")) {
        if (!skip_msg_body(*line)) return false;
      }
    }
  }

  // The next MSG; nullopt when the connection ends or the server reports an error.
  std::optional<Msg> next() {
    for (;;) {
      auto line = read_line();
      if (!line) return std::nullopt;
      if (line->starts_with("MSG ")) return read_msg(*line);
      if (*line == "PING") {
        if (!write_all("PONG\r\n")) return std::nullopt;
        continue;
      }
      if (line->starts_with("-ERR")) {
        last_error_ = *line;
        return std::nullopt;
      }
      // +OK, PONG, INFO: nothing to do.
    }
  }

  const std::string& last_error() const { return last_error_; }

  // How long one read may wait; a read that waits longer ends next() empty.
  void set_read_timeout(int millis) {
    timeval limit{millis / 1000, (millis % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

 private:
  static constexpr std::size_t kWriteBatch = 64 * 1024;
  static constexpr std::size_t kReadChunk = 256 * 1024;

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fill() {
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > kReadChunk) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = in_.size();
    in_.resize(old + kReadChunk);
    const ssize_t n = ::recv(fd_, in_.data() + old, kReadChunk, 0);
    in_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    return n > 0;
  }

  std::optional<std::string> read_line() {
    for (;;) {
      const auto end = in_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = in_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  bool read_exact(std::size_t n, std::string& into) {
    while (in_.size() - pos_ < n) {
      if (!fill()) return false;
    }
    into.assign(in_, pos_, n);
    pos_ += n;
    return true;
  }

  // "MSG <subject> <sid> [reply] <bytes>": 3 or 4 fields after MSG.
  static bool parse_msg_line(std::string_view line, Msg& msg, std::size_t& bytes) {
    std::vector<std::string_view> parts;
    line.remove_prefix(4);
    while (!line.empty()) {
      const auto sp = line.find(' ');
      parts.push_back(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line.remove_prefix(sp + 1);
    }
    if (parts.size() != 3 && parts.size() != 4) return false;
    msg.subject = std::string(parts[0]);
    msg.reply = parts.size() == 4 ? std::string(parts[2]) : std::string();
    bytes = 0;
    for (char c : parts.back()) {
      if (c < '0' || c > '9') return false;
      bytes = bytes * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  }

  std::optional<Msg> read_msg(const std::string& line) {
    Msg msg;
    std::size_t bytes = 0;
    if (!parse_msg_line(line, msg, bytes)) return std::nullopt;
    std::string tail;
    if (!read_exact(bytes, msg.payload) || !read_exact(2, tail) || tail != "\r\n") return std::nullopt;
    return msg;
  }

  bool skip_msg_body(const std::string& line) { return read_msg(line).has_value(); }

  int fd_ = -1;
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::string last_error_;
};

}  // namespace vorn::bench
