// The attribute file parser: entries, keywords, faults, enumerations, directories and bad input.
#include "server/catalog/kshatrp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kshlst.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshtab.h"

namespace {

// The catalog is declared before the parser because the parser is built with its address; members
// are constructed in this order and destroyed in reverse.
struct ParserFixture : ::testing::Test {
  WSQL_Catalog cat;
  WSQL_AttrParser parser{&cat};
  std::string dir;

  void SetUp() override {
    const char *base = getenv("KSH_TEST_TMP");
    std::string root = base ? base : "/tmp";
    // The result is ignored because the directory usually exists already. If it cannot be made,
    // mkdtemp fails and the assertion below reports it.
    mkdir(root.c_str(), 0755);
    std::string tmpl = root + "/attrXXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // null character.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
  }
  void TearDown() override {
    // A recursive removal is needed because the directory test leaves files, a subdirectory and a
    // symbolic link behind.
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // The length is passed explicitly, so text with null characters inside reaches the parser whole;
  // BadInputKeepsWhatIsSound depends on this.
  int parse(const std::string &text, const char *file = "test.atr") {
    return parser.parseText(file, text.data(), text.size());
  }
  void write(const std::string &name, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the parser opens it. Binary mode keeps the line ends as given.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  // A missing table and a missing column both give null, so a test can check for either with one
  // pointer.
  WSQL_Column *column(const char *table, const char *col) {
    WSQL_Table *t = cat.GetTable(table);
    return t ? t->GetColumn(col) : nullptr;
  }
};

// The name line is split at the dot: Disk becomes the object name of the table and Free_Space the
// attribute name of the column. The file name handed to parseText is kept with the table.
TEST_F(ParserFixture, DiskExample) {
  ASSERT_EQ(parse("appl KXX\ntabl DISK\nentr ATTR\nname Disk.Free_Space\ncolu FREESPC\ntype 1\n"), 0);
  WSQL_Table *t = cat.GetTable("KXX.DISK");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->ObjectName(), "Disk");
  EXPECT_STREQ(t->AttributeFilename(), "test.atr");
  WSQL_Column *c = t->GetAttr("Free_Space");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->ColName(), "FREESPC");
  EXPECT_EQ(c->GetType(), 496);
  EXPECT_FALSE(c->Hidden());
  EXPECT_EQ(t->NumColumns(), 1);
}

// Application, table and column are read as appl, tabl and colu. Table and column values are
// folded to upper case and words after the table name are dropped, so "table disk extra words"
// under kxx makes KXX.DISK. Lines with an unknown or missing keyword are skipped without an error.
TEST_F(ParserFixture, KeywordsByFirstFourLettersWithLowerCaseFirst) {
  ASSERT_EQ(parse("application kxx\ntable disk extra words\nentry ATTR\n"
                  "Name Disk.Ignored\n"       // capital first letter: not a keyword
                  "nAME Disk.Mount_Point\n"   // the rest folds: the name keyword
                  "column mountpt\ntYPE 2\n"
                  "nonsense here\nnoblank\nab c\n"),
            0);
  WSQL_Column *c = column("KXX.DISK", "MOUNTPT");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->AttrName(), "Mount_Point");
  EXPECT_EQ(c->GetType(), 452);
}

