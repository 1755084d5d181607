/*
 * Drains a descriptor into a string in 64 KiB reads, restarting a read that a signal interrupts
 * and handing back errno for other failures.
 */
#include "base/file_read.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorn::base {

std::expected<std::string, int> read_whole_fd(int fd, std::size_t limit) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    // The held bytes never exceed the limit, so this subtraction cannot wrap: with 10 allowed and
    // 8 held, 3 more give EFBIG.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return std::unexpected(EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto bytes = read_whole_fd(fd, limit);
  ::close(fd);
  return bytes;
}

}  // namespace vorn::base
