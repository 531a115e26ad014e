// Clean-up of attribute names.
#include "server/catalog/kshcvat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConvertAttr, Cases) {
  // Everything before the first letter is dropped. After it only ASCII letters, digits and
  // underscores stay, so "1_Disk.Name%" becomes "DiskName" and "__9a" becomes "a".
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"1_Disk.Name%", "DiskName"}, {"a-b c", "abc"},   {"%%%", ""},           {"", ""},
      {"Free_Percent", "Free_Percent"}, {"_x_1", "x_1"}, {"12345", ""},        {"__9a", "a"},
      {"Mount Point (MB)", "MountPointMB"}, {"\xC3\xA9t\xC3\xA9", "t"}, {"A", "A"},
  };
  for (const Case &c : cases) {
    // The conversion writes in place, so it needs a writable copy of the literal.
    std::string buf(c.in);
    EXPECT_EQ(WSQL_ConvertAttr(&buf[0]), 0);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  EXPECT_EQ(WSQL_ConvertAttr(nullptr), 0);
}

}  // namespace
