// Loopback ports for whole-process tests that must name a port up front
// (a node given --endpoint) rather than let the system pick one.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vorn::e2e {

// A loopback port nobody holds, from 20000 to 31999 (below the kernel's range
// for client ports); `salt` gives a second call another port.
inline std::uint16_t free_port_below_ephemeral(int salt) {
  for (int i = 0; i < 12000; ++i) {
    const auto port = static_cast<std::uint16_t>(20000 + (::getpid() * 7 + salt * 997 + i * 13) % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port below the ephemeral range";
  return 0;
}

}  // namespace vorn::e2e
