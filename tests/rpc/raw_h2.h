// For the suites that speak HTTP/2 to our server through nghttp2's own client
// session: the request headers of a call to the echo method.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vorn::rpc::test {

inline std::vector<nghttp2_nv> echo_request_headers() {
  static const char* names[][2] = {{":method", "POST"}, {":scheme", "http"}, {":path", "/t.S/Echo"},
                                   {":authority", "x"}, {"content-type", "application/grpc"}, {"te", "trailers"}};
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : names)
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v)),
                  std::strlen(n), std::strlen(v), NGHTTP2_NV_FLAG_NONE});
  return nv;
}

}  // namespace vorn::rpc::test
