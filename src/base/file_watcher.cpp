/*
 * Turns inotify events on directories into callbacks for the watched paths inside them. One
 * coroutine reads the events; after each it stats the paths of that directory and compares them
 * with the identity last seen, then calls back for those that differ. The coroutine and the
 * FileWatcher share one State, whose mutex covers the path table and the stop flag, since paths
 * may be added from another thread. Dropping the watcher posts the stop to the executor, which
 * ends the coroutine.
 */
#include "base/file_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace vorn::base {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "vorn_auth::file_watcher";
// Events in a watched directory that can mean new content at a watched path.
constexpr std::uint32_t kDirEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB;

// What a path resolves to; a different identity after an event is new content.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Identity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Uses stat, which follows symlinks, so a link pointed at another file shows a new device and
// inode. A failure yields an Identity that does not exist, and add_file then reads errno for its
// message.
Identity identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Identity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// "/etc/tls/key.pem" gives "/etc/tls" and "key.pem", "/key.pem" gives "/" and "key.pem", and a
// bare "key.pem" is looked for in ".".
std::pair<std::string, std::string> split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}
}  // namespace

struct FileWatcher::State : std::enable_shared_from_this<FileWatcher::State> {
  struct Watched {
    std::string path;
    std::string name;  // the last component, as events in the directory name it
    Identity seen;
  };
  State(asio::any_io_executor e, int fd, Callback cb) : ex(std::move(e)), descriptor(ex, fd), on_change(std::move(cb)) {}

  asio::any_io_executor ex;
  asio::posix::stream_descriptor descriptor;
  Callback on_change;
  std::mutex mutex;  // guards `dirs` and `stopped` against add_file from another thread
  std::map<int, std::vector<Watched>> dirs;  // by watch descriptor of the directory
  bool stopped = false;

  asio::awaitable<void> run() {
    // Keeps the State alive across each suspension, also once the FileWatcher has let go of it.
    auto self = shared_from_this();
    log::debug(kLogTarget, "starting new watcher");
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      {
        // Tested before the error code and before any event is read, so a read that completed just
        // ahead of the stop still leads to no callback.
        std::lock_guard lock(mutex);
        if (stopped) {
          log::debug(kLogTarget, "cancellation token signaled, stop watcher");
          co_return;
        }
      }
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          log::debug(kLogTarget, "channel closed, stop watcher");
          co_return;
        }
        log::error(kLogTarget, "watch error", log::kv("error", ec.message()));
        continue;
      }
      // One read can carry several events of different lengths. The name is padded with NULs that
      // `len` counts, so the string ends at the first NUL while the offset moves on by the whole
      // of `len`.
      for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        off += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          log::error(kLogTarget, "watch error", log::kv("error", "event queue overflow"));
          // The lost events could have been about any path, so all are compared. With a mask of 0
          // only a changed identity counts. As below, the callbacks run after check_all has
          // released the mutex, so a callback may call add_file.
          for (const auto& changed : check_all(-1, {}, 0)) notify(changed, "overflow");
          continue;
        }
        for (const auto& changed : check_all(ev->wd, name, ev->mask)) notify(changed, describe(ev->mask, name));
      }
    }
  }

  static std::string describe(std::uint32_t mask, const std::string& name) {
    std::string kind = (mask & IN_CLOSE_WRITE) ? "close_write" : (mask & IN_MOVED_TO) ? "moved_to"
                     : (mask & IN_CREATE)      ? "create"      : "attrib";
    return kind + " " + name;
  }

  void notify(const std::string& path, const std::string& event) {
    log::debug(kLogTarget, "detected event", log::kv("event", event), log::kv("path", path));
    if (on_change) on_change(path);
  }

  // The watched paths whose content is new after an event (wd -1: every path).
  std::vector<std::string> check_all(int wd, const std::string& name, std::uint32_t mask) {
    std::vector<std::string> changed;
    std::lock_guard lock(mutex);
    for (auto& [dir_wd, files] : dirs) {
      if (wd != -1 && dir_wd != wd) continue;
      for (auto& w : files) {
        // Each path in the directory is looked up whatever name the event carries, because
        // swapping one link there can change what other paths resolve to.
        Identity now = identity_of(w.path);
        // Written and closed in place: new content even if size and time look the same.
        bool rewritten = (mask & IN_CLOSE_WRITE) && name == w.name && now.exists;
        if (rewritten || (now.exists && !(now == w.seen))) changed.push_back(w.path);
        // Stored for a missing file too: its return then differs from `seen` and is reported, even
        // with the same inode and time.
        w.seen = now;
      }
    }
    return changed;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      // Set before the cancel, so that the coroutine finds the flag when its read is woken.
      stopped = true;
    }
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.close(ignored);
  }
};

std::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(asio::any_io_executor ex,
                                                                            Callback on_change) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("error creating the watcher: ") + std::strerror(errno));
  auto state = std::make_shared<State>(ex, fd, std::move(on_change));
  asio::co_spawn(ex, [state]() { return state->run(); }, asio::detached);
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(state)));
}

FileWatcher::~FileWatcher() {
  // Posted because the descriptor must not be closed on one thread while the executor's thread
  // uses it; the captured pointer keeps the State until the stop has run.
  asio::post(state_->ex, [st = state_] { st->stop(); });
}

std::expected<void, std::string> FileWatcher::add_file(const std::string& path) {
  Identity now = identity_of(path);
  if (!now.exists) return std::unexpected(path + ": " + std::strerror(errno));
  auto [dir, name] = split_path(path);
  // The kernel returns the same watch descriptor for a directory it already watches, so two files
  // in one directory share one entry of `dirs`.
  int wd = ::inotify_add_watch(state_->descriptor.native_handle(), dir.c_str(), kDirEvents);
  if (wd < 0) return std::unexpected(dir + ": " + std::strerror(errno));
  {
    std::lock_guard lock(state_->mutex);
    state_->dirs[wd].push_back(State::Watched{path, name, now});
  }
  log::debug(kLogTarget, "start watching file", log::kv("file_name", path));
  return {};
}

}  // namespace vorn::base
