#include "config/provider.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"

namespace vorn::config {

std::expected<std::string, ProviderError> resolve_env(std::string_view name) {
  std::string n(name);
  // getenv would read a truncated name; a NUL never names a variable.
  const char* v = n.find('\0') == std::string::npos && !n.empty() ? std::getenv(n.c_str()) : nullptr;
  if (v == nullptr)
    return std::unexpected(ProviderError{ProviderError::Kind::EnvVarError, base::make_cause("environment variable not found")});
  std::string value(v);
  if (!base::is_valid_utf8(value))
    return std::unexpected(ProviderError{ProviderError::Kind::EnvVarError,
                                         base::make_cause("environment variable was not valid unicode")});
  return value;
}

std::expected<std::string, ProviderError> resolve_file(std::string_view path) {
  auto io_error = [](std::string text) {
    return std::unexpected(ProviderError{ProviderError::Kind::FileError, base::make_cause(std::move(text))});
  };
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return io_error("No such file or directory (os error 2)");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return io_error(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxReferencedFileSize) {
      ::close(fd);
      return io_error("file is larger than " + std::to_string(kMaxReferencedFileSize) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::is_valid_utf8(out)) return io_error("stream did not contain valid UTF-8");
  return out;
}

ProviderRegistry ProviderRegistry::make() { return ProviderRegistry(true); }

std::expected<std::string, ProviderError> ProviderRegistry::resolve(std::string_view provider,
                                                                     std::string_view key) const {
  if (filled_ && provider == "env") return resolve_env(key);
  if (filled_ && provider == "file") return resolve_file(key);
  return std::unexpected(ProviderError{ProviderError::Kind::NotFound, nullptr});
}

std::expected<void, ProviderError> resolve_placeholders(const ProviderRegistry& registry, Value& tree) {
  switch (tree.kind) {
    case Value::Kind::String: {
      const std::string& s = tree.s;
      if (s.size() < 3 || s.compare(0, 2, "${") != 0 || s.back() != '}') return {};
      std::string_view body(s.data() + 2, s.size() - 3);
      auto colon = body.find(':');
      if (colon == std::string_view::npos) return std::unexpected(ProviderError{ProviderError::Kind::NotFound, nullptr});
      auto value = registry.resolve(body.substr(0, colon), body.substr(colon + 1));
      if (!value) return std::unexpected(value.error());
      tree.s = std::move(*value);
      return {};
    }
    case Value::Kind::Seq:
      // Children may be shared with an alias's source; resolve a private copy.
      if (tree.seq.use_count() > 1) tree = tree.deep_copy();
      for (Value& item : tree.items_mut())
        if (auto r = resolve_placeholders(registry, item); !r) return r;
      return {};
    case Value::Kind::Map:
      if (tree.map.use_count() > 1) tree = tree.deep_copy();
      for (auto& [k, v] : tree.entries_mut())
        if (auto r = resolve_placeholders(registry, v); !r) return r;
      return {};
    default: return {};
  }
}

}  // namespace vorn::config
