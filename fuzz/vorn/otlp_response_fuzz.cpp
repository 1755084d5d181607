// A collector's answer to an Export call, as it arrives: any bytes are read to
// a partial success or an error, never past their end.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/telemetry/otlp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vorn::vorn::telemetry::otlp::decode_export_response(std::span(data, size));
  // A message the answer carries is at most the bytes that carried it.
  if (r && r->error_message.size() > size) std::abort();
  return 0;
}
