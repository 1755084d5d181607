#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "auth/auth_provider.h"
#include "base/ready_list.h"
#include "datapath/header_mac.h"

namespace vorn::session {

// Makes a sender's next identity token once its thread has run what a step's
// outputs woke: listed on the thread's ready list behind the link writers
// those outputs woke (which go ahead), so the token the next message takes is
// there and no write waits for one made on its way. A token kept past its
// second, or past a change of keys, is not handed out (see
// auth::SharedSecret::prepare_token); without a wait loop on the sender's
// context (the list refuses the node) every token is made when it is asked for.
// The list holds the node until it has run or been abandoned, which may be
// after its sender has gone.
class TokenAhead final : public base::ReadyNode {
 public:
  TokenAhead(auth::AuthProvider provider, base::ReadyList& list) : provider_(std::move(provider)), list_(list) {
    run = [](base::ReadyNode& n) { static_cast<TokenAhead&>(n).done(true); };
    abandon = [](base::ReadyNode& n) { static_cast<TokenAhead&>(n).done(false); };
  }

  // Lists the node once; a node still listed is not listed again.
  static void offer(const std::shared_ptr<TokenAhead>& t) {
    if (t->listed_.exchange(true, std::memory_order_acq_rel)) return;
    t->self_ = t;  // the list's hold on the node until it has run
    if (t->list_.offer(*t)) return;
    t->self_.reset();
    t->listed_.store(false, std::memory_order_release);
  }

 private:
  void done(bool make) {
    const std::shared_ptr<TokenAhead> keep = std::move(self_);
    listed_.store(false, std::memory_order_release);
    // The header that takes the token is signed on this thread when its
    // link's writer runs here: its hash up to the token's end is made now.
    if (make && provider_.prepare_token(&made_)) datapath::header_mac::prepare_next_identity(made_);
  }

  auth::AuthProvider provider_;
  std::string made_;  // the last token made, its storage reused
  base::ReadyList& list_;
  std::shared_ptr<TokenAhead> self_;
  std::atomic<bool> listed_{false};
};

}  // namespace vorn::session
