// Header MAC: the HMAC-SHA256 tag that every routing header carries on an
// inter-node link, over a canonical encoding of its routing fields and the link's
// `link_id`. The sender signs just before writing; the receiver verifies before
// routing. Callers choose the policy for links without a key; verify_inbound and
// prepare_outbound below are that policy for the receive and send paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datapath/errors.h"
#include "datapath/link_hmac_session.h"
#include "proto/messages.h"

namespace vorn::datapath {

namespace header_mac {

// Appends the canonical MAC input of `header` on link `link_id` to `out`.
void encode_mac_input(std::vector<std::uint8_t>& out, const proto::VornHeader& header, std::string_view link_id);

// Replaces `header_mac` with the tag. Fails only with EmptyLinkId, and then
// leaves the header untouched.
std::expected<void, HeaderMacError> sign(const LinkHmacSession& key, proto::VornHeader& header,
                                         std::string_view link_id);

// Checks the carried tag; the header is not changed.
std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           std::string_view link_id);

// The fields a hop rewrites between checking a header's tag and signing it for
// the next link, as they were when the header arrived.
struct ReceivedHopFields {
  std::optional<std::uint64_t> recv_from;
  std::optional<std::uint64_t> forward_to;
  std::uint32_t ttl = 0;
};

// verify() of the header as it arrived: with `received` in place of its
// current per-hop fields.
std::expected<void, HeaderMacError> verify(const LinkHmacSession& key, const proto::VornHeader& header,
                                           const ReceivedHopFields& received, std::string_view link_id);

// The same as verify(in_key, header, received, in_link_id) followed, when it
// succeeds, by sign(out_key, header, out_link_id), with both tags computed in
// one pass. A failure is verify's (or EmptyLinkId for an empty out_link_id),
// and leaves the header untouched.
std::expected<void, HeaderMacError> verify_then_sign(const LinkHmacSession& in_key, std::string_view in_link_id,
                                                     const ReceivedHopFields& received,
                                                     const LinkHmacSession& out_key, proto::VornHeader& header,
                                                     std::string_view out_link_id);

// One header's tag to compute: over `header` with the per-hop fields `hop` in
// place of its own, written to the kTagBytes bytes at `out`.
struct TagRequest {
  const proto::VornHeader* header = nullptr;
  ReceivedHopFields hop;
  std::uint8_t* out = nullptr;
  // Where given, set to true when the request's MAC input equals that of the
  // request before it in the same call (left alone otherwise): its tag is
  // that one's, and so are the fields the tag covers.
  bool* same_as_previous = nullptr;
};

// The last MAC input one writer (or one link's reader) hashed and its tag,
// kept between its calls to compute_tags: a flow's messages come in runs, and
// the first header of the next run, with the same input, takes the tag without
// a hash of its own. The key is named by its address only: its holder forgets
// the memo before a key at another's old address could reach it. Used by one
// caller at a time.
//
// It also keeps the hash of the input's routing start (the label, the link id
// and both names, in whole blocks) from the last header hashed alone: the
// messages of one flow share that start whatever else differs (a fresh token
// per message), so the next one's hash goes on from there. Only those public
// fields are compared for it, never the token.
class TagMemo {
 public:
  static constexpr std::size_t kInputBytes = 1024;
  // The most of a routing start kept: four blocks hold the label, a link id
  // and two names of everyday length.
  static constexpr std::size_t kStartBytes = 256;
  void forget() {
    len_ = 0;
    pending_key_ = nullptr;
    start_.forget();
    out_start_.forget();
  }

