// The sqlda types: the null-indicator bit, and which types are numbers and integers.
#include "platform/ksh_hubtypes.h"

#include <gtest/gtest.h>

namespace {

TEST(HubTypesTest, BaseTypesNumbersAndIntegers) {
  struct Case {
    int type;
    int base;
    bool numeric;
    bool integer;
  };
  const Case kCases[] = {
      {HUBSQL_TYPE_USHORT, 2, true, true},          {HUBSQL_TYPE_INTEGER, 496, true, true},
      {HUBSQL_TYPE_INTEGER + 1, 496, true, true},   {HUBSQL_TYPE_SMALLINT + 1, 500, true, true},
      {HUBSQL_TYPE_UINT, 1006, true, true},         {HUBSQL_TYPE_FLOAT + 1, 480, true, false},
      {HUBSQL_TYPE_DECIMAL, 484, true, false},      {HUBSQL_TYPE_DOUBLE, 1000, true, false},
      {HUBSQL_TYPE_BINARY, 1008, true, false},      {HUBSQL_TYPE_CHAR + 1, 452, false, false},
      {HUBSQL_TYPE_VARCHAR, 448, false, false},     {HUBSQL_TYPE_CSTR, 460, false, false},
      {HUBSQL_TYPE_NVARCHAR + 1, 1018, false, false}, {HUBSQL_TYPE_NCHAR, 1022, false, false},
  };
  for (const Case &c : kCases) {
    int base = HubSql_BaseType(c.type);
    EXPECT_EQ(base, c.base) << c.type;
    EXPECT_EQ(HubSql_IsNumericType(base), c.numeric) << c.type;
    EXPECT_EQ(HubSql_IsIntegerType(base), c.integer) << c.type;
  }
}

}  // namespace
