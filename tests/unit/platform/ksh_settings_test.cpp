// The settings table: its readers, its records, and the README and `kshhost --help`, which must
// name the same settings with the same defaults.
#include "platform/ksh_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct EnvGuard {
  explicit EnvGuard(const char *n) : name(n) {
    const char *v = std::getenv(n);
    had = v != nullptr;
    if (had) saved = v;
  }
  ~EnvGuard() {
    if (had) setenv(name, saved.c_str(), 1);
    else unsetenv(name);
  }
  const char *name;
  bool had = false;
  std::string saved;
};

TEST(SettingsTest, TextsReadTheVariableElseTheTableDefault) {
  EnvGuard g("KSH_SERVICEID");
  unsetenv("KSH_SERVICEID");
  EXPECT_FALSE(KSH_SettingIsSet("KSH_SERVICEID"));
  EXPECT_EQ(KSH_SettingString("KSH_SERVICEID"), "nex");
  setenv("KSH_SERVICEID", "", 1);
  EXPECT_TRUE(KSH_SettingIsSet("KSH_SERVICEID"));
  EXPECT_EQ(KSH_SettingString("KSH_SERVICEID"), "");
  setenv("KSH_SERVICEID", "web", 1);
  EXPECT_STREQ(KSH_SettingText("KSH_SERVICEID"), "web");
  EXPECT_EQ(KSH_SettingText("KSH_TRACE_FILE") == nullptr, !KSH_SettingIsSet("KSH_TRACE_FILE"));
  EXPECT_EQ(KSH_SettingText("NOT_A_SETTING"), nullptr);
  EXPECT_EQ(KSH_FindSetting("NOT_A_SETTING"), nullptr);
}

TEST(SettingsTest, NumbersParseAndKeepToTheirRange) {
  EnvGuard g("KSH_HTTP_THREADS");
  struct Case {
    const char *value;  // null: unset
    long want;
    bool refused;
  };
  const Case kCases[] = {
      {nullptr, 32, false}, {"", 32, false},     {"7", 7, false},      {"0x10", 16, false},
      {"12ab", 32, false},  {"abc", 32, false},  {"1024", 1024, false}, {"1025", 32, true},
      {"0", 32, true},      {"-5", 32, true},
  };
  for (const Case &c : kCases) {
    if (c.value) setenv("KSH_HTTP_THREADS", c.value, 1);
    else unsetenv("KSH_HTTP_THREADS");
    KSH_Number n = KSH_SettingNumber("KSH_HTTP_THREADS");
    EXPECT_EQ(n.value, c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(n.refused, c.refused) << (c.value ? c.value : "(unset)");
    if (c.refused) {
      EXPECT_EQ(n.given, std::strtol(c.value, nullptr, 0));
    }
  }
  EXPECT_EQ(KSH_SettingLong("NOT_A_SETTING"), 0);
}

TEST(SettingsTest, EveryRecordIsWholeAndNamedOnce) {
  size_t count = 0;
  const KSH_Setting *t = KSH_SettingTable(&count);
  ASSERT_GT(count, 0u);
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
    EXPECT_NE(t[i].doc, nullptr) << t[i].name;
    EXPECT_EQ(KSH_FindSetting(t[i].name), &t[i]);
    if (t[i].kind == KSH_SETTING_NUMBER) {
      EXPECT_LE(t[i].min, t[i].number) << t[i].name;
      EXPECT_GE(t[i].max, t[i].number) << t[i].name;
    }
  }
}

std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SettingsTest, TheReadmeNamesEverySettingOfTheTableAndNoOther) {
  const std::string readme = readFile(std::string(KSH_DATA_DIR) + "/../README.md");
  size_t at = readme.find("| Setting | Meaning | Default |");
  ASSERT_NE(at, std::string::npos);
  std::set<std::string> documented;
  std::istringstream lines(readme.substr(at));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the rule under the head
  const std::regex name("`([A-Z][A-Z0-9_]+)`");
  while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
    std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) documented.insert((*it)[1]);
  }
  size_t count = 0;
  const KSH_Setting *t = KSH_SettingTable(&count);
  std::set<std::string> ours;
  for (size_t i = 0; i < count; ++i)
    if ((t[i].flags & KSH_SETTING_SYSTEM) == 0) ours.insert(t[i].name);
  for (const std::string &n : ours) EXPECT_TRUE(documented.count(n)) << n << " is not in the README's settings table";
  for (const std::string &n : documented) EXPECT_TRUE(ours.count(n)) << n << " is in the README but not in the settings table";
}

TEST(SettingsTest, KshhostHelpGivesTheTablesDefaults) {
  const std::string cmd = std::string(KSH_BUILD_DIR) + "/kshhost --help";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string help;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) help += buf;
  ASSERT_EQ(pclose(p), 0) << help;
  const std::regex named("\\((K[A-Z_]+), ([^)]+)\\)");
  int seen = 0;
  for (std::sregex_iterator it(help.begin(), help.end(), named), end; it != end; ++it, ++seen) {
    const std::string settingName = (*it)[1];
    const KSH_Setting *s = KSH_FindSetting(settingName.c_str());
    ASSERT_NE(s, nullptr) << settingName;
    const std::string dflt = s->kind == KSH_SETTING_NUMBER ? std::to_string(s->number) : (s->text ? s->text : "");
    EXPECT_EQ((*it)[2], dflt) << settingName;
  }
  EXPECT_GE(seen, 3) << help;
}

}  // namespace
