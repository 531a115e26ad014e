// The hub SQL client: the only way the server talks SQL to a hub. Below this interface sits the
// hub engine (the hub dialect over SQLite or PostgreSQL); nothing above it knows which backend
// answers. Every operation returns a 32-bit status: 0 success; the other values and their texts
// are listed in HubSql_Status below (150 to 199 always mean a lost connection to the hub server).
//
// Threads: every operation may be called from any thread. A path may be shared by many threads at
// once (the hub's shared path); a request and its cursor are used by one thread at a time.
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

// A text for a status, for trace lines and tool output. Never null.
const char *HubSql_StatusText(int32_t status);

inline bool HubSql_IsLostConnection(int32_t st) { return st >= 150 && st <= 199; }

// Logon block: three fixed 16-character fields, not necessarily NUL-terminated.
struct HubSql_Logon {
  char userid[16];
  char password[16];
  char address[16];
};
static_assert(sizeof(HubSql_Logon) == 48, "logon block is 48 bytes");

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

bool HubSql_IsValid(HubSql_Handle h);

// Finds a hub by NEX name in the hub directory. On 0: matchCount, the first match's node name and
// socket address (NUL-terminated, cut to the given capacities), and a look-up handle to release.
int32_t HubSql_LookupHub(uint32_t kind, const char *hubName, int32_t *matchCount, char *nodeName, size_t nodeCap,
                         char *address, size_t addrCap, HubSql_Handle *lookup);
int32_t HubSql_DestroyLookup(HubSql_Handle lookup);

void HubSql_DefaultLogon(HubSql_Logon *out);

// Opens a path (a logged-on connection) to the hub named by the server path text.
int32_t HubSql_CreatePath(const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path);
int32_t HubSql_DestroyPath(HubSql_Handle path);
int32_t HubSql_GetPathAttributes(HubSql_Handle path, HubSql_AttrList *list);
int32_t HubSql_SetPathAttributes(HubSql_Handle path, const HubSql_AttrList *list);

int32_t HubSql_PrepareStatement(HubSql_Handle path, const char *sql, HubSql_Handle *statement);
// Why the hub refused the last statement this thread prepared: its status (0 when the last
// prepare succeeded or none ran) and the hub's reason (table and column names and offsets, never
// the statement's values), for the error a caller shows its client. The text is valid until
// this thread prepares the next statement.
int32_t HubSql_LastRefusal(const char **reason);
// Forgets this thread's last refusal, so that a request that fails before it prepares a
// statement is not given the reason of an earlier one.
void HubSql_ForgetRefusal();
void HubSql_DestroyStatement(HubSql_Handle statement);

// kind is always 0. exit, when not null, makes the request asynchronous: HubSql_Open returns at
// once and the exit is called when the rows are ready or the open failed.
int32_t HubSql_CreateRequest(HubSql_Handle path, int32_t kind, const HubSql_Exit *exit, HubSql_Handle statement,
                             HubSql_Handle *request, HubSql_Handle *cursor);
// The descriptions belong to the request, with their data areas, until HubSql_DropRequest.
int32_t HubSql_GetInputSQLDA(HubSql_Handle request, sqlda **input);
int32_t HubSql_GetOutputSQLDA(HubSql_Handle cursor, sqlda **output);
int32_t HubSql_Open(HubSql_Handle request, sqlda *input);
// On 0 the next row is in the data areas and lengths of output; 514 when no row is left.
int32_t HubSql_Fetch(HubSql_Handle cursor, sqlda *output);
int32_t HubSql_Close(HubSql_Handle request);
int32_t HubSql_DropRequest(HubSql_Handle request);
