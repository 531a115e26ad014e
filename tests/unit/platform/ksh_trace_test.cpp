// Masking of secrets before texts reach a trace line.
#include "platform/ksh_trace.h"

#include <gtest/gtest.h>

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

}  // namespace