// Numbers outside the known ones, negative numbers, words and a number too large for an int all
// end as code 0.
TEST_F(ParserFixture, TypeNumbers) {
  struct Case {
    const char *type;
    int code;
  } cases[] = {{"1", 496},  {"4", 496},  {"2", 452}, {"3", 452},  {"5", 452},   {"9", 452},
               {"10", 1022}, {"0", 0},    {"11", 0},  {"-1", 0},   {"abc", 0},   {"99999999999999", 0}};
  std::string text = "appl KXX\ntabl T\n";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // Each case gets its own column in one shared table: case 6 writes T.A6, C6 and type 10, and
    // must come back as 1022. Distinct names keep one case from answering for another.
    text += "entr ATTR\nname T.A" + std::to_string(i) + "\ncolu C" + std::to_string(i) + "\ntype " +
            cases[i].type + "\n";
  }
  ASSERT_EQ(parse(text), 0);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    WSQL_Column *c = column("KXX.T", ("C" + std::to_string(i)).c_str());
    // A column whose type is not recognised is still stored, only with code 0, so null is a
    // failure for every case.
    ASSERT_NE(c, nullptr) << cases[i].type;
    EXPECT_EQ(c->GetType(), cases[i].code) << cases[i].type;
  }
  // a second type line of 0 keeps the first
  ASSERT_EQ(parse("appl KXX\ntabl U\nentr ATTR\nname U.A\ncolu A\ntype 10\ntype 0\n"), 0);
  EXPECT_EQ(column("KXX.U", "A")->GetType(), 1022);
}

// HIDDEN counts as a single fault, which is forgiven for O4SRV and ZAB only. ZEW is refused here
// although it is accepted with operation group 0 in the next test, so the two rules must not share
// one list of applications.
TEST_F(ParserFixture, HiddenEntriesKeptOnlyForHubApplications) {
  struct Case {
    const char *appl;
    bool kept;
  } cases[] = {{"O4SRV", true}, {"ZAB", true}, {"zab", true}, {"KXX", false}, {"ZEW", false}};
  for (const Case &k : cases) {
    ASSERT_EQ(parse(std::string("appl ") + k.appl + "\ntabl T\nentr HIDDEN\nname T.Secret\ncolu SECRET\n"), 0);
    std::string table = std::string(k.appl) + ".T";
    // The parser folds the application name, so the expected table name is folded too: zab is
    // looked up as ZAB.T. The cast matters because toupper is undefined for negative char values.
    for (char &ch : table) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    WSQL_Column *c = column(table.c_str(), "SECRET");
    EXPECT_EQ(c != nullptr, k.kept) << k.appl;
    if (c) {
      // An entry that is kept is stored as an ordinary column: the hidden flag is off even though
      // the file said HIDDEN.
      EXPECT_FALSE(c->Hidden());
    }
  }
  // any other entry kind is two faults: dropped everywhere
  ASSERT_EQ(parse("appl O4SRV\ntabl X\nentr OTHER\nname X.A\ncolu A\n"), 0);
  EXPECT_EQ(cat.GetTable("O4SRV.X"), nullptr);
  // HIDDEN plus a second fault is dropped even for the hub
  ASSERT_EQ(parse("appl O4SRV\ntabl X\nentr HIDDEN\nname X.A.B\ncolu A\n"), 0);
  EXPECT_EQ(cat.GetTable("O4SRV.X"), nullptr);
}

// Group 0 drops an entry unless the application is O4SRV, ZEW or ZAB. A value that is not a number
// behaves like 0, as the KYY case shows.
TEST_F(ParserFixture, OperationGroupZero) {
  struct Case {
    const char *appl, *opgr;
    bool kept;
  } cases[] = {{"KXX", "0", false}, {"KXX", "3", true},  {"O4SRV", "0", true},
               {"ZEW", "0", true},  {"ZAB", "0", true},  {"KYY", "x", false}};
  for (const Case &k : cases) {
    // Every case needs an empty catalog: KXX.T appears both as dropped and as kept, and the check
    // relies on the number of tables. A dropped entry leaves no table behind, so the count is then
    // 0.
    WSQL_Catalog own;
    WSQL_AttrParser p(&own);
    std::string text = std::string("appl ") + k.appl + "\ntabl T\nentr ATTR\nname T.A\ncolu A\nopgr " + k.opgr + "\n";
    ASSERT_EQ(p.parseText("g.atr", text.data(), text.size()), 0);
    EXPECT_EQ(own.NumTables() == 1, k.kept) << k.appl << " " << k.opgr;
  }
}

