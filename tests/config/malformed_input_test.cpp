// Outside input (control-plane JSON, configuration files) must give settings
// or an error, whatever the bytes: every truncation and a spread of byte
// changes of a valid text is read, and what reads must write back the same.
#include <gtest/gtest.h>

#include <random>

#include "config/client.h"
#include "config/server.h"
#include "config/text_reader.h"

namespace vorn::config {
namespace {

ClientConfig sample() {
  ClientConfig c = ClientConfig::with_endpoint("https://peer:443");
  c.keepalive = KeepaliveConfig{};
  c.headers = {{"x-a", "1"}};
  c.metadata = MetadataMap{};
  c.metadata->inner["m"] = MetadataValue::of_list({MetadataValue::of_double(1.25), MetadataValue::of_int(-2)});
  c.backoff = BackoffConfig{exponential::Config{}};
  // Not OIDC: an explicit null `timeout` there is unset and is written as
  // nothing, which reads back as the 30 s default, so it does not round-trip.
  c.auth.kind = auth::basic::Config{"u", "p"};
  return c;
}

void check_json(const std::string& text) {
  auto c = ClientConfig::from_json(text);
  (void)ServerConnectionConfig::from_json(text);
  if (!c) {
    EXPECT_FALSE(c.error().message.empty());
    return;
  }
  std::string out;
  ASSERT_TRUE(c->serialize(out).has_value());
  auto back = ClientConfig::from_json(out);
  ASSERT_TRUE(back.has_value()) << out;
  EXPECT_EQ(*back, *c) << out;
}

TEST(MalformedInput, JsonTruncationsAndByteChanges) {
  std::string json;
  ASSERT_TRUE(sample().serialize(json).has_value());
  for (std::size_t n = 0; n <= json.size(); ++n) check_json(json.substr(0, n));
  std::mt19937 gen(7);
  const char replacements[] = {'{', '}', '[', ']', '"', ',', ':', '0', '-', 'n', '\\', '\0', '\xff', ' '};
  for (int i = 0; i < 3000; ++i) {
    std::string t = json;
    t[gen() % t.size()] = replacements[gen() % sizeof replacements];
    check_json(t);
  }
}

TEST(MalformedInput, YamlTruncationsAndByteChanges) {
  std::string yaml = *sample().to_yaml();
  std::mt19937 gen(11);
  int read_back = 0;
  auto check = [&](const std::string& text) {
    auto tree = load_yaml(text);
    if (!tree) {
      EXPECT_FALSE(tree.error().message.empty());
      return;
    }
    if (auto s = ServerConfig::from_value(*tree)) (void)display(*s);
    auto c = ClientConfig::from_value(*tree, Ctx::yaml());
    if (!c) return;
    auto again = c->to_yaml();
    ASSERT_TRUE(again.has_value());
    auto back = ClientConfig::from_value(*load_yaml(*again), Ctx::yaml());
    ASSERT_TRUE(back.has_value()) << *again;
    EXPECT_TRUE(*back == *c) << "read:    " << debug(*c) << "\nwritten: " << debug(*back) << "\nfrom:\n" << text;
    ++read_back;
  };
  for (std::size_t n = 0; n <= yaml.size(); n += 3) check(yaml.substr(0, n));
  const char replacements[] = {':', '-', '[', '{', '&', '*', '!', '\'', '"', '\n', ' ', '#', '|', '>'};
  for (int i = 0; i < 1000; ++i) {
    std::string t = yaml;
    t[gen() % t.size()] = replacements[gen() % sizeof replacements];
    check(t);
  }
  EXPECT_GT(read_back, 0);  // some changes leave a readable file, and those must round-trip
}

TEST(MalformedInput, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep_yaml = "metadata: " + std::string(10000, '[') + "\n";
  EXPECT_FALSE(load_yaml(deep_yaml).has_value());
  std::string deep_json = "{\"endpoint\":\"x\",\"metadata\":{\"a\":" + std::string(10000, '[');
  EXPECT_FALSE(ClientConfig::from_json(deep_json).has_value());
}

}  // namespace
}  // namespace vorn::config

namespace vorn::config {
namespace {

TEST(MalformedInput, LargeMappingsAreRead) {
  // 200,000 keys: a quadratic duplicate check would take minutes here.
  std::string yaml = "endpoint: x\nheaders:\n";
  std::string json = "{\"endpoint\":\"x\",\"headers\":{";
  for (int i = 0; i < 200000; ++i) {
    yaml += "  h" + std::to_string(i) + ": v\n";
    json += (i ? ",\"h" : "\"h") + std::to_string(i % 1000) + "\":\"v" + std::to_string(i) + "\"";
  }
  json += "}}";
  auto y = ClientConfig::from_value(*load_yaml(yaml), Ctx::yaml());
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->headers.size(), 200000u);
  auto j = ClientConfig::from_json(json);
  ASSERT_TRUE(j.has_value());
  ASSERT_EQ(j->headers.size(), 1000u);
  EXPECT_EQ(j->headers[0].second, "v199000");  // a repeated header keeps its last value
}

}  // namespace
}  // namespace vorn::config
