// Argument validation against validation files: results, message references and file errors.
#include "cli/kuiinputValidation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clitestutil.h"

namespace {

using clitest::EnvGuard;
using clitest::TempDir;

// Required says whether a value follows the option: Y needs one, O allows one and N takes none.
// The command "other" stands first on purpose, since validationFile looks only at the first
// command element, while inputValidation finds "demo" behind it.
const char kFile[] =
    "<?xml version=\"1.0\"?>\n<Commands>\n"
    "  <Command Name=\"other\" Arguments=\"N\"><X Short=\"-x\" Required=\"N\"/></Command>\n"
    "  <Command Name=\"demo\">\n"
    "    <Count Short=\"-c\" Long=\"--count\" Required=\"Y\" Type=\"String\" ValidationRegExp=\"[0-9]\"/>\n"
    "    <Level Short=\"-l\" Required=\"Y\" Type=\"Integer\" ValidationRegExp=\"[0-9]\" Minimum=\"1\" Maximum=\"10\"/>\n"
    "    <Code Short=\"-k\" Required=\"Y\" Type=\"String\" Length=\"2\" ValidationRegExp=\"[A-Z]\"/>\n"
    "    <Names Short=\"-n\" Required=\"Y\" Type=\"String\" ValidationRegExp=\"[a-z]\" MinimumOcc=\"1\" MaximumOcc=\"3\"/>\n"
    "    <Opt Short=\"-o\" Required=\"O\" ValidationRegExp=\"[a-z]\"/>\n"
    "    <Free Short=\"-f\" Required=\"Y\" Type=\"String\"/>\n"
    "    <Any Short=\"-a\" Required=\"Y\" Type=\"Date\"/>\n"
    "    <Flag Short=\"-v\" Required=\"N\"/>\n"
    "    <Implementation Type=\"builtin\" Library=\"libdemo\" Function=\"runDemo\" Extra=\"ignored\"/>\n"
    "  </Command>\n"
    "</Commands>\n";

// The same text is stored under several names because the file is chosen by the command name. The
// file for "none" holds no such command, and the login command has no Implementation element, so
// its successful result is empty.
struct Validation : ::testing::Test {
  TempDir dir;
  EnvGuard path{"KUIFILEPATH", dir.path().c_str()};
  void SetUp() override {
    dir.write("kuidemoVld.xml", kFile);
    dir.write("kuiotherVld.xml", kFile);
    dir.write("kuiloginVld.xml", "<C><Command Name=\"login\" Arguments=\"N\"><U Short=\"-u\" Required=\"Y\" "
                                 "Type=\"String\"/></Command></C>");
    dir.write("kuinoneVld.xml", kFile);
    dir.write("kuiemptyVld.xml", "");
  }
  // Puts the program name in front, so the command is argv[1] as on a real command line. The
  // result is allocated by inputValidation and freed here after copying.
  int run(std::vector<std::string> args, std::string *result) {
    args.insert(args.begin(), "kshcli");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    char *r = nullptr;
    int rc = inputValidation(static_cast<int>(argv.size()), argv.data(), &r);
    *result = r != nullptr ? r : "<null>";
    std::free(r);
    return rc;
  }
};

TEST_F(Validation, ResultsAndReferences) {
  // Success gives Library@Function. A refusal gives the message id, the number of fields and the
  // fields, so 023E is followed by 5 and five fields. Limits are inclusive: 10 passes, 11 and 0 do
  // not. The expression is checked before the range, so "x" gives 001E. The fourth word after -n
  // exceeds MaximumOcc 3 and counts as a stray argument. -o has no Type, which leaves an empty
  // field between two @ signs.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char *result;
  } cases[] = {
      {{"demo", "-c", "42"}, 0, "libdemo@runDemo"},
      {{"DEMO", "--count", "42", "-v"}, 0, "libdemo@runDemo"},
      {{"demo", "-c", "4a"}, 1, "001E@3@-c@String@[0-9]"},
      {{"demo", "-c", ""}, 1, "001E@3@-c@String@[0-9]"},
      {{"demo", "-c"}, 1, "002E@1@-c"},
      {{"demo", "-c", "-v"}, 1, "002E@1@-c"},
      {{"demo", "-c", "1", "--count", "2"}, 1, "022E@1@--count"},
      {{"demo", "-l", "10"}, 0, "libdemo@runDemo"},
      {{"demo", "-l", "11"}, 1, "023E@5@-l@Integer@[0-9]@1@10"},
      {{"demo", "-l", "0"}, 1, "023E@5@-l@Integer@[0-9]@1@10"},
      {{"demo", "-l", "x"}, 1, "001E@3@-l@Integer@[0-9]"},
      {{"demo", "-k", "AB"}, 0, "libdemo@runDemo"},
      {{"demo", "-k", "ABC"}, 1, "001E@3@-k@String@[A-Z]"},
      {{"demo", "-n", "a", "b", "c"}, 0, "libdemo@runDemo"},
      {{"demo", "-n", "a", "b", "c", "d"}, 1, "003E@1@d"},
      {{"demo", "-n", "a", "B"}, 1, "001E@3@-n@String@[a-z]"},
      {{"demo", "-n", "a", "-v"}, 0, "libdemo@runDemo"},
      {{"demo", "-o", "-v"}, 0, "libdemo@runDemo"},
      {{"demo", "-o", "abc", "-v"}, 0, "libdemo@runDemo"},
      {{"demo", "-o", "ABC"}, 1, "001E@3@-o@@[a-z]"},
      {{"demo", "-f", "any thing"}, 0, "libdemo@runDemo"},
      {{"demo", "-a", "2026-12-22"}, 0, "libdemo@runDemo"},
      {{"demo", "-z"}, 1, "003E@1@-z"},
      {{"demo", "Y"}, 1, "003E@1@Y"},
      {{"demo"}, 1, "005E"},
      {{"none"}, 1, "005E"},
      {{"other"}, 0, "<empty>"},
      {{"other", "-x", "word"}, 1, "003E@1@word"},
      {{"login"}, 0, ""},
      {{"login", "-u", "bob"}, 0, ""},
  };
  for (const Case &c : cases) {
    std::string result;
    EXPECT_EQ(run(c.args, &result), c.rc) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    // "<empty>" is a marker in the table that leaves the result text unchecked; only the return
    // code counts for that case.
    if (std::string(c.result) != "<empty>") {
      EXPECT_EQ(result, c.result) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    }
  }
}