// A pair is stored once both its raw half (vali) and its display half (vale) are present, in
// either order. The lines Lost, Critical, 2, Critical give just one pair, 2 with Critical, so the
// column ends with three.
TEST_F(ParserFixture, EnumerationPairsComeInTwos) {
  ASSERT_EQ(parse("appl KXX\ntabl DISK\n"
                  "entr ATTR\nname Disk.Status\ncolu STATUS\ntype 1\n"
                  "vali 0\nvale Normal\n"         // raw half first
                  "vale Warning\nvali 1\n"        // display half first
                  "vale Lost\nvale Critical\n"    // the same half twice: no pair
                  "vali 2\nvale Critical\n"
                  "entr ATTR\nname Disk.Free_MB\ncolu FREEMB\nvale Orphan\n"),  // never completed
            0);
  WSQL_Column *c = column("KXX.DISK", "STATUS");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Enumerated());
  EXPECT_EQ(c->Enums()->NumEntries(), 3);
  EXPECT_STREQ(c->GetEnumeration("0"), "Normal");
  EXPECT_STREQ(c->GetEnumeration("1"), "Warning");
  EXPECT_STREQ(c->GetEnumeration("2"), "Critical");
  // A raw value without a pair is returned unchanged.
  EXPECT_STREQ(c->GetEnumeration("3"), "3");
  WSQL_Column *f = column("KXX.DISK", "FREEMB");
  ASSERT_NE(f, nullptr);
  // A half that is never completed must not turn the column into an enumerated one.
  EXPECT_FALSE(f->Enumerated());
}

// The first entry has no colu line, so it is not stored, and the second entr line does not clear
// what was gathered. Name, type and scale carry over to TOTALMB, which leaves one column instead
// of two.
TEST_F(ParserFixture, EntryWithoutColumnRunsOnIntoTheNext) {
  ASSERT_EQ(parse("appl KXX\ntabl DISK\n"
                  "entr ATTR\nname Disk.Total_MB\ntype 1\nscal 2\n"
                  "entr ATTR\ncolu TOTALMB\n"),
            0);
  WSQL_Table *t = cat.GetTable("KXX.DISK");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->NumColumns(), 1);
  WSQL_Column *c = t->GetColumn("TOTALMB");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->AttrName(), "Total_MB");
  EXPECT_EQ(c->GetType(), 496);
  EXPECT_EQ(c->GetScale(), 2);
  // without a name line nothing at all is stored
  WSQL_Catalog own;
  WSQL_AttrParser p(&own);
  std::string text = "appl KXX\ntabl CPU\nentr ATTR\ncolu CPUID\n";
  ASSERT_EQ(p.parseText("n.atr", text.data(), text.size()), 0);
  // Not even the table is created: it comes into being with its first complete entry.
  EXPECT_EQ(own.NumTables(), 0);
}

TEST_F(ParserFixture, NamesObjectsAndFieldLimits) {
  std::string obj(100, 'O'), attr(100, 'a');
  // Every field has its own limit: 9 characters for the application, 11 for the table and the
  // column, 79 each for object and attribute. Longer values are cut, not refused, so the entries
  // still count.
  ASSERT_EQ(parse("appl ABCDEFGHIJKL\ntabl TABLENAMEXYZW\n"
                  "entr ATTR\nname " + obj + "." + attr + "\ncolu COLUMNNAMEXYZ\n"
                  "entr ATTR\nname Second\ncolu SECOND\n"     // object kept from the last name
                  "entr ATTR\nname 1_Disk.Name%\ncolu THIRD\n"
                  "entr ATTR\nname .Bare\ncolu FOURTH\n"),
            0);
  // application cut to 9, table to 11: the qualified name has 21 characters and is kept whole
  WSQL_Table *t = cat.GetTable("ABCDEFGHI.TABLENAMEXY");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->ObjectName()), std::string(79, 'O'));  // the first entry's object
  WSQL_Column *c = t->GetColumn("COLUMNNAMEX");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->AttrName()), std::string(79, 'a'));
  EXPECT_STREQ(t->GetColumn("SECOND")->AttrName(), "Second");
  // The percent sign is dropped from the attribute name.
  EXPECT_STREQ(t->GetColumn("THIRD")->AttrName(), "Name");
  EXPECT_STREQ(t->GetColumn("FOURTH")->AttrName(), "Bare");
  EXPECT_EQ(t->NumColumns(), 4);
}

