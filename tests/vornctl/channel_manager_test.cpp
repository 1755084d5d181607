// `vornctl channel-manager` against a channel manager written for the tests:
// every subcommand's request and output, records signed here and elsewhere
// checked by the server with OpenSSL, failures of the replies, of the
// connection and of the records, and how a channel's details are shown.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ed25519_key.h"
#include "support/run_test.h"
#include "support/reserved_port.h"
#include "support/test_channel_manager.h"
#include "vornctl/channel_manager/grant.h"
#include "vornctl/channel_manager/records.h"
#include "vornctl/channel_manager/runner.h"
#include "vornctl/cli/grammar.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl::channel_manager {
namespace {

namespace asio = boost::asio;
namespace cmp = proto::channel_manager;
using vorn::test::run_test;

using Key = vorn::test::Ed25519Key;
Key fresh_key() { return vorn::test::fresh_ed25519_key(); }

// GoogleTest builds a new fixture object for each test, so the key, the io_context and the channel
// manager, with its recorded requests and channels, never carry over from one test to the next.
class ChannelManagerRun : public ::testing::Test {
 protected:
  // The order matters: the key must be on disk before load_signing_key can read it, and the DID
  // that yields must be known before the server can be told which public key belongs to it.
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process reuse the same name, one after another, each removing the directory in
    // TearDown.
    dir_ = std::filesystem::temp_directory_path() / ("vorn-cm-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    owner_path_ = write("owner.pem", owner_.pem);
    // The DID is derived by the code under test from the PEM file, and the same string then serves
    // as the server's trusted identity and as the expected owner in the printed text.
    owner_did_ = load_signing_key(owner_path_)->did();
    cm_.trust(owner_did_, owner_.public_key);
    port_ = cm_.listen();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs against
    // port 0.
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned. Writing an existing name replaces its content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  config::ClientConfig config(std::uint16_t port) const {
    auto c = config::ClientConfig::with_endpoint("http://127.0.0.1:" + std::to_string(port));
    c.backoff = config::BackoffConfig::fixed(base::Duration::from_millis(10), 1);
    return c;
  }

  // Runs one command; the printed text, or the error.
  std::expected<std::string, CliError> cmd(channel_manager::ChannelManagerCommand c, std::optional<std::uint16_t> port = {}) {
    std::ostringstream out;
    // A default std::expected<void, ...> holds success, so r says something about the command only
    // once the coroutine below has assigned it.
    std::expected<void, CliError> r;
    const auto cfg = config(port.value_or(port_));
    // The lambda captures c, cfg, out and r by reference, so the coroutine has to finish before
    // cmd returns. The server was built on the same io_ and makes its progress there alongside the
    // client.
    run_test(io_, [&]() -> asio::awaitable<void> { r = co_await run(c, cfg, out); });
    if (!r) {
      // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions
      // that return void.
      EXPECT_EQ(out.str(), "") << "nothing is printed before a failure";
      return std::unexpected(r.error());
    }
    return out.str();
  }

  // The three members are the key file, the audience and a file signed elsewhere. Signing with a
  // key fills the first two, while a ready-made record fills only the third.
  RequestSignature by_owner() const { return {owner_path_, "cm-test", std::nullopt}; }

  // Must stay declared before cm_: members are initialised in declaration order and destroyed in
  // reverse, so the context exists before the server takes its executor and outlives the server.
  asio::io_context io_;
  vorn::test::TestChannelManager cm_{io_.get_executor()};
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  Key owner_ = fresh_key();
  std::string owner_path_, owner_did_;
};

// The commands build on one another: each listing and count depends on the channels and
// participants left by the steps before it, so they cannot be reordered freely.
TEST_F(ChannelManagerRun, ChannelLifecycleSignedHere) {
  EXPECT_EQ(*cmd(CreateChannel{"acme/ns/room", false, std::nullopt, std::nullopt, by_owner()}),
            "Channel acme/ns/room created, owned by " + owner_did_ + "\n");
  // Fatal, since creates[0] is indexed right after.
  ASSERT_EQ(cm_.creates.size(), 1u);
  // The command carries disable_mls and the request carries mls_enabled, so the flag is inverted
  // on the way: false here arrives as true, and true for the quiet channel below arrives as false.
  EXPECT_TRUE(cm_.creates[0].mls_enabled);
  // Options left out must arrive as absent, not as zero or an empty name.
  EXPECT_FALSE(cm_.creates[0].ttl_seconds);
  EXPECT_FALSE(cm_.creates[0].owner_callback_name);
  EXPECT_EQ(cm_.channels.at("acme/ns/room").owner, owner_did_);

  EXPECT_EQ(*cmd(CreateChannel{"acme/ns/quiet", true, "acme/ns/owner-app", 60, by_owner()}),
            "Channel acme/ns/quiet created, owned by " + owner_did_ + "\n");
  EXPECT_FALSE(cm_.creates[1].mls_enabled);
  EXPECT_EQ(cm_.creates[1].ttl_seconds, 60u);
  EXPECT_EQ(cm_.creates[1].owner_callback_name, "acme/ns/owner-app");

  const GrantSignature grant{owner_path_, std::nullopt};
  EXPECT_EQ(*cmd(AddParticipant{"acme/ns/room", "acme/ns/bob", grant}),
            "Participant acme/ns/bob added to channel acme/ns/room\n");
  EXPECT_EQ(*cmd(AddParticipant{"acme/ns/room", "acme/ns/carol", grant}),
            "Participant acme/ns/carol added to channel acme/ns/room\n");
  EXPECT_EQ(*cmd(ListParticipants{"acme/ns/room"}),
            "Participants in channel acme/ns/room (2):\n  - acme/ns/bob\n  - acme/ns/carol\n");
  EXPECT_EQ(*cmd(DeleteParticipant{"acme/ns/room", "acme/ns/bob", grant}),
            "Participant acme/ns/bob removed from channel acme/ns/room\n");
  // The room channel was created first, yet quiet is listed first, so the expected order is by
  // name and not by creation.
  EXPECT_EQ(*cmd(ListChannels{}), "Channels (2):\n  - acme/ns/quiet (owner: " + owner_did_ +
                                      ")\n  - acme/ns/room (owner: " + owner_did_ + ")\n");
  EXPECT_EQ(*cmd(DeleteChannel{"acme/ns/quiet", by_owner()}), "Channel acme/ns/quiet deleted\n");
  // The count drops from 2 to 1 because bob was removed. Deleting the quiet channel in between
  // must leave this channel's participants alone.
  EXPECT_EQ(*cmd(ListParticipants{"acme/ns/room"}), "Participants in channel acme/ns/room (1):\n  - acme/ns/carol\n");
}

TEST_F(ChannelManagerRun, RecordsSignedElsewhereAndRefusedSignatures) {
  // Signed elsewhere with the owner's key: sent as it is, no owner reported.
  grant::CreateChannelRequest req{"cm-test", "acme/ns/elsewhere", owner_did_, true, std::nullopt, std::nullopt,
                                  unix_now() + 300, fresh_nonce()};
  const std::string file = write("create.json", *req.sign(*load_signing_key(owner_path_)));
  EXPECT_EQ(*cmd(CreateChannel{"acme/ns/elsewhere", false, std::nullopt, std::nullopt, {std::nullopt, std::nullopt, file}}),
            "Channel acme/ns/elsewhere created\n");
  // The plain name is the argument's, whatever the record says.
  auto mismatch = cmd(CreateChannel{"acme/ns/other", false, std::nullopt, std::nullopt, {std::nullopt, std::nullopt, file}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "Command failed: channel does not match the signed request");
  // The server records a create request even when it refuses it, which lets the test see the name
  // that was really sent.
  EXPECT_EQ(cm_.creates.back().channel_name, "acme/ns/other");

  // Somebody else's key: the owner's grant is required.
  const Key stranger = fresh_key();
  // This key is well formed but was never passed to cm_.trust, so signing works locally and the
  // refusal comes back from the server.
  const std::string stranger_path = write("stranger.pem", stranger.pem);
  auto refused = cmd(AddParticipant{"acme/ns/elsewhere", "acme/ns/eve", {stranger_path, std::nullopt}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Command failed: invalid signature");
  auto listed = cmd(ListParticipants{"acme/ns/missing"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "no such channel: acme/ns/missing");
}

// Setting list_channels_reply makes the server answer with exactly that reply, so each one has to
// be assigned before the command it is meant for.
TEST_F(ChannelManagerRun, ListRepliesAsTheyComeBack) {
  cmp::ListChannelsResponse names;
  names.success = true;
  names.channel_name = {"a/b/one", "a/b/two"};
  cm_.list_channels_reply = names;
  EXPECT_EQ(*cmd(ListChannels{}), "Channels (2):\n  - a/b/one\n  - a/b/two\n");
  // Names are the channel manager's: a control character is shown as an escape,
  // never sent raw to the terminal.
  names.channel_name = {"a/b/\x1b]0;title\a", "a/b/\u009b2J"};
  // Escapes are written per byte: \a becomes \x07, and U+009B, a control character that is two
  // bytes in UTF-8, becomes \xc2\x9b. Printable characters around them stay as they are.
  cm_.list_channels_reply = names;
  EXPECT_EQ(*cmd(ListChannels{}), "Channels (2):\n  - a/b/\\x1b]0;title\\x07\n  - a/b/\\xc2\\x9b2J\n");
  // An empty list in a successful reply is still a success: the heading is printed with a count of
  // 0.
  cm_.list_channels_reply = cmp::ListChannelsResponse{true, std::nullopt, {}, {}};
  EXPECT_EQ(*cmd(ListChannels{}), "Channels (0):\n");
  // A refused listing shows the server's text without the "Command failed: " prefix that create
  // and add-participant failures get. With no text at all, the next case falls back to "unknown
  // error".
  cm_.list_channels_reply = cmp::ListChannelsResponse{false, "store offline", {}, {}};
  EXPECT_EQ(cmd(ListChannels{}).error().text, "store offline");
  cm_.list_channels_reply = cmp::ListChannelsResponse{false, std::nullopt, {}, {}};
  EXPECT_EQ(cmd(ListChannels{}).error().text, "unknown error");

  std::ostringstream out;
  // A default-constructed response counts as a failure without a message. Passing it straight to
  // report checks the fallback text, and that the success line is withheld, without involving the
  // server.
  cmp::CommandResponse failed;
  EXPECT_EQ(report(failed, "never shown", out).error().text, "Command failed: unknown error");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ChannelManagerRun, DidKeyReadsOnlyTheKeyAndConnectingComesFirst) {
  // No channel manager at this port: did-key never looks.
  const std::uint16_t closed = ::vorn::test::reserved_loopback_port();
  EXPECT_EQ(*cmd(DidKey{owner_path_}, closed), owner_did_ + "\n");
  EXPECT_EQ(cmd(DidKey{(dir_ / "missing.pem").string()}, closed).error().text,
            "failed to read key file: " + (dir_ / "missing.pem").string());

  // A key that is never read and no audience: the connection fails first.
  auto r = cmd(CreateChannel{"acme/ns/room", false, std::nullopt, std::nullopt,
                             {(dir_ / "missing.pem").string(), std::nullopt, std::nullopt}},
               closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to connect to channel manager");
  EXPECT_TRUE(r.error().source);
  // The report names the endpoint tried, once, and says each cause once.
  const std::string endpoint = "127.0.0.1:" + std::to_string(closed);
  const std::string report = render_report(r.error());
  EXPECT_NE(report.find(endpoint + ": "), std::string::npos) << report;
  // Equal results from find and rfind mean a single occurrence, as the check above has already
  // ruled out that both are npos.
  EXPECT_EQ(report.find(endpoint), report.rfind(endpoint)) << report;
  EXPECT_EQ(report.find("connect failed"), report.rfind("connect failed")) << report;
  // Reachable: the record's own failure, and nothing sent.
  auto no_audience = cmd(CreateChannel{"acme/ns/room", false, std::nullopt, std::nullopt,
                                       {owner_path_, std::nullopt, std::nullopt}});
  // The audience is missing here just as in the command against the closed port, but there the
  // connection error won. Only once connected does the signing problem surface.
  EXPECT_EQ(no_audience.error().text, "--audience is needed to sign with --key");
  EXPECT_TRUE(cm_.creates.empty());
}

TEST(ChannelManagerDescribe, OwnerAndExpiry) {
  // An expiry of 0 is a real time and not an absent one. Seconds up to 8210266876799 print as a
  // date, one more prints as the bare number, and the largest unsigned value prints as the signed
  // number -1.
  struct Case {
    std::optional<std::string> owner;
    std::optional<std::uint64_t> expires_at;
    const char* line;
  } cases[] = {
      {std::nullopt, std::nullopt, "a/b/c"},
      {"did:key:z6Mk", std::nullopt, "a/b/c (owner: did:key:z6Mk)"},
      {std::nullopt, 0, "a/b/c (expires: 1970-01-01T00:00:00Z)"},
      {"o", 1893456000, "a/b/c (owner: o, expires: 2030-01-01T00:00:00Z)"},
      {std::nullopt, static_cast<std::uint64_t>(-1), "a/b/c (expires: -1)"},
      {std::nullopt, 8210266876799, "a/b/c (expires: 262142-12-31T23:59:59Z)"},
      {std::nullopt, 8210266876800, "a/b/c (expires: 8210266876800)"},
  };
  for (const auto& c : cases) {
    cmp::ChannelInfo info{"a/b/c", c.owner, c.expires_at};
    EXPECT_EQ(describe(info), c.line);
  }
}

// The grammar: aliases, the signature group, the audience from the
// environment and its precedence, and what each subcommand refuses.
TEST(ChannelManagerGrammar, ParsesAndRefusesAsOperatorsExpect) {
  auto parse = [](std::vector<std::string> words) { return cli::Cli::parse(words); };
  // std::get throws if another subcommand was parsed, which fails the test, so the type named at
  // each call also checks the alias. The command is returned as a copy, and the parse result must
  // hold a value first.
  auto command = [](const cli::Cli& c) { return std::get<commands::ChannelManagerArgs>(*c.command).command; };

  ::unsetenv("VORNCTL_CM_AUDIENCE");
  // The variable is unset beforehand because an inherited value would fill in the audience that is
  // expected to be absent below. Parsing accepts --key without an audience; that is refused only
  // when the command runs.
  auto cc = parse({"cm", "cc", "acme/ns/room", "--key", "k.pem", "--disable-mls", "--ttl-seconds", "0"});
  ASSERT_TRUE(cc) << cc.error().text.plain();
  auto create = std::get<CreateChannel>(command(*cc));
  EXPECT_EQ(create.channel, "acme/ns/room");
  EXPECT_TRUE(create.disable_mls);
  // An explicit 0 is kept as a value, distinct from leaving the option out.
  EXPECT_EQ(create.ttl_seconds, 0u);
  EXPECT_EQ(create.signature.key, "k.pem");
  EXPECT_FALSE(create.signature.audience);

  ::setenv("VORNCTL_CM_AUDIENCE", "from-env", 1);
  auto env = parse({"channel-manager", "create-channel", "r", "--key", "k.pem"});
  ASSERT_TRUE(env) << env.error().text.plain();
  EXPECT_EQ(std::get<CreateChannel>(command(*env)).signature.audience, "from-env");
  EXPECT_FALSE(std::get<CreateChannel>(command(*env)).disable_mls);
  // The environment still holds "from-env" at this point, so getting "given" shows that the flag
  // takes precedence.
  auto flag = parse({"cm", "dc", "r", "--key", "k.pem", "--audience", "given"});
  ASSERT_TRUE(flag);
  EXPECT_EQ(std::get<DeleteChannel>(command(*flag)).signature.audience, "given");
  ::unsetenv("VORNCTL_CM_AUDIENCE");

  auto ap = parse({"cm", "ap", "r", "acme/ns/bob", "--grant-file", "-"});
  ASSERT_TRUE(ap);
  // A lone dash is accepted as the option's value and kept as written, not mistaken for another
  // flag.
  EXPECT_EQ(std::get<AddParticipant>(command(*ap)).signature.grant_file, "-");
  auto lp = parse({"cm", "lp", "r"});
  ASSERT_TRUE(lp);
  EXPECT_EQ(std::get<ListParticipants>(command(*lp)).channel, "r");
  auto did = parse({"cm", "did-key", "--key", "k.pem"});
  ASSERT_TRUE(did);
  EXPECT_EQ(std::get<DidKey>(command(*did)).key, "k.pem");

  struct Refused {
    const char* what;
    std::vector<std::string> words;
  } refused[] = {
      {"no signature at all", {"cm", "cc", "r"}},
      {"both members of the signature group", {"cm", "dp", "r", "p", "--key", "k", "--grant-file", "g"}},
      {"an audience on a participant command", {"cm", "ap", "r", "p", "--key", "k", "--audience", "a"}},
      {"did-key without --key", {"cm", "did-key"}},
      {"a ttl that is not a number", {"cm", "cc", "r", "--key", "k", "--ttl-seconds", "-1"}},
      {"list-channels with an argument", {"cm", "lc", "extra"}},
      {"no subcommand", {"cm"}},
      {"--disable-mls with a value", {"cm", "cc", "r", "--key", "k", "--disable-mls=yes"}},
  };
  // Each case should fail for its own reason only. For example, "cc r --key k" parses on its own,
  // so adding "--disable-mls=yes" is what gets it refused, with exit status 2.
  for (const auto& r : refused) {
    auto got = parse(r.words);
    ASSERT_FALSE(got) << r.what;
    EXPECT_EQ(got.error().status, 2) << r.what << "\n" << got.error().text.plain();
  }
}

}  // namespace
}  // namespace vorn::vornctl::channel_manager
