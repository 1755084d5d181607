// The channel manager's API messages as plain values, in the conventions of
// control/controller.h. The command-line tool sends the commands and reads the
// answers; nothing in the node serves them. Every change carries a signed record
// (the signed request or the participant grant), built by the tool and carried
// here as opaque bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/messages.h"

namespace vorn::proto::channel_manager {

struct CreateChannelCommand {
  std::string channel_name;                        // 1, org/namespace/channel
  bool mls_enabled = false;                        // 2
  std::optional<std::string> owner_callback_name;  // 3
  std::optional<std::uint64_t> ttl_seconds;        // 4
  std::optional<Bytes> signed_request;             // 5
  bool operator==(const CreateChannelCommand&) const = default;
};

struct DeleteChannelCommand {
  std::string channel_name;             // 1
  std::optional<Bytes> signed_request;  // 2
  bool operator==(const DeleteChannelCommand&) const = default;
};

struct AddParticipantCommand {
  std::string channel_name;      // 1
  std::string participant_name;  // 2
  std::optional<Bytes> grant;    // 3
  bool operator==(const AddParticipantCommand&) const = default;
};

struct DeleteParticipantCommand {
  std::string channel_name;      // 1
  std::string participant_name;  // 2
  std::optional<Bytes> grant;    // 3
  bool operator==(const DeleteParticipantCommand&) const = default;
};

struct ListChannelsRequest {
  bool operator==(const ListChannelsRequest&) const = default;
};

struct ListParticipantsRequest {
  std::string channel_name;  // 1
  bool operator==(const ListParticipantsRequest&) const = default;
};

// The answer to every change. Number 1 is not used: `success` is 2 here but 1
// in the list answers.
struct CommandResponse {
  bool success = false;                  // 2
  std::optional<std::string> error_msg;  // 3
  bool operator==(const CommandResponse&) const = default;
};

struct ChannelInfo {
  std::string channel_name;               // 1
  std::optional<std::string> owner;       // 2
  std::optional<std::uint64_t> expires_at;  // 3, as the channel manager keeps it
  bool operator==(const ChannelInfo&) const = default;
};

struct ListChannelsResponse {
  bool success = false;                    // 1
  std::optional<std::string> error_msg;    // 2
  std::vector<std::string> channel_name;   // 3
  std::vector<ChannelInfo> channels;       // 4
  bool operator==(const ListChannelsResponse&) const = default;
};

struct ListParticipantsResponse {
  bool success = false;                       // 1
  std::optional<std::string> error_msg;       // 2
  std::vector<std::string> participant_name;  // 3
  bool operator==(const ListParticipantsResponse&) const = default;
};

}  // namespace vorn::proto::channel_manager
