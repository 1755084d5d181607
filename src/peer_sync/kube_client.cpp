/*
 * Turns a kubeconfig file or a pod's service account into connection settings, builds a connector
 * from them, and runs each GET over a connection of its own. load_kube_config picks the source;
 * KubeClient::create parses the certificates up front, so bad PEM fails there rather than at the
 * first request. get and watch both run through exchange and differ in the time limit and the line
 * handler they pass. With no handler the body is gathered whole; with one, a 200 body is cut by
 * WatchLines and handed on line by line. Failures come back as text in std::expected, YAML
 * exceptions included.
 */
#include "peer_sync/kube_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <yaml-cpp/yaml.h>

#include "base/base64.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/run_until.h"
#include "net/deadline.h"
#include "net/pem.h"

namespace vorn::peer_sync {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// An empty file gives an empty string, not an error; what is reported is a file that cannot be
// opened.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Strips newlines, carriage returns and spaces from the end alone. A token file often ends in a
// newline, which must not get into the Authorization header.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A kubeconfig path relative to the file that names it.
std::string beside(const fs::path& file, const std::string& path) {
  // With file "/etc/kube/config", the path "certs/ca.crt" becomes "/etc/kube/certs/ca.crt",
  // whatever the working directory is; an absolute path is returned as it stands.
  fs::path p(path);
  return p.is_absolute() ? path : (file.parent_path() / p).string();
}

// `data` (base64) or the file at `path`, whichever the entry has.
std::expected<std::optional<std::string>, std::string> data_or_file(const YAML::Node& entry, const char* data_key,
                                                                    const char* file_key, const fs::path& file) {
  // Inline data wins when an entry has both keys, and the file is then not opened at all.
  if (entry[data_key]) {
    auto bytes = base::base64_decode_lenient(entry[data_key].as<std::string>());
    if (!bytes) return std::unexpected(std::string(data_key) + " is not base64");
    return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
  }
  if (entry[file_key]) {
    auto text = read_file(beside(file, entry[file_key].as<std::string>()));
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  // Having neither key is no error. The caller gets an empty optional, which for the CA later
  // makes create use the system's roots.
  return std::optional<std::string>();
}

// Finds the item called `name` in a kubeconfig list and returns what it holds under `inner`. The
// first match wins when names repeat. A missing or malformed list gives an empty node, in which
// the callers' key lookups find nothing.
YAML::Node named(const YAML::Node& list, const std::string& name, const char* inner) {
  if (!list || !list.IsSequence()) return {};
  for (const auto& item : list)
    if (item["name"] && item["name"].as<std::string>() == name) return item[inner];
  return {};
}

// Splits "https://host:port" (IPv6 in brackets) into the config's fields.
std::expected<void, std::string> set_server(KubeApiConfig& c, std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("server URL without a scheme: " + std::string(url));
  c.scheme = std::string(url.substr(0, scheme_end));
  if (c.scheme != "https" && c.scheme != "http") return std::unexpected("unsupported server scheme: " + c.scheme);
  std::string_view rest = url.substr(scheme_end + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view host = rest, port;
  // Brackets are handled first because an IPv6 address has colons of its own; the split at the
  // last colon below is right only for a name or an IPv4 address.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("malformed server host: " + std::string(rest));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("server URL without a host: " + std::string(url));
  c.host = std::string(host);
  // The scheme's default port stands when the URL gives none, also when it ends in a bare colon.
  c.port = c.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned long n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::unexpected("malformed server port: " + std::string(port));
      n = n * 10 + static_cast<unsigned long>(ch - '0');
      // Checked after each digit, so `n` cannot overflow however long the text is: "65536" is
      // refused at its last digit, and a longer number as soon as it passes 65535.
      if (n > 65535) return std::unexpected("malformed server port: " + std::string(port));
    }
    c.port = static_cast<std::uint16_t>(n);
  }
  return {};
}

}  // namespace

