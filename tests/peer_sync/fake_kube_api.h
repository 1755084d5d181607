// A small Kubernetes API server of our own on loopback, for discovery tests: it
// serves the EndpointSlice list and watch of one namespace, keeps a history of
// changes so a watch from a version replays what came after it, and lets a test
// change slices, send bookmarks, end or expire watches (410) and fail requests.
// It runs on a thread of its own; every call is safe from the test's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::test {

struct SliceEndpoint {
  std::string pod;
  std::string address;
  // With nullopt the `conditions` key is left out altogether, which differs from an explicit
  // false.
  std::optional<bool> ready = true;
};

// An EndpointSlice object exposing `port` with the given endpoints.
inline nlohmann::json endpoint_slice(const std::string& name, std::uint16_t port,
                                     const std::vector<SliceEndpoint>& endpoints) {
  // Made an array up front, so that a slice without endpoints carries `[]` and not null.
  nlohmann::json eps = nlohmann::json::array();
  for (const auto& e : endpoints) {
    nlohmann::json ep = {{"addresses", {e.address}}, {"targetRef", {{"kind", "Pod"}, {"name", e.pod}}}};
    if (e.ready) ep["conditions"] = {{"ready", *e.ready}};
    eps.push_back(ep);
  }
  // The JSON library turns a braced list into an object when each element is a pair starting with
  // a string, and into an array otherwise. The extra braces around the port therefore make `ports`
  // an array of one object.
  return {{"kind", "EndpointSlice"},
          {"metadata", {{"name", name}, {"labels", {{"kubernetes.io/service-name", "vorn"}}}}},
          {"addressType", "IPv4"},
          {"ports", {{{"name", "data"}, {"port", port}, {"protocol", "TCP"}}}},
          {"endpoints", eps}};
}

// Slices, history and watchers are touched on the server's thread alone, which is why they need no
// lock: public calls go there through run(), and the counters are atomic so they can be read
// directly.
class FakeKubeApi {
 public:
  static constexpr const char* kToken = "fake-api-token";

