// Arbitrary text into the error-report reader: what reads must write and read back
// to the same value.
#include <cstdlib>
#include <string_view>

#include "proto/error_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn::proto::ErrorPayload;
  auto p = ErrorPayload::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  (void)p->display();
  auto back = ErrorPayload::from_json(p->to_json());
  // The reader only accepts UTF-8 texts, so the writer's output reads back unchanged.
  if (!back || !(*back == *p)) std::abort();
  return 0;
}