// A table belongs to the file that first created it. Later files may add columns, but they do not
// change the stored file name.
TEST_F(ParserFixture, TablesKeepTheirFileSoAFileCanBeRemoved) {
  ASSERT_EQ(parse("appl KXX\ntabl DISK\nentr ATTR\nname Disk.A\ncolu A\n", "kxx.atr"), 0);
  ASSERT_EQ(parse("appl KYY\ntabl CPU\nentr ATTR\nname Cpu.A\ncolu A\n", "kyy.atr"), 0);
  // a later file adds columns to a table it did not create
  ASSERT_EQ(parse("appl KXX\ntabl DISK\nentr ATTR\nname Disk.B\ncolu B\n", "kyy.atr"), 0);
  EXPECT_EQ(cat.GetTable("KXX.DISK")->NumColumns(), 2);
  EXPECT_STREQ(cat.GetTable("KXX.DISK")->AttributeFilename(), "kxx.atr");
  // The name matches in another case than it was stored. KYY.CPU goes, while KXX.DISK stays even
  // though kyy.atr gave it a column.
  EXPECT_EQ(cat.RemoveAttributeFile("KYY.ATR"), 0);
  EXPECT_EQ(cat.GetTable("KYY.CPU"), nullptr);
  EXPECT_NE(cat.GetTable("KXX.DISK"), nullptr);
}

TEST_F(ParserFixture, BadInputKeepsWhatIsSound) {
  std::string junk;
  // The bytes are the same on every run. Since 131 is odd, each of the 256 values appears 16 times
  // in the 4096, including null, carriage return and line feed, so the junk also breaks into lines
  // of its own.
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) % 256));
  // At over 3000 characters this is longer than the 1023 the parser takes at once, so it arrives
  // in several pieces.
  std::string longLine = "name Disk." + std::string(3000, 'x') + "\n";
  std::string text = "appl KXX\r\ntabl DISK  \r\n"
                     "entr ATTR\r\nname Disk.Free_MB \r\ncolu FREEMB\r\ntype 1\r\nentr ATTR\r\n" +
                     junk + "\n" + longLine +
                     std::string("entr ATTR\nname\nname \ncolu\ncolu \ntype\nvale\nvali\n") +
                     std::string("entr ATTR\nname Disk.Total") + std::string("\0junk\n", 6) +
                     "colu TOTALMB\ntype 1\n";
  // Bad lines are no reason to fail: the result is 0 and the sound entries before and after the
  // junk must both be there.
  ASSERT_EQ(parse(text), 0);
  WSQL_Table *t = cat.GetTable("KXX.DISK");
  ASSERT_NE(t, nullptr);
  WSQL_Column *c = t->GetColumn("FREEMB");
  ASSERT_NE(c, nullptr);
  // The carriage return and the blank before it were trimmed from the value.
  EXPECT_STREQ(c->AttrName(), "Free_MB");
  EXPECT_EQ(c->GetType(), 496);
  ASSERT_NE(t->GetColumn("TOTALMB"), nullptr);
  // The null character inside the name line ends the value, so the junk after it is not part of
  // the name.
  EXPECT_STREQ(t->GetColumn("TOTALMB")->AttrName(), "Total");
  // empty text and text without a line feed
  EXPECT_EQ(parse(""), 0);
  EXPECT_EQ(parse("appl KZZ\ntabl T\nentr ATTR\nname T.A\ncolu A"), 0);
  // The end of the text completes the last entry just as a following entr line would.
  EXPECT_NE(column("KZZ.T", "A"), nullptr);
}

