// The parsed form of `vornctl bench`: point-to-point subscribers and
// publishers, and the channel (group session) mode's subscribers and
// publisher, each with its options already defaulted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::vornctl::bench {

// Where `bench` finds a node by default: the local-instance node's port.
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:46357";
inline constexpr std::string_view kDefaultPrefix = "bench/test";

// The installation's bench shared secret: VORNCTL_BENCH_SECRET when set,
// else the build's default (a well-known text: anyone can read it, so the
// runner warns when it is used).
inline constexpr const char* kSecretEnv = "VORNCTL_BENCH_SECRET";
std::string default_secret();
bool is_built_in_secret(std::string_view secret);

// The options every leaf command takes; the channel commands count
// subscribers, two by default.
struct BenchOptions {
  std::uint64_t count = 1;
  std::uint64_t msgs = 100000;
  std::uint64_t size = 128;
  std::string server{kDefaultServer};
  std::string secret;
  std::string prefix{kDefaultPrefix};
  std::optional<std::string> csv;
  // The node whose CPU the report shows beside the bench's own (else the
  // local listener of the server's port, when there is one).
  std::optional<std::uint64_t> node_pid;
};

struct BenchSubArgs {
  BenchOptions options;
  bool reply = false;
  std::uint64_t start_index = 0;
};

struct BenchPubArgs {
  BenchOptions options;
  bool request = false;
  bool reliable = false;
  std::uint64_t start_index = 0;
};

struct BenchChannelSubArgs {
  BenchOptions options{.count = 2};
  std::uint64_t start_index = 0;
};

struct BenchChannelPubArgs {
  BenchOptions options{.count = 2};
  bool reliable = false;
};

struct BenchChannelArgs {
  std::variant<BenchChannelSubArgs, BenchChannelPubArgs> command;
};

using BenchCommand = std::variant<BenchSubArgs, BenchPubArgs, BenchChannelArgs>;

// Payload sizes: a plain number, or a number and a unit (b, kb/mb/gb by 1000,
// kib/mib/gib by 1024), case and surrounding blanks aside. A product past 64
// bits is refused rather than wrapped.
std::expected<std::uint64_t, std::string> parse_size(std::string_view text);

}  // namespace vorn::vornctl::bench