// A variable set to nothing counts as unset, so an empty KUBECONFIG lets load_kube_config go on to
// HOME.
std::optional<std::string> process_environment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::expected<KubeApiConfig, std::string> read_kubeconfig(const std::string& path) {
  // LoadFile throws for a file it cannot open or parse, and as<>() for a value of the wrong type.
  // The catch below turns both into the error text callers expect.
  try {
    const YAML::Node root = YAML::LoadFile(path);
    if (!root["current-context"]) return std::unexpected(path + ": no current-context");
    const std::string context_name = root["current-context"].as<std::string>();
    const YAML::Node context = named(root["contexts"], context_name, "context");
    if (!context || !context["cluster"]) return std::unexpected(path + ": no context " + context_name);
    const YAML::Node cluster = named(root["clusters"], context["cluster"].as<std::string>(), "cluster");
    if (!cluster || !cluster["server"]) return std::unexpected(path + ": the context's cluster has no server");
    KubeApiConfig c;
    if (auto r = set_server(c, cluster["server"].as<std::string>()); !r) return std::unexpected(path + ": " + r.error());
    if (cluster["tls-server-name"]) c.server_name = cluster["tls-server-name"].as<std::string>();
    if (cluster["insecure-skip-tls-verify"]) c.insecure_skip_verify = cluster["insecure-skip-tls-verify"].as<bool>();
    auto ca = data_or_file(cluster, "certificate-authority-data", "certificate-authority", path);
    if (!ca) return std::unexpected(path + ": " + ca.error());
    c.ca_pem = std::move(*ca);
    // The user is optional: a context without one, or one naming a user the file does not hold,
    // gives settings without credentials, not an error.
    if (context["user"]) {
      const YAML::Node user = named(root["users"], context["user"].as<std::string>(), "user");
      if (user) {
        if (user["token"]) c.token = user["token"].as<std::string>();
        // The path alone is kept; bearer reads the file at each request. When a user has both a
        // token and a tokenFile, both are stored and bearer prefers the file.
        if (user["tokenFile"]) c.token_file = beside(path, user["tokenFile"].as<std::string>());
        auto cert = data_or_file(user, "client-certificate-data", "client-certificate", path);
        if (!cert) return std::unexpected(path + ": " + cert.error());
        auto key = data_or_file(user, "client-key-data", "client-key", path);
        if (!key) return std::unexpected(path + ": " + key.error());
        c.client_cert_pem = std::move(*cert);
        c.client_key_pem = std::move(*key);
      }
    }
    return c;
  } catch (const YAML::Exception& e) {
    return std::unexpected(path + ": " + e.what());
  }
}

std::expected<KubeApiConfig, std::string> in_cluster_config(const Environment& env, std::string_view dir) {
  const auto host = env("KUBERNETES_SERVICE_HOST");
  const auto port = env("KUBERNETES_SERVICE_PORT");
  if (!host || !port) return std::unexpected(std::string("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not set"));
  KubeApiConfig c;
  const std::string bracketed = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  if (auto r = set_server(c, "https://" + bracketed + ":" + *port); !r) return std::unexpected(r.error());
  c.token_file = std::string(dir) + "/token";
  auto ca = read_file(std::string(dir) + "/ca.crt");
  if (!ca) return std::unexpected(ca.error());
  c.ca_pem = std::move(*ca);
  // The CA is read here once, while the token is just checked for existence, so that a pod without
  // one fails at setup and not at its first request.
  if (!fs::exists(*c.token_file)) return std::unexpected("no service account token at " + *c.token_file);
  return c;
}

// The first source that applies decides, and an error in it is final: a broken kubeconfig does not
// fall back to the service account.
std::expected<KubeApiConfig, std::string> load_kube_config(const Environment& env, std::string_view service_account_dir) {
  std::optional<std::string> path;
  if (auto listed = env("KUBECONFIG")) {
    // KUBECONFIG may list several files; the first is taken, so "/a:/b" gives "/a". Unlike the
    // HOME candidate it is not tested for existence, so a wrong path is reported instead of passed
    // over.
    path = listed->substr(0, listed->find(':'));
  } else if (auto home = env("HOME")) {
    const std::string candidate = *home + "/.kube/config";
    if (fs::exists(candidate)) path = candidate;
  }
  if (path) return read_kubeconfig(*path);
  auto in_cluster = in_cluster_config(env, service_account_dir);
  if (!in_cluster) return std::unexpected("no kubeconfig file, and not in a cluster: " + in_cluster.error());
  return in_cluster;
}

// ---- the client -----------------------------------------------------------------------

std::optional<std::string_view> WatchLines::next() {
  for (;;) {
    // With "a\n\nb" pending, the first call returns "a", and the next steps over the empty line
    // and returns nothing, leaving "b" for the bytes still to come.
    const auto nl = pending_.find('\n', start_);
    if (nl == std::string::npos) return std::nullopt;
    const std::string_view line(pending_.data() + start_, nl - start_);
    start_ = nl + 1;
    if (!line.empty()) return line;
  }
}

// Erasing once per chunk, not once per line, moves the remaining bytes a single time. It
// invalidates the views next() gave out, so it must wait until the lines are handled; start_ goes
// back to 0 with the erase, since it is an offset into the same text.
bool WatchLines::settle() {
  pending_.erase(0, start_);
  start_ = 0;
  return pending_.size() <= kMaxWatchLine;
}

