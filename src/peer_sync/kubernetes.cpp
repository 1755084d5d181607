/*
 * Follows the EndpointSlices of one service in a background coroutine and passes the resulting
 * peer reports through a bounded channel to whoever awaits next_event. The loop in
 * watch_endpoint_slices is steered by `version`: while it is absent the slices are listed, and
 * once it is set they are watched from that version on. read_slice_list and read_watch_line feed
 * what arrives into one SliceWatch, which decides what to report. API failures are logged and
 * retried after a growing delay, so the consumer sees peer events until the channel closes, not
 * the failures between them.
 */
#include "peer_sync/kubernetes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_stop.h"
#include "base/bounded_json.h"
#include "base/log.h"
#include "peer_sync/endpoint_slices.h"

namespace vorn::peer_sync {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
constexpr std::string_view kTarget = "vorn_datapath::peer_discovery::kubernetes";

// Sends each report; false once the receiving side is gone.
asio::awaitable<bool> send_all(KubernetesPeerDiscovery::Channel& events, std::vector<PeerEvent> batch) {
  // async_send waits while the channel is full, so a slow consumer holds up the reading of the
  // watch instead of losing reports. An error ends the batch, and the reports after it are
  // dropped.
  for (auto& e : batch) {
    auto [ec] = co_await events.async_send(boost::system::error_code{}, std::move(e), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

// Waits `delay` or until stopped; true when stopped.
asio::awaitable<bool> pause(std::chrono::steady_clock::duration delay, const base::CancellationToken& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Whichever wait ends first cancels the other. Index 1 is the stop; the extra is_cancelled
  // covers a stop that comes just as the timer fires.
  auto raced = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         base::async_wait_stop(stop.stop_token()));
  co_return raced.index() == 1 || stop.is_cancelled();
}

// The wait after a failure of the API, then the next one doubled; false when
// stopped. (A statement of its own at each call, with a named error text: g++
// 12 mishandles a temporary built in the same expression as the co_await.)
asio::awaitable<bool> wait_after_failure(const std::string& error, std::chrono::steady_clock::duration& backoff,
                                         const base::CancellationToken& stop) {
  log::warn(kTarget, "k8s EndpointSlice watcher error, will retry", log::kv("error", error),
            log::kv("retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
  const bool stopped = co_await pause(backoff, stop);
  // `backoff` is the caller's variable: the delay just waited is doubled for the next failure, up
  // to kApiRetryMax, until the caller sets it back to kApiRetryFirst.
  backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kApiRetryMax);
  co_return !stopped;
}

// Serves the list as well as single watch objects, since both keep the version under metadata. It
// stays text and is handed back to the server as received; a value of another type counts as
// absent.
std::optional<std::string> resource_version_of(const json& object) {
  auto m = object.find("metadata");
  if (m == object.end() || !m->is_object()) return std::nullopt;
  auto rv = m->find("resourceVersion");
  if (rv == m->end() || !rv->is_string()) return std::nullopt;
  return rv->get<std::string>();
}

// A 403 whose body is {"message":"forbidden"} gives "HTTP 403: forbidden"; a body that is not JSON
// or has no such text gives just "HTTP 403".
std::string refusal(const KubeResponse& r) {
  std::string text = "HTTP " + std::to_string(r.status);
  if (!r.body.empty()) {
    auto j = base::json::parse(r.body);
    if (j && j->is_object() && j->contains("message") && (*j)["message"].is_string())
      text += ": " + (*j)["message"].get<std::string>();
  }
  return text;
}

}  // namespace

// The selector is percent-encoded: %2F is the slash and %3D the equals sign of
// "kubernetes.io/service-name=". The query is already open here, so the watch adds its own
// parameters with '&'.
std::string endpoint_slices_path(const std::string& namespace_name, const std::string& service_name) {
  return "/apis/discovery.k8s.io/v1/namespaces/" + namespace_name +
         "/endpointslices?labelSelector=kubernetes.io%2Fservice-name%3D" + service_name;
}

std::expected<SliceList, std::string> read_slice_list(std::string_view body, SliceWatch& state) {
  auto parsed = base::json::parse(body);
  // Both refusals come before list_begin, so an unreadable answer leaves `state` and the announced
  // peers as they were.
  if (!parsed && parsed.error().too_deep()) return std::unexpected("the EndpointSlice list: " + parsed.error().message);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the EndpointSlice list is not JSON"));
  const json& list = *parsed;
  SliceList out;
  out.events = state.list_begin();
  if (auto items = list.find("items"); items != list.end() && items->is_array())
    for (const auto& item : *items)
      if (auto slice = read_endpoint_slice(item)) {
        // An item that does not read as a slice is passed over, and the rest of the list still
        // counts.
        auto more = state.applied(*slice);
        out.events.insert(out.events.end(), more.begin(), more.end());
      }
  // Must follow the last item, because slices not seen since list_begin are taken as deleted. Its
  // reports go after those of the items, keeping the order in which `state` made them.
  auto ended = state.list_end();
  out.events.insert(out.events.end(), ended.begin(), ended.end());
  out.resource_version = resource_version_of(list).value_or("");
  return out;
}

// Interprets one line of a watch: a slice change goes into `state`, and `version` moves forward to
// the object's own. An ERROR event touches neither.
WatchLine read_watch_line(std::string_view line, SliceWatch& state, std::optional<std::string>& version) {
  WatchLine out;
  auto parsed = base::json::parse(line);
  if (!parsed && parsed.error().too_deep()) {
    out.kind = WatchLine::Kind::Failed;
    out.error = "watch event: " + parsed.error().message;
    return out;
  }
  if (!parsed) return out;
  json& event = *parsed;
  // A line that is not JSON, or has no text as its type, returns here with `version` and `state`
  // unchanged.
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) return out;
  const std::string type = event["type"].get<std::string>();
  // Gives `object` something to refer to when the event has none. A null value holds no members,
  // so such an event yields neither a version nor a slice.
  static const json kNone;
  const json& object = event.contains("object") ? event["object"] : kNone;
  if (type == "ERROR") {
    // A Status object, read member by member: a code or message of another type
    // is no code or message (and throws nothing).
    const auto member = [&](const char* name) -> const json* {
      if (!object.is_object()) return nullptr;
      auto it = object.find(name);
      return it == object.end() ? nullptr : &*it;
    };
    // The code is compared as a number in either JSON form, so 410 and 410.0 both ask for a new
    // list, while the text "410" does not.
    const json* code = member("code");
    const json* message = member("message");
    // A version too old to watch from: only a new list brings us back.
    if (code && code->is_number() && code->get<double>() == 410.0) {
      out.kind = WatchLine::Kind::Relist;
    } else {
      out.kind = WatchLine::Kind::Failed;
      // An empty message says nothing either: the failure still needs a text.
      const bool said = message && message->is_string() && !message->get_ref<const std::string&>().empty();
      out.error = said ? message->get<std::string>() : std::string("watch error");
    }
    return out;
  }
  out.kind = WatchLine::Kind::Event;
  // Taken before the slice is read, so a later watch resumes after this event even if its slice
  // proves unreadable. A bookmark is there just to bring this version.
  if (auto rv = resource_version_of(object)) version = *rv;
  if (type == "BOOKMARK") return out;
  auto slice = read_endpoint_slice(object);
  if (!slice) return out;
  if (type == "ADDED" || type == "MODIFIED")
    out.events = state.applied(*slice);
  else if (type == "DELETED")
    out.events = state.deleted(*slice);
  return out;
}

KubernetesPeerDiscovery::KubernetesPeerDiscovery(KubernetesSettings settings, Environment env)
    : settings_(std::move(settings)), env_(std::move(env)) {}

// Cancelling ends the watcher's waits, and closing the channel wakes a pending send or receive.
// The coroutine may outlive this object: it holds its own copies of the settings and the token,
// and a share of the channel.
KubernetesPeerDiscovery::~KubernetesPeerDiscovery() {
  watcher_stop_.cancel();
  if (events_) events_->close();
}

std::expected<void, DiscoveryError> KubernetesPeerDiscovery::start(asio::any_io_executor ex) {
  auto config = load_kube_config(env_);
  std::expected<KubeClient, std::string> client =
      config ? KubeClient::create(std::move(*config)) : std::unexpected(config.error());
  // Checked before anything running is touched, so a failed restart leaves the earlier watcher and
  // its channel in place.
  if (!client)
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::Failed, "failed to create k8s client: " + client.error()});
  const std::string selector = "kubernetes.io/service-name=" + settings_.service_name;
  log::info(kTarget, "starting k8s EndpointSlice watcher", log::kv("service", settings_.service_name),
            log::kv("namespace", settings_.namespace_name), log::kv("selector", selector));
  if (events_) events_->close();
  watcher_stop_.cancel();
  // A cancelled token stays cancelled, so the new watcher needs a fresh one; the old watcher keeps
  // its own copy and ends by it.
  watcher_stop_ = base::CancellationToken();
  events_ = std::make_shared<Channel>(ex, kWatcherChannelCapacity);
  asio::co_spawn(ex, watch_endpoint_slices(std::move(*client), settings_, events_, watcher_stop_), asio::detached);
  return {};
}

