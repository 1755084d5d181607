// The handlers of commands this build does not have yet. Each fails with one
// clear line rather than doing nothing; a command's own file replaces its
// definition here.
#include "vornctl/commands/handlers.h"

namespace vorn::vornctl::commands {

namespace {
CommandResult not_built(const char* name) {
  return std::unexpected(CliError{std::string("the `") + name + "` command is not available in this build", nullptr});
}
}  // namespace

namespace login {
boost::asio::awaitable<CommandResult> run(const cli::LoginArgs&, const std::optional<std::string>&,
                                          const std::optional<std::string>&) {
  co_return not_built("login");
}
}  // namespace login

}  // namespace vorn::vornctl::commands
