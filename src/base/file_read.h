// A whole file read into memory through the system calls themselves, so that
// every failure, one that comes only on reading (a directory, a device that
// fails), is an errno value for the caller's own message, never an exception.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace vorn::base {

// The most a whole-file read takes by default: far above any configuration,
// key or record file, and a bound on what a path such as /dev/zero or an
// endless pipe can make the process hold.
inline constexpr std::size_t kWholeFileLimit = std::size_t{16} << 20;

// The bytes of the file at `path` as they are, or the errno of the open or
// read that failed; EFBIG once it holds more than `limit` bytes.
std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t limit = kWholeFileLimit);

// The same for an open descriptor (standard input), read to its end; the
// descriptor stays open.
std::expected<std::string, int> read_whole_fd(int fd, std::size_t limit = kWholeFileLimit);

}  // namespace vorn::base
