// What the login command's loopback listener reads from whoever connects to it
// (the browser's redirect, or any local process): one read of bytes, of which
// the request line is used. Nothing may throw or abort; every value taken from
// the query is UTF-8, and an error the provider names is shown escaped.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/utf8.h"
#include "vornctl/login/callback.h"

namespace {

using namespace vorn::vornctl::login;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const std::optional<std::string>& text) {
  if (text) check(vorn::base::is_valid_utf8(*text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, kCallbackReadSize));
  check(vorn::base::is_valid_utf8(request_target(bytes)));
  const auto request = read_callback_request(bytes, "/callback");
  const auto* params = std::get_if<CallbackParams>(&request);
  if (params == nullptr) return 0;
  check_text(params->code);
  check_text(params->state);
  check_text(params->error);
  check_text(params->error_description);
  if (params->error) {
    // The page's own markup is all the markup it holds.
    const std::string page = provider_error_reply(*params->error);
    const std::string_view body = std::string_view(page).substr(page.find("\r\n\r\n") + 4);
    check(body.starts_with("<html><body>Sign-in failed: ") && body.ends_with("</body></html>"));
    const std::string_view shown = body.substr(28, body.size() - 28 - 14);
    check(shown.find('<') == std::string_view::npos && shown.find('>') == std::string_view::npos);
  }
  return 0;
}
