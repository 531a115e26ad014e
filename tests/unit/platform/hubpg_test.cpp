// The PostgreSQL backend's secrets: the parameters libpq hides and libpq's own messages, which
// repeat what they were given. No database server is needed: every connection here fails.
#include "platform/hubeng/hubbackend.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "hubtest.h"
#include "platform/ksh_trace.h"

namespace {

TEST(HubPgTest, EveryParameterLibpqHidesIsMaskedInTraces) {
  std::vector<std::string> hidden = HubPg_HiddenParameters();
  ASSERT_FALSE(hidden.empty());
  for (const std::string &p : hidden) {
    std::string upper;
    for (char c : p) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (const std::string &text : {"host=h " + p + "=S3cr3tValue port=1", "postgresql://h/db?" + p + "=S3cr3tValue",
                                    "postgresql://h/db?a=1&" + upper + "=S3cr3tValue&b=2"}) {
      std::string masked = KSH_MaskSecrets(text);
      EXPECT_EQ(masked.find("S3cr3tValue"), std::string::npos) << masked;
      EXPECT_NE(masked.find("xxxxxxx"), std::string::npos) << masked;
    }
  }
}

// libpq's own messages repeat what they were given (a bad percent escape, a host name); the
// backend masks them before anyone can trace them.
TEST(HubPgTest, ConnectionErrorsCarryNoSecret) {
  struct PgCase {
    const char *uri;
    const char *secret;
  };
  const PgCase cases[] = {
      {"postgresql://u:p%zzSecretA@127.0.0.1:1/db", "SecretA"},
      {"postgresql://u:Sec@retB@127.0.0.1:1/db", "retB"},
      {"postgresql://u@127.0.0.1:1/db?sslpassword=Sec%zzretC", "retC"},
  };
  for (const PgCase &c : cases) {
    std::unique_ptr<HubConn> conn;
    std::string err;
    EXPECT_NE(HubPg_Open(c.uri, "", &conn, &err), 0) << c.uri;
    EXPECT_FALSE(err.empty()) << c.uri;
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
  }
}

// A password holding "@": the user information reaches up to the last "@", so the connection
// goes to the host after it. The test cluster trusts its users, so any password logs on.
TEST(HubPgTest, PasswordHoldingAtReachesTheRightHost) {
  if (!hubtest::havePg()) GTEST_SKIP() << "KSH_TEST_PG_URI is not set";
  std::string uri = std::getenv("KSH_TEST_PG_URI");
  size_t scheme = uri.find("://");
  size_t at = uri.rfind('@');
  ASSERT_NE(at, std::string::npos) << "the test cluster's URI names its user";
  size_t colon = uri.find(':', scheme + 3);
  std::string user = uri.substr(scheme + 3, (colon < at ? colon : at) - scheme - 3);
  std::string withAt = uri.substr(0, scheme + 3) + user + ":p@ss@w0rd" + uri.substr(at);
  std::unique_ptr<HubConn> conn;
  std::string err;
  ASSERT_EQ(HubPg_Open(withAt, "", &conn, &err), 0) << err;
  std::unique_ptr<HubCursor> c;
  ASSERT_EQ(conn->query("SELECT 1", {}, &c, &err), 0) << err;
}

}  // namespace