  // Port 0 lets the system pick a free one, read here before the thread starts. The accept loop is
  // queued first so that io_.run() finds work and does not return at once. The thread starts in
  // the body, when the members declared after it are already constructed.
  FakeKubeApi() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeKubeApi() {
    // Closing happens on the server's thread because acceptor and watchers are in use there.
    // stop() makes run() return although coroutines are still suspended, and the join keeps the
    // members alive until then.
    boost::asio::post(io_, [this] {
      acceptor_.close();
      for (auto& w : watchers_) w->close();
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // A kubeconfig whose current context points at this server with its token.
  std::string write_kubeconfig(const std::string& path) const {
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // path is returned.
    std::ofstream(path) << fmt::format(
        "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
        "clusters:\n- name: fake\n  cluster:\n    server: http://127.0.0.1:{}\n"
        "users:\n- name: node\n  user:\n    token: {}\n"
        "contexts:\n- name: test\n  context:\n    cluster: fake\n    user: node\n",
        port_, kToken);
    return path;
  }

  void put_slice(const nlohmann::json& slice) {
    run([&] {
      const std::string name = slice["metadata"]["name"];
      // A name put again after delete_slice is ADDED once more; one first stored quietly is
      // already known, so its next put is MODIFIED.
      const char* type = slices_.contains(name) ? "MODIFIED" : "ADDED";
      slices_[name] = slice;
      record(type, slice);
    });
  }
  void delete_slice(const std::string& name) {
    run([&] {
      auto it = slices_.find(name);
      // An unknown name sends no event and leaves the version alone.
      if (it == slices_.end()) return;
      nlohmann::json gone = it->second;
      slices_.erase(it);
      record("DELETED", gone);
    });
  }
  // Changes a slice without telling the open watches: only a list sees it.
  void put_slice_quietly(const nlohmann::json& slice) {
    // The version rises but history gets no entry, so a later watch from an older version does not
    // replay the change either.
    run([&] {
      ++version_;
      slices_[slice["metadata"]["name"]] = slice;
    });
  }
  void delete_slice_quietly(const std::string& name) {
    run([&] {
      ++version_;
      slices_.erase(name);
    });
  }
  void bookmark() {
    // Goes to the watches open now and not into history, so a watch opened later never sees this
    // bookmark.
    run([&] {
      ++version_;
      broadcast(nlohmann::json{{"type", "BOOKMARK"},
                               {"object", {{"kind", "EndpointSlice"},
                                           {"metadata", {{"resourceVersion", std::to_string(version_)}}}}}}
                    .dump());
    });
  }
  // Versions before the current one can no longer be watched from (410).
  void expire_history() {
    // With the version at 5, a watch from 4 is then refused and one from 5 still works. Watches
    // already open carry on.
    run([&] { oldest_ = version_; });
  }
  // The server ends every open watch as a watch timeout would.
  void end_watches() {
    run([&] {
      // The end mark queues behind lines already waiting, so those are still delivered. Each
      // serve() holds its own pointer to its watcher, so clearing the list frees nothing in use.
      for (auto& w : watchers_) w->finish();
      watchers_.clear();
    });
  }
  // The next `n` requests are answered with `status`.
  void fail_next(int n, unsigned status) {
    // Lists and watches both use up the count. A failed request shows in requests() and targets(),
    // but not in lists() or watches().
    run([&] {
      failures_ = n;
      failure_status_ = status;
    });
  }

  std::size_t lists() const { return lists_.load(); }
  // Rises before the watcher is registered. A put_slice made in between is replayed from history;
  // a bookmark is not.
  std::size_t watches() const { return watches_.load(); }
  std::size_t requests() const { return requests_.load(); }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    run([&] { out = targets_; });
    return out;
  }
  std::string last_authorization() {
    std::string out;
    // Requests without the header leave the earlier value standing.
    run([&] { out = authorization_; });
    return out;
  }

 private:
  struct Watcher {
    boost::asio::experimental::channel<void(boost::system::error_code, std::string)> lines;
    // try_send never waits, so a slow client cannot stall the server's thread; in return a test
    // must keep fewer than 256 lines pending per watch, replayed ones included.
    explicit Watcher(boost::asio::io_context& io) : lines(io, 256) {}
    void send(const std::string& line) { lines.try_send(boost::system::error_code{}, line); }
    // An empty string marks the end; it cannot be mistaken for an event, which is always dumped
    // JSON.
    void finish() { lines.try_send(boost::system::error_code{}, std::string()); }
    void close() { lines.close(); }
  };

  // Runs `f` on the server's thread and waits for it.
  template <class F>
  void run(F&& f) {
    // Must not be called on the server's thread, which would then wait for itself. Capturing by
    // reference works because the caller stays here until `f` has run.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    boost::asio::post(io_, [&] {
      f();
      // Notifying under the lock keeps the caller from returning and destroying `cv` while it is
      // still being used.
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  void record(const char* type, nlohmann::json object) {
    // Raised before stamping, so the event carries the version it leads to: the first put turns 1
    // into 2, a watch from 1 replays it and a watch from 2 does not.
    ++version_;
    object["metadata"]["resourceVersion"] = std::to_string(version_);
    const std::string line = nlohmann::json{{"type", type}, {"object", object}}.dump();
    history_.emplace_back(version_, line);
    broadcast(line);
  }
  void broadcast(const std::string& line) {
    for (auto& w : watchers_) w->send(line);
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so an open watch does not hold up further
      // requests.
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> write(boost::asio::ip::tcp::socket& s, std::string text) {
    (void)co_await boost::asio::async_write(s, boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  static std::string plain(unsigned status, const std::string& body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, body.size(), body);
  }
  // The size is in hex and counts the newline that separates events: a 15-byte line is announced
  // as `10`.
  static std::string chunk(const std::string& line) { return fmt::format("{:x}\r\n{}\n\r\n", line.size() + 1, line); }

  // What a request gets: a whole answer, or the start of a watch from a version.
  struct Answer {
    std::string whole;
    bool watch = false;
    std::uint64_t from = 0;
  };
  // Plain code (no coroutine): g++ 12 miscompiles braced JSON inside one.
  Answer answer(const std::string& head) {
    ++requests_;
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    targets_.push_back(target);
    if (auto at = head.find("Authorization: "); at != std::string::npos)
      authorization_ = head.substr(at + 15, head.find("\r\n", at) - at - 15);
    // Checked after target and token are recorded but before the path, so an injected failure hits
    // any request.
    if (failures_ > 0) {
      --failures_;
      return {plain(failure_status_, R"({"kind":"Status","message":"injected failure"})")};
    }
    // The selector must arrive percent-encoded as written here; a plain `/` or `=` gets the 404.
    if (target.find("/apis/discovery.k8s.io/v1/namespaces/") != 0 ||
        target.find("labelSelector=kubernetes.io%2Fservice-name%3D") == std::string::npos)
      return {plain(404, R"({"kind":"Status","message":"not found"})")};
    if (target.find("watch=1") == std::string::npos) {
      ++lists_;
      nlohmann::json items = nlohmann::json::array();
      for (const auto& [name, sl] : slices_) items.push_back(sl);
      nlohmann::json list = {{"kind", "EndpointSliceList"},
                             {"metadata", {{"resourceVersion", std::to_string(version_)}}},
                             {"items", items}};
      return {plain(200, list.dump())};
    }
    ++watches_;
    Answer a;
    a.watch = true;
    // Without a version `from` stays 0 and asks for the whole history. If no `&` follows, the huge
    // count simply makes substr run to the end.
    if (auto at = target.find("resourceVersion="); at != std::string::npos)
      a.from = std::stoull(target.substr(at + 16, target.find('&', at) - at - 16));
    a.whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The refusal travels as an ERROR event inside a 200 response, followed by the closing chunk;
    // clearing `watch` makes serve() stop after writing it.
    if (a.from < oldest_) {
      a.whole += chunk(R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old resource version"}})");
      a.whole += "0\r\n\r\n";
      a.watch = false;
    }
    return a;
  }
  std::shared_ptr<Watcher> add_watcher(std::uint64_t from) {
    auto watcher = std::make_shared<Watcher>(io_);
    // Replay and registration run without a suspension between them, so no event is missed or sent
    // twice.
    for (const auto& [v, line] : history_)
      if (v > from) watcher->send(line);
    watchers_.push_back(watcher);
    return watcher;
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    boost::asio::streambuf buf;
    auto [ec, n] = co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n",
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    const std::string head(boost::asio::buffers_begin(buf.data()),
                           boost::asio::buffers_begin(buf.data()) + static_cast<long>(n));
    const Answer a = answer(head);
    co_await write(socket, a.whole);
    if (!a.watch) co_return;
    // Changes made while the header was being written are in history by now and get replayed here.
    auto watcher = add_watcher(a.from);
    for (;;) {
      auto [rec, line] = co_await watcher->lines.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec || line.empty()) break;
      // Needs a name: the buffer only points at the bytes, which must last until the write
      // completes.
      const std::string framed = chunk(line);
      auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(framed),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)wn;
      if (wec) break;
    }
    // After end_watches the list no longer holds this watcher and nothing is erased.
    std::erase(watchers_, watcher);
    // The zero-length chunk ends the body, so the client sees a finished response and not a broken
    // one.
    const std::string end = "0\r\n\r\n";
    co_await write(socket, end);
  }

  // Declared first and so destroyed last, after the acceptor and the watchers built on it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // The server thread's own.
  std::map<std::string, nlohmann::json> slices_;
  std::vector<std::pair<std::uint64_t, std::string>> history_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::uint64_t version_ = 1;
  std::uint64_t oldest_ = 0;
  int failures_ = 0;
  unsigned failure_status_ = 500;
  std::vector<std::string> targets_;
  std::string authorization_;
  std::atomic<std::size_t> lists_{0}, watches_{0}, requests_{0};
};

}  // namespace vorn::test
