// The shipped attribute files: the demo product's and the hub's tables as the catalog reads
// them, checked against the demo hub's schema so that catalog and hub agree on every column.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/kshlst.h"
#include "server/catalog/kshatrp.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;  // column, SQL type word

// Reads the CREATE TABLE statements of the hub schema: table name -> columns in order.
std::map<std::string, Columns> readSchema(const std::string &path) {
  // A path that cannot be opened gives an empty map, because the first getline fails; the caller
  // asserts on that before comparing anything.
  std::ifstream in(path);
  std::stringstream all;
  std::string line;
  while (std::getline(in, line)) {
    // Comments are cut line by line before the lines are joined. In the joined text nothing would
    // mark where a comment ends, and a comma or parenthesis inside one would upset the depth
    // counts below.
    size_t dash = line.find("--");
    if (dash != std::string::npos) line.erase(dash);
    all << line << ' ';
  }
  std::string text = all.str();
  std::map<std::string, Columns> out;
  size_t pos = 0;
  while ((pos = text.find("CREATE TABLE", pos)) != std::string::npos) {
    // Step past the 12 characters of CREATE TABLE so that the next search cannot match the same
    // statement again.
    pos += 12;
    size_t open = text.find('(', pos);
    std::string name = text.substr(pos, open - pos);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // the column list ends at the parenthesis that closes the first one
    int depth = 0;
    // Types carry parentheses of their own, so the first closing one is not the end. For "(A
    // CHAR(8), B INTEGER)" the depth runs 1, 2, 1, 0 and the scan stops at the last character.
    size_t end = open;
    for (; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && --depth == 0) break;
    }
    std::string body = text.substr(open + 1, end - open - 1);
    Columns cols;
    std::string item;
    depth = 0;
    // The added comma flushes the last column, which has none after it. Only commas at depth 0
    // split, so a type written with two numbers in parentheses stays in one item.
    for (char c : body + ",") {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ',' && depth == 0) {
        std::istringstream words(item);
        std::string col, type;
        // Only the first two words matter: "FREEMB INTEGER NOT NULL" gives FREEMB and INTEGER, and
        // "CHAR(8)" is cut to CHAR. A type without a parenthesis is kept whole, since substr
        // accepts npos as its length.
        words >> col >> type;
        type = type.substr(0, type.find('('));
        if (!col.empty()) cols.emplace_back(col, type);
        item.clear();
      } else {
        item.push_back(c);
      }
    }
    out[name] = cols;
    pos = end;
  }
  return out;
}

// The catalog type the attribute files give a hub column of this SQL type.
int catalogType(const std::string &sqlType) {
  // The fixed and varying forms share a code, so this mapping cannot tell CHAR from VARCHAR. A
  // type word not listed gives -1.
  static const std::map<std::string, int> kTypes = {
      {"CHAR", 452}, {"VARCHAR", 452}, {"INTEGER", 496}, {"NCHAR", 1022}, {"NVARCHAR", 1022}};
  auto it = kTypes.find(sqlType);
  return it == kTypes.end() ? -1 : it->second;
}

// Each test gets a fresh catalog filled from the shipped directory. A failed load is a fatal
// failure in SetUp, so googletest skips the test body instead of running it on an empty catalog.
struct ShippedFixture : ::testing::Test {
  WSQL_Catalog cat;
  void SetUp() override {
    WSQL_AttrParser parser(&cat);
    ASSERT_EQ(parser.parseDir(KSH_DATA_DIR "/attrlib"), 0);
  }
};

TEST_F(ShippedFixture, DemoProductTables) {
  struct Expect {
    const char *table, *object;
    std::vector<const char *> attributes;
  } tables[] = {
      {"KXX.DISK", "Disk", {"System_Name", "Mount_Point", "Total_MB", "Free_MB", "Free_Percent", "Status", "Timestamp"}},
      {"KXX.CPU", "CPU", {"System_Name", "CPU_ID", "Busy_Percent", "User_Percent", "System_Percent", "Timestamp"}},
      {"KXX.PROCESS", "Process",
       {"System_Name", "Process_ID", "Process_Name", "Command_Line", "State", "CPU_Percent", "Timestamp"}},
  };
  for (const Expect &e : tables) {
    // Looking up by object name and then comparing the table name checks that both names lead to
    // the same table.
    WSQL_Table *t = cat.GetTableByObject(e.object);
    ASSERT_NE(t, nullptr) << e.object;
    EXPECT_STREQ(t->TableName(), e.table);
    // This must be fatal: the loop below uses each column from the iterator without a null check,
    // so the counts have to match first.
    ASSERT_EQ(t->NumColumns(), static_cast<int>(e.attributes.size())) << e.table;
    LinkedListIter it(t->Columns());
    for (const char *attr : e.attributes) {
      WSQL_Column *c = static_cast<WSQL_Column *>(it.Next());
      EXPECT_STREQ(c->AttrName(), attr) << e.table;
    }
  }
  WSQL_Table *disk = cat.GetTable("KXX.DISK");
  EXPECT_EQ(disk->GetAttr("Free_Percent")->GetScale(), 1);
  EXPECT_EQ(disk->GetAttr("Free_MB")->GetScale(), 0);
  WSQL_Column *status = disk->GetAttr("Status");
  EXPECT_EQ(status->GetType(), 496);
  EXPECT_STREQ(status->GetEnumeration("0"), "Normal");
  EXPECT_STREQ(status->GetEnumeration("1"), "Warning");
  EXPECT_STREQ(status->GetEnumeration("2"), "Critical");
  WSQL_Table *proc = cat.GetTable("KXX.PROCESS");
  EXPECT_EQ(proc->GetAttr("CPU_Percent")->GetScale(), 1);
  EXPECT_EQ(proc->GetAttr("Command_Line")->GetType(), 1022);
  WSQL_Column *state = proc->GetAttr("State");
  EXPECT_EQ(state->GetType(), 452);
  EXPECT_STREQ(state->GetEnumeration("R"), "Running");
  EXPECT_STREQ(state->GetEnumeration("S"), "Sleeping");
  EXPECT_STREQ(state->GetEnumeration("Z"), "Zombie");
  // The attribute is found although the file spells it CPU_ID: attribute look-ups ignore case.
  EXPECT_STREQ(cat.GetTable("KXX.CPU")->GetAttr("cpu_id")->ColName(), "CPUID");
}

