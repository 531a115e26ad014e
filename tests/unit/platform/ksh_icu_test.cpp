// ICU layer, locale from the environment, terminal echo.
#include "platform/ksh_icu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/ksh_locale.h"
#include "platform/ksh_term.h"

namespace {

TEST(Icu, WholeInputMatching) {
  struct Case {
    const char *text, *pattern;
    bool matched;
    int rc;
  } cases[] = {
      {"42", "[0-9]+", true, 0},   {"4a", "[0-9]+", false, 0}, {"", "[0-9]+", false, 0},
      {"\xC3\xA9t\xC3\xA9", "\\p{L}+", true, 0}, {"x", "[", false, KSH_ICU_FAILED},
  };
  for (const Case &c : cases) {
    bool m = !c.matched;
    EXPECT_EQ(KSH_IcuMatchWhole(c.text, c.pattern, &m), c.rc) << c.pattern;
    EXPECT_EQ(m, c.matched) << c.text << " " << c.pattern;
  }
}

TEST(Icu, ReplacementIsLiteral) {
  std::string out;
  int st = 0;
  ASSERT_EQ(KSH_IcuReplaceAll("a<p>b<p>", "<p>", "$1\\[", &out, &st), 0);
  EXPECT_EQ(out, "a$1\\[b$1\\[");
  EXPECT_EQ(KSH_IcuReplaceAll("abc", "(", "x", &out, &st), KSH_ICU_FAILED);
  EXPECT_EQ(out, "abc");
}

TEST(Icu, ParentLocales) {
  std::string parent;
  int st = 0;
  ASSERT_EQ(KSH_IcuParentLocale("fr_FR", &parent, &st), 0);
  EXPECT_EQ(parent, "fr");
  EXPECT_EQ(KSH_IcuParentLocale("fr", &parent, &st), KSH_ICU_NONE);
}

TEST(Icu, ConversionAndCounting) {
  std::string out;
  ASSERT_EQ(KSH_IcuConvert("UTF-8", "ISO-8859-1", "\xC3\xA9t\xC3\xA9", &out), 0);
  EXPECT_EQ(out, "\xE9t\xE9");
  EXPECT_EQ(KSH_IcuConvert("UTF-8", "no-such-codepage", "x", &out), KSH_ICU_FAILED);
  EXPECT_EQ(KSH_IcuCharCount("\xC3\xA9t\xC3\xA9", 5, "UTF-8"), 3u);
  EXPECT_EQ(KSH_IcuCharCount("\xE9t\xE9", 3, "ISO-8859-1"), 3u);
}

TEST(Locale, FromTheEnvironment) {
  struct Case {
    const char *lcAll, *lang;
    int rc;
    const char *name;
    int codepage;
  } cases[] = {
      {nullptr, "fr_FR.UTF-8", 0, "fr_FR", 1208},
      {nullptr, "de_DE.ISO-8859-1@euro", 0, "de_DE", 819},
      {nullptr, "en_US", 0, "en_US", 819},
      {"fr_CA.utf8", "en_US.UTF-8", 0, "fr_CA", 1208},
      {nullptr, "C.UTF-8", 5, "", 0},
      {nullptr, "POSIX", 5, "", 0},
      {nullptr, nullptr, 5, "", 0},
      {nullptr, "../../etc", 5, "", 0},
  };
  for (const Case &c : cases) {
    if (c.lcAll) setenv("LC_ALL", c.lcAll, 1); else unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    if (c.lang) setenv("LANG", c.lang, 1); else unsetenv("LANG");
    KSH_Locale loc;
    EXPECT_EQ(KSH_GetProcessLocale(&loc), c.rc) << (c.lang ? c.lang : "");
    if (c.rc == 0) {
      EXPECT_STREQ(loc.name, c.name);
      EXPECT_EQ(loc.codepage, c.codepage);
    }
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

TEST(Locale, CodePageTranslation) {
  std::string out;
  ASSERT_EQ(KSH_TranslateCodepage(1208, 819, "\xC3\xA9", &out), 0);
  EXPECT_EQ(out, "\xE9");
  ASSERT_EQ(KSH_TranslateCodepage(1208, 437, "\xC3\xA9", &out), 0);
  EXPECT_EQ(out, "\x82");
  ASSERT_EQ(KSH_TranslateCodepage(1208, 1208, "x", &out), 0);
  EXPECT_EQ(KSH_TranslateCodepage(1208, 99999, "x", &out), 6);
  EXPECT_EQ(out, "x");
}

TEST(Term, EchoIsOffForTheGuardsLifetime) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  ASSERT_NE(t.c_lflag & ECHO, 0u);
  {
    KSH_EchoOff off(slave);
    EXPECT_TRUE(off.active());
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
  }
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  {
    KSH_EchoOff notATerminal(pipefd[0]);
    EXPECT_FALSE(notATerminal.active());
  }
  close(pipefd[0]);
  close(pipefd[1]);
  close(slave);
  close(master);
}

}  // namespace
