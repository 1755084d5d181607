/*
 * Answers the control plane's list requests from a snapshot of the data plane's tables. The
 * entries are collected in full first, then send_batches cuts them into messages that repeat the
 * request's id and marks the last one as done. Because nothing is read from the tables between
 * sends, a slow stream does not hold up the walk, and changes made meanwhile do not appear in the
 * reply.
 */
#include "controller/list_replies.h"

#include <type_traits>
#include <unordered_map>

#include "base/log.h"
#include "config/client.h"

namespace vorn::controller {

namespace asio = boost::asio;
using datapath::ConnType;

std::string new_message_id() { return config::default_link_id(); }

ctl::ConnectionEntry to_entry(const datapath::ConnectionDescription& d) {
  ctl::ConnectionEntry e;
  e.id = d.id;
  // The enum's number goes out as it is, so renumbering ConnType would change what the control
  // plane reads.
  e.connection_type = static_cast<std::int32_t>(d.connection_type);
  e.config_data = d.config_data;
  e.link_id = d.link_id;
  e.direction = static_cast<std::int32_t>(d.incoming ? ctl::Direction::Incoming : ctl::Direction::Outgoing);
  e.peer_node_id = d.peer_node_id;
  return e;
}

std::vector<ctl::ConnectionEntry> connection_entries(const DispatchState& state) {
  std::vector<datapath::ConnectionDescription> described;
  state.connections().describe_connections(described);
  std::vector<ctl::ConnectionEntry> out;
  out.reserve(described.size());
  for (const auto& d : described) out.push_back(to_entry(d));
  return out;
}

// Builds one entry per subscribed name, its Local connections first, then Remote, Peer and Edge.
std::vector<ctl::RouteEntry> route_entries(const DispatchState& state) {
  // The connections are described once, then looked up by id: a subscription
  // table of many names over few links describes each link once.
  std::vector<datapath::ConnectionDescription> described;
  state.connections().describe_connections(described);
  // Points into described, which must therefore not grow or be destroyed while the map is in use.
  std::unordered_map<std::uint64_t, const datapath::ConnectionDescription*> by_id;
  by_id.reserve(described.size());
  for (const auto& d : described) by_id.emplace(d.id, &d);

  std::vector<ctl::RouteEntry> out;
  state.processor->forwarder().subscription_table().for_each_subscription(
      [&](const proto::Name& name, const datapath::ConnectionLists& lists) {
        ctl::RouteEntry entry;
        entry.name = name;
        // Local ids are not looked up: their entries are made here with an empty JSON object as
        // configuration, direction Outgoing and no link id.
        for (std::uint64_t id : lists[datapath::index_of(ConnType::Local)]) {
          ctl::ConnectionEntry local;
          local.id = id;
          local.connection_type = static_cast<std::int32_t>(ConnType::Local);
          local.config_data = "{}";
          local.direction = static_cast<std::int32_t>(ctl::Direction::Outgoing);
          entry.connections.push_back(std::move(local));
        }
        for (ConnType kind : {ConnType::Remote, ConnType::Peer, ConnType::Edge}) {
          for (std::uint64_t id : lists[datapath::index_of(kind)]) {
            auto found = by_id.find(id);
            // The descriptions were taken before this walk, so a connection that subscribed in
            // between has none. It is logged and left out, but the name is still reported, even if
            // no connection remains.
            if (found == by_id.end()) {
              log::error(kServiceTarget, "no connection entry for id", log::kv("cid", id),
                         log::kv("ct", datapath::to_string(kind)));
              continue;
            }
            ctl::ConnectionEntry e = to_entry(*found->second);
            // The list in which the id was found decides the kind, overriding the one in the
            // description.
            e.connection_type = static_cast<std::int32_t>(kind);
            entry.connections.push_back(std::move(e));
          }
        }
        out.push_back(std::move(entry));
      });
  return out;
}

namespace {

// The response that carries a batch of `Entry`.
template <class Entry>
using ResponseOf = std::conditional_t<std::is_same_v<Entry, ctl::RouteEntry>, ctl::RouteListResponse,
                                      ctl::ConnectionListResponse>;

template <class Entry>
ctl::ControlMessage list_message(const std::string& request_id, std::vector<Entry> entries, bool done) {
  ctl::ControlMessage m;
  m.message_id = new_message_id();
  m.payload.emplace(std::in_place_type<ResponseOf<Entry>>, ResponseOf<Entry>{request_id, std::move(entries), done});
  return m;
}

// The texts of a failed send: of the single empty reply, and of a batch.
struct ListTexts {
  std::string_view empty_failed;
  std::string_view batch_failed;
};

// Sends up to kListBatchSize entries per message, waiting for room before the next. 250 entries go
// out as 100, 100 and 50 with done set on the third; 200 go out as two full messages with done on
// the second, and no empty one follows. request_id is a reference, so the caller must keep the
// string until this completes.
template <class Entry>
asio::awaitable<void> send_batches(std::vector<Entry> entries, const std::string& request_id,
                                   const ControlSender& reply, ListTexts texts) {
  // The loop below would send nothing for an empty list, and the requester would wait for an end
  // that never comes; one empty message with done set tells it.
  if (entries.empty()) {
    OutboundItem item(list_message(request_id, std::vector<Entry>{}, true));
    if (!co_await reply.send(std::move(item)))
      log::error(kServiceTarget, texts.empty_failed, log::kv("error", std::string_view("channel closed")));
    co_return;
  }
  for (std::size_t first = 0; first < entries.size(); first += kListBatchSize) {
    const std::size_t last = std::min(entries.size(), first + kListBatchSize);
    // Entries are moved, not copied; the ranges do not overlap, so none is moved twice.
    std::vector<Entry> batch(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
                             std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(last)));
    OutboundItem item(list_message(request_id, std::move(batch), last == entries.size()));
    if (!co_await reply.send(std::move(item))) {
      // The peer never sees the end of this list: the stream is gone.
      log::error(kServiceTarget, texts.batch_failed, log::kv("error", std::string_view("channel closed")));
      co_return;
    }
  }
}

}  // namespace

// Takes request_id by value, so the string stays in this coroutine's frame while send_batches
// refers to it.
asio::awaitable<void> reply_route_list(DispatchState& state, std::string request_id, const ControlSender& reply) {
  std::vector<ctl::RouteEntry> entries = route_entries(state);
  const ListTexts texts{"failed to send route list response", "failed to send route batch"};
  co_await send_batches(std::move(entries), request_id, reply, texts);
}

asio::awaitable<void> reply_connection_list(DispatchState& state, std::string request_id,
                                            const ControlSender& reply) {
  std::vector<ctl::ConnectionEntry> entries = connection_entries(state);
  const ListTexts texts{"failed to send connection list response", "failed to send connection list batch"};
  co_await send_batches(std::move(entries), request_id, reply, texts);
}

}  // namespace vorn::controller