  // compute_tags for one request in two steps, for a caller that may hash
  // the input elsewhere (a hop that checks a header and signs it for the next
  // link in one pass). recall gathers the input and compares it with the one
  // held: true, its tag at `r.out`, when they are the same (from the same
  // key); false otherwise, nothing hashed, and the input is left pending here
  // until the memo's next use. `key` must outlive the pending input. A header
  // that carries a tag of a MAC's size other than the held input's (the check
  // of a flow with a fresh token per message) is not compared: with the held
  // input it would fail its check either way, and hashing it gives the held
  // tag again. (recall is for checks: a header to be signed carries the tag
  // of the link before, and would never be found.)
  bool recall(const LinkHmacSession& key, std::string_view link_id, const TagRequest& r);
  // Whether recall left an input pending; and one gathered with `key`.
  bool pending() const { return pending_key_ != nullptr; }
  bool pending_for(const LinkHmacSession& key) const { return pending_key_ == &key; }
  // The pending input's tag, hashed as compute_tags would have hashed it, at
  // `out`; the memo then holds that input and tag. Only while pending().
  void mac_pending(std::uint8_t* out);

 private:
  template <std::size_t kLanes>
  friend void compute_tags_in(const LinkHmacSession&, std::string_view, std::span<const TagRequest>, TagMemo*);
  friend class WriterSigning;
  friend std::expected<void, HeaderMacError> verify_then_sign(TagMemo*, const LinkHmacSession&, std::string_view,
                                                              const ReceivedHopFields&, const LinkHmacSession&,
                                                              proto::VornHeader&, std::string_view);
  std::uint8_t* held_input() { return inputs_[held_]; }
  // The pending input's tag, as hashed beside another: the memo then holds
  // that input and tag. Nothing without a pending input.
  void learn(const std::uint8_t* tag);
  // A routing start kept: the hash of the whole blocks of an input's label,
  // link id and names (public fields, compared as they come) under the key
  // it was made with.
  struct KeptStart {
    const LinkHmacSession* key = nullptr;  // null: none kept
    crypto::HmacSha256Prefix prefix;
    std::uint8_t input[kStartBytes];
    // The start of `input`, whose first `routing` bytes (at least one whole
    // block of them) are the label, link id and names, made again unless it
    // is the one kept.
    const crypto::HmacSha256Prefix& take(const LinkHmacSession& with, const std::uint8_t* at, std::size_t routing);
    void forget() {
      key = nullptr;
      prefix.clear();
    }
  };
  // The tag of the `len` bytes at `input`, whose first `routing` bytes are
  // the label, link id and names, going on from the kept start when `input`
  // begins with it (and keeping its own otherwise).
  void mac_resuming(const LinkHmacSession& key, const std::uint8_t* input, std::size_t len, std::size_t routing,
                    std::uint8_t* out);
  // mac_resuming's hash alone, without the token prepared ahead.
  void mac_from_start(const LinkHmacSession& key, const std::uint8_t* input, std::size_t len, std::size_t routing,
                      std::uint8_t* out);
  // mac_resuming for each of `n` jobs (job i's first `routing[i]` bytes the
  // label, link id and names), two at a time: a pair's hashes run side by
  // side, each going on from its routing start, which costs well under two
  // hashes one after the other. For bursts too small to fill the lanes.
  void mac_resuming_many(const LinkHmacSession& key, const crypto::HmacSha256Job* jobs, const std::size_t* routing,
                         std::size_t n);
  const LinkHmacSession* key_ = nullptr;
  std::size_t len_ = 0;
  std::uint8_t tag_[kTagBytes];
  // The input held, and the pending one recall gathered: a pending input
  // that is then hashed or learned becomes the held one without a copy.
  std::size_t held_ = 0;
  std::uint8_t inputs_[2][kInputBytes];
  const LinkHmacSession* pending_key_ = nullptr;  // null: nothing pending
  std::size_t pending_len_ = 0;
  std::size_t pending_routing_ = 0;  // its bytes up to the end of the names
  std::size_t pending_prefix_ = 0;  // its label and link id
  std::size_t pending_hop_ = 0;     // where its per-hop fields begin
  KeptStart start_;                 // of the inputs hashed with the memo's own key
  // For checks paired with the next link's signature: that link's start.
  KeptStart out_start_;
  // Set by a writer's signing for the length of its call: the key it signs
  // with, held as the writer holds it, for prepare_next_identity.
  const std::shared_ptr<const LinkHmacSession>* writer_key_ = nullptr;
};

// A token made ahead of the message that carries it (a session's next
// identity, made while its thread is idle; see auth::SharedSecret::
// prepare_token) is hashed ahead too, for the writer that signed last on this
// thread: behind the label, link id and names of that writer's last input,
// as far as whole blocks go. The next header that writer signs on this thread
// goes on from there when its input begins with exactly those bytes (compared
// in full, in constant time, as they hold the token) under the same key;
// any other header (another key, link, names or token) is signed as before.
// Either way the tag is the one sign() computes. What is kept is per thread;
// it does not keep the writer's key alive.
void prepare_next_identity(std::string_view identity);

// verify_then_sign for a header whose check's MAC input `memo` may hold
// pending (TagMemo::recall, with `in_key`, `in_link_id` and `received`): the
// two inputs are then hashed from there, each going on from a routing start
// the memo keeps, and the memo is left as TagMemo::mac_pending leaves it.
// Without one pending (or with a null memo), verify_then_sign itself.
std::expected<void, HeaderMacError> verify_then_sign(TagMemo* memo, const LinkHmacSession& in_key,
                                                     std::string_view in_link_id, const ReceivedHopFields& received,
                                                     const LinkHmacSession& out_key, proto::VornHeader& header,
                                                     std::string_view out_link_id);

// Whether `x` has the MAC input of `y` by what the mark proves alone: one
// reading of the same bytes (names and token), and the same words a hop
// rewrites. False says nothing: the inputs may still be equal.
[[gnu::always_inline]] inline bool same_reading_and_hop(const proto::VornHeader& x, const proto::VornHeader& y) {
  return x.mark.same_as(y.mark) && ((x.ttl ^ y.ttl) | (x.fanout ^ y.fanout)) == 0 && x.recv_from == y.recv_from &&
         x.forward_to == y.forward_to && x.error == y.error;
}

// The tags of many headers on one link, each exactly the one sign() or
// verify() computes for its header and hop fields. A burst of messages from
// one link is hashed together, so a CPU that can run several hashes side by
// side does. With `memo`, the first request whose input is the one the memo
// holds (from the same key) takes its tag, and the memo keeps the last input
// hashed here.
void compute_tags(const LinkHmacSession& key, std::string_view link_id, std::span<const TagRequest> requests,
                  TagMemo* memo = nullptr);

// What the receive path checks: a publication always needs a valid tag on a keyed
// link; a subscription change only when it carries one.
enum class CheckedKind : std::uint8_t { Publish, Subscription };

// The receive path's rule for one header on a link connection (`conn_index` names
// it in the errors):
//
// | message      | tag     | key       | strict                  | lenient                          |
// |--------------|---------|-----------|-------------------------|----------------------------------|
// | Publish      | any     | none      | NegotiationError (key)  | tag: HeaderMacAwaiting..., none: ok |
// | Publish      | any     | installed | verify                  | verify                           |
// | Subscription | absent  | any       | NegotiationError (tag)  | ok                               |
// | Subscription | present | none      | NegotiationError (key)  | ok, unchecked                    |
// | Subscription | present | installed | verify                  | verify                           |
//
// "verify" needs a known, non-empty link id (else HeaderMacAwaitingLinkNegotiation)
// and fails with HeaderIntegrity wrapping the HeaderMacError. A tag counts as
// present only when it is set and not empty. Lenient links are the operator's
// explicit choice; a keyed link still refuses a publication whose tag was stripped.
std::expected<void, DataPathError> verify_inbound(const LinkHmacSession* session, const proto::VornHeader& header,
                                                  std::optional<std::string_view> link_id, bool strict,
                                                  CheckedKind kind, std::uint64_t conn_index);

// The send path's rule: sign with the key when there is one (a link id must be
// known and not empty, else HeaderMacAwaitingLinkNegotiation); without a key a
// strict link refuses (NegotiationError) and a lenient one sends the header with
// no tag at all, a stale tag from another hop cleared.
std::expected<void, DataPathError> prepare_outbound(const LinkHmacSession* session, proto::VornHeader& header,
                                                    std::optional<std::string_view> link_id, bool strict,
                                                    std::uint64_t conn_index);

// Signing left to the writer of one link. A hop checks a publication's tag
// on the thread that received it, but the tag for the next link only has to
// exist once the message is written: that link's writer, which encodes the
// queued messages on its own thread, signs each routing header just before
// encoding it, so the receiving thread (the busier one) computes one MAC per
// message instead of two. Installed once, when link negotiation has given the
// link its key and id; until then the writer signs nothing and the sending
// side signs as for any link. Shared by the connection record and the writer;
// install and apply may run on different threads.
class WriterSigning {
 public:
  WriterSigning() = default;
  WriterSigning(const WriterSigning&) = delete;
  WriterSigning& operator=(const WriterSigning&) = delete;
  ~WriterSigning() { delete state_.load(std::memory_order_acquire); }

