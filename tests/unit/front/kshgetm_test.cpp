/*
 * Checks WSQL_SetupGetMethod, which prepares a get request by adding a default target and by
 * looking up the requested columns and filters in the catalog. Each test fills the record of a
 * GetCase, calls the function once or twice and looks at the return code, the record and the error
 * kept by the writer. Two request properties bypass the lookup: an explicit action, and history
 * for the columns that history adds.
 */
#include "server/front/kshgetm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/request/kshrec.h"
#include "soapcatalog.h"
#include "unit/http/fakewriter.h"

namespace {

// Starts from a cleared record with get and start set; the catalog has to be loaded before the
// first name lookup.
struct GetCase {
  WSQL_Request_t rec;
  FakeWriter w;
  GetCase() {
    WSQL_ClearRequestRecord(&rec);
    rec.methods = QV_M_GET | QV_A_START;
    SoapTestCatalog();
  }
};

TEST(SetupGetMethod, DefaultTargetIsEveryManagedSystem) {
  GetCase c;
  c.rec.table = "KXX.DISK";
  ASSERT_EQ(WSQL_SetupGetMethod(&c.w, &c.rec), 0);
  ASSERT_EQ(c.rec.parmaCount, 1);
  EXPECT_STREQ(c.rec.parma[0].name, "NODELIST");
  EXPECT_STREQ(c.rec.parma[0].value, "*ALL");
  EXPECT_NE(c.rec.requestType & QV_T_ALLTARGETS, 0u);

  // A target given, or an explicit action: no default.
  GetCase t;
  // Only the element bit is set and no parma entry is added, so a count of 0 shows that the bit
  // alone suppresses the default.
  t.rec.elements |= QV_E_TARGETS;
  EXPECT_EQ(WSQL_SetupGetMethod(&t.w, &t.rec), 0);
  EXPECT_EQ(t.rec.parmaCount, 0);
  GetCase a;
  a.rec.methods |= QV_M_ACTION;
  EXPECT_EQ(WSQL_SetupGetMethod(&a.w, &a.rec), 0);
  EXPECT_EQ(a.rec.parmaCount, 0);
}

TEST(SetupGetMethod, FullParmaLeavesNoRoomForTheDefaultTarget) {
  GetCase c;
  // Every slot is taken beforehand, so adding the NODELIST default must fail. The failure is
  // reported as 7 and not as a client error, unlike the 400 answers for unknown names.
  for (int i = 0; i < WSQL_REC_MAXPARMA; ++i) ASSERT_EQ(WSQL_RecAddParma(&c.rec, "X", "Y"), 0);
  EXPECT_EQ(WSQL_SetupGetMethod(&c.w, &c.rec), 7);
  EXPECT_STREQ(c.w.getErrorMessage(), "Unable to obtain memory.");
  EXPECT_FALSE(c.w.isClientError());
}

TEST(SetupGetMethod, NameChecksAgainstTheCatalog) {
  // The object flag decides whether the table text is an object or a table name, and attributeForm
  // whether columns are attribute names. The two are set separately, and both choose the wording
  // of the message.
  struct Case {
    const char *table;
    bool object;
    bool attributeForm;
    bool history;
    bool explicitAction;
    const char *column;  // null: none
    const char *filter;  // null: none
    // Marks the filter name as an attribute name, independently of attributeForm: NOPE is reported
    // as a filter column and Nope as a filter attribute for the same table.
    bool afilter;
    int rc;
    const char *message;
  } cases[] = {
      {"KXX.DISK", false, false, false, false, "FREEMB", "MOUNTPT", false, 0, nullptr},
      {"disk", true, true, false, false, "Free_MB", "Mount_Point", true, 0, nullptr},
      {"KXX.DISK", false, false, false, false, "FREE", nullptr, false, 400, "QV_Get column \"FREE\" Not Found."},
      {"Disk", true, true, false, false, "Nope", nullptr, false, 400, "QV_Get attribute \"Nope\" Not Found."},
      {"KXX.DISK", false, false, false, false, nullptr, "NOPE", false, 400,
       "QV_Get filter column \"NOPE\" Not Found."},
      {"KXX.DISK", false, false, false, false, nullptr, "Nope", true, 400,
       "QV_Get filter attribute \"Nope\" Not Found."},
      {"KXX.NONE", false, false, false, false, "X", nullptr, false, 400, "QV_Get table \"KXX.NONE\" Not Found."},
      {"Nothing", true, false, false, false, "X", nullptr, false, 400, "QV_Get object \"Nothing\" Not Found."},
      // Unknown tables pass unchecked with an explicit action, and without columns and filters.
      {"KXX.NONE", false, false, false, true, "X", nullptr, false, 0, nullptr},
      {"KXX.NONE", false, false, false, false, nullptr, nullptr, false, 0, nullptr},
      // History columns need no catalog entry.
      {"KXX.DISK", false, false, true, false, "writetime", nullptr, false, 0, nullptr},
      {"Disk", true, true, true, false, "Write_Time", nullptr, false, 0, nullptr},
      {"KXX.DISK", false, false, false, false, "WRITETIME", nullptr, false, 400,
       "QV_Get column \"WRITETIME\" Not Found."},
  };
  for (const Case &k : cases) {
    GetCase c;
    c.rec.table = k.table;
    if (k.object) c.rec.elements |= QV_E_OBJECT;
    if (k.explicitAction) c.rec.methods |= QV_M_ACTION;
    c.rec.attributeForm = k.attributeForm ? 1 : 0;
    c.rec.history = k.history ? 1 : 0;
    // The names are copied because the function may rewrite them in place. The empty string merely
    // stands for a null entry and is not added to the record.
    std::string column = k.column ? k.column : "";
    std::string filter = k.filter ? k.filter : "";
    if (k.column) {
      ASSERT_EQ(WSQL_RecAddColumn(&c.rec, &column[0]), 0);
    }
    if (k.filter) {
      ASSERT_EQ(WSQL_RecAddFilter(&c.rec, &filter[0], "EQ", "1", k.afilter), 0);
    }
    int rc = WSQL_SetupGetMethod(&c.w, &c.rec);
    std::string label = std::string(k.table) + "/" + (k.column ? k.column : "-") + "/" + (k.filter ? k.filter : "-");
    EXPECT_EQ(rc, k.rc) << label;
    if (k.message) {
      EXPECT_STREQ(c.w.getErrorMessage(), k.message) << label;
      EXPECT_TRUE(c.w.isClientError()) << label;
    } else {
      // A successful set-up must leave no error behind on the writer, so the return code alone is
      // not enough.
      EXPECT_FALSE(c.w.isRequestErrorSet()) << label;
    }
  }
}

// Cleaning drops the leading digit and the percent sign, turning 1Free_MB% into Free_MB. The
// change is visible in the local array because the record keeps the caller's pointer.
TEST(SetupGetMethod, AttributeNamesAreRewrittenInPlace) {
  GetCase c;
  c.rec.table = "Disk";
  c.rec.elements |= QV_E_OBJECT;
  c.rec.attributeForm = 1;
  char column[] = "1Free_MB%";
  char filter[] = "Mount.Point";  // cleaned to MountPoint: unknown
  ASSERT_EQ(WSQL_RecAddColumn(&c.rec, column), 0);
  EXPECT_EQ(WSQL_SetupGetMethod(&c.w, &c.rec), 0);
  EXPECT_STREQ(column, "Free_MB");
  ASSERT_EQ(WSQL_RecAddFilter(&c.rec, filter, "EQ", "/", true), 0);
  // The second call uses a fresh writer with a copy of the record. The copy shares the name
  // pointers, so the already cleaned column passes again and the filter is what fails; the message
  // quotes it with its dot, as the caller wrote it.
  GetCase d;
  d.rec = c.rec;
  EXPECT_EQ(WSQL_SetupGetMethod(&d.w, &d.rec), 400);
  EXPECT_STREQ(d.w.getErrorMessage(), "QV_Get filter attribute \"Mount.Point\" Not Found.");
}

}  // namespace
