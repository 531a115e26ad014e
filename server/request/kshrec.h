// The parsed request record and the method table. Every client request, whether it came as a
// query string or as a posted SOAP document, is first turned into one WSQL_Request_t: a flat,
// fixed-capacity record naming the hub table, the columns, the filters, the values to write, the
// method and its action, the credentials and the options. The method set-up completes it, and the
// request object reads it to build and run its SQL.
//
// The record owns no memory: every text pointer points into storage that outlives the handler
// call (the parsed SOAP document, the decoded query string, constants, set-up buffers), except
// the three fixed character arrays userid, password and clientAddress, which hold copies. These
// three are NUL-padded and NOT necessarily terminated: a 16-character value fills the field, so
// every reader bounds them to WSQL_REC_IDLEN characters (WSQL_RecText does this).
//
// The creator declares the record on its stack and zero-fills it (WSQL_ClearRequestRecord); a
// null text pointer always means "absent". A full array never grows and never wraps: fillers
// check the count against the capacity before adding (WSQL_RecAdd* below do that for them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  WSQL_REC_MAXPARMA = 10,
  WSQL_REC_MAXFILTERS = 20,
  WSQL_REC_MAXDATA = 10,
  WSQL_REC_MAXCOLUMNS = 200,
  WSQL_REC_MAXVALUES = 200,
  WSQL_REC_IDLEN = 16,  // userid, password, clientAddress
};

// methods: one bit per method in the high half, the explicit-action bit, the action bits low.
enum : uint32_t {
  QV_M_ALERT = 0x80000000u,
  QV_M_ACKNOWLEDGE = 0x40000000u,
  QV_M_RESET = 0x20000000u,
  QV_M_RESURFACE = 0x10000000u,
  QV_M_GET = 0x08000000u,
  QV_M_SQL = 0x04000000u,
  QV_M_WTO = 0x02000000u,
  QV_M_ACTION = 0x01000000u,  // QV_Action, and any "action" element: the explicit-action bit
  QV_M_ACTIVATE = 0x00800000u,
  QV_M_DEACTIVATE = 0x00400000u,
  QV_M_THRESHOLDS = 0x00200000u,
  QV_M_LOGIN = 0x00100000u,
  QV_M_EMAIL = 0x00080000u,  // QV_EMail and QV_Email
  QV_M_EXPORT = 0x00040000u,
  QV_M_REDIRECT = 0x00020000u,
  QV_M_EXECUTE = 0x00010000u,

  QV_A_EVENTS = 0x00000010u,
  QV_A_START = 0x00000008u,
  QV_A_INSERT = 0x00000004u,
  QV_A_DELETE = 0x00000002u,
  QV_A_UPDATE = 0x00000001u,

  QV_MASK_STATUS = 0xF0000000u,      // "QV status method": Alert, Acknowledge, Reset, Resurface
  QV_MASK_ACTIVATION = 0x00C00000u,  // "QV Activation method": Activate, Deactivate
  QV_MASK_META = 0x000F0000u,        // EMail/Email, Export, Redirect, Execute
  QV_MASK_GIVEN = 0xFFEF0000u,       // method bits that count as a given method (not QV_Login)
};

// The action bits (QV_A_*) of an action word, looked up once in one table: exact for the word
// spelt as listed ("start", "insert", "delete", "update", "events"; how the SOAP front end and
// its lists of runnable actions read it), anyCase for the word in any letter case (how the
// request stages read it). 0 for a null or unlisted word.
struct WSQL_ActionBits {
  uint32_t exact;
  uint32_t anyCase;
};
WSQL_ActionBits WSQL_ParseAction(const char *word);

// elements: which request elements were present (non-empty, unless said otherwise).
enum : uint32_t {
  QV_E_USERID = 0x00000001u,
  QV_E_PASSWORD = 0x00000002u,
  QV_E_TIMESTAMP = 0x00000008u,
  QV_E_ROW = 0x00000010u,  // present, value not required
  QV_E_DATA = 0x00000020u,  // present and used
  QV_E_RESULTS = 0x00000040u,
  QV_E_TYPE = 0x00000080u,  // cleared again when the type is ignored
  QV_E_ITEM = 0x00000100u,
  QV_E_SEVERITY = 0x00000200u,  // QV_WTO only
  QV_E_CATEGORY = 0x00000400u,  // QV_WTO only
  QV_E_TARGETS = 0x00001000u,   // "targets" or "target"
  QV_E_OBJECT = 0x00002000u,    // table holds an object (attribute group) name; cleared by "table"
  QV_E_SOURCE = 0x00004000u,
  QV_E_NAME = 0x00008000u,
  QV_E_PERSIST = 0x00010000u,  // persist="yes" on the method element, or a "PersistRequest" element
  QV_E_THRESHOLDDEFAULT = 0x00020000u,
  QV_E_THRESHOLDVALUE = 0x00040000u,
  QV_E_THRESHOLDNAME = 0x00080000u,
  QV_E_KEYVALUE = 0x00200000u,
  QV_E_KEYNAME = 0x00400000u,
  QV_E_OVERRIDES = 0x00800000u,
};