std::expected<KubeClient, std::string> KubeClient::create(KubeApiConfig config, KubeTimeouts timeouts) {
  KubeClient client;
  net::TcpOptions tcp;
  tcp.connect_timeout = timeouts.connect;
  net::Connector connector = net::tcp_connector(config.host, config.port, tcp);
  if (config.scheme == "https") {
    net::TlsClientOptions options;
    options.skip_verify = config.insecure_skip_verify;
    // A configured CA is used without asking for the system's roots as well; those are requested
    // only when the config carries no CA.
    if (config.ca_pem) {
      auto certs = net::pem_certificates(*config.ca_pem);
      if (!certs) return std::unexpected("cluster CA: " + certs.error().display());
      options.roots.certs = std::move(*certs);
    } else {
      options.roots.include_system = true;
    }
    if (config.client_cert_pem && config.client_key_pem) {
      auto identity = net::CertResolver::from_pem(*config.client_key_pem, *config.client_cert_pem);
      if (!identity) return std::unexpected("client certificate: " + identity.error().display());
      options.identity = std::move(*identity);
    }
    auto context = net::TlsClientContext::create(std::move(options));
    if (!context) return std::unexpected("TLS: " + context.error().display());
    // The certificate is checked against server_name when one is set, which matters when the API
    // is reached by an address its certificate does not name. exchange writes HTTP/1.1, so that is
    // the one protocol offered.
    connector = net::tls_connector(std::move(connector), std::move(*context), config.server_name.value_or(config.host),
                                   {"http/1.1"});
  }
  // Wrapped last, so that one bound spans the TCP connect and the TLS handshake together. `config`
  // can be moved from only after this point, because the connectors above are built from its
  // fields.
  client.connector_ = net::with_connect_timeout(std::move(connector), timeouts.connect);
  client.config_ = std::move(config);
  client.timeouts_ = timeouts;
  return client;
}

// A token file takes precedence over an inline token, and failing to read it fails the request
// instead of falling back. An empty result means no credentials, and exchange then sends no
// Authorization header.
std::expected<std::string, std::string> KubeClient::bearer() const {
  if (config_.token_file) {
    auto text = read_file(*config_.token_file);
    if (!text) return std::unexpected(text.error());
    return trimmed(std::move(*text));
  }
  return config_.token.value_or("");
}

namespace {

// Closes the stream on a stop request, from the stream's own executor: that is
// what ends a read that would wait forever.
class StopGuard {
 public:
  // If the stop was requested already, the callback runs inside this constructor, so a late guard
  // still closes the stream. The captured shared_ptr keeps the stream alive until the posted close
  // has run, even if the exchange has returned by then.
  StopGuard(std::shared_ptr<net::Stream> stream, std::stop_token stop)
      : on_stop_(std::move(stop), [s = std::move(stream)] { asio::post(s->get_executor(), [s] { s->close(); }); }) {}

 private:
  std::stop_callback<std::function<void()>> on_stop_;
};

using Request = http::request<http::empty_body>;

// A negative bound is raised to 0 before the cast to unsigned, where it would otherwise wrap to a
// huge duration.
std::string bound_text(std::chrono::steady_clock::duration bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  return base::format_duration(base::Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0))));
}

}  // namespace

asio::awaitable<std::expected<KubeResponse, std::string>> KubeClient::get(std::string target, std::stop_token stop) const {
  // Named, not temporaries: g++ 12 mishandles temporaries inside a co_await expression.
  const LineHandler whole_body;  // none: the body is read whole
  // It starts after the connect, which has a bound of its own, so with the default timeouts a GET
  // may take about 10 + 30 = 40 seconds.
  const std::optional<std::chrono::steady_clock::duration> bound = timeouts_.request;
  co_return co_await exchange(std::move(target), whole_body, stop, bound);
}

asio::awaitable<std::expected<KubeResponse, std::string>> KubeClient::watch(std::string target, LineHandler on_line,
                                                                            std::stop_token stop,
                                                                            std::chrono::steady_clock::duration limit) const {
  const std::optional<std::chrono::steady_clock::duration> bound = limit;
  co_return co_await exchange(std::move(target), on_line, stop, bound);
}

