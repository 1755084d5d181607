// A node's TLS doors and dials against peers that take a TCP connection and then
// never speak: silent clients of a wss:// and of a gRPC TLS listener are closed at
// the handshake limit, give back their descriptors and their place under the cap,
// and hold little memory meanwhile, while a real TLS client is served; a wss://
// dial to a silent server ends at its connect timeout, and a signal during it
// ends the node within its drain timeout.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "base/sanitizer_build.h"
#include "e2e/node_dir.h"
#include "e2e/process.h"
#include "e2e/serving.h"
#include "net/tls.h"
#include "support/run_test.h"
#include "support/test_certs.h"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A socket connected to 127.0.0.1:`port` that never sends a byte; -1 when the
// connect failed.
int silent_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed the connection (a read sees its end, or a
// reset) before `deadline`.
bool closed_by_peer(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN) return errno == ECONNRESET;
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    (void)e;
    ++n;
  }
  return n;
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class TlsLimits : public NodeDir {
 protected:
  vorn::test::TestCa ca_;
  vorn::test::PemPair leaf_ = ca_.issue("node", {"IP:127.0.0.1"});

  std::string tls_source() {
    const std::string cert = write("cert.pem", leaf_.cert);
    const std::string key = write("key.pem", leaf_.key);
    return fmt::format("            source: {{type: file, cert: \"{}\", key: \"{}\"}}\n", cert, key);
  }

  std::shared_ptr<const net::TlsClientContext> client_tls() {
    auto c = net::TlsClientContext::create({.roots = {net::pem_certificates(ca_.cert_pem()).value(), false}});
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // A TLS client that finishes its handshake (ALPN `alpn`) and, for a WebSocket
  // path, is upgraded: what the node answered, or the error.
  std::string real_client(std::uint16_t port, std::vector<std::string> alpn, bool upgrade) {
    asio::io_context io;
    std::string answer = "<not run>";
    test::run_test(
        io,
        [&]() -> asio::awaitable<void> {
          auto connector = net::tls_connector(net::tcp_connector("127.0.0.1", port), client_tls(), "127.0.0.1", alpn);
          auto s = co_await connector(io.get_executor());
          if (!s) {
            answer = "<" + s.error().display() + ">";
            co_return;
          }
          if (!upgrade) {
            answer = "alpn " + s->info().alpn;
            co_return;
          }
          const std::string request =
              "GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
          co_await s->write_all(asio::buffer(request));
          std::string head(12, '\0');
          auto [ec, n] = co_await asio::async_read(*s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
          answer = ec ? "<" + ec.message() + ">" : head;
          s->close();
        },
        5s);
    return answer;
  }
};

// 200 silent clients on a wss:// listener and as many on a gRPC TLS listener, and
// two on a wss:// listener capped at 2: the node closes every one at the 10 s
// handshake limit with the WARN, its descriptors return, it held little memory for
// them, and a real TLS client is served on each listener; on the capped one, once
// the silent two are gone.
TEST_F(TlsLimits, SilentClientsOfTlsListenersAreClosedAtTheHandshakeLimit) {
  constexpr int kSilent = 200;
  const std::uint16_t wss = free_loopback_port();
  const std::uint16_t capped = free_loopback_port();
  const std::uint16_t grpc = free_loopback_port();
  const std::string source = tls_source();
  const std::string path = write(
      "node.yaml", fmt::format("runtime:\n  n_cores: 2\n  drain_timeout: 2s\n"
                               "services:\n  vorn/t:\n    node_id: node-t\n    dataplane:\n      servers:\n"
                               "        - endpoint: \"wss://127.0.0.1:{0}/link\"\n          tls:\n{3}"
                               "        - endpoint: \"wss://127.0.0.1:{1}/link\"\n"
                               "          max_concurrent_streams: 2\n          tls:\n{3}"
                               "        - endpoint: \"127.0.0.1:{2}\"\n          tls:\n{3}",
                               wss, capped, grpc, source));
  Child node({kVornctlPath, "vorn", "start", "--config", path}, env_with_tmp());
  ASSERT_TRUE(node.wait_for_output("service started service=vorn/t")) << node.out();
  const std::size_t fds_before = open_descriptors(node.pid());
  const std::size_t rss_before = resident_bytes(node.pid());

  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(silent_connection(wss));
  for (int i = 0; i < kSilent; ++i) silent.push_back(silent_connection(grpc));
  for (int i = 0; i < 2; ++i) silent.push_back(silent_connection(capped));
  for (int fd : silent) ASSERT_GE(fd, 0);
  // The node has taken them all into their handshakes.
  for (int i = 0; i < 500 && open_descriptors(node.pid()) < fds_before + silent.size(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(open_descriptors(node.pid()), fds_before + silent.size());
  const std::size_t rss_held = resident_bytes(node.pid());

  // Served while the silent ones wait: a real client on each uncapped listener.
  EXPECT_EQ(real_client(wss, {}, true), "HTTP/1.1 101");
  EXPECT_EQ(real_client(grpc, {"h2"}, false), "alpn h2");
  // The capped listener has no permit left for it yet.
  EXPECT_NE(real_client(capped, {}, true), "HTTP/1.1 101");

  // Each silent one is closed by the node (the reads give up 20 s from now).
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  int closed = 0;
  for (int fd : silent) closed += closed_by_peer(fd, give_up) ? 1 : 0;
  EXPECT_EQ(closed, static_cast<int>(silent.size()));
  EXPECT_TRUE(node.wait_for_count("websocket TLS handshake timed out timeout=10s", kSilent + 2, 5s));
  for (int i = 0; i < 300 && open_descriptors(node.pid()) > fds_before + 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(node.pid()), fds_before + 4);
  // A permit of the capped listener is free again.
  EXPECT_EQ(real_client(capped, {}, true), "HTTP/1.1 101");
  for (int fd : silent) ::close(fd);

  // What the node held for the 402 handshakes that never began: the TLS
  // stream's own record buffers and the library's state, not a read-ahead
  // buffer each (256 KiB).
  const double per_connection = static_cast<double>(rss_held > rss_before ? rss_held - rss_before : 0) / silent.size();
  RecordProperty("rss_per_silent_tls_connection_bytes", static_cast<int>(per_connection));
#if !VORN_THREAD_SANITIZER
  // (Under the thread sanitizer resident memory is mostly its shadow.)
  EXPECT_LT(per_connection, 128.0 * 1024) << "resident " << rss_before << " -> " << rss_held;
#endif

  node.signal(SIGINT);
  const auto status = node.wait_for(10s);
  ASSERT_TRUE(status.has_value()) << node.out();
  EXPECT_EQ(*status, 0) << node.out() << node.err();
}

// A wss:// peer killed outright (no close frame, no TLS close_notify) is an
// abrupt end: the node it was linked to says nothing above DEBUG about it.
TEST_F(TlsLimits, AKilledTlsPeerLeavesNothingAboveDebugInTheLog) {
  const std::uint16_t wss = free_loopback_port();
  const std::string server = write(
      "a.yaml", fmt::format("runtime:\n  n_cores: 2\n  drain_timeout: 2s\n"
                            "services:\n  vorn/a:\n    node_id: node-a\n    dataplane:\n      servers:\n"
                            "        - endpoint: \"wss://127.0.0.1:{}/link\"\n          tls:\n{}",
                            wss, tls_source()));
  const std::string client = write(
      "b.yaml", fmt::format("runtime:\n  n_cores: 2\n  drain_timeout: 2s\n"
                            "services:\n  vorn/b:\n    node_id: node-b\n    dataplane:\n      servers:\n"
                            "        - endpoint: \"127.0.0.1:0\"\n          tls:\n            insecure: true\n"
                            "      clients:\n        - endpoint: \"wss://127.0.0.1:{}/link\"\n"
                            "          connection_type: peer\n          tls:\n            insecure_skip_verify: true\n",
                            wss));
  Child a({kVornctlPath, "vorn", "start", "--config", server}, env_with_tmp());
  ASSERT_TRUE(a.wait_for_output("service started service=vorn/a")) << a.out();
  {
    Child b({kVornctlPath, "vorn", "start", "--config", client}, env_with_tmp());
    ASSERT_TRUE(b.wait_for_output("client connected endpoint=wss://")) << b.out();
    ASSERT_TRUE(a.wait_for_output("completed full sync for peer")) << a.out();
    b.signal(SIGKILL);
    b.wait();
  }
  // Time for the end to reach the node and be logged, if it were.
  std::this_thread::sleep_for(1s);
  a.signal(SIGINT);
  ASSERT_EQ(a.wait(), 0) << a.out();
  const std::string out = a.out();
  const std::string after_link = out.substr(out.find("completed full sync for peer"));
  const std::string until_stop = after_link.substr(0, after_link.find("received signal Ctrl-C"));
  EXPECT_EQ(until_stop.find(" ERROR "), std::string::npos) << until_stop;
  EXPECT_EQ(until_stop.find(" WARN "), std::string::npos) << until_stop;
}

}  // namespace
}  // namespace vorn::e2e
