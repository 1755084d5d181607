// AppClient: an application outside the node's process, attached to the node
// the way applications attach. The application has a message processor of its
// own, on which it holds a Local connection, and one dialled data-plane link (a
// gRPC OpenChannel call, negotiated and header-MAC'd like any other link) to the
// node's endpoint. Subscriptions are forwarded over that link, so the node
// records them against it; publications without a local route go out on it (the
// link is the processor's only Edge connection, hence its default gateway).
//
// Shared by the whole-process tests and the node benchmark. One instance lives
// on one executor and is driven from coroutines on it; it is not thread-safe.
// Its processor's tasks for the Local connection run there too. The link (the
// gRPC channel with its reader and writer, and the link's connection task) runs
// on the executor given as `link_executor`, by default the same one: given one
// that another thread runs, "build, route, sign" and "encode, frame, write"
// (or "read, decode, verify, route" and "deliver") overlap on two threads, the
// hand-off between them being the processor's link queue, which is made for
// crossing threads. That thread must outlive the instance: the caller stops
// both contexts only after dropping it, and shuts both down before destroying
// either (a task left on one may hold a queue of the other).
// Errors are plain texts: callers print them or fail a test with them.
//
// Two ways to publish. send/try_send hand each message to the processor, which
// routes, signs and queues it on the link as it does any local publication. A
// Publication (prepare) does that work once for a run of messages to one
// destination: its routing header is built, cleared of per-hop fields and
// signed for the link once, and try_publish/publish queue a batch of messages
// straight onto the link's outbound queue, each a copy of the prepared one with
// its own session message id and payload. Those two are outside the tag's
// input, so every copy carries exactly the tag the processor would have
// computed for it; the tag is computed again whenever the link's entry changes
// (a reconnection brings a new key). Such a publication goes to the node as
// one directed at the link does (forward_to), never to a subscriber inside
// this application, and its messages keep their order among themselves, not
// against messages sent through send().
// Receiving: try_receive_batch and receive_batch hand queued publications to a
// callback where they lie in the queue, a burst per call.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/client.h"
#include "datapath/header_mac.h"
#include "datapath/message_processor.h"
#include "datapath/tables/epoch.h"
#include "dataplane_rpc/open_channel.h"
#include "proto/builder.h"
#include "websocket/client.h"

namespace vorn::test {

class AppClient {
 public:
  using Clock = std::chrono::steady_clock;

  // What came back from the node on the application's connection.
  struct Delivery {
    std::optional<proto::Message> message;  // a publication
    std::optional<base::Status> status;     // or the report of a failed message
  };

  // Dials `endpoint` ("http://127.0.0.1:PORT", or a ws:// or wss:// URL,
  // which dials a WebSocket link as a node does) from a processor named
  // `app_id` and registers the application's connection. The link must be up
  // within `limit`; it lives on `link_executor` when one is given (one thread
  // at a time must run it), else on `ex`. Its processor follows `rule` for
  // full links; `tls`, when given, is the link's TLS (a wss:// link's trust).
  static boost::asio::awaitable<std::expected<std::unique_ptr<AppClient>, std::string>> attach(
      boost::asio::any_io_executor ex, std::string endpoint, std::string app_id,
      Clock::duration limit = std::chrono::seconds(5), boost::asio::any_io_executor link_executor = {},
      datapath::SlowConsumerRule rule = {}, std::optional<config::tls::TlsClientConfig> tls = std::nullopt) {
    std::unique_ptr<AppClient> app(new AppClient());
    app->ex_ = ex;
    auto settings = datapath::ProcessorSettings::basic(app_id, false);
    settings.full_link_wait = rule.full_link_wait;
    settings.write_deadline = rule.write_deadline;
    settings.slow_link_allowance = rule.slow_link_allowance;
    settings.wait_for_full_links = rule.wait_for_full_links;
    app->processor_ = datapath::MessageProcessor::create(ex, settings);
    app->processor_->set_dialer(websocket::websocket_dialer(
        ex, link_executor ? dialer_on(link_executor, limit) : dataplane_rpc::grpc_dialer(ex, limit)));
    auto local = app->processor_->register_local_connection(false);
    if (!local) co_return std::unexpected("local connection refused: " + local.error().display());
    app->local_ = std::move(*local);
    auto config = config::ClientConfig::with_endpoint(endpoint);
    if (tls) config.tls_setting = std::move(*tls);
    // One attempt: a node that is not there is an error now, not after a backoff.
    config.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(50), 1);
    auto link = co_await app->processor_->connect(std::move(config));
    if (!link) co_return std::unexpected("connect to " + endpoint + " failed: " + base::chain(link.error()));
    app->link_ = *link;
    app->name_ = proto::Name::from_strings("org", "apps", app_id);
    co_return app;
  }