TEST_F(ParserFixture, LongLinesComeInPieces) {
  // the value of the first piece is cut; what follows the 1023rd character is a line of its own
  std::string text = "appl KXX\ntabl T\nentr ATTR\nname T.A\ncolu " + std::string(1018, 'C') + "colu B\n";
  // Guards the arithmetic of the test: "colu " has 5 characters and 1018 letters follow, so the
  // second piece starts exactly at "colu B". One character more or less and the keyword would no
  // longer begin a line.
  ASSERT_EQ(text.find("colu B") - text.find("colu C"), 1023u);
  ASSERT_EQ(parse(text), 0);
  EXPECT_NE(column("KXX.T", "B"), nullptr);
}

// The name must contain atr in all lower or all upper case, at any position: MYATRFILE and
// backup.atr.old are read, Atr.mixed is not.
TEST_F(ParserFixture, DirectoryReadsFilesWithAtrAnywhere) {
  write("kxx.atr", "appl KXX\ntabl DISK\nentr ATTR\nname Disk.A\ncolu A\n");
  write("backup.atr.old", "appl KXX\ntabl BAK\nentr ATTR\nname Bak.A\ncolu A\n");
  write("MYATRFILE", "appl KXX\ntabl UPPER\nentr ATTR\nname Upper.A\ncolu A\n");
  write("notes.txt", "appl KXX\ntabl NOTES\nentr ATTR\nname Notes.A\ncolu A\n");
  write("Atr.mixed", "appl KXX\ntabl MIXED\nentr ATTR\nname Mixed.A\ncolu A\n");
  write("empty.atr", "");
  // This directory and the dangling link below match by name but cannot be read as files. They
  // must neither end the scan nor change its result of 0.
  ASSERT_EQ(mkdir((dir + "/subdir.atr").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/nonexistent/file", (dir + "/dangling.atr").c_str()), 0);
  write("zz_last.atr", "appl KXX\ntabl LAST\nentr ATTR\nname Last.A\ncolu A\n");
  EXPECT_EQ(parser.parseDir(dir.c_str()), 0);
  EXPECT_NE(cat.GetTable("KXX.DISK"), nullptr);
  EXPECT_NE(cat.GetTable("KXX.BAK"), nullptr);
  EXPECT_NE(cat.GetTable("KXX.UPPER"), nullptr);
  EXPECT_NE(cat.GetTable("KXX.LAST"), nullptr);  // after the unreadable entries
  EXPECT_EQ(cat.GetTable("KXX.NOTES"), nullptr);
  EXPECT_EQ(cat.GetTable("KXX.MIXED"), nullptr);
  // The table keeps the bare file name without the directory, which is the form
  // RemoveAttributeFile is given in the tests.
  EXPECT_STREQ(cat.GetTable("KXX.BAK")->AttributeFilename(), "backup.atr.old");
}

TEST_F(ParserFixture, MissingDirectoryAndFile) {
  // The codes differ by step: 5 for a directory that cannot be opened, 8 for a file, and 2 for
  // line or close calls while no file is open.
  EXPECT_EQ(parser.parseDir((dir + "/none").c_str()), 5);
  EXPECT_EQ(parser.parseFile(dir.c_str(), "none.atr"), 8);
  write("plain", "x");
  EXPECT_EQ(parser.parseDir((dir + "/plain").c_str()), 5);  // a file, not a directory
  EXPECT_EQ(cat.NumTables(), 0);
  // With no file open the answer is 2 whether the buffer is null or usable. The failed calls above
  // must therefore leave no file open.
  EXPECT_EQ(parser.getLine(nullptr, 0), 2);
  char line[16];
  EXPECT_EQ(parser.getLine(line, sizeof line), 2);
  EXPECT_EQ(parser.closeFile(), 2);
}

TEST_F(ParserFixture, DefaultDirectoryFromTheEnvironment) {
  // Both variables are cleared first so that the environment of the test run cannot change the
  // outcome.
  unsetenv("QV_ATTRLIB");
  unsetenv("ATTRLIB");
  // The name is returned even though the variable is not set; the directory then falls back to the
  // current one.
  EXPECT_STREQ(parser.getDefaultEnv(), "ATTRLIB");
  EXPECT_STREQ(parser.getDefaultDir(), ".");
  setenv("ATTRLIB", dir.c_str(), 1);
  EXPECT_STREQ(parser.getDefaultDir(), dir.c_str());
  // QV_ATTRLIB wins while both are set.
  setenv("QV_ATTRLIB", (dir + "/qv").c_str(), 1);
  EXPECT_STREQ(parser.getDefaultEnv(), "QV_ATTRLIB");
  EXPECT_EQ(std::string(parser.getDefaultDir()), dir + "/qv");
  std::string full;
  // A null directory stands for the default one.
  EXPECT_EQ(std::string(parser.getFullName(full, nullptr, "a.atr")), dir + "/qv/a.atr");
  EXPECT_STREQ(parser.getFullName(full, "d", "f"), "d/f");
  // The qv directory was never created, so the variable has to go before parseDir(nullptr) can
  // fall back to ATTRLIB.
  unsetenv("QV_ATTRLIB");
  write("k.atr", "appl KXX\ntabl DISK\nentr ATTR\nname Disk.A\ncolu A\n");
  EXPECT_EQ(parser.parseDir(nullptr), 0);
  EXPECT_NE(cat.GetTable("KXX.DISK"), nullptr);
  // The environment belongs to the whole process, and this directory is removed in TearDown; later
  // tests must not find it.
  unsetenv("ATTRLIB");
}

TEST_F(ParserFixture, TrimAndUpper) {
  // A length of -1 means the whole string. Otherwise the text is cut to that length as well: "abc
  // " with 2 gives "ab".
  struct Case {
    const char *in;
    int len;
    const char *out;
  } cases[] = {{"  a b \r\n", -1, "a b"}, {"\t x\t", -1, "x"}, {"   ", -1, ""}, {"abc  ", 2, "ab"}, {"", -1, ""}};
  for (const Case &c : cases) {
    std::string s(c.in);
    WSQL_AttrParser::trim(&s[0], c.len);
    // trim works in place and cannot change the size of the std::string, so the comparison has to
    // be made on the C string.
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
  // The byte above the ASCII range must come through unchanged.
  std::string u = "abc_1\xe9";
  WSQL_AttrParser::toUpper(&u[0]);
  EXPECT_STREQ(u.c_str(), "ABC_1\xe9");
}

// The process catalog is loaded once from the default directory; every caller gets the same one.
TEST(ProcessCatalog, LoadedOnceFromTheDefaultDirectory) {
  // Set before any thread starts, because changing the environment while other threads read it is
  // not safe, and because the first caller decides what is loaded.
  setenv("QV_ATTRLIB", KSH_DATA_DIR "/attrlib", 1);
  std::vector<std::thread> threads;
  std::vector<WSQL_Catalog *> seen(8, nullptr);
  // Each thread writes only its own element, and i is captured by value since the loop goes on
  // changing it. The results are read only after all joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = WSQL_GetCatalog(); });
  for (auto &t : threads) t.join();
  unsetenv("QV_ATTRLIB");
  ASSERT_NE(seen[0], nullptr);
  for (WSQL_Catalog *c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(WSQL_CatalogPtr, seen[0]);
  EXPECT_NE(seen[0]->GetTable("KXX.DISK"), nullptr);
}

}  // namespace
