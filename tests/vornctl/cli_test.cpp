#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "base/status.h"
#include "vorn/config/loader.h"
#include "vornctl/commands/vorn_cmd.h"
#include "vornctl/error_report.h"

namespace vorn::vornctl {
namespace {

CliError chain_of(std::vector<std::string> texts) {
  base::CausePtr next;
  for (std::size_t i = texts.size(); i-- > 1;) next = base::make_cause(texts[i], next);
  return CliError{texts[0], next};
}

TEST(ErrorReport, CausesAreIndentedForOneAndNumberedForMore) {
  EXPECT_EQ(render_report(chain_of({"failed"})), "Error: failed\n");
  EXPECT_EQ(render_report(chain_of({"failed", "io error"})), "Error: failed\n\nCaused by:\n    io error\n");
  EXPECT_EQ(render_report(chain_of({"a", "b", "c"})), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

TEST(AuthFailureHint, OnlyARejectedSessionGetsTheHintOnce) {
  using base::Status;
  using base::StatusCode;
  const std::string unauth = Status(StatusCode::Unauthenticated, "token expired").display();
  const std::string denied = Status(StatusCode::PermissionDenied).display();  // no message part
  const std::string unavailable = Status(StatusCode::Unavailable, "connection refused").display();
  // An Unknown status whose message quotes a denial is not a denial.
  const std::string quoting = Status(StatusCode::Unknown, denied).display();
  struct Case {
    std::vector<std::string> chain;
    bool hinted;
  };
  const std::vector<Case> cases = {
      {{"failed to list routes", unauth}, true},
      {{"failed to list routes", "call failed", denied}, true},
      {{denied}, true},
      {{"failed", unauth, denied}, true},
      {{"failed to connect to server", unavailable}, false},
      {{"failed", "UNAUTHENTICATED"}, false},
      {{"failed", quoting}, false},
      {{"failed", denied + "X"}, false},
  };
  // A login renews a token, never basic credentials: only a token's refusal
  // (or a refusal of no credentials) suggests one.
  for (const auto used : {AuthUsed::TokenOrNone, AuthUsed::Basic}) {
    for (const Case& c : cases) {
      const CliError out = auth_failure_hint(chain_of(c.chain), used);
      std::vector<std::string> got = {out.text};
      for (auto& t : base::cause_texts(out.source)) got.push_back(t);
      std::vector<std::string> want = c.chain;
      if (c.hinted) want.insert(want.begin(), std::string(used == AuthUsed::Basic ? kBasicAuthFailureHint : kAuthFailureHint));
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_EQ(kAuthFailureHint.size(), 79u);
  EXPECT_EQ(kBasicAuthFailureHint.find("vornctl login"), std::string::npos);
}

// The endpoint is a value of the file, never part of its structure.
TEST(VornTemplate, AnyEndpointTextReadsBackAsTheOneServerEndpoint) {
  const std::vector<std::string> endpoints = {
      "127.0.0.1:46357",
      "0.0.0.0:4000",
      "127.0.0.1:1\"\n          tls:\n            insecure: false",
      "a\\\"b",
      "tab\there\x01",
      "x\"}\nservices: {}",
  };
  for (const std::string& ep : endpoints) {
    const std::string text = commands::vorn_cmd::render_template(ep);
    auto loader = ::vorn::vorn::load_configuration_text(text);
    ASSERT_TRUE(loader.has_value()) << text;
    auto services = ::vorn::vorn::parse_services(*loader);
    ASSERT_TRUE(services.has_value()) << text;
    ASSERT_EQ(services->size(), 1u);
    EXPECT_EQ(services->front().first.to_string(), "vorn/0");
    ASSERT_EQ(services->front().second.dataplane.servers.size(), 1u) << text;
    EXPECT_EQ(services->front().second.dataplane.servers[0].endpoint, ep) << text;
  }
  const std::string plain = commands::vorn_cmd::render_template("e");
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 17);
}

TEST(VornTemplate, TempFileHoldsTheTemplateAndGoesWithItsHandle) {
  std::string path;
  {
    auto file = commands::vorn_cmd::write_temp_config(std::nullopt);
    ASSERT_TRUE(file.has_value());
    path = file->path();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with(".tmp"));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, commands::vorn_cmd::render_template("127.0.0.1:46357"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The program tears the command's runtime down as soon as the command ends (it
// stops the runtime from the command's completion), so by then the node's thread
// must be done with that runtime, its copies of the runtime's executor included.
// Under the address sanitizer a thread still letting go of one is reported as a
// use after free; a node that fails at once makes that window the widest.
TEST(VornStart, TheNodeThreadIsDoneWithTheRuntimeOnceTheCommandEnds) {
  const std::string missing = (std::filesystem::temp_directory_path() / "vornctl-test-no-such-node.yaml").string();
  ASSERT_FALSE(std::filesystem::exists(missing));
  for (int i = 0; i < 200; ++i) {
    std::optional<CommandResult> outcome;
    bool threw = false;
    {
      boost::asio::io_context runtime;
      boost::asio::co_spawn(runtime, commands::vorn_cmd::run({missing, std::nullopt}, ""),
                            [&](std::exception_ptr failure, CommandResult result) {
                              runtime.stop();
                              threw = failure != nullptr;
                              outcome = std::move(result);
                            });
      runtime.run();
    }
    ASSERT_FALSE(threw) << "run " << i;
    ASSERT_TRUE(outcome.has_value()) << "run " << i << " ended before the command did";
    ASSERT_FALSE(outcome->has_value()) << "run " << i;
    // The file the operator named is named back.
    EXPECT_EQ(outcome->error().text, "failed to load configuration: " + missing) << render_report(outcome->error());
  }
}

}  // namespace
}  // namespace vorn::vornctl
