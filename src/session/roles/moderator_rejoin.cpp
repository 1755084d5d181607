// Re-admitting a member whose MLS state fell behind.
#include "session/roles/moderator.h"

namespace vorn::session {

boost::asio::awaitable<StepResult> SessionModerator::on_rejoin_request(proto::Message&& message) {
  const auto type = message.get_session_message_type().value_or(proto::SessionMessageType::Unspecified);
  co_return std::unexpected(
      SessionError::with_type(SessionError::Kind::SessionMessageTypeUnexpected, static_cast<std::int32_t>(type)));
}

}  // namespace vorn::session
