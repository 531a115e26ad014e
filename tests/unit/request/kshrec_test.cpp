#include "server/request/kshrec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/kshrc.h"

TEST(RequestRecord, MethodTableLookupIsExactAndCaseSensitive) {
  struct Case {
    const char *name;
    const char *action;
    uint32_t bit;
  } cases[] = {
      {"QV_EMail", "start", 0x00080000u},  {"QV_Email", "start", 0x00080000u},
      {"QV_Get", "start", 0x08000000u},    {"QV_Alert", "insert", 0x80000000u},
      {"QV_SQL", "sql", 0x04000000u},      {"QV_Login", "login", 0x00100000u},
      {"QV_Action", "", 0x01000000u},      {"QV_Thresholds", "start", 0x00200000u},
      {"QV_Deactivate", "insert", 0x00400000u},
  };
  for (const Case &c : cases) {
    const QVMethod *m = WSQL_FindMethod(c.name);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_STREQ(m->defaultAction, c.action) << c.name;
    EXPECT_EQ(m->bit, c.bit) << c.name;
  }
  EXPECT_EQ(WSQL_FindMethod("qv_get"), nullptr);
  EXPECT_EQ(WSQL_FindMethod("QV_Get "), nullptr);
  EXPECT_EQ(WSQL_FindMethod(nullptr), nullptr);
  EXPECT_EQ(WSQL_FindMethod(""), nullptr);
}

TEST(RequestRecord, MasksSelectTheirMethodFamilies) {
  EXPECT_EQ(QV_MASK_STATUS, QV_M_ALERT | QV_M_ACKNOWLEDGE | QV_M_RESET | QV_M_RESURFACE);
  EXPECT_EQ(QV_MASK_ACTIVATION, QV_M_ACTIVATE | QV_M_DEACTIVATE);
  EXPECT_EQ(QV_MASK_META, QV_M_EMAIL | QV_M_EXPORT | QV_M_REDIRECT | QV_M_EXECUTE);
  EXPECT_EQ(QV_M_LOGIN & QV_MASK_GIVEN, 0u);
  for (const QVMethod *m = QVMethods; m->name; ++m) {
    if (m->bit != QV_M_LOGIN) {
      EXPECT_NE(m->bit & QV_MASK_GIVEN, 0u) << m->name;
    }
  }
}

TEST(RequestRecord, ActionWords) {
  EXPECT_EQ(WSQL_ActionBit("start"), QV_A_START);
  EXPECT_EQ(WSQL_ActionBit("INSERT"), QV_A_INSERT);
  EXPECT_EQ(WSQL_ActionBit("events"), QV_A_EVENTS);
  EXPECT_EQ(WSQL_ActionBit("delete"), QV_A_DELETE);
  EXPECT_EQ(WSQL_ActionBit("update"), QV_A_UPDATE);
  EXPECT_EQ(WSQL_ActionBit("sql"), 0u);
  EXPECT_EQ(WSQL_ActionBit(nullptr), 0u);
}

TEST(RequestRecord, ActionWordsAreReadOnceExactlyAndInAnyCase) {
  struct Case {
    const char *word;
    uint32_t exact;
    uint32_t anyCase;
  };
  const Case kCases[] = {
      {"start", QV_A_START, QV_A_START}, {"Insert", 0, QV_A_INSERT}, {"DELETE", 0, QV_A_DELETE},
      {"update", QV_A_UPDATE, QV_A_UPDATE}, {"events", QV_A_EVENTS, QV_A_EVENTS}, {"starts", 0, 0},
      {"", 0, 0}, {nullptr, 0, 0},
  };
  for (const Case &c : kCases) {
    WSQL_ActionBits bits = WSQL_ParseAction(c.word);
    EXPECT_EQ(bits.exact, c.exact) << (c.word ? c.word : "(null)");
    EXPECT_EQ(bits.anyCase, c.anyCase) << (c.word ? c.word : "(null)");
  }
}

