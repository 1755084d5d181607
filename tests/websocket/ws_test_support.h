// A raw WebSocket peer for the listener's tests: it writes HTTP and frames byte for
// byte (masked, as a client must) and reads frames back with our decoder, so each
// case can send exactly the broken or unusual thing it is about.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proto/builder.h"
#include "rpc/rpc_test_support.h"
#include "support/run_test.h"
#include "websocket/frame.h"

namespace vorn::websocket::test {

namespace asio = boost::asio;

// A small Subscribe from org/ns/a to org/ns/b, told apart by its id.
inline proto::Message sample(std::uint64_t id) {
  return *proto::Message::builder()
              .source(proto::Name::from_strings("org", "ns", "a"))
              .destination(proto::Name::from_strings("org", "ns", "b"))
              .subscription_id(id)
              .build_subscribe();
}

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using rpc::test::sleep_for;

inline std::string upgrade_text(std::string_view method, std::string_view target, std::string_view version = "13",
                                std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
         std::string(version) + "\r\n" + std::string(extra) + "\r\n";
}

struct RawPeer {
  tcp::socket socket;
  std::string head;  // the response head as it is read
  FrameDecoder decoder;

  // `local` is the peer's own role: a client (the default) reads unmasked frames.
  explicit RawPeer(tcp::socket s, Role local = Role::Client) : socket(std::move(s)), decoder(local) {}

  static asio::awaitable<RawPeer> connect(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_return RawPeer(std::move(s));
  }

  asio::awaitable<void> send(std::string_view text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
  }
  asio::awaitable<void> send(const std::vector<std::uint8_t>& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }
  asio::awaitable<void> send_frame(Opcode op, std::span<const std::uint8_t> payload, bool fin = true) {
    co_await send(encode_frame(op, payload, fin, random_mask()));
  }

  // The response head ("HTTP/1.1 101 ...\r\n...\r\n\r\n"), or empty when the
  // connection closed first.
  asio::awaitable<std::string> read_head() {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::string();
    std::string text = head.substr(0, n);
    // Everything after the head belongs to the frames.
    if (head.size() > n) decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(head.data()) + n, head.size() - n));
    head.clear();
    co_return text;
  }

  // The next frame, or nullopt once the connection ends (or after `limit`).
  struct Frame {
    Opcode opcode;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint16_t> code;
  };
  asio::awaitable<std::optional<Frame>> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto ev = decoder.poll();
      if (!ev) co_return std::nullopt;
      if (*ev) co_return Frame{(*ev)->opcode, {(*ev)->payload.begin(), (*ev)->payload.end()}, (*ev)->close_code};
      auto room = decoder.prepare();
      auto left = end - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) co_return std::nullopt;
      auto r = co_await (socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                asio::as_tuple(asio::use_awaitable)) ||
                         sleep_for(std::chrono::duration_cast<rpc::Clock::duration>(left)));
      if (r.index() == 1) co_return std::nullopt;
      auto [ec, n] = std::get<0>(r);
      if (ec) co_return std::nullopt;
      decoder.commit(n);
    }
  }

  // True once the server has closed the connection (a read sees the end).
  asio::awaitable<bool> closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::array<char, 256> buf{};
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = end - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) co_return false;
      auto r = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         sleep_for(std::chrono::duration_cast<rpc::Clock::duration>(left)));
      if (r.index() == 1) co_return false;
      auto [ec, n] = std::get<0>(r);
      if (ec) co_return true;
    }
  }
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Two connected loopback sockets: the first dialled, the second accepted.
inline asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopback_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket dialled(ex);
  co_await dialled.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair<tcp::socket, tcp::socket>(std::move(dialled), std::move(accepted));
}

}  // namespace vorn::websocket::test
