// What hostile clients can make a server hold, measured as the server process's
// resident memory (and descriptors), under each pattern the server must bound:
//   zero-window echo   a client that announces INITIAL_WINDOW_SIZE 0 and opens
//                      echo streams with 1 MiB messages (an rpc server with an
//                      echoing handler: the node has no such method)
//   partial bodies     streams that each send a 4 MiB message one byte short
//   pending links      OpenChannel streams on a default node that never negotiate
//   idle preface       connections that send the preface and SETTINGS only
//   negotiated links   applications attached as they attach (one dialled and
//                      negotiated link each, on a connection of its own)
// Each pattern runs against a fresh server process: one connection, then the
// whole listener (several connections at once). Figures: the server's resident
// memory before, while the clients hold on, and 3 s after they have gone.
//
//   hostile_bench [--vornctl PATH] [--quick] [--only N]   (N: a pattern's place above, from 0)
// The node is `vornctl vorn start` from the built-in template on a loopback
// port (PATH defaults to the vornctl beside this build's bin/).
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "proto/service.h"
#include "rpc/raw_h2.h"
#include "rpc/child_process.h"
#include "rpc/server.h"
#include "support/app_client.h"
#include "support/rpc_handlers.h"

namespace {

using namespace vorn::rpc;
using namespace std::chrono_literals;
using vorn::rpc::test::ChildProcess;
using vorn::rpc::test::RawClient;

// The child side: an rpc server with the echo handler and the default options,
// its port on stdout, until stdin closes.
int serve_echo() {
  asio::io_context io;
  Server server(io.get_executor(), ServerOptions{});
  server.add_method("/t.S/Echo", vorn::rpc::test::echo_each);
  auto bound = server.listen(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) return 1;
  std::printf("%u\n", static_cast<unsigned>(bound->port()));
  std::fflush(stdout);
  std::thread watch([&io] {
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    io.stop();
  });
  auto guard = asio::make_work_guard(io);
  io.run();
  watch.join();
  return 0;
}

std::size_t rss_of(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t total = 0, resident = 0;
  if (!(statm >> total >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t fds_of(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct ServerProcess {
  std::unique_ptr<ChildProcess> child;
  std::uint16_t port = 0;
  pid_t pid = 0;
};

ServerProcess start_echo(const std::string& self) {
  ServerProcess p;
  p.child = std::make_unique<ChildProcess>(std::vector<std::string>{self, "--serve-echo"});
  if (auto line = p.child->read_line(std::chrono::seconds(10))) p.port = static_cast<std::uint16_t>(std::stoi(*line));
  p.pid = p.child->pid();
  return p;
}

ServerProcess start_node(const std::string& vornctl) {
  ServerProcess p;
  p.port = free_port();
  p.child = std::make_unique<ChildProcess>(
      std::vector<std::string>{vornctl, "vorn", "start", "--endpoint", "127.0.0.1:" + std::to_string(p.port)});
  p.pid = p.child->pid();
  for (int i = 0; i < 500 && !accepts(p.port); ++i) std::this_thread::sleep_for(20ms);
  return p;
}

// Whether a new client gets the server's SETTINGS within a second.
bool served(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  asio::write(s, asio::buffer(preface), ec);
  asio::write(s, asio::buffer(settings, 9), ec);
  s.non_blocking(true);
  char buf[64];
  for (int i = 0; i < 100; ++i) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (!ec && n > 0) return true;
    if (ec && ec != asio::error::would_block) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Pattern {
  const char* name;
  bool on_node;
  std::uint32_t client_window;
  std::size_t message;  // 0: no message
  bool one_byte_short;
  const char* path;
  int streams;               // on the one connection
  int listener_connections;  // then this many at once
  int listener_streams;      // with this many streams each
  bool links = false;        // applications with a negotiated link each, not raw clients
};

// `count` applications attached to the node, each with its link negotiated, held
// while the node's memory is read; the row's fields as run_pattern prints them.
void run_links(const Pattern& p, int count, const std::string& vornctl) {
  ServerProcess srv = start_node(vornctl);
  std::this_thread::sleep_for(300ms);
  const std::size_t before = rss_of(srv.pid);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::vector<std::unique_ptr<vorn::test::AppClient>> apps;
  int failed = 0;
  std::promise<void> attached;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      auto app = co_await vorn::test::AppClient::attach(io.get_executor(), "http://127.0.0.1:" + std::to_string(srv.port),
                                                        "bench-" + std::to_string(i));
      if (app) apps.push_back(std::move(*app));
      else ++failed;
    }
    attached.set_value();
  }, asio::detached);
  attached.get_future().wait();
  std::this_thread::sleep_for(500ms);
  const std::size_t peak = std::max(before, rss_of(srv.pid));
  const std::size_t fds = fds_of(srv.pid);
  const bool others = served(srv.port);
  std::promise<void> dropped;
  asio::post(io, [&] {
    apps.clear();
    dropped.set_value();
  });
  dropped.get_future().wait();
  std::this_thread::sleep_for(3s);
  const std::size_t after = rss_of(srv.pid);
  work.reset();
  io.stop();
  runner.join();
  auto mib = [](std::size_t b) { return static_cast<double>(b) / (1 << 20); };
  std::printf("| %s | %d x 1 (%d refused) | %.0f | %.0f | +%.0f | %.0f | %zu | - | - | %s |\n", p.name, count, failed,
              mib(before), mib(peak), mib(peak - std::min(peak, before)), mib(after), fds, others ? "yes" : "no");
  std::fflush(stdout);
  srv.child->close_stdin();
}

void pump_all(std::vector<std::unique_ptr<RawClient>>& clients, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : clients) c->pump(1, false);
    std::this_thread::sleep_for(1ms);
  }
}

void run_pattern(const Pattern& p, int connections, int streams, const std::string& self, const std::string& vornctl) {
  ServerProcess srv = p.on_node ? start_node(vornctl) : start_echo(self);
  if (srv.port == 0 || srv.pid <= 0) {
    std::printf("| %s | %d | server did not start |\n", p.name, connections);
    return;
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t before = rss_of(srv.pid);
  std::size_t peak = before;
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < connections; ++i) {
      auto c = std::make_unique<RawClient>(srv.port, p.client_window);
      if (p.message > 0) {
        c->message = vorn::rpc::test::grpc_frame(p.message);
        if (p.one_byte_short) c->message.pop_back();
      }
      clients.push_back(std::move(c));
    }
    if (streams == 0) {
      pump_all(clients, 5);
    } else {
      for (int opened = 0; opened < streams; opened += 10) {
        for (auto& c : clients)
          for (int i = 0; i < 10; ++i) c->open_echo(true, p.path);  // no message: the request stays open
        pump_all(clients, 3);
        peak = std::max(peak, rss_of(srv.pid));
      }
    }
    for (int r = 0; r < 10; ++r) {
      pump_all(clients, 30);
      peak = std::max(peak, rss_of(srv.pid));
    }
    const std::size_t fds = fds_of(srv.pid);
    const bool others = served(srv.port);
    std::size_t closed = 0;
    std::size_t streams_ended = 0;
    for (auto& c : clients) {
      closed += c->peer_closed ? 1 : 0;
      streams_ended += static_cast<std::size_t>(c->streams_closed);
    }
    clients.clear();
    std::this_thread::sleep_for(3s);
    const std::size_t after = rss_of(srv.pid);
    auto mib = [](std::size_t b) { return static_cast<double>(b) / (1 << 20); };
    std::printf("| %s | %d x %d | %.0f | %.0f | +%.0f | %.0f | %zu | %zu | %zu | %s |\n", p.name, connections,
                streams, mib(before), mib(peak), mib(peak - std::min(peak, before)), mib(after), fds, streams_ended,
                closed, others ? "yes" : "no");
    std::fflush(stdout);
  }
  srv.child->close_stdin();
}

}  // namespace