asio::awaitable<std::expected<PeerEvent, DiscoveryError>> KubernetesPeerDiscovery::next_event() {
  if (!events_) co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::Failed, "discovery not started"});
  auto [ec, event] = co_await events_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(DiscoveryError{DiscoveryError::Kind::StreamClosed, {}});
  co_return std::move(event);
}

asio::awaitable<void> watch_endpoint_slices(KubeClient client, KubernetesSettings settings,
                                            std::shared_ptr<KubernetesPeerDiscovery::Channel> events,
                                            base::CancellationToken stop) {
  const std::string path = endpoint_slices_path(settings.namespace_name, settings.service_name);
  // Kept outside the loop, so that a new list is compared with the peers already announced and
  // does not announce them all again.
  SliceWatch state(settings.self_id, settings.port, settings.max_peers);
  std::chrono::steady_clock::duration backoff = kApiRetryFirst;
  std::optional<std::string> version;  // absent: list first
  int gone_in_a_row = 0;               // 410s with no event between them
  while (!stop.is_cancelled() && events->is_open()) {
    if (!version) {
      auto listed = co_await client.get(path, stop.stop_token());
      // A stop makes the GET return an error too; leaving here keeps it from being logged and
      // retried as a failure of the API.
      if (stop.is_cancelled()) break;
      if (!listed || listed->status != 200) {
        const std::string why = listed ? refusal(*listed) : listed.error();
        const bool go_on = co_await wait_after_failure(why, backoff, stop);
        if (!go_on) break;
        continue;
      }
      auto list = read_slice_list(listed->body, state);
      if (!list) {
        const std::string why = list.error();
        const bool go_on = co_await wait_after_failure(why, backoff, stop);
        if (!go_on) break;
        continue;
      }
      if (!co_await send_all(*events, std::move(list->events))) break;
      version = std::move(list->resource_version);
      backoff = kApiRetryFirst;
      continue;
    }
    bool relist = false;
    bool receiver_gone = false;
    std::optional<std::string> watch_error;
    std::size_t lines = 0;
    const auto began = std::chrono::steady_clock::now();
    // Built from the version known now. The events of this watch move `version` on, and the next
    // round's watch starts from there.
    const std::string target = path + "&watch=1&allowWatchBookmarks=true&timeoutSeconds=" +
                               std::to_string(kWatchTimeoutSeconds) + "&resourceVersion=" + *version;
    const KubeClient::LineHandler on_line = [&](std::string_view line) -> asio::awaitable<bool> {
      ++lines;
      // The line is a view into the client's buffer; it is read completely here, before the first
      // suspension, and what is used afterwards is owned by `read`.
      WatchLine read = read_watch_line(line, state, version);
      switch (read.kind) {
        case WatchLine::Kind::NotAnEvent:
          co_return true;
        case WatchLine::Kind::Relist:
          relist = true;
          co_return false;
        case WatchLine::Kind::Failed:
          watch_error = std::move(read.error);
          co_return false;
        case WatchLine::Kind::Event:
          break;
      }
      // A bookmark counts as an event here too: it shows that the server accepted the version,
      // which ends a run of 410s.
      gone_in_a_row = 0;
      if (!co_await send_all(*events, std::move(read.events))) {
        receiver_gone = true;
        co_return false;
      }
      co_return true;
    };
    const std::stop_token stopping = stop.stop_token();
    // The server ends the watch after the timeoutSeconds it was asked for; one
    // that keeps it longer is cut off a request timeout later.
    const auto limit = std::chrono::seconds(kWatchTimeoutSeconds) + kRequestTimeout;
    auto watched = co_await client.watch(target, on_line, stopping, limit);
    if (receiver_gone || stop.is_cancelled()) break;
    // `version` is kept, so after the wait the watch resumes where it broke off, without a new
    // list.
    if (!watched) {
      const std::string why = watched.error();
      const bool go_on = co_await wait_after_failure(why, backoff, stop);
      if (!go_on) break;
      continue;
    }
    // The 410 comes in two forms: as the status of the answer, or as an ERROR event inside a watch
    // that began with 200.
    if (watched->status == 410 || relist) {
      // Listed again at once; a server that keeps answering 410 to a fresh
      // version is waited for like a failing one.
      version.reset();
      // The first 410 raises the count to 1 and lists again at once; a second one with no event
      // between raises it to 2 and waits first.
      if (++gone_in_a_row > 1) {
        const std::string why = "resource version gone again after a fresh list";
        const bool go_on = co_await wait_after_failure(why, backoff, stop);
        if (!go_on) break;
      }
      continue;
    }
    if (watch_error) {
      const std::string why = *watch_error;
      const bool go_on = co_await wait_after_failure(why, backoff, stop);
      if (!go_on) break;
      continue;
    }
    if (watched->status != 200) {
      const std::string why = refusal(*watched);
      const bool go_on = co_await wait_after_failure(why, backoff, stop);
      if (!go_on) break;
      continue;
    }
    // The server ended the watch. One that ends at once, over and over, is a
    // failure too: it is not asked again without a pause.
    if (lines == 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
      const std::string why = "watch ended without events";
      const bool go_on = co_await wait_after_failure(why, backoff, stop);
      if (!go_on) break;
      continue;
    }
    backoff = kApiRetryFirst;
  }
  // Without a stop, the loop ends because the channel was closed, which is worth a warning; a
  // requested stop is not.
  if (!stop.is_cancelled()) log::warn(kTarget, "k8s EndpointSlice watcher stream ended");
  // Reached on every way out of the loop, so a consumer waiting in next_event gets StreamClosed
  // and does not wait forever.
  events->close();
}

}  // namespace vorn::peer_sync
