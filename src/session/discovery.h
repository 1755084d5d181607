// Answering a discovery request that arrives before any session exists.
//
// A moderator that wants to invite this application first asks who is behind a
// name (DISCOVERY_REQUEST). The session layer answers on its own, one task per
// request: it verifies the sender's proof, runs the binding checks under the
// process-wide mode, and sends back a signed DISCOVERY_REPLY from this
// application's own name. It keeps nothing about the request: no session, no pin,
// no replay record; two equal requests are answered twice.
//
// The tasks are bounded: a DiscoveryLimiter holds 128 permits, and a task holds
// one from before its verification until its reply is in the data-plane channel,
// so a flood of requests (or a verifier that waits for keys) never has more than
// 128 of them at work; the others wait for a permit.
//
// Callers: the session layer's dispatch spawns `handle_discovery_request` (detached)
// for a DISCOVERY_REQUEST whose session id it does not hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth_provider.h"
#include "base/log.h"
#include "proto/messages.h"
#include "session/errors.h"
#include "session/identity_verifier.h"

namespace vorn::session {

// A counting semaphore for discovery tasks. Thread-safe; shared by the layer and
// its tasks.
class DiscoveryLimiter : public std::enable_shared_from_this<DiscoveryLimiter> {
 public:
  static constexpr std::size_t kPermits = 128;

  // One held permit; dropping it gives the permit back.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<DiscoveryLimiter> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    std::shared_ptr<DiscoveryLimiter> owner_;
  };

  explicit DiscoveryLimiter(boost::asio::any_io_executor executor, std::size_t permits = kPermits)
      : slots_(std::move(executor), permits == 0 ? 1 : permits) {}

  // Waits for a permit; nothing once the limiter is closed.
  boost::asio::awaitable<std::optional<Permit>> acquire();
  // Wakes every waiter without a permit; later acquisitions fail at once.
  void close() { slots_.close(); }
  std::size_t in_use() const { return in_use_.load(); }

 private:
  void release();

  // Each held permit is one item in the channel's buffer: a full buffer makes
  // the next acquisition wait until a holder takes its item out again.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
  std::atomic<std::size_t> in_use_{0};
};

// What a discovery task needs of the session layer, copied into each task.
struct DiscoveryServices {
  auth::AuthProvider provider;
  auth::AuthVerifier verifier;
  // The subscribed name that carries this application's id for a destination,
  // or SubscriptionNotFound.
  std::function<std::expected<proto::Name, SessionError>(const proto::Name&)> local_name_for;
  // The process-wide binding mode (no session mode applies yet).
  std::function<IdentityBinding()> binding;
};

// The reply to `request`, from `local_name`, unsigned and without a token; a build
// failure is SessionError::MessageError.
std::expected<proto::Message, SessionError> build_discovery_reply(const proto::Message& request,
                                                                  const proto::Name& local_name,
                                                                  std::uint32_t session_id, std::int32_t session_type);

// Verification, binding checks, reply, token and signature: the reply to send, or
// nothing when the request is dropped (each drop logged as the layer's events
// say). Await in place.
boost::asio::awaitable<std::optional<proto::Message>> answer_discovery_request(const proto::Message& request,
                                                                               const DiscoveryServices& services,
                                                                               std::uint32_t session_id,
                                                                               std::int32_t session_type);

// The task body: takes a permit, answers, and hands the reply to the data plane
// as an `Item` made from the message (`to_data_plane.send(Item&&)` waits while the
// channel is full and fails once it is closed). The permit is held until the
// reply is in the channel. Spawn it; every argument is owned by the task.
template <class Item, class Sender>
boost::asio::awaitable<void> handle_discovery_request(proto::Message request,
                                                      std::shared_ptr<const DiscoveryServices> services,
                                                      std::shared_ptr<DiscoveryLimiter> limiter, Sender to_data_plane,
                                                      std::uint32_t session_id, std::int32_t session_type) {
  auto permit = co_await limiter->acquire();
  if (!permit) co_return;
  auto reply = co_await answer_discovery_request(request, *services, session_id, session_type);
  if (!reply) co_return;
  Item item(std::move(*reply));
  auto sent = co_await to_data_plane.send(std::move(item));
  if (!sent)
    log::debug("vorn_session::session_layer", "error sending discovery reply",
               log::kv("error", std::string_view("the data-plane channel is closed")));
}

}  // namespace vorn::session
