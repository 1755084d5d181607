// Watches files for new content and calls back with the path that changed: for
// certificate and key reloads, token files and the like.
//
// A file counts as changed when it is written and closed in place, and also when
// another file takes its path (an atomic rename, a symlink swap such as a mounted
// secret's "..data" link): the watcher follows the directory that holds the path and
// compares what the path resolves to after each event there. A removed file is no
// change; the watch stays, so a file that comes back later is noticed. A failed
// reload in the callback changes nothing for the watcher, which keeps watching.
//
// The callback runs on the executor given at creation, one notification at a time;
// dropping the watcher stops it (no callback runs after the drop has been seen on
// that executor).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace vorn::base {

class FileWatcher {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Fails with "error creating the watcher" and the system's reason.
  static std::expected<std::unique_ptr<FileWatcher>, std::string> create(boost::asio::any_io_executor ex,
                                                                         Callback on_change);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Starts watching `path`; fails when it does not exist or cannot be watched.
  std::expected<void, std::string> add_file(const std::string& path);

  struct State;

 private:
  explicit FileWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorn::base
