// Loopback ports for tests that must name a port before anything binds it: a
// node started with that endpoint in its file, or a port that must stay closed.
//
// Asking the kernel for port 0 and closing the socket is not enough when the
// test binaries run side by side: the port comes from the range the kernel
// hands to every outgoing connection and every other port-0 listener, so by
// the time the node binds it another test may hold it ("Address already in
// use"). These ports come from below that range, where nothing is handed out
// on its own, and each is claimed with a lock file that every test process
// honours and holds until it exits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vorn::test {

inline constexpr int kReservedPortFirst = 20000;
inline constexpr int kReservedPortCount = 12000;  // up to 31999, below the kernel's 32768

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Whether a socket can bind 127.0.0.1:`port` now; with `reuse_address` as a
// server does (connections of an earlier server there in TIME_WAIT then do not count).
inline bool loopback_port_binds(std::uint16_t port, bool reuse_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (reuse_address) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in addr = loopback_address(port);
  const bool binds = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return binds;
}

// Whether something takes a connection on 127.0.0.1:`port` now.
inline bool loopback_port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  const bool accepts = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepts;
}

// True when nothing is bound to 127.0.0.1:`port` right now.
inline bool loopback_port_unbound(std::uint16_t port) { return loopback_port_binds(port, false); }

// True when a server (a node) could bind 127.0.0.1:`port` now.
inline bool loopback_port_bindable(std::uint16_t port) { return loopback_port_binds(port, true); }

// A port of 127.0.0.1 that no other test process will hand out while this one
// runs, and that nothing was bound to when it was picked. Each call gives
// another port.
// The directory of the ports' lock files: one for every test process,
// whatever TMPDIR a test sets.
inline const std::string& port_lock_dir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/vorn-test-ports";
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  return dir;
}

inline std::uint16_t reserved_loopback_port() {
  const std::string& dir = port_lock_dir();
  static std::atomic<int> next{static_cast<int>((::getpid() * 7919) % kReservedPortCount)};
  for (int tries = 0; tries < kReservedPortCount; ++tries) {
    const int offset = next.fetch_add(1) % kReservedPortCount;
    const auto port = static_cast<std::uint16_t>(kReservedPortFirst + offset);
    const std::string lock = dir + "/" + std::to_string(port);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!loopback_port_unbound(port)) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open, and the claim with it, until the process ends.
    return port;
  }
  ADD_FAILURE() << "no loopback port left to reserve below the kernel's range for client ports";
  return 0;
}

// A claim on one fixed port that test processes would otherwise race for (a
// program's default, which a test must use as it is): the lock file of that
// port, waited for while another test process holds it, for at most `wait`.
// Released when the claim ends. Something outside the tests may still hold
// the port itself; a test checks that on its own.
class FixedPortClaim {
 public:
  FixedPortClaim(std::uint16_t port, std::chrono::milliseconds wait) {
    const std::string lock = port_lock_dir() + "/" + std::to_string(port);
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FixedPortClaim() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortClaim(const FixedPortClaim&) = delete;
  FixedPortClaim& operator=(const FixedPortClaim&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vorn::test