  // The link's key and a non-empty id; ignored without them, and after the
  // first install.
  void install(std::shared_ptr<const LinkHmacSession> key, std::string_view link_id);
  bool installed() const { return state_.load(std::memory_order_acquire) != nullptr; }
  // Signs the routing header of a subscribe, unsubscribe or publication with
  // the installed key and id, as sign() does; changes nothing before install,
  // for a message without one, or for a header signed for this writer
  // already (check_and_sign).
  void apply(proto::Message& message) const;
  // apply() to each of a run of messages, their tags computed together (see
  // compute_tags). False, with nothing changed, before install. With
  // `same_as_previous` (one entry per message), entry i tells whether message
  // i's header has the covered fields (and so the tag) of the header before it
  // in the run, the messages without one aside; false for a message without a
  // header, for the first header, and wherever it was not worked out.
  // With `memo`, the writer's tags are carried from one run to the next (see
  // TagMemo).
  bool apply_run(std::span<proto::Message* const> messages, std::span<bool> same_as_previous = {},
                 TagMemo* memo = nullptr) const;

  // A hop's check of a header it forwards to this writer's link, with the
  // tag for the link computed in the same pass: verify_then_sign(in_key,
  // in_link_id, received, <the installed key>, header, <the installed id>),
  // and a header that passes is stamped (proto::SignedFor) as signed for
  // this writer, which apply and apply_run then leave as they are: the two
  // tags are hashed side by side on the receiving thread, where the check
  // and the writer's signature would each be a hash of its own. Any change
  // to a covered field afterwards must clear the stamp. Before install, the
  // check alone. With `pending`, as the verify_then_sign that takes a memo.
  std::expected<void, HeaderMacError> check_and_sign(const LinkHmacSession& in_key, std::string_view in_link_id,
                                                     const ReceivedHopFields& received, proto::VornHeader& header,
                                                     TagMemo* pending = nullptr) const;

 private:
  struct Installed {
    std::shared_ptr<const LinkHmacSession> key;
    std::string link_id;
    // What a header signed for this writer by check_and_sign carries. One
    // per install in the process (it would take 2^32 installs to give one
    // again).
    std::uint32_t stamp = 0;
  };
  std::atomic<const Installed*> state_{nullptr};
};

// The texts of the two strict refusals, shared by both paths.
inline constexpr std::string_view kStrictSessionMissing =
    "strict header MAC required but link HMAC session is not installed";
inline constexpr std::string_view kStrictEmptyTag = "empty HMAC is not allowed in strict verification mode";

}  // namespace header_mac
}  // namespace vorn::datapath
