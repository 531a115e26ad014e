// Catalog columns and their enumerated values.
#include "server/catalog/kshcol.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kshlst.h"
#include "server/catalog/kshenum.h"

namespace {

// A column starts with type 2 and scale 0 until SetType or the like changes it. A null attribute
// name stays null rather than becoming "", so callers must test AttrName() before using it as
// text.
TEST(Column, ConstructionDefaults) {
  WSQL_Column c("FREEMB", "Free_MB", false);
  EXPECT_STREQ(c.ColName(), "FREEMB");
  EXPECT_STREQ(c.AttrName(), "Free_MB");
  EXPECT_EQ(c.GetType(), 2);
  EXPECT_EQ(c.GetScale(), 0);
  EXPECT_FALSE(c.Hidden());
  EXPECT_FALSE(c.Enumerated());
  WSQL_Column n("X", nullptr, true);
  EXPECT_EQ(n.AttrName(), nullptr);
  EXPECT_TRUE(n.Hidden());
}

TEST(Column, EnumerationMapping) {
  WSQL_Column c("STATE", "State", false);
  // without enumerations every value comes back unchanged
  EXPECT_STREQ(c.GetEnumeration("R"), "R");
  // The list is built with the function that destroys its entries. The test never frees the list
  // after SetEnums, because from then on it belongs to the column.
  LinkedList *l = new LinkedList(destroy_WSQL_Enum);
  // "Again" carries the raw value "r", which equals "R" when case is ignored. The look-up of "r"
  // below still gives "Running", so on duplicates the entry appended first wins.
  const char *pairs[][2] = {{"Running", "R"}, {"Sleeping", "S"}, {"Zombie", "Z"}, {"Again", "r"}};
  for (auto &p : pairs) {
    // Only the raw half is given here. addVale then supplies the shown half and returns 0 because
    // the pair is complete.
    WSQL_Enum *e = new WSQL_Enum(nullptr, p[1]);
    ASSERT_EQ(e->addVale(p[0]), 0);
    ASSERT_EQ(l->AppendEntry(e), 0);
  }
  c.SetEnums(l);
  EXPECT_TRUE(c.Enumerated());
  struct Case {
    const char *raw, *shown;
  } cases[] = {{"R", "Running"}, {"r", "Running"}, {"s", "Sleeping"}, {"Z", "Zombie"}, {"X", "X"}, {"", ""}};
  for (const Case &k : cases) EXPECT_STREQ(c.GetEnumeration(k.raw), k.shown) << k.raw;
  const char *same = "Q";
  EXPECT_EQ(c.GetEnumeration(same), same);  // the caller's own text comes back
  EXPECT_EQ(c.GetEnumeration(nullptr), nullptr);
}

// 300 characters is far beyond the 79 at which WSQL_Enum cuts its halves. Column and attribute
// names must not inherit such a limit, since look-ups compare them whole.
TEST(Column, LongNamesAreKeptWhole) {
  std::string name(300, 'C'), attr(300, 'a');
  WSQL_Column c(name.c_str(), attr.c_str(), false);
  EXPECT_EQ(std::string(c.ColName()), name);
  EXPECT_EQ(std::string(c.AttrName()), attr);
}

TEST(Enum, OneHalfAtConstruction) {
  WSQL_Enum both("Shown", "raw");  // vale wins, vali is not taken
  EXPECT_STREQ(both.Vale(), "Shown");
  EXPECT_STREQ(both.Vali(), "");
  // An empty first argument counts as absent, so the second one is taken, unlike in the case
  // above.
  WSQL_Enum raw("", "raw");
  EXPECT_STREQ(raw.Vale(), "");
  EXPECT_STREQ(raw.Vali(), "raw");
  WSQL_Enum none(nullptr, nullptr);
  EXPECT_STREQ(none.Vale(), "");
  EXPECT_STREQ(none.Vali(), "");
}

// The cut is silent: addVali still returns 0 although 100 characters were shortened to 79.
TEST(Enum, HalvesAreCutAt79Characters) {
  std::string long100(100, 'v');
  WSQL_Enum e(long100.c_str(), nullptr);
  EXPECT_EQ(std::string(e.Vale()), std::string(79, 'v'));
  EXPECT_EQ(e.addVali(long100.c_str()), 0);
  EXPECT_EQ(std::string(e.Vali()), std::string(79, 'v'));
}

// The return value tells whether the other half is present: 0 when both are now set, 5 when the
// other is still empty. The new text is stored in either case.
TEST(Enum, CompletingAPair) {
  WSQL_Enum a(nullptr, "0");
  EXPECT_EQ(a.addVale("Normal"), 0);
  EXPECT_STREQ(a.Vale(), "Normal");
  EXPECT_STREQ(a.Vali(), "0");
  // the same half twice: the second replaces the first and the pair is incomplete
  WSQL_Enum b("First", nullptr);
  EXPECT_EQ(b.addVale("Second"), 5);
  EXPECT_STREQ(b.Vale(), "Second");
  WSQL_Enum c(nullptr, "1");
  EXPECT_EQ(c.addVali("2"), 5);
  EXPECT_STREQ(c.Vali(), "2");
  WSQL_Enum copy(a);
  EXPECT_STREQ(copy.Vale(), "Normal");
  EXPECT_STREQ(copy.Vali(), "0");
  destroy_WSQL_Enum(new WSQL_Enum("x", nullptr));
  destroy_WSQL_Enum(nullptr);
}

}  // namespace