int main(int argc, char** argv) {
  std::string vornctl;
  bool quick = false;
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serve-echo") return serve_echo();
    if (a == "--vornctl" && i + 1 < argc) vornctl = argv[++i];
    if (a == "--quick") quick = true;
    if (a == "--only" && i + 1 < argc) only = std::stoi(argv[++i]);
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (vornctl.empty())
    vornctl = (std::filesystem::path(self).parent_path().parent_path().parent_path() / "bin" / "vornctl").string();
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  const char* open_channel = vorn::proto::kOpenChannelPath.data();
  const Pattern patterns[] = {
      // The listener rows stay small enough that a server without bounds (which
      // grows about 1.1 MiB per echo stream here) does not take the machine.
      {"zero-window echo, 1 MiB", false, 0, 1u << 20, false, "/t.S/Echo", quick ? 200 : 1000, 4, 200},
      {"partial bodies, 4 MiB - 1", false, 65535, 4u << 20, true, "/t.S/Echo", 100, 4, 100},
      {"pending links (no negotiation)", true, 65535, 0, false, open_channel, 1000, 10, 1000},
      {"idle preface only", true, 65535, 0, false, "", 0, quick ? 300 : 1500, 0},
      {"negotiated links", true, 65535, 0, false, "", 1, quick ? 100 : 400, 1, true},
  };
  std::printf("| pattern | connections x streams | RSS before MiB | RSS held MiB | grown MiB | RSS 3 s after MiB | "
              "server fds | streams ended | clients closed by server | new client served |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n");
  for (int n = 0; n < static_cast<int>(std::size(patterns)); ++n) {
    if (only >= 0 && n != only) continue;
    const Pattern& p = patterns[n];
    if (p.links) {
      run_links(p, 1, vornctl);
      run_links(p, p.listener_connections, vornctl);
      continue;
    }
    run_pattern(p, 1, p.streams, self, vornctl);
    run_pattern(p, p.listener_connections, p.listener_streams, self, vornctl);
  }
  return 0;
}
