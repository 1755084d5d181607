// The parsed form of `vornctl channel-manager`: one subcommand and its
// fields, with the two ways a change is authorised (a key to sign with here,
// or a record signed elsewhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorn::vornctl::channel_manager {

struct RequestSignature {
  std::optional<std::string> key;  // path of an Ed25519 PKCS#8 PEM key
  std::optional<std::string> audience;
  std::optional<std::string> signed_request_file;
};

struct GrantSignature {
  std::optional<std::string> key;
  std::optional<std::string> grant_file;
};

struct CreateChannel {
  std::string channel;
  bool disable_mls = false;
  std::optional<std::string> owner_callback_name;
  std::optional<std::uint64_t> ttl_seconds;
  RequestSignature signature;
};
struct DeleteChannel {
  std::string channel;
  RequestSignature signature;
};
struct AddParticipant {
  std::string channel;
  std::string participant;
  GrantSignature signature;
};
struct DeleteParticipant {
  std::string channel;
  std::string participant;
  GrantSignature signature;
};
struct ListChannels {};
struct ListParticipants {
  std::string channel;
};
struct DidKey {
  std::string key;
};

using ChannelManagerCommand =
    std::variant<CreateChannel, DeleteChannel, AddParticipant, DeleteParticipant, ListChannels, ListParticipants, DidKey>;

}  // namespace vorn::vornctl::channel_manager
