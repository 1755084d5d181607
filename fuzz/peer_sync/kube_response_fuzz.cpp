// What the Kubernetes API answers peer discovery: an EndpointSlice list, and a
// watch stream cut into lines wherever the network's chunks end. The first byte
// picks the reading; the second sets the chunk sizes of a stream.
//  0: the rest is a list answer's body.
//  1: the rest is a watch stream.
//  2: a list (up to the first NUL), then a watch stream (the rest).
//  3: the rest nested deep in arrays inside an EndpointSlice of a list and of a
//     watch event.
// Every peer reported is a pod other than the node itself, at an http URL of an
// address with the configured port and nothing else; Added and Removed pair up
// (no peer announced twice, none removed that was not announced, at the address
// it was announced at) and agree with the watch's own count; a stream's lines
// are its bytes between line feeds, with the partial last one held back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "base/utf8.h"
#include "peer_sync/endpoint_slices.h"
#include "peer_sync/kube_client.h"
#include "peer_sync/kubernetes.h"

namespace {

using namespace vorn::peer_sync;

constexpr std::string_view kSelf = "vorn-0";
constexpr std::uint16_t kPort = 4000;

void check(bool ok) {
  if (!ok) std::abort();
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void check_endpoint(const std::string& endpoint) {
  auto u = boost::urls::parse_uri(endpoint);
  if (!u) fail("peer endpoint is no URL", endpoint);
  if (u->scheme() != "http" || u->has_userinfo() || u->encoded_host().empty() || !u->has_port() ||
      u->port_number() != kPort || !u->encoded_path().empty() || u->has_query() || u->has_fragment())
    fail("peer endpoint is not an address with the configured port", endpoint);
}

class Ledger {
 public:
  void take(const std::vector<PeerEvent>& events) {
    for (const auto& e : events) {
      const auto& id = e.peer.node_id;
      if (id.empty() || id == kSelf) fail("peer id", id);
      check(vorn::base::is_valid_utf8(id));
      check_endpoint(e.peer.client_config.endpoint);
      if (e.kind == PeerEvent::Kind::Added) {
        if (!announced_.emplace(id, e.peer.client_config.endpoint).second) fail("announced twice", id);
      } else {
        auto it = announced_.find(id);
        if (it == announced_.end()) fail("removed but never announced", id);
        if (it->second != e.peer.client_config.endpoint) fail("removed at another address", id);
        announced_.erase(it);
      }
    }
  }
  std::size_t size() const { return announced_.size(); }

 private:
  std::map<std::string, std::string> announced_;
};

void list(std::string_view body, SliceWatch& state, Ledger& ledger) {
  auto listed = read_slice_list(body, state);
  if (!listed) {
    check(!listed.error().empty());
    return;
  }
  ledger.take(listed->events);
  check(state.announced() == ledger.size());
}

void watch(std::string_view stream, std::uint8_t chunking, SliceWatch& state, Ledger& ledger) {
  WatchLines lines;
  std::optional<std::string> version = "1";
  std::size_t fed = 0, taken = 0, after_last_feed = 0;
  std::size_t step = 1 + chunking % 61;
  bool ended = false;
  while (fed < stream.size() && !ended) {
    const std::size_t n = std::min(step, stream.size() - fed);
    lines.append(stream.substr(fed, n));
    if (const auto nl = stream.substr(fed, n).rfind('\n'); nl != std::string_view::npos) after_last_feed = fed + nl + 1;
    fed += n;
    step = 1 + (step * 7 + chunking) % 97;
    for (auto line = lines.next(); line && !ended; line = lines.next()) {
      check(!line->empty() && line->find('\n') == std::string_view::npos);
      // The line is the stream's bytes up to the next line feed, wherever the
      // chunks were cut.
      const std::size_t at = stream.find(*line, taken);
      check(at != std::string_view::npos && stream.substr(taken, at - taken).find_first_not_of('\n') == std::string_view::npos);
      taken = at + line->size() + 1;
      check(stream[taken - 1] == '\n');
      WatchLine read = read_watch_line(*line, state, version);
      switch (read.kind) {
        case WatchLine::Kind::NotAnEvent:
        case WatchLine::Kind::Relist:
          check(read.events.empty());
          if (read.kind == WatchLine::Kind::Relist) ended = true;
          break;
        case WatchLine::Kind::Failed:
          check(read.events.empty() && !read.error.empty() && vorn::base::is_valid_utf8(read.error));
          ended = true;
          break;
        case WatchLine::Kind::Event:
          ledger.take(read.events);
          check(state.announced() == ledger.size());
          break;
      }
    }
    check(lines.settle());
    // What waits is the partial line after the last line feed fed so far.
    if (!ended) check(lines.pending() == fed - after_last_feed);
  }
}

std::string deep_slice(std::string_view inner, std::size_t depth) {
  std::string deep(depth, '[');
  deep += inner;
  deep.append(depth, ']');
  return R"({"metadata":{"name":"svc-abc","resourceVersion":"7"},"ports":[{"port":4000}],"endpoints":[)"
         R"({"addresses":["10.0.0.7"],"conditions":{"ready":true},"targetRef":{"kind":"Pod","name":"vorn-1"}}],"x":)" +
         deep + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  SliceWatch state{std::string(kSelf), kPort};
  Ledger ledger;
  switch (data[0] % 4) {
    case 0: list(text, state, ledger); break;
    case 1: watch(text, data[1], state, ledger); break;
    case 2: {
      const auto nul = text.find('\0');
      list(text.substr(0, nul), state, ledger);
      if (nul != std::string_view::npos) watch(text.substr(nul + 1), data[1], state, ledger);
      break;
    }
    default: {
      // Now and then very deep; mostly shallower, so that the other readings get the time.
      const std::size_t depth = data[1] == 0xFF ? 100'000u : 50u * (1u + data[1] % 64);
      const std::string slice = deep_slice(text, depth);
      list(R"({"metadata":{"resourceVersion":"5"},"items":[)" + slice + "]}", state, ledger);
      watch(R"({"type":"MODIFIED","object":)" + slice + "}\n", data[1], state, ledger);
      break;
    }
  }
  return 0;
}
