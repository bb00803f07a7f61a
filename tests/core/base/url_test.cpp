#include "core/base/url.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(CheckUpdateUrl, Table) {
  for (const char* ok :
       {"https://example.com/x", "HTTPS://EXAMPLE.COM", "  https://a  ", "http://localhost:8080/p",
        "http://127.0.0.1", "http://[::1]:9000/x", "http://LOCALHOST?q", "http://127.0.0.1#f"})
    EXPECT_TRUE(check_update_url(ok).has_value()) << ok;
  // A user part, a lookalike host, another loopback address, another scheme, an empty host or no
  // scheme all fail, and each failure gives the same error text.
  for (const char* bad :
       {"https://", "http://user@localhost/", "http://localhost.evil.com/", "http://127.0.0.2",
        "ftp://127.0.0.1", "", "http://", "localhost", "http://[::2]:1"}) {
    auto r = check_update_url(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "更新來源必須是 https 網址");
  }
}

}  // namespace
}  // namespace kv