TEST_F(Validation, FileErrors) {
  std::string result;
  // A missing file gives 9 and an empty one 8, the same codes with which displayMsg ends the
  // process. The message reference is the same for both, so only the code tells them apart.
  EXPECT_EQ(run({"missing"}, &result), 9);
  EXPECT_EQ(result, "004E@1@missing");
  EXPECT_EQ(run({"empty"}, &result), 8);
  EXPECT_EQ(result, "004E@1@empty");
  // A command name can not reach outside the folder.
  dir.write("sub/kuixVld.xml", kFile);
  // The name climbs out with ".." and comes back through the temporary folder's own name. It is
  // answered with 9, like a file that does not exist.
  EXPECT_EQ(run({"../" + dir.path().substr(dir.path().rfind('/') + 1) + "/sub/x"}, &result), 9);
  EXPECT_EQ(run({}, &result), 1);
  EXPECT_EQ(result, "005E");
}

TEST_F(Validation, ResultBufferIsAtLeast128BytesAndGrows) {
  // With "003E@1@" in front the result has 307 characters, well past 128, and must arrive uncut.
  std::string longOption(300, 'q');
  std::string result;
  EXPECT_EQ(run({"demo", longOption}, &result), 1);
  EXPECT_EQ(result, "003E@1@" + longOption);
}