// Connects, writes the request, reads the head, then reads the body chunk by chunk. `on_line` and
// `stop` are references that stay valid across the suspensions because get and watch hold them in
// their own frames while they await this.
asio::awaitable<std::expected<KubeResponse, std::string>> KubeClient::exchange(
    std::string target, const LineHandler& on_line, const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::duration> limit) const {
  auto ex = co_await asio::this_coro::executor;
  // The request as its errors name it; the query (a selector, a version) is left out.
  const std::string host = config_.host.find(':') != std::string::npos ? "[" + config_.host + "]" : config_.host;
  const std::string name = "GET " + config_.scheme + "://" + host + ":" + std::to_string(config_.port) +
                           target.substr(0, target.find('?'));
  // Read before connecting, so an unreadable token file costs no connection.
  auto token = bearer();
  if (!token) co_return std::unexpected("service account token: " + token.error());
  // The connect ends at once on a stop, without waiting for the attempt.
  auto attempt = connector_(ex);
  const std::optional<std::chrono::steady_clock::duration> no_bound;  // the connector has its own
  auto connecting = co_await base::run_until(std::move(attempt), ex, no_bound, stop);
  if (connecting.end != base::RunEnd::Done || !connecting.value) co_return std::unexpected(name + ": stopped");
  auto connected = std::move(*connecting.value);
  if (!connected) {
    // The causes below the top error are appended unless their text is in the message already, so
    // nothing is said twice.
    std::string why = connected.error().display();
    for (const auto& cause : base::cause_texts(connected.error().cause()))
      if (why.find(cause) == std::string::npos) why += ": " + cause;
    co_return std::unexpected(name + ": " + why);
  }
  auto stream = std::make_shared<net::Stream>(std::move(*connected));
  const StopGuard on_stop(stream, stop);
  // A server that accepts and never answers is cut off: its answer's head must
  // come within the request timeout, and the whole exchange within `limit`.
  const auto close = [stream] { stream->close(); };
  std::optional<net::ClosingDeadline> whole;
  if (limit) whole.emplace(stream->get_executor(), *limit, close);
  net::ClosingDeadline head_limit(stream->get_executor(), timeouts_.request, close);
  // What ended the exchange early, when a bound or a stop did.
  const auto cut_off = [&]() -> std::optional<std::string> {
    // The stop is asked about first: it closes the stream just as the deadlines do, and a deadline
    // may run out while the stop is being handled.
    if (stop.stop_requested()) return name + ": stopped";
    if (head_limit.expired()) return name + ": no answer within " + bound_text(timeouts_.request);
    if (whole && whole->expired()) return name + ": not done within " + bound_text(*limit);
    return std::nullopt;
  };
  Request req(http::verb::get, target, 11);
  req.set(http::field::host, config_.host);
  req.set(http::field::user_agent, "vornctl");
  req.set(http::field::accept, "application/json");
  if (!token->empty()) req.set(http::field::authorization, "Bearer " + *token);
  auto [wec, wn] = co_await http::async_write(*stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  // A deadline or a stop ends an operation by closing the stream, which shows up here as a plain
  // transport error. cut_off is therefore asked first, to name the real reason.
  if (wec) {
    if (auto why = cut_off()) co_return std::unexpected(*why);
    co_return std::unexpected(name + ": request failed: " + wec.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's own limit counts the whole body, which would end a long watch. The limits that hold
  // here are kMaxListBody for a gathered body and kMaxWatchLine for a partial line.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    if (auto why = cut_off()) co_return std::unexpected(*why);
    co_return std::unexpected(name + ": response failed: " + hec.message());
  }
  // From here on only `whole` bounds the exchange; left armed, this deadline would cut a healthy
  // watch after one request timeout.
  head_limit.disarm();
  KubeResponse response;
  response.status = parser.get().result_int();
  // A refusal of a watch is not streamed: its body is gathered whole so that the caller can read
  // the server's message from it.
  const bool streaming = on_line && response.status == 200;
  std::string body;   // a whole answer's
  WatchLines lines;   // a watch's
  std::array<char, 16 * 1024> chunk{};
  while (!parser.is_done()) {
    // Set again on every pass, because the parser moves the pointer and reduces the size as it
    // fills the chunk.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // need_buffer means the chunk is full, not that the read failed. What `size` still holds is
    // the unused room: 16000 left of 16384 means 384 bytes arrived.
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (streaming) {
      lines.append(std::string_view(chunk.data(), got));
      for (auto line = lines.next(); line; line = lines.next()) {
        if (!co_await on_line(*line)) {
          stream->close();
          co_return response;
        }
      }
      if (!lines.settle()) co_return std::unexpected(name + ": watch event too large");
    } else {
      body.append(chunk.data(), got);
      if (body.size() > kMaxListBody) co_return std::unexpected(name + ": response body too large");
    }
    // Looked at only after the bytes were handled, so complete lines that arrived together with an
    // error still reach `on_line`.
    if (ec) {
      if (stop.stop_requested() && streaming) co_return response;
      if (auto why = cut_off()) co_return std::unexpected(*why);
      co_return std::unexpected(name + ": response failed: " + ec.message());
    }
  }
  if (!streaming) response.body = std::move(body);
  co_return response;
}

}  // namespace vorn::peer_sync
