// An address as logs and diagnostics write it.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vorn::net {

// "host:port", an IPv6 host in brackets.
inline std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

}  // namespace vorn::net
