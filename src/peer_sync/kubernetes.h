// Peer discovery from the EndpointSlices of one Kubernetes service: the peers
// are the other ready pods behind it. start() finds the API (kube_client.h) and
// spawns the watcher task; next_event() takes what the watcher reports, through
// a channel of 64 reports (a busy peer sync holds the watcher back, it loses
// nothing).
//
// The watcher lists the slices, then watches from the list's resourceVersion
// with bookmarks, and lists again when the server says the version is gone
// (410). Every failure of the API waits before the next request, doubling up to
// kApiRetryMax, so an API that keeps failing is not asked in a tight loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/cancellation.h"
#include "peer_sync/discovery.h"
#include "peer_sync/endpoint_slices.h"
#include "peer_sync/kube_client.h"

namespace vorn::peer_sync {

inline constexpr std::size_t kWatcherChannelCapacity = 64;
inline constexpr std::chrono::milliseconds kApiRetryFirst{500};
inline constexpr std::chrono::seconds kApiRetryMax{30};
// How long the server is asked to keep one watch open before it ends it.
inline constexpr int kWatchTimeoutSeconds = 290;

struct KubernetesSettings {
  std::string namespace_name;
  std::string service_name;
  std::string self_id;
  std::uint16_t port = 0;
  std::uint32_t max_peers = kDefaultMaxDiscoveredPeers;
};

// "/apis/discovery.k8s.io/v1/namespaces/{ns}/endpointslices?labelSelector=kubernetes.io%2Fservice-name%3D{svc}"
std::string endpoint_slices_path(const std::string& namespace_name, const std::string& service_name);

// A list answer's body read into the watch state: the reports it makes and the
// list's resourceVersion ("" when it names none), or why it is not a list.
struct SliceList {
  std::vector<PeerEvent> events;
  std::string resource_version;
};
std::expected<SliceList, std::string> read_slice_list(std::string_view body, SliceWatch& state);

// One line of a watch stream read into the watch state. A line that is not an
// event object with a string `type` is passed over; an ERROR event ends the
// watch, asking for a new list (410) or naming the failure; any other event
// moves `version` to its object's resourceVersion and makes its reports.
struct WatchLine {
  enum class Kind : std::uint8_t { NotAnEvent, Event, Relist, Failed };
  Kind kind = Kind::NotAnEvent;
  std::vector<PeerEvent> events;  // Event
  std::string error;              // Failed
};
WatchLine read_watch_line(std::string_view line, SliceWatch& state, std::optional<std::string>& version);

class KubernetesPeerDiscovery {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PeerEvent)>;

  explicit KubernetesPeerDiscovery(KubernetesSettings settings, Environment env = process_environment);
  KubernetesPeerDiscovery(KubernetesPeerDiscovery&&) = default;
  KubernetesPeerDiscovery& operator=(KubernetesPeerDiscovery&&) = default;
  // The watcher stops with its source.
  ~KubernetesPeerDiscovery();

  std::expected<void, DiscoveryError> start(boost::asio::any_io_executor ex);
  boost::asio::awaitable<std::expected<PeerEvent, DiscoveryError>> next_event();

 private:
  KubernetesSettings settings_;
  Environment env_;
  std::shared_ptr<Channel> events_;
  base::CancellationToken watcher_stop_;
};

// The watcher task; it ends when the channel is closed or `stop` is requested.
boost::asio::awaitable<void> watch_endpoint_slices(KubeClient client, KubernetesSettings settings,
                                                   std::shared_ptr<KubernetesPeerDiscovery::Channel> events,
                                                   base::CancellationToken stop);

}  // namespace vorn::peer_sync
