// Catalog tables: column look-ups, unqualified names and copies.
#include "server/catalog/kshtab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/kshlst.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"

namespace {

// The caller receives a bare pointer, and the fixture passes it straight to AppendColumn without
// freeing it later.
WSQL_Column *enumColumn() {
  WSQL_Column *c = new WSQL_Column("STATUS", "Status", false);
  c->SetType(WSQL_COLTYPE_INTEGER);
  LinkedList *l = new LinkedList(destroy_WSQL_Enum);
  const char *pairs[][2] = {{"Normal", "0"}, {"Warning", "1"}, {"Critical", "2"}};
  for (auto &p : pairs) {
    // The pair is filled from the shown text first and the raw value second, so
    // GetEnumeration("2") later yields "Critical".
    WSQL_Enum *e = new WSQL_Enum(p[0], nullptr);
    EXPECT_EQ(e->addVali(p[1]), 0);
    EXPECT_EQ(l->AppendEntry(e), 0);
  }
  c->SetEnums(l);
  return c;
}

// Each test gets a fresh table with four columns, so a test may change it freely. A failed ASSERT
// in SetUp keeps the test body from running on a half-built table.
struct TableFixture : ::testing::Test {
  WSQL_Table table{"KXX.DISK", "Disk", "kxx.atr"};
  void SetUp() override {
    ASSERT_EQ(table.AppendColumn(new WSQL_Column("MOUNTPT", "Mount_Point", false)), 0);
    ASSERT_EQ(table.AppendColumn(enumColumn()), 0);
    ASSERT_EQ(table.AppendColumn(new WSQL_Column("NOATTR", nullptr, true)), 0);
    // This column is added last but must end up first, which the order test below relies on.
    ASSERT_EQ(table.InsertColumn(new WSQL_Column("ORIGINNODE", "System_Name", false)), 0);
  }
};

TEST_F(TableFixture, ConstructorNamesAndDefaults) {
  EXPECT_STREQ(table.TableName(), "KXX.DISK");
  EXPECT_STREQ(table.ObjectName(), "Disk");
  EXPECT_STREQ(table.AttributeFilename(), "kxx.atr");
  EXPECT_STREQ(table.UnqualifiedTableName(), "DISK");
  EXPECT_FALSE(table.dynamicAdd());
  // An empty object name falls back to the full table name, and a null attribute file name reads
  // back as "" rather than null.
  WSQL_Table bare("KXX.CPU", "", nullptr);
  EXPECT_STREQ(bare.ObjectName(), "KXX.CPU");
  EXPECT_STREQ(bare.AttributeFilename(), "");
  WSQL_Table plain("PLAIN", nullptr, nullptr);
  EXPECT_STREQ(plain.UnqualifiedTableName(), "PLAIN");
  // Only the part up to the first dot is the qualifier, so "A.B.C" gives "B.C" and not "C".
  WSQL_Table twoDots("A.B.C", "x", nullptr);
  EXPECT_STREQ(twoDots.UnqualifiedTableName(), "B.C");
}

TEST_F(TableFixture, ColumnAndAttributeLookupsIgnoreCase) {
  ASSERT_NE(table.GetColumn("mountpt"), nullptr);
  EXPECT_STREQ(table.GetColumn("mountpt")->AttrName(), "Mount_Point");
  ASSERT_NE(table.GetAttr("MOUNT_POINT"), nullptr);
  EXPECT_STREQ(table.GetAttr("MOUNT_POINT")->ColName(), "MOUNTPT");
  // NOATTR has a null attribute name. The column look-up finds it, while the attribute look-up has
  // to step over it without comparing.
  EXPECT_NE(table.GetColumn("NOATTR"), nullptr);
  EXPECT_EQ(table.GetAttr("NOATTR"), nullptr);  // no attribute name: never matches
  EXPECT_EQ(table.GetAttr(""), nullptr);
  EXPECT_EQ(table.GetColumn("FREEMB"), nullptr);
  EXPECT_EQ(table.GetColumn(nullptr), nullptr);
}

TEST_F(TableFixture, InsertAtFrontAppendAtBack) {
  // The iterator shows the stored order, which GetColumn can not reveal. One more Next() after the
  // last column must give null.
  LinkedListIter it(table.Columns());
  const char *expected[] = {"ORIGINNODE", "MOUNTPT", "STATUS", "NOATTR"};
  for (const char *name : expected) {
    WSQL_Column *c = static_cast<WSQL_Column *>(it.Next());
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->ColName(), name);
  }
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(table.NumColumns(), 4);
}

TEST_F(TableFixture, CopyIsDeepAndOutlivesNothing) {
  table.setDynamic(true);
  WSQL_Table *copy = new WSQL_Table(table);
  EXPECT_TRUE(copy->copyComplete());
  EXPECT_STREQ(copy->TableName(), "KXX.DISK");
  EXPECT_STREQ(copy->ObjectName(), "Disk");
  // The attribute file name is the one property checked here that does not carry over: the source
  // has "kxx.atr", the copy has "".
  EXPECT_STREQ(copy->AttributeFilename(), "");
  EXPECT_TRUE(copy->dynamicAdd());
  ASSERT_EQ(copy->NumColumns(), 4);
  WSQL_Column *src = table.GetColumn("STATUS"), *dst = copy->GetColumn("STATUS");
  ASSERT_NE(dst, nullptr);
  // Different pointers for the column and for its enumeration list show that nothing is shared.
  // With a shared list, deleting the copy would leave the source with freed entries.
  EXPECT_NE(src, dst);
  EXPECT_NE(src->Enums(), dst->Enums());
  EXPECT_EQ(dst->GetType(), WSQL_COLTYPE_INTEGER);
  EXPECT_STREQ(dst->GetEnumeration("2"), "Critical");
  EXPECT_TRUE(copy->GetColumn("NOATTR")->Hidden());
  EXPECT_EQ(copy->GetColumn("NOATTR")->AttrName(), nullptr);
  // a history copy gets a leading column; the source is unchanged
  ASSERT_EQ(copy->InsertColumn(new WSQL_Column("WRITETIME", "Write_Time", false)), 0);
  EXPECT_EQ(table.GetColumn("WRITETIME"), nullptr);
  delete copy;
  // Reading an enumeration of the source after the copy is gone would touch freed memory if the
  // copy had only borrowed it.
  EXPECT_STREQ(table.GetColumn("STATUS")->GetEnumeration("1"), "Warning");
  EXPECT_EQ(table.NumColumns(), 4);
}

}  // namespace

namespace {

// Request threads that learn the same result columns at once add each column only once.
TEST(Table, ColumnsLearntConcurrentlyAreAddedOnce) {
  // Eight threads offer the same 50 names, which makes 400 calls, yet only 50 columns may remain.
  WSQL_Table table("DYN", "DYN", WSQL_DYNAMIC_OBJECT_FILE);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string name = "COL" + std::to_string(i);
        // The returned pointer is the column that the table holds, which may be one another thread
        // added first. The thread therefore goes on with the result and not with the object it
        // passed in.
        WSQL_Column *c = table.AppendColumnIfAbsent(new WSQL_Column(name.c_str(), name.c_str(), false));
        if (c == nullptr || table.GetColumn(name.c_str()) != c) ++failures;
        c->SetType(452);
        // COL0 is the first name each thread adds, so it has to be visible from then on, while
        // other threads are still appending.
        if (table.GetColumn("col0") == nullptr) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(table.NumColumns(), 50);
  EXPECT_EQ(table.AppendColumnIfAbsent(nullptr), nullptr);
}

}  // namespace
