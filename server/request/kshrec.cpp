// The parsed request record and the method table: the constant table of SOAP methods, the action
// words, and the capacity-checked adders the fillers use.
#include "server/request/kshrec.h"

#include <cstring>
#include <strings.h>

#include "common/kshrc.h"
#include "server/request/kshauth.h"

// Supplies the steps that fill one request record: looking up the method and action, storing
// credentials and the client address, and adding list entries. The record must be cleared first,
// because the adders use its counts as the next free index and the credential step tests its
// element bits. Lookups only read constant tables, so all changing state is in the caller's
// record. Method names match by exact case, which is why the mail method has two rows, and the
// null row ends the search.
const QVMethod QVMethods[] = {
    {"QV_EMail", "start", QV_M_EMAIL},
    {"QV_Email", "start", QV_M_EMAIL},
    {"QV_Export", "start", QV_M_EXPORT},
    {"QV_Redirect", "start", QV_M_REDIRECT},
    {"QV_Execute", "start", QV_M_EXECUTE},
    {"QV_Get", "start", QV_M_GET},
    {"QV_Alert", "insert", QV_M_ALERT},
    {"QV_Acknowledge", "insert", QV_M_ACKNOWLEDGE},
    {"QV_Reset", "insert", QV_M_RESET},
    {"QV_Resurface", "insert", QV_M_RESURFACE},
    {"QV_SQL", "sql", QV_M_SQL},
    {"QV_WTO", "start", QV_M_WTO},
    {"QV_Activate", "insert", QV_M_ACTIVATE},
    {"QV_Deactivate", "insert", QV_M_DEACTIVATE},
    {"QV_Thresholds", "start", QV_M_THRESHOLDS},
    {"QV_Login", "login", QV_M_LOGIN},
    {"QV_Action", "", QV_M_ACTION},
    {nullptr, nullptr, 0},
};

namespace {

struct ActionWord {
  const char *word;
  uint32_t bit;
};

const ActionWord kActionWords[] = {
    {"events", QV_A_EVENTS}, {"start", QV_A_START},   {"insert", QV_A_INSERT},
    {"delete", QV_A_DELETE}, {"update", QV_A_UPDATE},
};

}  // namespace

const QVMethod *WSQL_FindMethod(const char *name) {
  if (!name) return nullptr;
  for (const QVMethod *m = QVMethods; m->name; ++m)
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

// Takes the case-blind result, so "START" yields QV_A_START here although its exact bits are 0.
// The empty default action of QV_Action matches no word and yields 0.
uint32_t WSQL_ActionBit(const char *action) { return WSQL_ParseAction(action).anyCase; }

// A byte fill is enough because the record holds only plain data and owns nothing that would need
// freeing.
void WSQL_ClearRequestRecord(WSQL_Request_t *rec) { memset(rec, 0, sizeof(*rec)); }

std::string WSQL_RecText(const char (&field)[WSQL_REC_IDLEN]) {
  return std::string(field, strnlen(field, WSQL_REC_IDLEN));
}

void WSQL_RecSetText(char (&field)[WSQL_REC_IDLEN], const char *text) {
  // Clearing first supplies the NUL padding and removes the tail of a longer earlier value. So
  // text must not point into field itself. A 20-character text keeps its first 16 characters and
  // has no terminator.
  memset(field, 0, WSQL_REC_IDLEN);
  if (text) memcpy(field, text, strnlen(text, WSQL_REC_IDLEN));
}

void WSQL_RecSetClientAddress(WSQL_Request_t *rec, const char *client) {
  const char *colon = client ? strchr(client, ':') : nullptr;
  // Without a colon the field keeps its previous content; it is not cleared.
  if (!colon) return;
  // For "host1:1920" n is 5, so 5 characters are copied and 11 NULs remain.
  size_t n = static_cast<size_t>(colon - client);
  memset(rec->clientAddress, 0, WSQL_REC_IDLEN);
  memcpy(rec->clientAddress, client, n < static_cast<size_t>(WSQL_REC_IDLEN) ? n : static_cast<size_t>(WSQL_REC_IDLEN));
}

int WSQL_RecTakeBasicAuth(WSQL_Request_t *rec, const char *authorization) {
  WSQL_BasicCredentials basic;
  int rc = WSQL_ParseBasicAuth(authorization, &basic);
  if (rc == KSH_NOTFOUND) return KSH_OK;
  // Parsing comes before the user id test, so a malformed header fails even when the record
  // already has a user id.
  if (rc != KSH_OK) return KSH_FAILED;
  // A header that is well-formed is still only a fallback: credentials in the request win.
  if (rec->elements & QV_E_USERID) return KSH_OK;
  WSQL_RecSetText(rec->userid, basic.userid);
  WSQL_RecSetText(rec->password, basic.password);
  rec->elements |= QV_E_USERID;
  // The bit must follow the password just stored; a bit left from a lone password in the request
  // would otherwise describe an empty field.
  if (basic.password[0]) rec->elements |= QV_E_PASSWORD;
  else rec->elements &= ~QV_E_PASSWORD;
  return KSH_OK;
}

int WSQL_RecAddParma(WSQL_Request_t *rec, const char *name, const char *value) {
  if (rec->parmaCount < 0 || rec->parmaCount >= WSQL_REC_MAXPARMA) return KSH_NOMEM;
  rec->parma[rec->parmaCount++] = {name, value};
  return KSH_OK;
}

int WSQL_RecAddFilter(WSQL_Request_t *rec, const char *column, const char *oper, const char *value,
                      bool isAfilter) {
  if (rec->filterCount < 0 || rec->filterCount >= WSQL_REC_MAXFILTERS) return KSH_NOMEM;
  rec->filters[rec->filterCount++] = {column, oper, value, static_cast<uint8_t>(isAfilter ? 1 : 0)};
  return KSH_OK;
}

int WSQL_RecAddData(WSQL_Request_t *rec, const char *column, const char *oper, const char *value) {
  if (rec->dataCount < 0 || rec->dataCount >= WSQL_REC_MAXDATA) return KSH_NOMEM;
  rec->dataItems[rec->dataCount++] = {column, oper, value};
  return KSH_OK;
}

int WSQL_RecAddColumn(WSQL_Request_t *rec, const char *column) {
  // This count is unsigned, so unlike the other adders no negative test is needed.
  if (rec->columnCount >= static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS)) return KSH_NOMEM;
  rec->columns[rec->columnCount++] = column;
  return KSH_OK;
}

int WSQL_RecAddValue(WSQL_Request_t *rec, const char *value) {
  if (rec->valueCount < 0 || rec->valueCount >= WSQL_REC_MAXVALUES) return KSH_NOMEM;
  rec->values[rec->valueCount++] = value;
  return KSH_OK;
}

WSQL_ActionBits WSQL_ParseAction(const char *word) {
  WSQL_ActionBits bits{0, 0};
  if (word == nullptr) return bits;
  for (const ActionWord &a : kActionWords) {
    if (strcasecmp(a.word, word) != 0) continue;
    bits.anyCase = a.bit;
    // "insert" sets both fields to QV_A_INSERT, while "Insert" sets only anyCase.
    if (strcmp(a.word, word) == 0) bits.exact = a.bit;
    break;
  }
  return bits;
}
