// A metadata float that JSON cannot hold (NaN, infinity) is refused by the writers
// instead of being written as invalid JSON.
#include <gtest/gtest.h>

#include <cmath>

#include "config/auth/jwt.h"
#include "config/client.h"

namespace vorn::config {
namespace {

TEST(MetadataWriterTest, NonFiniteFloatsAreRefusedWithTheirKey) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    MetadataMap m;
    m.inner["ok"] = MetadataValue::of_double(1.5);
    MetadataMap nested;
    nested.inner["deep"] = MetadataValue::of_list({MetadataValue::of_double(bad)});
    m.inner["bad"] = MetadataValue::of_map(nested);
    auto r = check_writable(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("`bad`"), std::string::npos) << r.error().display();

    ClientConfig c;
    c.endpoint = "http://127.0.0.1:1";
    c.metadata = m;
    std::string out;
    EXPECT_FALSE(c.serialize(out).has_value());

    auth::jwt::Config j;
    j.claims.custom_claims = m;
    std::string jout;
    Writer w = Writer::json(jout);
    w.begin_map();
    EXPECT_FALSE(auth::write_jwt_members(w, j).has_value());
  }
  MetadataMap fine;
  fine.inner["x"] = MetadataValue::of_double(2.25);
  EXPECT_TRUE(check_writable(fine).has_value());
}

}  // namespace
}  // namespace vorn::config
