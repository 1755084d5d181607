// Drives tests/interop/mls_peer.mjs (ts-mls) over its JSON-lines protocol: one
// Node process per fixture, requests written to its stdin, one reply line read
// back per request.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/hex.h"
#include "mls/codec.h"

namespace vorn::mls::testing {

inline std::string to_hex(ByteView b) { return crypto::testing::hex(b); }
inline Bytes from_hex(const std::string& h) { return crypto::testing::unhex(h); }

class TsMlsPeer {
 public:
  static bool available(std::string& why) {
    if (std::string(VORN_NODE_EXECUTABLE).empty()) {
      why = "node is not installed";
      return false;
    }
    if (access(VORN_INTEROP_DIR "/node_modules/ts-mls", F_OK) != 0) {
      why = "tests/interop/node_modules is missing: run npm ci in tests/interop (make test does)";
      return false;
    }
    return true;
  }

  TsMlsPeer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(VORN_NODE_EXECUTABLE, "node", VORN_INTEROP_DIR "/mls_peer.mjs", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }

  ~TsMlsPeer() {
    if (to_ != nullptr) fclose(to_);  // end of input ends the peer
    if (from_ != nullptr) fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  TsMlsPeer(const TsMlsPeer&) = delete;
  TsMlsPeer& operator=(const TsMlsPeer&) = delete;

  // Sends one request and returns its reply; a reply with ok=false is
  // returned as it is, for tests that expect a refusal.
  nlohmann::json call(const nlohmann::json& request) {
    if (to_ == nullptr || from_ == nullptr) return {{"ok", false}, {"error", "peer not started"}};
    const std::string line = request.dump() + "\n";
    fwrite(line.data(), 1, line.size(), to_);
    fflush(to_);
    std::string reply;
    char buf[65536];
    while (fgets(buf, sizeof buf, from_) != nullptr) {
      reply += buf;
      if (!reply.empty() && reply.back() == '\n') break;
    }
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded()) return {{"ok", false}, {"error", "no reply from peer: " + reply}};
    return j;
  }

  // The same, failing the test when the peer refused.
  nlohmann::json ok(const nlohmann::json& request) {
    auto r = call(request);
    EXPECT_TRUE(r.value("ok", false)) << request.dump().substr(0, 200) << " -> " << r.dump().substr(0, 400);
    return r;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace vorn::mls::testing