TEST_F(ShippedFixture, HubTables) {
  const char *tables[] = {"O4SRV.TNODELST", "O4SRV.INODESTS", "O4SRV.TSITSTSH", "O4SRV.ISITSTSH",
                          "O4SRV.TOBJACCL", "O4SRV.CLACTLCL", "O4SRV.CLACTRMT", "O4SRV.TTMPLSIT",
                          "O4SRV.TMANOBJS", "O4SRV.UTCTIME"};
  for (const char *name : tables) EXPECT_NE(cat.GetTable(name), nullptr) << name;
  WSQL_Table *sit = cat.GetTable("O4SRV.TSITSTSH");
  for (const char *col : {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE", "DELTASTAT", "RESULTS", "LCLTMSTMP",
                          "GBLTMSTMP", "LOCFLAG", "NODE"}) {
    EXPECT_NE(sit->GetColumn(col), nullptr) << col;
  }
  EXPECT_EQ(sit->GetColumn("TYPE")->GetType(), 496);
  EXPECT_EQ(sit->GetColumn("ATOMIZE")->GetType(), 1022);
  EXPECT_STREQ(cat.GetTable("O4SRV.TOBJACCL")->GetColumn("QIBCLASSID")->AttrName(), "Class_ID");
  EXPECT_NE(cat.GetTable("O4SRV.CLACTRMT")->GetColumn("CLCMD"), nullptr);
  EXPECT_NE(cat.GetTable("O4SRV.CLACTLCL")->GetColumn("ACTSECURE"), nullptr);
}

// Every table of the attribute files exists in the demo hub with the same columns in the same
// order and types of the same kind; the demo product's types are exactly the hub's.
TEST_F(ShippedFixture, CatalogAgreesWithTheDemoHubSchema) {
  auto schema = readSchema(KSH_DATA_DIR "/hub/schema.sql");
  // Stop here if nothing was read; otherwise every catalog table would be reported as missing from
  // the hub.
  ASSERT_FALSE(schema.empty());
  // The callback captures nothing, so the schema and the counter reach it through the context
  // pointer of Walk.
  struct Ctx {
    std::map<std::string, Columns> *schema;
    int tables = 0;
  } ctx{&schema};
  cat.Walk(
      [](WSQL_Table *t, void *p) {
        Ctx *c = static_cast<Ctx *>(p);
        ++c->tables;
        auto it = c->schema->find(t->TableName());
        EXPECT_NE(it, c->schema->end()) << t->TableName() << " is not a table of the demo hub";
        // Returning true keeps the walk going, so one run reports all the tables that are missing.
        if (it == c->schema->end()) return true;
        const Columns &hub = it->second;
        EXPECT_EQ(t->NumColumns(), static_cast<int>(hub.size())) << t->TableName();
        LinkedListIter cols(t->Columns());
        for (const auto &h : hub) {
          WSQL_Column *col = static_cast<WSQL_Column *>(cols.Next());
          // The catalog has fewer columns than the hub; the count check above has already reported
          // it.
          if (col == nullptr) break;
          EXPECT_EQ(col->ColName(), h.first) << t->TableName();
          EXPECT_EQ(col->GetType(), catalogType(h.second)) << t->TableName() << "." << h.first;
          // Stricter than the code comparison above: VARCHAR and NVARCHAR would pass there with
          // the codes of CHAR and NCHAR, but are not accepted for the demo product.
          if (strncmp(t->TableName(), "KXX.", 4) == 0) {
            EXPECT_TRUE(h.second == "CHAR" || h.second == "INTEGER" || h.second == "NCHAR") << h.second;
          }
        }
        return true;
      },
      &ctx);
  // Thirteen is the ten hub tables named in HubTables plus the three of the demo product. It is a
  // lower bound, so new tables can be shipped without touching this test.
  EXPECT_GE(ctx.tables, 13);
  for (const char *kxx : {"KXX.DISK", "KXX.CPU", "KXX.PROCESS"}) EXPECT_NE(cat.GetTable(kxx), nullptr);
}

}  // namespace
