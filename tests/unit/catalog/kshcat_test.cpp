// The attribute catalog: look-ups, removal, and readers running while tables are added.
#include "server/catalog/kshcat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"

namespace {

// The table is made with new, and the catalog takes it over once AddTable accepts it. EXPECT is
// used because the fatal ASSERT forms need a function returning void. The System_Name column is
// what the concurrent readers look for later.
WSQL_Table *makeTable(const char *name, const char *object, const char *file = "") {
  WSQL_Table *t = new WSQL_Table(name, object, file);
  EXPECT_EQ(t->AppendColumn(new WSQL_Column("ORIGINNODE", "System_Name", false)), 0);
  return t;
}

// The four tables cover the cases the tests need: two from one file for removal by file, and NODOT
// with neither a qualifier nor an object name.
struct CatalogFixture : ::testing::Test {
  WSQL_Catalog cat;
  void SetUp() override {
    ASSERT_EQ(cat.AddTable(makeTable("O4SRV.TSITSTSH", "Situation_Status_History", "o4srv.atr")), 0);
    ASSERT_EQ(cat.AddTable(makeTable("KXX.DISK", "Disk", "kxx.atr")), 0);
    ASSERT_EQ(cat.AddTable(makeTable("KXX.CPU", "CPU", "kxx.atr")), 0);
    ASSERT_EQ(cat.AddTable(makeTable("NODOT", "", "other.atr")), 0);
  }
};

// Another case, a missing qualifier, a shortened name and a null pointer all give null; there is
// no partial match.
TEST_F(CatalogFixture, QualifiedNameIsExactAndCaseSensitive) {
  WSQL_Table *t = cat.GetTable("O4SRV.TSITSTSH");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->TableName(), "O4SRV.TSITSTSH");
  EXPECT_EQ(cat.GetTable("o4srv.tsitstsh"), nullptr);
  EXPECT_EQ(cat.GetTable("TSITSTSH"), nullptr);
  EXPECT_EQ(cat.GetTable("O4SRV.TSITSTS"), nullptr);
  EXPECT_EQ(cat.GetTable(nullptr), nullptr);
}

// Case is ignored, but the whole name has to match: Situation alone finds nothing.
TEST_F(CatalogFixture, ObjectNameInAnyCase) {
  for (const char *name : {"Situation_Status_History", "SITUATION_STATUS_HISTORY", "situation_status_history"}) {
    WSQL_Table *t = cat.GetTableByObject(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_STREQ(t->TableName(), "O4SRV.TSITSTSH");
  }
  EXPECT_EQ(cat.GetTableByObject("Situation"), nullptr);
  // a table made without an object name is known by its table name
  ASSERT_NE(cat.GetTableByObject("nodot"), nullptr);
  EXPECT_STREQ(cat.GetTableByObject("nodot")->TableName(), "NODOT");
}

// The unqualified name is the part after the dot. Unlike the object name it is compared with its
// case.
TEST_F(CatalogFixture, UnqualifiedNameIsCaseSensitive) {
  ASSERT_NE(cat.GetUnqualifiedTable("DISK"), nullptr);
  EXPECT_STREQ(cat.GetUnqualifiedTable("DISK")->TableName(), "KXX.DISK");
  EXPECT_EQ(cat.GetUnqualifiedTable("disk"), nullptr);
  // a name without a dot is its own unqualified name
  ASSERT_NE(cat.GetUnqualifiedTable("NODOT"), nullptr);
  EXPECT_STREQ(cat.GetTable("NODOT")->UnqualifiedTableName(), "NODOT");
}

TEST_F(CatalogFixture, SharedNamesResolveToTheFirstTableInNameOrder) {
  // added out of order: the look-ups still answer the table a walk in name order meets first
  ASSERT_EQ(cat.AddTable(makeTable("ZZZ.DISK", "disk")), 0);
  ASSERT_EQ(cat.AddTable(makeTable("AAA.DISK", "DISK")), 0);
  EXPECT_STREQ(cat.GetTableByObject("Disk")->TableName(), "AAA.DISK");
  EXPECT_STREQ(cat.GetUnqualifiedTable("DISK")->TableName(), "AAA.DISK");
  // removing the first hands the name to the next one
  ASSERT_EQ(cat.RemoveTable("AAA.DISK"), 0);
  EXPECT_STREQ(cat.GetTableByObject("Disk")->TableName(), "KXX.DISK");
  EXPECT_STREQ(cat.GetUnqualifiedTable("DISK")->TableName(), "KXX.DISK");
  ASSERT_EQ(cat.RemoveTable("KXX.DISK"), 0);
  EXPECT_STREQ(cat.GetTableByObject("Disk")->TableName(), "ZZZ.DISK");
}

// A refused table stays with the caller, hence the delete below. The stored table keeps its own
// object name, and a null table gets the same code 6.
TEST_F(CatalogFixture, DuplicateNameIsRefusedAndLeftToTheCaller) {
  WSQL_Table *dup = makeTable("KXX.DISK", "Other");
  EXPECT_EQ(cat.AddTable(dup), 6);
  EXPECT_STREQ(cat.GetTable("KXX.DISK")->ObjectName(), "Disk");
  delete dup;
  EXPECT_EQ(cat.AddTable(nullptr), 6);
}

TEST_F(CatalogFixture, AddOrFindTableKeepsTheFirst) {
  WSQL_Table *first = cat.GetTable("KXX.CPU");
  // The caller must go on with the returned pointer, which is the stored table and not the one
  // passed in.
  EXPECT_EQ(cat.AddOrFindTable(makeTable("KXX.CPU", "Again")), first);
  WSQL_Table *fresh = makeTable("dynobj", "dynobj", WSQL_DYNAMIC_OBJECT_FILE);
  EXPECT_EQ(cat.AddOrFindTable(fresh), fresh);
  // Four tables from the fixture plus dynobj; the second KXX.CPU adds nothing.
  EXPECT_EQ(cat.NumTables(), 5);
}

TEST_F(CatalogFixture, RemoveTableAndAttributeFile) {
  // An unknown table is an error with code 5, while an attribute file that owns no table is not an
  // error and gives 0.
  EXPECT_EQ(cat.RemoveTable("KXX.NONE"), 5);
  EXPECT_EQ(cat.RemoveAttributeFile("none.atr"), 0);
  EXPECT_EQ(cat.RemoveAttributeFile("KXX.ATR"), 0);  // file names match in any case
  EXPECT_EQ(cat.GetTable("KXX.DISK"), nullptr);
  EXPECT_EQ(cat.GetTable("KXX.CPU"), nullptr);
  // Removal by file has to clear every way of reaching a table, not only the qualified name.
  EXPECT_EQ(cat.GetTableByObject("Disk"), nullptr);
  EXPECT_EQ(cat.GetUnqualifiedTable("CPU"), nullptr);
  EXPECT_NE(cat.GetTable("O4SRV.TSITSTSH"), nullptr);
  EXPECT_EQ(cat.NumTables(), 2);
}

TEST_F(CatalogFixture, WalkVisitsEveryTableInNameOrder) {
  std::vector<std::string> seen;
  cat.Walk(
      [](WSQL_Table *t, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(t->TableName());
        return true;
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"KXX.CPU", "KXX.DISK", "NODOT", "O4SRV.TSITSTSH"}));
  int count = 0;
  // Returning false stops the walk: the counter becomes 1 and the walk goes on, then 2 and it
  // ends, with two tables never visited.
  cat.Walk([](WSQL_Table *, void *ctx) { return ++*static_cast<int *>(ctx) < 2; }, &count);
  EXPECT_EQ(count, 2);
}

