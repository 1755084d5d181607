// A whole file read into memory through the system calls themselves, so that
// every failure, one that comes only on reading (a directory, a device that
// fails), is an errno value for the caller's own message, never an exception.
#pragma once

#include <expected>
#include <string>

namespace vorn::base {

// The bytes of the file at `path` as they are, or the errno of the open or
// read that failed.
std::expected<std::string, int> read_whole_file(const std::string& path);

}  // namespace vorn::base
