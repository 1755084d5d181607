/*
 * Checks how ${env:NAME} and ${file:PATH} references in a parsed configuration tree are replaced
 * by what they point to. resolve_placeholders() walks the tree in place, looks up the provider
 * named before the colon in a ProviderRegistry and stops at the first failure with a
 * ProviderError. ClientConfig::from_yaml() runs this step between parsing and typing, so resolved
 * text is not parsed as YAML again. The fixture supplies the files and environment variables that
 * the references name.
 */
#include "config/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/client.h"
#include "test_util.h"

namespace vorn::config {
namespace {

using testing::yaml;

class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes as a whole.
    dir_ = std::filesystem::temp_directory_path() / ("vorn_provider_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("VORN_TEST_NAME", "abc", 1);
    ::unsetenv("VORN_TEST_UNSET");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // Binary mode keeps newlines and invalid bytes exactly as given. The temporary stream is
    // destroyed at the end of this statement, which flushes and closes the file before its path is
    // handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::filesystem::path dir_;
  ProviderRegistry registry_ = ProviderRegistry::make();
};

TEST_F(ReferenceTest, ReplacesReferencesAtAnyDepth) {
  // Inside [ ] and { } the references must be quoted, because YAML would otherwise take their
  // braces as the start or end of a mapping.
  Value v = yaml("a: ${env:VORN_TEST_NAME}\nb: [x, '${env:VORN_TEST_NAME}']\nc: {d: {e: '${env:VORN_TEST_NAME}'}}\n");
  ASSERT_TRUE(resolve_placeholders(registry_, v).has_value());
  EXPECT_EQ(v.entries()[0].second.s, "abc");
  EXPECT_EQ(v.entries()[1].second.items()[1].s, "abc");
  EXPECT_EQ(v.entries()[2].second.entries()[0].second.entries()[0].second.s, "abc");
}

TEST_F(ReferenceTest, FileContentIsTakenByteForByte) {
  std::string path = write_file("v.txt", "abc\n");
  Value v = yaml("k: ${file:" + path + "}\n");
  ASSERT_TRUE(resolve_placeholders(registry_, v).has_value());
  EXPECT_EQ(v.entries()[0].second.s, "abc\n");
  // What a file or variable holds is never resolved again.
  ::setenv("VORN_TEST_NESTED", "${env:VORN_TEST_NAME}", 1);
  Value n = yaml("k: ${env:VORN_TEST_NESTED}\n");
  ASSERT_TRUE(resolve_placeholders(registry_, n).has_value());
  EXPECT_EQ(n.entries()[0].second.s, "${env:VORN_TEST_NAME}");
}

TEST_F(ReferenceTest, FailuresAreReportedNeverThrown) {
  struct Case {
    std::string text;
    ProviderError::Kind kind;
  };
  std::string bad_utf8 = write_file("bad.txt", "\xff\xfe");
  // The kind tells an unknown provider from a known one that failed: "${env:}" reaches the
  // environment provider and fails there, while "${env}" has no colon and gives NotFound. The last
  // row starts with ${ and ends with }, so it is taken as one reference with the name
  // "A}-${env:B", not as two.
  const Case cases[] = {
      {"${env:VORN_TEST_UNSET}", ProviderError::Kind::EnvVarError},
      {"${env:}", ProviderError::Kind::EnvVarError},
      {"${env}", ProviderError::Kind::NotFound},
      {"${}", ProviderError::Kind::NotFound},
      {"${other:x}", ProviderError::Kind::NotFound},
      {"${:x}", ProviderError::Kind::NotFound},
      {"${file:" + (dir_ / "missing").string() + "}", ProviderError::Kind::FileError},
      {"${file:" + dir_.string() + "}", ProviderError::Kind::FileError},  // a directory
      {"${file:" + bad_utf8 + "}", ProviderError::Kind::FileError},
      {"${file:}", ProviderError::Kind::FileError},
      {"${env:A}-${env:B}", ProviderError::Kind::EnvVarError},
  };
  for (const auto& c : cases) {
    Value v = Value::string(c.text);
    auto r = resolve_placeholders(registry_, v);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(v.s, c.text) << "a failed reference stays as written";
  }
  Value v = Value::string("${env:VORN_TEST_UNSET}");
  auto r = resolve_placeholders(registry_, v);
  EXPECT_EQ(r.error().display(), "environment variable error");
  EXPECT_EQ(base::chain(r.error()), "environment variable error\nCaused by:\n  -> environment variable not found");
  Value f = Value::string("${file:" + (dir_ / "missing").string() + "}");
  auto fr = resolve_placeholders(registry_, f);
  EXPECT_EQ(fr.error().display(), "file error");
  EXPECT_EQ(fr.error().debug(), "FileError(No such file or directory (os error 2))");
  Value empty = Value::string("${env:VORN_TEST_NAME}");
  // A registry without providers does not know even env, so a reference to a variable that is set
  // still ends in NotFound.
  EXPECT_EQ(resolve_placeholders(ProviderRegistry::empty(), empty).error().kind, ProviderError::Kind::NotFound);
}

TEST_F(ReferenceTest, OnlyWholeStringsAreReferences) {
  for (std::string text : {"${", "${env:VORN_TEST_NAME", "x${env:VORN_TEST_NAME}", "${env:VORN_TEST_NAME} ", "plain"}) {
    Value v = Value::string(text);
    ASSERT_TRUE(resolve_placeholders(registry_, v).has_value()) << text;
    EXPECT_EQ(v.s, text);
  }
  // The tagged value points to an unset variable and would fail if it were looked up, so success
  // proves that tagged values are skipped. Mapping keys are left alone as well.
  Value keys = yaml("${env:VORN_TEST_NAME}: 1\nt: !tag ${env:VORN_TEST_UNSET}\nn: 5\n");
  ASSERT_TRUE(resolve_placeholders(registry_, keys).has_value());
  EXPECT_EQ(keys.entries()[0].first.s, "${env:VORN_TEST_NAME}");
}

TEST_F(ReferenceTest, FirstFailureInDocumentOrderStopsTheWalk) {
  Value v = yaml("a: ${env:VORN_TEST_NAME}\nb: ${other:x}\nc: ${env:VORN_TEST_UNSET}\nd: ${env:VORN_TEST_NAME}\n");
  auto r = resolve_placeholders(registry_, v);
  ASSERT_FALSE(r.has_value());
  // The kind shows which entry stopped the walk: b gives NotFound, whereas c would have given
  // EnvVarError. The change to a is not undone, so after a failure the tree is partly resolved.
  EXPECT_EQ(r.error().kind, ProviderError::Kind::NotFound);
  EXPECT_EQ(v.entries()[0].second.s, "abc");
  EXPECT_EQ(v.entries()[3].second.s, "${env:VORN_TEST_NAME}");
}

TEST_F(ReferenceTest, AliasedSubtreesAreResolvedWithoutTouchingTheirSource) {
  Value v = yaml("a: &x ['${env:VORN_TEST_NAME}']\nb: *x\n");
  Value before = v.deep_copy();
  // Both the alias and this copy share child nodes with v. Resolving must detach a shared node
  // before changing it; writing into it directly would alter `copy` too, and the comparison with
  // the deep copy taken earlier would fail.
  Value copy = v;  // shares children with v
  ASSERT_TRUE(resolve_placeholders(registry_, v).has_value());
  EXPECT_EQ(v.entries()[1].second.items()[0].s, "abc");
  EXPECT_EQ(copy, before);
}

TEST_F(ReferenceTest, ClientConfigFilesAreResolvedBeforeTyping) {
  std::string pw = write_file("pw", "s3cret");
  auto c = ClientConfig::from_yaml("endpoint: ${env:VORN_TEST_NAME}\nauth:\n  type: basic\n  username: u\n  password: ${file:" +
                                   pw + "}\n");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->endpoint, "abc");
  EXPECT_EQ(std::get<auth::basic::Config>(c->auth.kind).password, "s3cret");
  auto bad = ClientConfig::from_yaml("endpoint: ${env:VORN_TEST_UNSET}\n");
  ASSERT_FALSE(bad.has_value());
  // The top message stays general; the failed provider and the reason are found only by following
  // the causes.
  EXPECT_EQ(bad.error().message, "failed to resolve ${env:...}/${file:...} reference");
  EXPECT_EQ(base::chain(bad.error()),
            "failed to resolve ${env:...}/${file:...} reference\nCaused by:\n  -> environment variable error\n  -> "
            "environment variable not found");
  ::setenv("VORN_TEST_NUMBER", "8", 1);
  auto num = ClientConfig::from_yaml("endpoint: x\nlink_id: ${env:VORN_TEST_NUMBER}\n");
  ASSERT_TRUE(num.has_value()) << num.error().display();
  // An unquoted 8 in the file would be a YAML number, but replacement happens after parsing, so
  // link_id receives the string "8".
  EXPECT_EQ(num->link_id, "8");  // a resolved value stays a string
}

}  // namespace
}  // namespace vorn::config