  ~AppClient() {
    if (processor_) processor_->drain();
  }
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  const proto::Name& name() const { return name_; }
  std::uint64_t link() const { return link_; }
  // The link's entry in this application's connection table as it is now
  // (its key and id among the rest); null while the link is not registered.
  std::shared_ptr<const datapath::Connection> link_entry() const {
    return processor_->forwarder().connection_table().get(link_);
  }
  // The link's id as both ends know it; empty while the link is not registered.
  std::string link_id() const {
    const auto entry = processor_->forwarder().connection_table().get(link_);
    return entry && entry->link_id ? *entry->link_id : std::string();
  }

  // Subscribes `name` here and at the node (the subscription is forwarded over
  // the link) and waits for this processor's acknowledgement. The node records
  // it a moment later: a caller that needs it there publishes until it arrives.
  boost::asio::awaitable<std::expected<void, std::string>> subscribe(const proto::Name& name,
                                                                    Clock::duration limit = std::chrono::seconds(5)) {
    const std::uint64_t id = next_subscription_id_++;
    auto sub = proto::Message::builder()
                   .source(name_)
                   .destination(name)
                   .identity(kIdentity)
                   .subscription_id(id)
                   .forward_to(link_)
                   .build_subscribe();
    if (!sub) co_return std::unexpected("subscribe not built: " + sub.error().display());
    proto::Message m = std::move(*sub);
    if (!co_await send(std::move(m))) co_return std::unexpected(std::string("application connection closed"));
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto item = co_await next_item(deadline);
      if (!item) co_return std::unexpected("no acknowledgement of subscription " + std::to_string(id));
      const auto* m2 = std::get_if<proto::Message>(&*item);
      const auto* ack = m2 && m2->message_type ? std::get_if<proto::SubscriptionAck>(&*m2->message_type) : nullptr;
      if (ack && ack->subscription_id == id) {
        if (!ack->success) co_return std::unexpected("subscription refused: " + ack->error);
        co_return std::expected<void, std::string>{};
      }
      keep(std::move(*item));
    }
  }

  // A publication from this application to `destination`; `message_id` goes in
  // its session header, where the receiver finds it.
  proto::Message publication(const proto::Name& destination, proto::SharedBytes payload,
                             std::uint32_t message_id = 1) const {
    return *proto::Message::builder()
                .source(name_)
                .destination(destination)
                .identity(kIdentity)
                .ttl(8)
                .fanout(1)
                .session_message_type(proto::SessionMessageType::Msg)
                .session_id(1)
                .message_id(message_id)
                .application_payload("bytes", std::move(payload))
                .build_publish();
  }

  // A run of publications to one destination, prepared by prepare(). A copy
  // carries the same signed prototype and is signed again on its own when the
  // link changes.
  class Publication {
   public:
    // The message as it goes on the link (message id 0), for inspection.
    const proto::Message& prototype() const { return prototype_; }

   private:
    friend class AppClient;
    proto::Message prototype_;
    // The link's entry whose key and link id signed the prototype.
    std::shared_ptr<const datapath::Connection> signed_for_;
  };

  // One message of a batch: its session message id, and its payload when it
  // is not the prepared one.
  struct Outgoing {
    std::uint32_t message_id = 0;
    std::optional<proto::SharedBytes> payload;
  };

  // Prepares publications from this application to `destination` carrying
  // `payload` unless a batch says otherwise. Fails when the link is gone or
  // cannot sign yet (the processor's own refusal text).
  // The prepared tag is the one that goes on the wire where the link's writer
  // signs nothing: a WebSocket link, or a gRPC link before negotiation has
  // installed its key in the writer. A gRPC link's writer with the key signs
  // every header again as it encodes it, so there the prepared tag is replaced.
  std::expected<Publication, std::string> prepare(const proto::Name& destination, proto::SharedBytes payload = {}) {
    Publication p;
    p.prototype_ = publication(destination, std::move(payload), 0);
    if (auto valid = p.prototype_.validate(); !valid) return std::unexpected("publication not valid: " + valid.error().display());
    if (auto signed_now = sign_for_link(p); !signed_now) return std::unexpected(signed_now.error());
    // The prototype's names, token, version and signature stay as they are
    // from here on (signing again for a new link writes the per-hop fields
    // and the tag only), so it and all its copies are one reading: with a
    // mark of their own the link's queue keeps the copies as compact
    // records, and its writer's signing and encoding compare only the words
    // a hop rewrites and the tag.
    std::get<proto::Publish>(*p.prototype_.message_type).header->mark = proto::HeaderMark::fresh();
    return p;
  }

  // Queues the messages of `batch` on the link in order, as many as its queue
  // has room for, without waiting: how many were queued (all of them, or fewer
  // when the queue filled; the rest are untouched). An error once the link is
  // closed; what was queued before stays queued.
  std::expected<std::size_t, std::string> try_publish(Publication& p, std::span<const Outgoing> batch) {
    const datapath::tables::EpochGuard pinned;  // keeps the entry found below while the batch is queued
    auto current = current_link_entry(p);
    if (!current) return std::unexpected(current.error());
    // One hold of the queue's lock for the batch, each message copied from
    // the prototype straight into its slot; where the queue keeps a copy as a
    // compact record, the record is made from the prototype and the copy's
    // header is never built.
    const auto stamp_one = [&](std::size_t i, std::optional<proto::SessionHeader>& session,
                               std::optional<proto::Content>& msg) { stamp(session, msg, batch[i]); };
    std::size_t queued = 0;
    if ((*current)->sender.try_send_copies(p.prototype_, batch.size(), stamp_one, queued) == datapath::TrySend::Closed)
      return std::unexpected(closed_text(queued));
    return queued;
  }

  // All of `batch`, in order, waiting while the link's queue is full: one
  // coroutine frame for the call and one per wait, none per message. An error
  // once the link is closed; the messages before the failing one were queued.
  boost::asio::awaitable<std::expected<void, std::string>> publish(Publication& p, std::span<const Outgoing> batch) {
    std::size_t done = 0;
    while (done < batch.size()) {
      auto now = try_publish(p, batch.subspan(done));
      if (!now) co_return std::unexpected(now.error());
      done += *now;
      if (done == batch.size()) break;
      // Full: the next message waits for room; the rest follow without waiting
      // while there is room again.
      datapath::LinkSender sender;
      {
        const datapath::tables::EpochGuard pinned;  // ends before the wait
        auto current = current_link_entry(p);
        if (!current) co_return std::unexpected(current.error());
        sender = (*current)->sender;
      }
      datapath::LinkItem item(std::in_place_type<proto::Message>, p.prototype_);
      stamp(std::get<proto::Message>(item), batch[done]);
      auto sent = co_await sender.send(std::move(item));
      if (!sent) co_return std::unexpected(closed_text(done));
      ++done;
    }
    co_return std::expected<void, std::string>{};
  }

  // Hands a message to this application's processor at once when its queue
  // has room, with no coroutine frame: Sent (`message` is moved from), Full
  // (`message` is untouched: await send with it), or Closed.
  datapath::TrySend try_send(proto::Message& message) { return local_.to_data_plane.try_send(message); }

  // Hands a message to this application's processor, waiting while its queue
  // is full; false once the processor has closed the connection.
  // The caller's named message must stay in place until the send completes (it
  // does in `co_await app.send(std::move(m))`).
  boost::asio::awaitable<bool> send(proto::Message&& message) {
    // Queued at once when there is room, straight from the caller's message: an
    // awaited send costs a coroutine frame, and a frame that holds a message is
    // too large for the runtime's frame cache, so only the wait builds one.
    switch (try_send(message)) {
      case datapath::TrySend::Sent: co_return true;
      case datapath::TrySend::Closed: co_return false;
      case datapath::TrySend::Full: break;
    }
    co_return co_await send_waiting(std::move(message));
  }

  // The next publication or error report already queued, moved straight from
  // its queue slot into `out`, with no coroutine frame; false when none is
  // queued (await receive then). Acknowledgements are skipped.
  bool try_receive(Delivery& out) {
    while (!kept_.empty()) {
      datapath::LinkItem item = std::move(kept_.front());
      kept_.pop_front();
      if (take(item, out)) return true;
    }
    for (;;) {
      bool delivered = false;
      if (!local_.from_data_plane.try_consume([&](datapath::LinkItem& item) { delivered = take(item, out); }))
        return false;
      if (delivered) return true;
    }
  }

  // The next publication or error report, nullopt when `deadline` passes or the
  // connection ends. Acknowledgements are skipped.
  boost::asio::awaitable<std::optional<Delivery>> receive(Clock::time_point deadline) {
    for (;;) {
      std::optional<Delivery> out(std::in_place);
      // What is queued is taken here: the waiting path's coroutine frame is paid
      // only when the queue is empty, not once per message.
      if (try_receive(*out)) co_return std::move(out);
      auto item = co_await next_item(deadline);
      if (!item) co_return std::nullopt;
      if (take(*item, *out)) co_return std::move(out);
    }
  }

  // Hands up to `max` queued publications (and error reports) to `f` where
  // they lie in the queue, oldest first, without waiting: `f` is called with a
  // const proto::Message& or a base::Status&, valid until it returns. A
  // publication is read where it lies and never changed: its slot keeps its
  // routing header for the next publication of the same header, which takes
  // over only the fields a hop changes (SlotKeeping<LinkItem>), so a field
  // moved out or changed there would reach every later one. To keep a
  // publication, copy it (or take it with try_receive or receive, which move
  // it out whole). Acknowledgements are skipped and not counted. Returns how
  // many were handed over. `f` must not throw.
  template <class F>
  std::size_t try_receive_batch(F&& f, std::size_t max) {
    std::size_t handed = 0;
    while (handed < max && !kept_.empty()) {
      datapath::LinkItem item = std::move(kept_.front());
      kept_.pop_front();
      if (hand(item, f)) ++handed;
    }
    // A run at a time: the queue's progress is read once and its room given
    // back once per run, not per item. Every item of a run is taken; a
    // skipped acknowledgement leaves room for one more in the next run.
    std::array<datapath::LinkItem*, kReceiveRun> room{};
    const auto take_run = [&](datapath::LinkItem** items, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        if (hand(*items[i], f)) ++handed;
      return n;
    };
    while (handed < max) {
      const std::size_t want = std::min(max - handed, room.size());
      if (local_.from_data_plane.try_consume_run(std::span<datapath::LinkItem*>(room.data(), want), take_run) == 0)
        break;
    }
    return handed;
  }

  // As try_receive_batch, waiting until `deadline` for the first item when
  // none is queued: 0 when the deadline passes or the connection ends.
  template <class F>
  boost::asio::awaitable<std::size_t> receive_batch(F f, std::size_t max, Clock::time_point deadline) {
    for (;;) {
      if (const std::size_t n = try_receive_batch(f, max); n > 0) co_return n;
      auto item = co_await next_item(deadline);
      if (!item) co_return 0;
      if (hand(*item, f)) co_return 1 + try_receive_batch(f, max - 1);
    }
  }

  // The payload bytes of a delivered publication; empty for anything else.
  static const proto::SharedBytes* payload_of(const proto::Message& m) {
    auto content = m.get_payload();
    if (!content || !*content || !(*content)->content_type) return nullptr;
    const auto* app = std::get_if<0>(&*(*content)->content_type);
    return app ? &app->blob : nullptr;
  }

 private:
  static constexpr const char* kIdentity = "app-client";
  // The most items try_receive_batch takes from the queue in one run.
  static constexpr std::size_t kReceiveRun = 64;

  AppClient() = default;

  void keep(datapath::LinkItem item) { kept_.push_back(std::move(item)); }

  // Moves a publication or an error report from `item` into `out`; false (and
  // `out` untouched) for anything else.
  static bool take(datapath::LinkItem& item, Delivery& out) {
    if (auto* status = std::get_if<base::Status>(&item)) {
      out.message.reset();
      out.status = std::move(*status);
      return true;
    }
    auto& m = std::get<proto::Message>(item);
    if (!m.message_type || !std::holds_alternative<proto::Publish>(*m.message_type)) return false;
    out.status.reset();
    out.message = std::move(m);
    return true;
  }

  // Hands a publication (read-only, see try_receive_batch) or an error report
  // to `f`; false for anything else.
  template <class F>
  static bool hand(datapath::LinkItem& item, F& f) {
    if (auto* status = std::get_if<base::Status>(&item)) {
      f(*status);
      return true;
    }
    const auto& m = std::get<proto::Message>(item);
    if (!m.message_type || !std::holds_alternative<proto::Publish>(*m.message_type)) return false;
    f(m);
    return true;
  }

  static std::string closed_text(std::size_t queued) {
    return "the link to the node is closed (" + std::to_string(queued) + " of the batch queued)";
  }

  // The link's entry, with the publication signed for it: signed again when
  // the entry is not the one it was signed for. The caller holds an EpochGuard.
  std::expected<const datapath::Connection*, std::string> current_link_entry(Publication& p) {
    const auto* entry = processor_->forwarder().connection_table().find_pinned(link_);
    if (entry == nullptr) return std::unexpected(std::string("the link to the node is gone"));
    if (*entry != p.signed_for_) {
      if (auto signed_now = sign_for_link(p); !signed_now) return std::unexpected(signed_now.error());
    }
    return p.signed_for_.get();
  }

  // What the processor does to a local publication on its way out on the
  // link, done once: the arrival connection recorded, the per-hop fields
  // cleared, the header signed with the link's key for its link id.
  std::expected<void, std::string> sign_for_link(Publication& p) {
    auto entry = processor_->forwarder().connection_table().get(link_);
    if (!entry) return std::unexpected(std::string("the link to the node is gone"));
    auto& header = *std::get<proto::Publish>(*p.prototype_.message_type).header;
    header.incoming_conn = local_.conn_index;
    header.recv_from.reset();
    header.forward_to.reset();
    std::optional<std::string_view> link_id;
    if (entry->link_id)
      link_id = *entry->link_id;
    else if (entry->client_config)
      link_id = entry->client_config->link_id;
    auto prepared =
        datapath::header_mac::prepare_outbound(entry->link_hmac.get(), header, link_id, entry->require_header_mac, link_);
    if (!prepared) return std::unexpected("publication not signed: " + prepared.error().display());
    p.signed_for_ = std::move(entry);
    return {};
  }

  // Gives a copy of the prepared message its own id and payload.
  static void stamp(std::optional<proto::SessionHeader>& session, std::optional<proto::Content>& msg,
                    const Outgoing& out) {
    session->message_id = out.message_id;
    if (out.payload) std::get<0>(*msg->content_type).blob = *out.payload;
  }
  static void stamp(proto::Message& m, const Outgoing& out) {
    auto& publish = std::get<proto::Publish>(*m.message_type);
    stamp(publish.session, publish.msg, out);
  }

  // The gRPC dial run as a task of `home`, so the channel is built and started
  // by the thread that runs it from then on; the processor awaits the result
  // from its own executor. The dial is not cancelled from outside: it ends by
  // itself within `limit`, and a co_spawn that forwarded the cancellation would
  // post it with a pointer into the waiting operation (Boost 1.81), gone by
  // then if the dial has finished in the meantime.
  static datapath::Dialer dialer_on(boost::asio::any_io_executor home, Clock::duration limit) {
    using Dialed = std::expected<datapath::DialedLink, datapath::DataPathError>;
    return [home, limit](std::shared_ptr<const config::ClientConfig> config) -> boost::asio::awaitable<Dialed> {
      datapath::Dialer dial = dataplane_rpc::grpc_dialer(home, limit);
      auto body = [dial = std::move(dial), config = std::move(config)]() -> boost::asio::awaitable<Dialed> {
        co_return co_await dial(config);
      };
      auto spawned = boost::asio::co_spawn(
          home, body(), boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
      Dialed dialed = co_await std::move(spawned);
      co_return dialed;
    };
  }

  boost::asio::awaitable<bool> send_waiting(proto::Message&& message) {
    datapath::InboundItem item(std::move(message));
    co_return (co_await local_.to_data_plane.send(std::move(item))).has_value();
  }

  // Fast path first: a queued item is taken without arming a timer. Otherwise
  // the deadline's timer wakes the wait through the queue's waker, which costs
  // far less per wait than racing the receive against the timer.
  boost::asio::awaitable<std::optional<datapath::LinkItem>> next_item(Clock::time_point deadline) {
    for (;;) {
      std::optional<datapath::LinkItem> item;
      datapath::LinkItem ready;
      if (local_.from_data_plane.try_receive(ready)) co_return std::move(ready);
      if (Clock::now() >= deadline) co_return std::nullopt;
      arm_deadline(deadline);
      const datapath::Woken woke = co_await local_.from_data_plane.receive_or_wake(item);
      if (woke == datapath::Woken::Item) co_return item;
      if (woke == datapath::Woken::End) co_return std::nullopt;
      // Woken by the deadline, or early by a timer armed for an earlier one: look again.
    }
  }

  // Makes sure a wake-up comes no later than `deadline`. A timer armed for an
  // earlier or the same time already does, and stays: it is not cancelled when
  // a wait ends either, so waits with far deadlines (a stream of bursts, each
  // awaited with the same allowance) set the runtime's timer once per deadline
  // passed instead of setting and cancelling it for every wait. A wake-up that
  // comes before its wait's deadline only makes the wait look again.
  void arm_deadline(Clock::time_point deadline) {
    if (!timer_) timer_.emplace(ex_);
    if (armed_->pending && armed_->at <= deadline) return;
    armed_->pending = true;
    armed_->at = deadline;
    timer_->expires_at(deadline);  // the wait armed before ends cancelled, and does nothing
    timer_->async_wait([armed = armed_, wake = local_.from_data_plane.waker()](boost::system::error_code ec) {
      if (ec) return;
      armed->pending = false;
      wake();
    });
  }

  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::steady_timer> timer_;  // the receive deadline's, made on first use
  // What timer_ is armed for; shared with its handler, which may run after
  // this instance is gone (cancelled by the timer's destruction).
  struct ArmedDeadline {
    bool pending = false;
    Clock::time_point at{};
  };
  std::shared_ptr<ArmedDeadline> armed_ = std::make_shared<ArmedDeadline>();
  std::shared_ptr<datapath::MessageProcessor> processor_;
  datapath::LocalConnection local_;
  std::uint64_t link_ = 0;
  proto::Name name_;
  // Nodes drop a subscription whose id they forwarded themselves (loop
  // prevention), so ids must not repeat across applications: start at random.
  std::uint64_t next_subscription_id_ = (std::uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1;
  std::deque<datapath::LinkItem> kept_;
};

}  // namespace vorn::test
