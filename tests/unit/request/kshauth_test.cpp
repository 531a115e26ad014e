#include "server/request/kshauth.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kshrc.h"

namespace {

TEST(BasicAuth, HeadersAreReadOrRefusedWhole) {
  struct Case {
    const char *header;
    int rc;
    const char *userid;
    const char *password;
  } cases[] = {
      {"Basic YWRtaW46czNjcmV0", KSH_OK, "admin", "s3cret"},            // admin:s3cret
      {"basic   YWRtaW46czNjcmV0  ", KSH_OK, "admin", "s3cret"},        // scheme in any case, blanks
      {"Basic dmlld2VyOg==", KSH_OK, "viewer", ""},                      // viewer: (empty password)
      {"Basic dTpwOnc=", KSH_OK, "u", "p:w"},                            // the first colon splits
      {"Basic MTIzNDU2Nzg5MDEyMzQ1NjpBQkNERUZHSElKS0xNTk9Q", KSH_OK,    // 16 and 16 characters
       "1234567890123456", "ABCDEFGHIJKLMNOP"},
      {nullptr, KSH_NOTFOUND, "", ""},
      {"Bearer abc.def", KSH_NOTFOUND, "", ""},                          // another scheme: no credentials
      {"Basically YWRtaW46eA==", KSH_NOTFOUND, "", ""},
      {"Basic", KSH_FAILED, "", ""},
      {"Basic ", KSH_FAILED, "", ""},
      {"Basic YWRtaW4=", KSH_FAILED, "", ""},                            // "admin": no colon
      {"Basic OnB3", KSH_FAILED, "", ""},                                // ":pw": no user id
      {"Basic YWRtaW46czNjcmV0=", KSH_FAILED, "", ""},                   // bad length
      {"Basic YWRtaW46czNjcmV0!", KSH_FAILED, "", ""},                   // stray character
      {"Basic YW=taW46czNjcmV0", KSH_FAILED, "", ""},                    // padding inside
      {"Basic dTq=", KSH_FAILED, "", ""},                                // bits left after the last byte
      {"Basic YWRtaW46czNjcmV0 extra", KSH_FAILED, "", ""},
      {"Basic dQA6cA==", KSH_FAILED, "", ""},                            // "u\0:p": a NUL in the user id
      {"Basic dTpwCg==", KSH_FAILED, "", ""},                            // "u:p\n": a control character
      {"Basic MTIzNDU2Nzg5MDEyMzQ1Njc6cA==", KSH_FAILED, "", ""},         // 17-character user id
      {"Basic dToxMjM0NTY3ODkwMTIzNDU2Nw==", KSH_FAILED, "", ""},         // 17-character password
      {"Basic QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQ==", KSH_FAILED, "", ""},
  };
  for (const Case &c : cases) {
    WSQL_BasicCredentials got;
    EXPECT_EQ(WSQL_ParseBasicAuth(c.header, &got), c.rc) << (c.header ? c.header : "(null)");
    EXPECT_STREQ(got.userid, c.userid) << (c.header ? c.header : "(null)");
    EXPECT_STREQ(got.password, c.password) << (c.header ? c.header : "(null)");
  }
}

TEST(BasicAuth, RealmsCannotBreakTheirQuotedString) {
  char out[16];
  EXPECT_STREQ(WSQL_BasicRealm("HUB_DEMO", out, sizeof out), "HUB_DEMO");
  EXPECT_STREQ(WSQL_BasicRealm("a\"b\\c\r\nd", out, sizeof out), "a_b_c__d");
  EXPECT_STREQ(WSQL_BasicRealm("0123456789ABCDEFGHIJ", out, sizeof out), "0123456789ABCDE");
  EXPECT_STREQ(WSQL_BasicRealm(nullptr, out, sizeof out), "");
}

}  // namespace