TEST(Catalog, LongQualifiedNamesAreKeptWhole) {
  WSQL_Catalog cat;
  const char *name = "ABCDEFGHI.ABCDEFGHIJK";  // 9 + 1 + 11 characters
  ASSERT_EQ(cat.AddTable(makeTable(name, "Long")), 0);
  ASSERT_NE(cat.GetTable(name), nullptr);
  EXPECT_STREQ(cat.GetTable(name)->TableName(), name);
  // A name cut to 8 characters after the dot must not match, which it would if the catalog
  // shortened its keys.
  EXPECT_EQ(cat.GetTable("ABCDEFGHI.ABCDEFGH"), nullptr);
}

// Many readers look tables up by every key while writers add dynamic tables; every table that
// was there before stays reachable and every added one becomes reachable.
TEST(Catalog, ConcurrentLookupsWhileTablesAreAdded) {
  WSQL_Catalog cat;
  const int kBase = 200, kWriters = 4, kPerWriter = 250, kReaders = 12;
  for (int i = 0; i < kBase; ++i) {
    char name[32], object[32];
    snprintf(name, sizeof name, "KXX.T%04d", i);
    snprintf(object, sizeof object, "Object_%04d", i);
    ASSERT_EQ(cat.AddTable(makeTable(name, object)), 0);
  }
  std::atomic<bool> stop{false};
  // The threads only count their failures, and the main thread checks the total after joining
  // them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Each reader starts at a different table, so they do not all ask for the same name at once.
      unsigned i = static_cast<unsigned>(r);
      while (!stop.load()) {
        char name[32], object[32], bare[32];
        int n = static_cast<int>(i++ % kBase);
        snprintf(name, sizeof name, "KXX.T%04d", n);
        // Stored as Object_, asked for as OBJECT_, so the look-up that ignores case runs under
        // load as well.
        snprintf(object, sizeof object, "OBJECT_%04d", n);
        snprintf(bare, sizeof bare, "T%04d", n);
        WSQL_Table *a = cat.GetTable(name), *b = cat.GetTableByObject(object), *c = cat.GetUnqualifiedTable(bare);
        // All three keys must give the same table. The null test comes first, so GetAttr is not
        // called through a null pointer.
        if (a == nullptr || a != b || a != c || a->GetAttr("system_name") == nullptr) ++failures;
        // Every 64th pass walks the whole catalog. Tables are only added during this test, so a
        // walk may see more than the 200 from the start but never fewer.
        if (i % 64 == 0) {
          int tables = 0;
          cat.Walk([](WSQL_Table *, void *ctx) { return ++*static_cast<int *>(ctx) > 0; }, &tables);
          if (tables < kBase) ++failures;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        char name[32];
        // two writers share each name, so some additions race for the same table
        snprintf(name, sizeof name, "DYN%d_%04d", w / 2, i);
        // Winner and loser of a race must both get a table back. The loser gets the one already
        // stored.
        if (cat.AddOrFindTable(makeTable(name, name, WSQL_DYNAMIC_OBJECT_FILE)) == nullptr) ++failures;
      }
    });
  }
  // The writers are joined first so that the readers run during all additions. The readers leave
  // their loop only once stop is set, so joining them earlier would never return.
  for (auto &t : writers) t.join();
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 1000 additions are tried, but each name is shared by two writers: 200 + 2 * 250 = 700 tables.
  EXPECT_EQ(cat.NumTables(), kBase + (kWriters / 2) * kPerWriter);
  for (int w = 0; w < kWriters / 2; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      char name[32];
      snprintf(name, sizeof name, "DYN%d_%04d", w, i);
      ASSERT_NE(cat.GetTableByObject(name), nullptr) << name;
    }
  }
}

}  // namespace
