/*
 * Carries out one parsed command and prints its result. A DidKey command needs only the key file;
 * the others connect first, and a change then gets its record, is sent with it and is confirmed by
 * report. Failure can come from connecting, from making the record, from the gRPC call, or from a
 * reply that arrived with success false. Each of these ends the coroutine with a CliError before
 * anything is written to out.
 */
#include "vornctl/channel_manager/runner.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <variant>

#include "base/quote.h"
#include "control_rpc/services.h"
#include "transport/grpc_client.h"
#include "vornctl/channel_manager/records.h"
#include "vornctl/grpc_client.h"

namespace vorn::vornctl::channel_manager {

namespace asio = boost::asio;
namespace cmp = proto::channel_manager;

namespace {

// The last second of the year 262142: later instants (and negative ones)
// are shown as plain numbers.
constexpr std::int64_t kLastDateTime = 8210266876799;

// Days since 1970-01-01 to a proleptic Gregorian date, for years past what
// std::chrono's calendar types hold (32767).
std::string rfc3339(std::int64_t secs) {
  // secs must not be negative: division rounds toward zero, so rem would be negative too. describe
  // checks this before calling.
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  // Counts days from 0000-03-01 instead, which puts a leap day at the end of its year. An era is
  // 400 years, or 146097 days. For 951782400, days is 11016, z 730484, era 4 and doe 146096.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days back out, which keeps yoe within 0 to 399. In the example (146096 - 100 +
  // 4 - 1) / 365 is 399, and doy is 365, the leap day itself.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row (31, 30, 31, 30, 31) make 153 days.
  // doy 365 gives mp 11, day 29 and month 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began the March before, hence the added 1: 399 + 1600
  // + 1 is 2000, and the example prints 2000-02-29T00:00:00Z.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rem / 3600, rem / 60 % 60, rem % 60);
}

CliError from_status(const base::Status& s) { return CliError{s.display(), s.cause()}; }


proto::Bytes to_bytes(const std::string& s) { return proto::Bytes(s.begin(), s.end()); }

// Unlike report, this puts no "Command failed: " before the message.
CliError list_failure(const std::optional<std::string>& error_msg) {
  return CliError{error_msg.value_or("unknown error"), nullptr};
}

}  // namespace

// Gives the bare name when there is neither owner nor expiry. The text is not escaped here; run
// does that when it prints.
std::string describe(const cmp::ChannelInfo& info) {
  std::vector<std::string> parts;
  if (info.owner) parts.push_back("owner: " + *info.owner);
  if (info.expires_at) {
    // The wire carries a signed number; the struct keeps its 64 bits.
    const auto at = static_cast<std::int64_t>(*info.expires_at);
    // A value with all 64 bits set reads as -1 and is shown as that number.
    parts.push_back("expires: " + (at >= 0 && at <= kLastDateTime ? rfc3339(at) : std::to_string(at)));
  }
  if (parts.empty()) return info.channel_name;
  return info.channel_name + " (" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
}

// For use once the gRPC call itself has worked: success then tells whether the command did. The
// caller words message in advance, and it is printed only on success.
std::expected<void, CliError> report(const cmp::CommandResponse& reply, const std::string& message, std::ostream& out) {
  if (!reply.success)
    return std::unexpected(CliError{"Command failed: " + reply.error_msg.value_or("unknown error"), nullptr});
  out << message << '\n';
  return {};
}

// command, config and out are references used after a co_await, so the caller must keep them alive
// until the coroutine finishes.
asio::awaitable<std::expected<void, CliError>> run(const ChannelManagerCommand& command, const config::ClientConfig& config,
                                                   std::ostream& out) {
  if (const auto* d = std::get_if<DidKey>(&command)) {
    auto key = load_signing_key(d->key);
    if (!key) co_return std::unexpected(key.error());
    out << key->did() << '\n';
    co_return std::expected<void, CliError>{};
  }

  // Connect first: an unreachable channel manager is reported before any key
  // or record file is touched.
  auto ex = co_await asio::this_coro::executor;
  auto channel = co_await transport::to_grpc_channel(config, ex);
  if (!channel) {
    // This kind is shown with its own text alone; other errors go through connect_failure together
    // with the endpoint.
    if (channel.error().kind == config::ConfigError::Kind::GrpcChannelUnsupportedTransport)
      co_return std::unexpected(CliError{channel.error().display(), nullptr});
    co_return std::unexpected(connect_failure("failed to connect to channel manager", config.endpoint, channel.error()));
  }
  control_rpc::ChannelManagerServiceClient client(**channel);

  if (const auto* c = std::get_if<CreateChannel>(&command)) {
    // Filled by position, so the order must follow CreateOptions. The flag is inverted once, here,
    // so a record signed here and the request carry the same mls_enabled.
    const CreateOptions options{c->channel, !c->disable_mls, c->ttl_seconds, c->owner_callback_name};
    auto record = create_request(c->signature, options);
    if (!record) co_return std::unexpected(record.error());
    cmp::CreateChannelCommand req;
    req.channel_name = c->channel;
    req.mls_enabled = options.mls_enabled;
    req.owner_callback_name = c->owner_callback_name;
    req.ttl_seconds = c->ttl_seconds;
    req.signed_request = to_bytes(record->bytes);
    auto reply = co_await client.create_channel(req);
    if (!reply) co_return std::unexpected(from_status(reply.error()));
    const std::string message = record->owner ? fmt::format("Channel {} created, owned by {}", c->channel, *record->owner)
                                              : fmt::format("Channel {} created", c->channel);
    co_return report(reply->message, message, out);
  }
  if (const auto* d = std::get_if<DeleteChannel>(&command)) {
    auto record = delete_request(d->signature, d->channel);
    if (!record) co_return std::unexpected(record.error());
    cmp::DeleteChannelCommand req;
    req.channel_name = d->channel;
    req.signed_request = to_bytes(*record);
    auto reply = co_await client.delete_channel(req);
    if (!reply) co_return std::unexpected(from_status(reply.error()));
    co_return report(reply->message, fmt::format("Channel {} deleted", d->channel), out);
  }
  if (const auto* a = std::get_if<AddParticipant>(&command)) {
    auto record = participant_grant(a->signature, a->channel, a->participant, grant::GrantAction::Add);
    if (!record) co_return std::unexpected(record.error());
    cmp::AddParticipantCommand req;
    req.channel_name = a->channel;
    req.participant_name = a->participant;
    req.grant = to_bytes(*record);
    auto reply = co_await client.add_participant(req);
    if (!reply) co_return std::unexpected(from_status(reply.error()));
    co_return report(reply->message, fmt::format("Participant {} added to channel {}", a->participant, a->channel), out);
  }
  if (const auto* r = std::get_if<DeleteParticipant>(&command)) {
    // The action is part of the signed payload, so this grant signs other bytes than one for
    // adding.
    auto record = participant_grant(r->signature, r->channel, r->participant, grant::GrantAction::Delete);
    if (!record) co_return std::unexpected(record.error());
    cmp::DeleteParticipantCommand req;
    req.channel_name = r->channel;
    req.participant_name = r->participant;
    req.grant = to_bytes(*record);
    auto reply = co_await client.delete_participant(req);
    if (!reply) co_return std::unexpected(from_status(reply.error()));
    co_return report(reply->message, fmt::format("Participant {} removed from channel {}", r->participant, r->channel),
                     out);
  }
  if (std::holds_alternative<ListChannels>(command)) {
    const cmp::ListChannelsRequest req;
    auto reply = co_await client.list_channels(req);
    if (!reply) co_return std::unexpected(from_status(reply.error()));
    const auto& m = reply->message;
    if (!m.success) co_return std::unexpected(list_failure(m.error_msg));
    std::vector<std::string> lines;
    // Detailed entries win; the plain names are used only when there are none. With both empty the
    // output is just "Channels (0):".
    if (!m.channels.empty()) {
      for (const auto& info : m.channels) lines.push_back(describe(info));
    } else {
      lines = m.channel_name;
    }
    out << "Channels (" << lines.size() << "):\n";
    // Names come from the channel manager: no byte of them may steer the terminal.
    for (const auto& l : lines) out << "  - " << base::escaped(l, base::kPeerName) << '\n';
    co_return std::expected<void, CliError>{};
  }
  // The other six alternatives have returned by now. A new one without its own branch above would
  // make std::get throw std::bad_variant_access here.
  const auto& lp = std::get<ListParticipants>(command);
  cmp::ListParticipantsRequest req;
  req.channel_name = lp.channel;
  auto reply = co_await client.list_participants(req);
  if (!reply) co_return std::unexpected(from_status(reply.error()));
  const auto& m = reply->message;
  if (!m.success) co_return std::unexpected(list_failure(m.error_msg));
  out << "Participants in channel " << lp.channel << " (" << m.participant_name.size() << "):\n";
  for (const auto& n : m.participant_name) out << "  - " << base::escaped(n, base::kPeerName) << '\n';
  co_return std::expected<void, CliError>{};
}

}  // namespace vorn::vornctl::channel_manager