// The two functions report a match differently: validation returns 8 and stringExpMatching returns
// 0, while both use 9 for no match. A bracket class stands for one or more such characters, so
// "42" passes and "" fails. An expression that can not be compiled counts as no match.
TEST_F(Validation, ExpressionsMatchWholeValues) {
  EXPECT_EQ(validation("42", "[0-9]"), 8);
  EXPECT_EQ(validation("4a", "[0-9]"), 9);
  EXPECT_EQ(validation("", "[0-9]"), 9);
  EXPECT_EQ(validation("x", "[unclosed"), 9);
  EXPECT_EQ(stringExpMatching("42", "[0-9]"), 0);
  EXPECT_EQ(stringExpMatching("4a", "[0-9]"), 9);
  EXPECT_EQ(stringExpMatching("4", nullptr), 9);
}

TEST_F(Validation, ExpressionOfAnOptionAndPieces) {
  char *exp = nullptr;
  // The first command element of the file counts: "other" has no -c.
  EXPECT_EQ(validationFile("demo", "Count", &exp), 9);
  dir.write("kuifirstVld.xml", "<C><Command Name=\"first\"><Count ValidationRegExp=\"[0-9]\"/></Command></C>");
  // On success exp receives an allocated copy that the caller frees.
  ASSERT_EQ(validationFile("first", "Count", &exp), 0);
  EXPECT_STREQ(exp, "[0-9]");
  std::free(exp);
  EXPECT_EQ(validationFile("empty", "Count", &exp), 8);
  EXPECT_EQ(validationFile("missing", "Count", &exp), 9);
  int count = -1;
  const char text[] = "1,22,x,3";
  // The pieces are checked from left to right and the first bad one ends the check. "1" and "22"
  // pass and "x" fails, so the count is 2 and "3" is not reached.
  EXPECT_EQ(ValidationExp("first", "Count", text, &count, ","), 9);
  EXPECT_EQ(count, 2);
  // The caller's text must still be whole, so the split may not write terminators into it.
  EXPECT_STREQ(text, "1,22,x,3");
  EXPECT_EQ(ValidationExp("first", "Count", "1,22", &count, ","), 0);
  EXPECT_EQ(count, 2);
  // Without a separator the whole text is one value, so the comma itself breaks the match, while
  // "122" passes.
  EXPECT_EQ(ValidationExp("first", "Count", "1,22", &count, nullptr), 9);
  EXPECT_EQ(ValidationExp("first", "Count", "122", &count, nullptr), 0);
}

TEST(ShippedValidationFiles, AcceptTheDocumentedCommandLines) {
  // KSH_DATA_DIR is a string literal set by the build and joined with "/cli" at compile time, so
  // this test reads the real validation files instead of a temporary folder.
  EnvGuard path("KUIFILEPATH", KSH_DATA_DIR "/cli");
  // The refused lines sit next to accepted ones that differ in one point: a semicolon in the table
  // name, a separator of two characters, a limit of 0 and a product code of three letters instead
  // of two. A bare query is refused too, while a bare listsystems is fine.
  struct Case {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{"login"}, 0},
      {{"login", "-u", "sysadmin"}, 0},
      {{"query", "-t", "KXX.DISK"}, 0},
      {{"query", "--table", "KXX.DISK", "-q", "SELECT * FROM KXX.DISK WHERE FREEPCT < 10", "-f", "list"}, 0},
      {{"query", "-t", "KXX.DISK", "-s", ",", "-m", "5", "-u", "bob"}, 0},
      {{"query", "-t", "KXX;DISK"}, 1},
      {{"query", "-t", "KXX.DISK", "-s", ",,"}, 1},
      {{"query", "-t", "KXX.DISK", "-m", "0"}, 1},
      {{"query"}, 1},
      {{"listsystems"}, 0},
      {{"listsystems", "-s", "|"}, 0},
      {{"producttype"}, 0},
      {{"producttype", "-c", "XX"}, 0},
      {{"producttype", "-c", "XXX"}, 1},
      {{"producttype", "-n", "Demo Systems"}, 0},
      {{"producttype", "-l"}, 0},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "kshcli");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    char *r = nullptr;
    // The result goes into the failure text, so a refused line shows its message reference. It may
    // be null, which is replaced by "" for printing.
    EXPECT_EQ(inputValidation(static_cast<int>(argv.size()), argv.data(), &r), c.rc) << c.args[0] << " " << (r ? r : "");
    std::free(r);
  }
}

}  // namespace