// requestType bits set by the front end (the request object adds its own).
enum : uint32_t {
  QV_T_SOAPMETHOD = 0x80000000u,   // the SOAP parser recognised a method element
  QV_T_ALLTARGETS = 0x20000000u,   // QV_Get for "*ALL", or set-up chose the all-targets form
  QV_T_STATUSHIST = 0x10000000u,   // status-history form: missing key values from current status
  QV_T_STATUSSETUP = 0x00800000u,  // set by the status methods' and QV_Thresholds' set-up
  QV_T_OVERRIDES = 0x00000800u,    // QV_Thresholds with an "overrides" element
};

struct WSQL_RecParma {
  const char *name;
  const char *value;
};

struct WSQL_RecFilter {
  const char *column;
  const char *oper;
  const char *value;
  uint8_t isAfilter;  // 1: column is an attribute name; 0: a hub column name
};

struct WSQL_RecData {
  const char *column;
  const char *oper;
  const char *value;
};

struct WSQL_Request_t {
  const char *table;  // hub table, or attribute group name when elements has QV_E_OBJECT
  int32_t interval;   // "intv"; 0 when absent
  const char *target;
  int32_t parmaCount;
  WSQL_RecParma parma[WSQL_REC_MAXPARMA];
  int32_t filterCount;
  WSQL_RecFilter filters[WSQL_REC_MAXFILTERS];
  WSQL_RecData dataItems[WSQL_REC_MAXDATA];
  uint8_t parseResults;
  uint16_t history;
  uint32_t requestType;
  uint32_t methods;
  uint32_t elements;
  uint32_t columnCount;
  const char *columns[WSQL_REC_MAXCOLUMNS];
  int32_t rowCount;
  int32_t valueCount;
  int32_t dataCount;
  const char *values[WSQL_REC_MAXVALUES];
  char userid[WSQL_REC_IDLEN];         // NUL-padded, not necessarily terminated
  char password[WSQL_REC_IDLEN];       // same form
  char clientAddress[WSQL_REC_IDLEN];  // same form
  const char *sql;
  uint8_t versionedTable;  // set by the request's initialisation for name.Vsuffix tables
  uint8_t attributeForm;   // 1: columns came from "attribute" elements (table.column)
  const char *thrunode;
  const char *subSql;
  const char *handle;
  const char *hub;
  const char *situation;
  const char *expire;
};

// One row of the method table.
struct QVMethod {
  const char *name;           // method element tag; null ends the table
  const char *defaultAction;  // "" for QV_Action: the action must come from an "action" element
  uint32_t bit;               // its bit in methods
};

// The method table, in search order, ended by a row whose name is null.
extern const QVMethod QVMethods[];

// Looks a method element's tag name up (exact, case-sensitive). The row, or null when unknown.
const QVMethod *WSQL_FindMethod(const char *name);

// The action bit of an action word ("events", "start", "insert", "delete", "update"; compared
// without regard to case), or 0 for any other word or null.
uint32_t WSQL_ActionBit(const char *action);

// Zero-fills the record.
void WSQL_ClearRequestRecord(WSQL_Request_t *rec);

// A fixed 16-character field as a string, bounded so that a full field never runs on.
std::string WSQL_RecText(const char (&field)[WSQL_REC_IDLEN]);

// Copies text into a fixed 16-character field: NUL-padded, cut to 16 characters (no terminator
// when it fills the field). A null text clears the field.
void WSQL_RecSetText(char (&field)[WSQL_REC_IDLEN], const char *text);

// The client's address: the text of client before its first colon (its port follows), at most
// 16 characters, into rec->clientAddress. Nothing for null or a text without a colon.
void WSQL_RecSetClientAddress(WSQL_Request_t *rec, const char *client);

// Credentials from the request's Authorization header (HTTP Basic), for a record that names no
// user id of its own: the user id and password replace the record's (a lone password too) and
// the elements QV_E_USERID and QV_E_PASSWORD are set for the non-empty ones. 0 when taken or
// when there is nothing to take (no header, another scheme, a record with a user id); 6 for a
// malformed Basic header (the record is unchanged). Never traces the header.
[[nodiscard]] int WSQL_RecTakeBasicAuth(WSQL_Request_t *rec, const char *authorization);

// Adders that respect the capacities. Each returns 0, or 7 when the array is full (the record is
// unchanged then). The texts are borrowed, not copied.
[[nodiscard]] int WSQL_RecAddParma(WSQL_Request_t *rec, const char *name, const char *value);
[[nodiscard]] int WSQL_RecAddFilter(WSQL_Request_t *rec, const char *column, const char *oper,
                                    const char *value, bool isAfilter);
[[nodiscard]] int WSQL_RecAddData(WSQL_Request_t *rec, const char *column, const char *oper,
                                  const char *value);
[[nodiscard]] int WSQL_RecAddColumn(WSQL_Request_t *rec, const char *column);
[[nodiscard]] int WSQL_RecAddValue(WSQL_Request_t *rec, const char *value);
