// Our own small client of the Kubernetes API, enough for peer discovery: a GET
// that answers with a whole body, and a GET whose body is a stream of lines (a
// watch), over our net connectors (TCP, and TLS with the cluster's CA and the
// user's client certificate when the server is https).
//
// Where it finds the API: a kubeconfig file first (KUBECONFIG, else
// $HOME/.kube/config; its current context's cluster and user), else the pod's
// service account (KUBERNETES_SERVICE_HOST and _PORT, the token and CA files of
// the service account directory). A token file is read again for every
// request: service account tokens are rotated while the pod runs. The token is
// never written to a log line or a debug form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/connector.h"
#include "net/tls.h"

namespace vorn::peer_sync {

inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
// A list of every slice of one service fits easily; more is not an answer we read.
inline constexpr std::size_t kMaxListBody = 64 * 1024 * 1024;
// One watch event (a slice) is far smaller; a longer line is refused.
inline constexpr std::size_t kMaxWatchLine = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{10};

// How long each step of a request may take. A server that accepts and never
// answers holds none of them for longer.
struct KubeTimeouts {
  // Resolving, connecting and the TLS handshake.
  std::chrono::steady_clock::duration connect = kConnectTimeout;
  // A whole GET after the connect, and a watch's answer head.
  std::chrono::steady_clock::duration request = kRequestTimeout;
};

// Where the API is and how this node proves who it is.
struct KubeApiConfig {
  std::string scheme = "https";  // "https" or "http"
  std::string host;              // without brackets
  std::uint16_t port = 443;
  std::optional<std::string> server_name;  // TLS name, when not the host
  std::optional<std::string> token;        // a bearer token given inline
  std::optional<std::string> token_file;   // or a file holding it, read per request
  std::optional<std::string> ca_pem;       // the cluster's CA certificates
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_key_pem;
  bool insecure_skip_verify = false;
};

using Environment = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_environment(const std::string& name);

// The kubeconfig file's current context, or the service account's settings;
// the text says why neither served.
std::expected<KubeApiConfig, std::string> load_kube_config(const Environment& env = process_environment,
                                                           std::string_view service_account_dir = kServiceAccountDir);
std::expected<KubeApiConfig, std::string> read_kubeconfig(const std::string& path);
std::expected<KubeApiConfig, std::string> in_cluster_config(const Environment& env, std::string_view dir);

struct KubeResponse {
  unsigned status = 0;
  std::string body;
};

// A watch body cut into lines as it arrives: the complete lines come out in
// order (empty ones passed over); a partial line waits for the rest.
class WatchLines {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next complete line; valid until the next append or settle.
  std::optional<std::string_view> next();
  // Drops the lines taken; false when the partial line left is over kMaxWatchLine.
  bool settle();
  std::size_t pending() const { return pending_.size() - start_; }

 private:
  std::string pending_;
  std::size_t start_ = 0;  // where the first line not yet taken begins
};

class KubeClient {
 public:
  static std::expected<KubeClient, std::string> create(KubeApiConfig config, KubeTimeouts timeouts = {});

  // Errors name the request ("GET https://host:port/path: ...", the query left
  // out), then what went wrong: the transport's words, "no answer within
  // {bound}", or "stopped" once `stop` was requested, which ends any step at once.

  // GET `target` (path and query); the status and body, or the error.
  boost::asio::awaitable<std::expected<KubeResponse, std::string>> get(std::string target,
                                                                       std::stop_token stop = {}) const;
  // GET `target` and hands each line of a 200 body to `on_line` until the
  // server ends it, `on_line` returns false, `stop` is requested (the status
  // then, without an error) or `limit` has passed since the request went out (a
  // server keeps a watch no longer than the timeoutSeconds it was asked for;
  // one that does is cut off with an error). The status (with the body of a
  // refusal), or the error.
  using LineHandler = std::function<boost::asio::awaitable<bool>(std::string_view)>;
  boost::asio::awaitable<std::expected<KubeResponse, std::string>> watch(std::string target, LineHandler on_line,
                                                                         std::stop_token stop,
                                                                         std::chrono::steady_clock::duration limit) const;

  const KubeApiConfig& config() const { return config_; }

 private:
  KubeClient() = default;
  std::expected<std::string, std::string> bearer() const;
  boost::asio::awaitable<std::expected<KubeResponse, std::string>> exchange(
      std::string target, const LineHandler& on_line, const std::stop_token& stop,
      std::optional<std::chrono::steady_clock::duration> limit) const;
  KubeApiConfig config_;
  KubeTimeouts timeouts_;
  net::Connector connector_;
};

}  // namespace vorn::peer_sync
