#include "platform/ksh_sys.h"

#include <gtest/gtest.h>

TEST(LoopbackAddress, TableOfAddresses) {
  struct Case {
    const char *address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"127.0.0.1:8089", true},
      {"::1", true},
      {"[::1]:8089", true},
      {"::1%lo", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.1.2.3", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"192.0.2.2", false},
      {"10.0.0.1:8089", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      {"::ffff:192.0.2.2", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: not a loopback form
      {"64:ff9b::127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1.example", false},
      {"127.1", false},
      {"", false},
      {"[::1", false},
      {nullptr, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(KSH_IsLoopbackAddress(c.address), c.loopback) << (c.address ? c.address : "(null)");
}
