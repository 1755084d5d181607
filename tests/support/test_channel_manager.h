// A channel manager for the tests, on our own gRPC server: it keeps channels
// and their participants, checks every signed record it is handed with
// OpenSSL's Ed25519 verifier against the keys the test registered (rebuilding
// each record's payload from its JSON on its own), records every request, and
// answers as a channel manager would: success, or success false with a reason.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "control_rpc/services.h"

namespace vorn::test {


// Runs a channel table in memory behind gRPC methods and changes it only after a command's
// signature has verified. Each of the four command handlers logs its request, then a private
// method parses the signed JSON record, rebuilds the exact bytes that were signed, verifies them
// and updates `channels`; the two list handlers read that same map. A signer's key must be
// registered with trust() before its command arrives. The handlers capture `this`, so the object
// must stay where it is while the server runs, and no lock guards its state, so a test on another
// thread must not touch it during a call.
class TestChannelManager {
  using asio_executor = boost::asio::any_io_executor;

 public:
  using Status = control_rpc::Status;

  struct Channel {
    std::string owner;  // did:key
    bool mls_enabled = false;
    std::optional<std::uint64_t> ttl_seconds;
    // In the order they were added; adding a name twice keeps two entries.
    std::vector<std::string> participants;
  };

  // `audience` is the value a create record must carry in its own "audience" field. Methods are
  // only registered here; nothing is served until listen().
  explicit TestChannelManager(asio_executor ex, std::string audience = "cm-test")
      : server_(ex), audience_(std::move(audience)) {
    using control_rpc::add_unary_method;
    using control_rpc::method_path;
    const auto svc = control_rpc::kChannelManagerService;
    add_unary_method<proto::channel_manager::CreateChannelCommand, proto::channel_manager::CommandResponse>(
        server_, method_path(svc, "CreateChannel"),
        [this](proto::channel_manager::CreateChannelCommand c, rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::CommandResponse, Status>> {
          // Logged before any check, so a refused command shows up here too; the other three
          // command handlers do the same.
          creates.push_back(c);
          co_return create(c);
        });
    add_unary_method<proto::channel_manager::DeleteChannelCommand, proto::channel_manager::CommandResponse>(
        server_, method_path(svc, "DeleteChannel"),
        [this](proto::channel_manager::DeleteChannelCommand c, rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::CommandResponse, Status>> {
          deletes.push_back(c);
          co_return remove(c);
        });
    add_unary_method<proto::channel_manager::AddParticipantCommand, proto::channel_manager::CommandResponse>(
        server_, method_path(svc, "AddParticipant"),
        [this](proto::channel_manager::AddParticipantCommand c, rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::CommandResponse, Status>> {
          adds.push_back(c);
          // The action word is fixed by the method called, not taken from the client, so a grant
          // signed for "delete" is refused when it is sent to AddParticipant.
          co_return participant(c.channel_name, c.participant_name, c.grant, "add");
        });
    add_unary_method<proto::channel_manager::DeleteParticipantCommand, proto::channel_manager::CommandResponse>(
        server_, method_path(svc, "DeleteParticipant"),
        [this](proto::channel_manager::DeleteParticipantCommand c,
               rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::CommandResponse, Status>> {
          removes.push_back(c);
          co_return participant(c.channel_name, c.participant_name, c.grant, "delete");
        });
    add_unary_method<proto::channel_manager::ListChannelsRequest, proto::channel_manager::ListChannelsResponse>(
        server_, method_path(svc, "ListChannels"),
        [this](proto::channel_manager::ListChannelsRequest, rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::ListChannelsResponse, Status>> {
          // The scripted reply is copied out, so it answers every later call too until the test
          // resets it.
          if (list_channels_reply) co_return *list_channels_reply;
          proto::channel_manager::ListChannelsResponse out;
          out.success = true;
          // The map is ordered by key, so channels are listed by name and not by when they were
          // created.
          for (const auto& [name, ch] : channels) {
            proto::channel_manager::ChannelInfo info;
            info.channel_name = name;
            info.owner = ch.owner;
            out.channels.push_back(info);
          }
          co_return out;
        });
    add_unary_method<proto::channel_manager::ListParticipantsRequest, proto::channel_manager::ListParticipantsResponse>(
        server_, method_path(svc, "ListParticipants"),
        [this](proto::channel_manager::ListParticipantsRequest r,
               rpc::ServerCall&) -> boost::asio::awaitable<std::expected<proto::channel_manager::ListParticipantsResponse, Status>> {
          proto::channel_manager::ListParticipantsResponse out;
          auto it = channels.find(r.channel_name);
          // An unknown channel is an ordinary response with success false, not a gRPC error
          // status. A channel without participants succeeds with an empty list.
          out.success = it != channels.end();
          if (!out.success) out.error_msg = "no such channel: " + r.channel_name;
          else out.participant_name = it->second.participants;
          co_return out;
        });
  }

  // Listens on 127.0.0.1 with a port the system picks.
  std::uint16_t listen() {
    // A failed listen comes back as port 0, which is never a bound port, so a test can check for
    // it.
    auto ep = server_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return ep ? ep->port() : 0;
  }

  // A key whose signatures count: the owner's did:key and its raw public key.
  void trust(const std::string& did, std::vector<std::uint8_t> public_key) { keys_[did] = std::move(public_key); }
  // An operator may delete any channel, whoever owns it, but gains no right over participants. Its
  // key must also be registered with trust(), or its signatures are passed over.
  void add_operator(const std::string& did) { operators_.push_back(did); }

  std::map<std::string, Channel> channels;
  std::vector<proto::channel_manager::CreateChannelCommand> creates;
  std::vector<proto::channel_manager::DeleteChannelCommand> deletes;
  std::vector<proto::channel_manager::AddParticipantCommand> adds;
  std::vector<proto::channel_manager::DeleteParticipantCommand> removes;
  std::optional<proto::channel_manager::ListChannelsResponse> list_channels_reply;  // answered as it is when set

 private:
  static proto::channel_manager::CommandResponse refuse(std::string why) {
    proto::channel_manager::CommandResponse r;
    r.error_msg = std::move(why);
    return r;
  }
  static proto::channel_manager::CommandResponse ok() {
    proto::channel_manager::CommandResponse r;
    r.success = true;
    return r;
  }

  // Joins with a NUL between pieces, so moving a boundary changes the bytes: {"ab", "c"} and {"a",
  // "bc"} give different payloads. An empty piece still keeps its place: {"a", "", "b"} becomes a,
  // NUL, NUL, b.
  static std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i) out.push_back('\0');
      out += pieces[i];
    }
    return out;
  }

  // The signer among `candidates` whose key verifies `signature` over `payload`.
  std::optional<std::string> signer(const std::string& payload, const std::string& signature,
                                    const std::vector<std::string>& candidates) const {
    auto sig = base::base64_decode(signature);
    // An Ed25519 signature is exactly 64 bytes, so any other length is turned down before a key is
    // tried.
    if (!sig || sig->size() != 64) return std::nullopt;
    for (const auto& did : candidates) {
      auto k = keys_.find(did);
      if (k == keys_.end()) continue;
      // Returns null when the stored key is not 32 bytes long. The test below then short-circuits,
      // and both free calls accept null.
      EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k->second.data(), k->second.size());
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Ed25519 hashes internally, so the digest argument stays null and the whole payload goes
      // through one EVP_DigestVerify call; the update and final calls do not support it. Only a
      // result of 1 means verified, as errors can be negative.
      const bool good = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                        EVP_DigestVerify(ctx, sig->data(), sig->size(),
                                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
      EVP_MD_CTX_free(ctx);
      EVP_PKEY_free(key);
      if (good) return did;
    }
    return std::nullopt;
  }

  static std::optional<nlohmann::json> record(const std::optional<proto::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    // With exceptions switched off, bad input yields a discarded value. That matters because the
    // callers run this outside their try blocks.
    auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  }

  proto::channel_manager::CommandResponse create(const proto::channel_manager::CreateChannelCommand& c) {
    auto j = record(c.signed_request);
    if (!j) return refuse("signed request is not JSON");
    // A missing field reads as null through operator[], and converting null to a string, bool or
    // number throws. The catch below turns that into a refusal, so a malformed record does not
    // escape the handler as an exception.
    try {
      const std::string owner = (*j)["owner"];
      // Piece order and text form must match the signer's byte for byte: booleans as words,
      // numbers in decimal. A ttl_seconds of 60 becomes "60", and an absent one becomes an empty
      // piece, not a dropped one.
      const std::string payload = joined({"VORN-CHANNEL-CREATE/1", (*j)["audience"], (*j)["channel"], owner,
                                          (*j)["mls_enabled"].get<bool>() ? "true" : "false",
                                          j->contains("ttl_seconds") ? std::to_string((*j)["ttl_seconds"].get<std::uint64_t>()) : "",
                                          j->value("owner_callback_name", std::string()),
                                          std::to_string((*j)["not_after"].get<std::uint64_t>()), (*j)["nonce"]});
      // The record names its own owner, so this shows that the holder of that did's key signed it.
      // Being checked first, the refusals after it are given only for correctly signed records.
      if (!signer(payload, (*j)["signature"], {owner})) return refuse("invalid signature");
      if ((*j)["audience"] != audience_) return refuse("wrong audience");
      if ((*j)["channel"] != c.channel_name) return refuse("channel does not match the signed request");
      // A repeated create is refused and leaves the existing channel and its participants as they
      // were.
      if (channels.count(c.channel_name)) return refuse("channel exists: " + c.channel_name);
      channels[c.channel_name] = Channel{owner, c.mls_enabled, c.ttl_seconds, {}};
      return ok();
    } catch (const nlohmann::json::exception& e) {
      return refuse(std::string("malformed signed request: ") + e.what());
    }
  }

  proto::channel_manager::CommandResponse remove(const proto::channel_manager::DeleteChannelCommand& c) {
    auto j = record(c.signed_request);
    if (!j) return refuse("signed request is not JSON");
    auto it = channels.find(c.channel_name);
    if (it == channels.end()) return refuse("no such channel: " + c.channel_name);
    try {
      const std::string payload = joined({"VORN-CHANNEL-DELETE/1", (*j)["audience"], (*j)["channel"],
                                          std::to_string((*j)["not_after"].get<std::uint64_t>()), (*j)["nonce"]});
      // A copy, so this channel's owner is accepted for this check alone and does not become an
      // operator.
      std::vector<std::string> allowed = operators_;
      allowed.push_back(it->second.owner);
      if (!signer(payload, (*j)["signature"], allowed)) return refuse("invalid signature");
      channels.erase(it);
      return ok();
    } catch (const nlohmann::json::exception& e) {
      return refuse(std::string("malformed signed request: ") + e.what());
    }
  }

  proto::channel_manager::CommandResponse participant(const std::string& channel, const std::string& who,
                                  const std::optional<proto::Bytes>& grant, const std::string& action) {
    auto j = record(grant);
    if (!j) return refuse("grant is not JSON");
    auto it = channels.find(channel);
    if (it == channels.end()) return refuse("no such channel: " + channel);
    try {
      const std::string payload = joined({"VORN-CHANNEL-GRANT/1", (*j)["channel"], (*j)["invitee"], (*j)["action"],
                                          (*j)["role"], std::to_string((*j)["not_after"].get<std::uint64_t>()),
                                          (*j)["nonce"]});
      // Only the channel's owner can sign a grant; the table supplies that owner, not the grant.
      if (!signer(payload, (*j)["signature"], {it->second.owner})) return refuse("invalid signature");
      // Ties the signed grant to this call: one for inviting "a" cannot be used to add "b".
      if ((*j)["action"] != action || (*j)["invitee"] != who) return refuse("grant does not match the request");
      auto& ps = it->second.participants;
      // Adding does not look for an existing entry, while deleting removes every equal one and
      // succeeds even if there was none.
      if (action == "add") ps.push_back(who);
      else std::erase(ps, who);
      return ok();
    } catch (const nlohmann::json::exception& e) {
      return refuse(std::string("malformed grant: ") + e.what());
    }
  }

  rpc::Server server_;
  std::string audience_;
  // Raw public keys by did; registering a did again replaces its key.
  std::map<std::string, std::vector<std::uint8_t>> keys_;
  std::vector<std::string> operators_;
};

}  // namespace vorn::test
