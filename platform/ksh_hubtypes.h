// Types and statuses of the hub SQL client: handles, status codes, the logon block, attribute
// lists and the row descriptions (sqlda). The client (ksh_hubsql.h) and the hub engine below it
// (hubeng/) both speak them; the engine includes only this header, never the client's.
#pragma once

#include <cstddef>
#include <cstdint>

// A handle: valid while its object exists and still carries the same tag. Callers test
// HubSql_IsValid before each call and treat an invalid handle as status HUBSQL_INVALID_HANDLE.
struct HubSql_Handle {
  uint16_t tag;
  void *object;
};

enum : int32_t {
  HUBSQL_OK = 0,
  HUBSQL_INVALID_HANDLE = 2,
  HUBSQL_HUB_NOT_FOUND = 5,
  HUBSQL_CONNECTION_LOST = 150,   // 150 to 199: the database refused or dropped the connection
  HUBSQL_LOST_CONNECT = 150,      // the database server could not be reached
  HUBSQL_LOST_DROPPED = 151,      // the connection broke during a statement
  HUBSQL_LOST_FILE = 152,         // the database file vanished or is not a database
  HUBSQL_CONNECTION_LAST = 199,
  HUBSQL_NOT_NLS = 107,           // the hub is not national-language capable
  HUBSQL_NO_MORE_ROWS = 514,
  HUBSQL_LOGON_REFUSED = 1005,
  // Statuses of the engine itself; the hub engine's header may add more in this range.
  HUBSQL_SYNTAX_ERROR = 1100,     // a statement outside the hub dialect
  HUBSQL_UNKNOWN_TABLE = 1101,
  HUBSQL_UNKNOWN_COLUMN = 1102,
  HUBSQL_DATABASE_ERROR = 1103,   // the database rejected the statement
  HUBSQL_BAD_STATE = 1104,        // an operation out of order (fetch before open, ...)
  HUBSQL_NO_MEMORY = 1105,
  HUBSQL_BAD_VALUE = 1106,        // a value that does not fit its column or marker
  HUBSQL_NOT_ALLOWED = 1107,      // a statement the table does not allow (writing UTCTIME, ...)
  HUBSQL_BAD_ARGUMENT = 1108,     // a call argument out of range (attribute count, look-up kind, ...)
  HUBSQL_BUSY = 1109,             // every connection to the database is in use for too long
  HUBSQL_LOGON_BUSY = 1110,       // too many logons wait for their password check; try again
};

inline bool HubSql_IsLostConnection(int32_t st) { return st >= 150 && st <= 199; }

// Logon block: three fixed 16-character fields, not necessarily NUL-terminated.
struct HubSql_Logon {
  char userid[16];
  char password[16];
  char address[16];
};
static_assert(sizeof(HubSql_Logon) == 48, "logon block is 48 bytes");

// Types of sqlda variables (sqlvar.sqltype). From 384 up they come in pairs: the odd type is the
// same type whose variable has a null indicator.
enum : int16_t {
  HUBSQL_TYPE_USHORT = 2,
  HUBSQL_TYPE_VARCHAR = 448,
  HUBSQL_TYPE_CHAR = 452,
  HUBSQL_TYPE_CSTR = 460,  // NUL-terminated CHAR
  HUBSQL_TYPE_FLOAT = 480,
  HUBSQL_TYPE_DECIMAL = 484,
  HUBSQL_TYPE_INTEGER = 496,  // 4 bytes, big-endian
  HUBSQL_TYPE_SMALLINT = 500,  // 2 bytes, big-endian
  HUBSQL_TYPE_DOUBLE = 1000,
  HUBSQL_TYPE_UINT = 1006,
  HUBSQL_TYPE_BINARY = 1008,
  HUBSQL_TYPE_NVARCHAR = 1018,
  HUBSQL_TYPE_NCHAR = 1022,
};

// The type without its null-indicator bit.
inline int HubSql_BaseType(int type) { return type > 383 ? (type & ~1) : type; }

// The numeric types (of a base type): values that a statement writes as numbers, without quotes.
inline bool HubSql_IsNumericType(int type) {
  switch (type) {
    case HUBSQL_TYPE_USHORT: case HUBSQL_TYPE_FLOAT: case HUBSQL_TYPE_DECIMAL: case HUBSQL_TYPE_INTEGER:
    case HUBSQL_TYPE_SMALLINT: case HUBSQL_TYPE_DOUBLE: case HUBSQL_TYPE_UINT: case HUBSQL_TYPE_BINARY:
      return true;
    default:
      return false;
  }
}

// The integer types among them (of a base type): the values a result document marks as numbers.
inline bool HubSql_IsIntegerType(int type) {
  return type == HUBSQL_TYPE_USHORT || type == HUBSQL_TYPE_INTEGER || type == HUBSQL_TYPE_SMALLINT ||
         type == HUBSQL_TYPE_UINT;
}

// Attribute list: a count, then that many (id, value) pairs.
enum { HUBSQL_MAX_ATTRS = 16 };
struct HubSql_AttrList {
  int32_t count;
  struct {
    int32_t id;
    int32_t value;
  } attr[HUBSQL_MAX_ATTRS];
};

// Result and input description. Layout to the byte: a 16-byte header with the number of variables
// at byte 12 and the number in use at byte 14, then one 80-byte entry per variable.
// Types: 448 VARCHAR, 452 CHAR, 460 NUL-terminated CHAR, 480 FLOAT, 496 INTEGER (4 bytes,
// big-endian), 500 SMALLINT (2 bytes, big-endian), 1018 NVARCHAR, 1022 NCHAR; 2, 1000, 1006, 1008 as
// the request's own input descriptions give them.
struct sqlvar {
  int16_t sqltype;    // 0
  int16_t sqllen;     // 2: current length of the value in sqldata
  int16_t capacity;   // 4: size of the data area
  char reserved1[10]; // 6
  char *sqldata;      // 16: the data area, owned by the request
  char reserved2[24]; // 24
  int16_t namelen;    // 48
  char name[30];      // 50: the column name, not NUL-terminated
};
static_assert(sizeof(sqlvar) == 80, "sqlvar entry is 80 bytes");

struct sqlda {
  char eyecatcher[8];  // 0
  int32_t reserved;    // 8
  int16_t sqln;        // 12: number of variables
  int16_t sqld;        // 14: number in use
  struct sqlvar sqlvar[1];  // 16: sqln entries
};
static_assert(offsetof(sqlda, sqln) == 12 && offsetof(sqlda, sqld) == 14 && offsetof(sqlda, sqlvar) == 16,
              "sqlda header layout");

// Completion exit of an asynchronous request: called once, from a worker thread of the client,
// with the status of the open (0 when the rows are ready).
struct HubSql_Exit {
  void (*fn)(void *arg, int32_t status);
  void *arg;
};

enum : uint32_t { HUBSQL_LOOKUP_HUB = 0x40000000 };