TEST(RequestRecord, SixteenCharacterUserIdIsKeptWholeAndBounded) {
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  WSQL_RecSetText(rec.userid, "ABCDEFGHIJKLMNOP");
  WSQL_RecSetText(rec.password, "secret");
  EXPECT_EQ(WSQL_RecText(rec.userid), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(WSQL_RecText(rec.password), "secret");
  WSQL_RecSetText(rec.userid, "ABCDEFGHIJKLMNOPQRS");  // longer: cut at 16
  EXPECT_EQ(WSQL_RecText(rec.userid), "ABCDEFGHIJKLMNOP");
  WSQL_RecSetText(rec.userid, "ab");
  EXPECT_EQ(WSQL_RecText(rec.userid), "ab");
  EXPECT_EQ(rec.userid[2], '\0');
  EXPECT_EQ(rec.userid[15], '\0');
}

TEST(RequestRecord, ZeroFilledRecordMeansNothingGiven) {
  WSQL_Request_t rec;
  memset(&rec, 0x5A, sizeof(rec));
  WSQL_ClearRequestRecord(&rec);
  EXPECT_EQ(rec.table, nullptr);
  EXPECT_EQ(rec.filterCount, 0);
  EXPECT_EQ(rec.columnCount, 0u);
  EXPECT_EQ(rec.interval, 0);
  EXPECT_EQ(rec.methods, 0u);
  EXPECT_EQ(WSQL_RecText(rec.userid), "");
}

TEST(RequestRecord, FullArraysRefuseAndStayIntact) {
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  for (int i = 0; i < WSQL_REC_MAXFILTERS; ++i) ASSERT_EQ(WSQL_RecAddFilter(&rec, "C", "=", "1", false), KSH_OK);
  EXPECT_EQ(WSQL_RecAddFilter(&rec, "X", "=", "2", true), KSH_NOMEM);
  EXPECT_EQ(rec.filterCount, WSQL_REC_MAXFILTERS);
  for (int i = 0; i < WSQL_REC_MAXPARMA; ++i) ASSERT_EQ(WSQL_RecAddParma(&rec, "N", "V"), KSH_OK);
  EXPECT_EQ(WSQL_RecAddParma(&rec, "N", "V"), KSH_NOMEM);
  EXPECT_EQ(rec.parmaCount, WSQL_REC_MAXPARMA);
  for (int i = 0; i < WSQL_REC_MAXDATA; ++i) ASSERT_EQ(WSQL_RecAddData(&rec, "c", "=", "v"), KSH_OK);
  EXPECT_EQ(WSQL_RecAddData(&rec, "c", "=", "v"), KSH_NOMEM);
  for (int i = 0; i < WSQL_REC_MAXCOLUMNS; ++i) ASSERT_EQ(WSQL_RecAddColumn(&rec, "c"), KSH_OK);
  EXPECT_EQ(WSQL_RecAddColumn(&rec, "c"), KSH_NOMEM);
  for (int i = 0; i < WSQL_REC_MAXVALUES; ++i) ASSERT_EQ(WSQL_RecAddValue(&rec, "v"), KSH_OK);
  EXPECT_EQ(WSQL_RecAddValue(&rec, "v"), KSH_NOMEM);
  EXPECT_EQ(rec.valueCount, WSQL_REC_MAXVALUES);
}

// HTTP Basic credentials stand in for a record without a user id, and only then.
TEST(RequestRecord, BasicCredentialsFillOnlyARecordWithoutAUserId) {
  const char *kAdmin = "Basic YWRtaW46czNjcmV0";  // admin:s3cret
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  ASSERT_EQ(WSQL_RecTakeBasicAuth(&rec, kAdmin), KSH_OK);
  EXPECT_EQ(WSQL_RecText(rec.userid), "admin");
  EXPECT_EQ(WSQL_RecText(rec.password), "s3cret");
  EXPECT_EQ(rec.elements & (QV_E_USERID | QV_E_PASSWORD), QV_E_USERID | QV_E_PASSWORD);

  WSQL_ClearRequestRecord(&rec);
  WSQL_RecSetText(rec.userid, "viewer");
  rec.elements |= QV_E_USERID;
  ASSERT_EQ(WSQL_RecTakeBasicAuth(&rec, kAdmin), KSH_OK);
  EXPECT_EQ(WSQL_RecText(rec.userid), "viewer");
  EXPECT_EQ(WSQL_RecText(rec.password), "");

  // A malformed header is refused even where it would not be used; the record stays as it was.
  EXPECT_EQ(WSQL_RecTakeBasicAuth(&rec, "Basic !!!"), KSH_FAILED);
  EXPECT_EQ(WSQL_RecText(rec.userid), "viewer");
  WSQL_ClearRequestRecord(&rec);
  EXPECT_EQ(WSQL_RecTakeBasicAuth(&rec, "Basic YWRtaW4="), KSH_FAILED);
  EXPECT_EQ(WSQL_RecTakeBasicAuth(&rec, "Negotiate abc"), KSH_OK);
  EXPECT_EQ(WSQL_RecTakeBasicAuth(&rec, nullptr), KSH_OK);
  EXPECT_EQ(rec.elements, 0u);
  EXPECT_EQ(WSQL_RecText(rec.userid), "");
}
