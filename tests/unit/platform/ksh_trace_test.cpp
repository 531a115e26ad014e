// Masking of secrets before texts reach a trace line.
#include "platform/ksh_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct MaskCase {
  const char *in;
  const char *out;
};

TEST(MaskSecretsTest, EveryPasswordFormIsMasked) {
  const MaskCase cases[] = {
      {"action=login&userid=bob&password=s3cret&x=1", "action=login&userid=bob&password=xxxxxxx&x=1"},
      {"PassWord=abc", "PassWord=xxxxxxx"},
      {"<userid>bob</userid><password>s3cret</password>", "<userid>bob</userid><password>xxxxxxx</password>"},
      {"<q:PASSWORD a=\"1\">s3cret</q:PASSWORD>", "<q:PASSWORD a=\"1\">xxxxxxx</q:PASSWORD>"},
      {"<logon password=\"s3cret\" user=\"u\"/>", "<logon password=\"xxxxxxx\" user=\"u\"/>"},
      {"NCS:{SOCKET=postgresql://u:TopSecretPW@127.0.0.1:1/db} QV/DS:{SERVER=SRVR01}",
       "NCS:{SOCKET=postgresql://u:xxxxxxx@127.0.0.1:1/db} QV/DS:{SERVER=SRVR01}"},
      {"postgresql://u@host/db", "postgresql://u@host/db"},
      {"http://host:8089///nex/soap", "http://host:8089///nex/soap"},
      {"userpassword=kept", "userpassword=kept"},
      {"no secrets here", "no secrets here"},
  };
  for (const MaskCase &c : cases) EXPECT_EQ(KSH_MaskSecrets(std::string(c.in)), c.out) << c.in;
}

TEST(MaskSecretsTest, ConnectionSecretsAreMaskedInEveryForm) {
  const MaskCase cases[] = {
      // user information up to the last "@" before the host
      {"postgresql://u:p@ss@w0rd@127.0.0.1:1/db", "postgresql://u:xxxxxxx@127.0.0.1:1/db"},
      {"postgresql://u:p@ss@h", "postgresql://u:xxxxxxx@h"},
      {"NCS:{SOCKET=postgresql://u:a}b@h/db} QV/DS:{USER=KSH}", "NCS:{SOCKET=postgresql://u:xxxxxxx@h/db} QV/DS:{USER=KSH}"},
      {"postgresql://us@er:pw@h/db", "postgresql://us@er:xxxxxxx@h/db"},
      {"postgresql://u:pw@[::1]:5432/db", "postgresql://u:xxxxxxx@[::1]:5432/db"},
      {"postgresql://[::1]:5432/db?user=u@x", "postgresql://[::1]:5432/db?user=u@x"},
      {"at postgresql://h/db then a@b:c", "at postgresql://h/db then a@b:c"},
      // URI query items, any case, also with percent-encoded names
      {"postgresql://h/db?sslpassword=S1&user=u", "postgresql://h/db?sslpassword=xxxxxxx&user=u"},
      {"postgresql://h/db?SSLPassword=S1&PASSWORD=S2", "postgresql://h/db?SSLPassword=xxxxxxx&PASSWORD=xxxxxxx"},
      {"postgresql://h/db?ssl%70assword=S1&%50ASSWORD=S2", "postgresql://h/db?ssl%70assword=xxxxxxx&%50ASSWORD=xxxxxxx"},
      {"postgresql://h/db?oauth_client_secret=S1", "postgresql://h/db?oauth_client_secret=xxxxxxx"},
      // connection strings: blanks around "=", quoted values with escapes
      {"host=h sslpassword=S1 password = 'a b\\'c' user=u", "host=h sslpassword=xxxxxxx password = 'xxxxxxx' user=u"},
      {"dbname=x%20password=S1", "dbname=x%20password=xxxxxxx"},
      {"<sslpassword>S1</sslpassword>", "<sslpassword>xxxxxxx</sslpassword>"},
      // whole words only
      {"mysslpassword=kept password_hint=kept sslpassword2=kept", "mysslpassword=kept password_hint=kept sslpassword2=kept"},
      {"<passwordless>kept</passwordless>", "<passwordless>kept</passwordless>"},
      {"sslkey=/etc/k.pem passfile=/p", "sslkey=/etc/k.pem passfile=/p"},
      // HTTP authorization credentials
      {"Authorization: Basic YWRtaW46czNjcmV0", "Authorization: Basic xxxxxxx"},
      {"Header is <basic YWRtaW46czNjcmV0==>", "Header is <basic xxxxxxx>"},
      {"BEARER abc.def-ghi_jk~", "BEARER xxxxxxx"},
      {"Basic, or not", "Basic, or not"},
  };
  for (const MaskCase &c : cases) EXPECT_EQ(KSH_MaskSecrets(std::string(c.in)), c.out) << c.in;
}

TEST(MaskSecretsTest, SecretValuesAreFoundAndMaskedWhereverRepeated) {
  std::vector<std::string> v = KSH_SecretValues("postgresql://u:p%40ss@h/db?sslpassword=ab%zz&user=u");
  EXPECT_EQ(v, (std::vector<std::string>{"p%40ss", "ab%zz", "p@ss"}));
  v = KSH_SecretValues("host=h password='it\\'s'");
  EXPECT_EQ(v, (std::vector<std::string>{"it\\'s", "it's"}));
  EXPECT_TRUE(KSH_SecretValues("postgresql://u@h/db?user=x").empty());
  EXPECT_EQ(KSH_MaskValues("invalid percent-encoded token: \"ab%zz\" near ab%zz", {"ab%zz"}),
            "invalid percent-encoded token: \"xxxxxxx\" near xxxxxxx");
  EXPECT_EQ(KSH_MaskValues("p@ss and p@ss@x", {"p@ss@x", "p@ss", ""}), "xxxxxxx and xxxxxxx");
}

KSH_TRACE_UNIT("flowtest");

int flowScoped(int early) {
  KSH_TRC_SCOPE("flowScoped");
  if (early != 0) return flow.ret(early);
  return flow.ret(0);
}

TEST(FlowScopeTest, EveryReturnPathTracesItsExitWithItsCode) {
  const char *dir = std::getenv("KSH_TEST_TMP");
  std::string file = std::string(dir != nullptr ? dir : "/tmp") + "/flow_scope_trace.txt";
  std::remove(file.c_str());
  setenv("KSH_TRACE", "flowtest=0x40", 1);
  setenv("KSH_TRACE_FILE", file.c_str(), 1);
  KSH_TraceReconfigure();
  EXPECT_EQ(flowScoped(6), 6);
  EXPECT_EQ(flowScoped(0), 0);
  unsetenv("KSH_TRACE");
  unsetenv("KSH_TRACE_FILE");
  KSH_TraceReconfigure();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  size_t first = t.find("Exit flowScoped rc=6");
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_NE(t.find("Exit flowScoped rc=0", first), std::string::npos) << t;
  EXPECT_LT(t.find("Entry flowScoped"), first);
}

}  // namespace
