// SQL access to a hub: the server's one way of talking SQL to a hub server. A DS_SQLRequest holds
// one SQL statement for one hub. It obtains a path (a logged-on connection) to the hub server:
// either the hub's shared path, created once and used by every statement that asks for it, or a
// private path made with the statement's own logon block. It then prepares the statement, creates
// the request, takes input values, opens it and gives access to the result description and rows.
// DS_SQLTransaction runs a statement without rows in one call; DS_SQLSelect fetches rows.
//
// Every failure status of the hub SQL client (and 2 for an invalid handle) is handed to the hub
// (WSQL_Hub::setGlobalPathStatus) before it is returned; the hub drops its shared path and its
// server path on lost connections (150 to 199), and login then finds the hub again and
// re-connects once.
//
// Results of the int operations: 0 success; -1 the object is in the wrong state or an argument is
// out of range (nothing is changed); 5 the hub could not be found by name; 107 the hub server does
// not support national languages; any other value is a hub SQL client status, passed on unchanged
// (2: invalid handle, 150-199: lost connection, 514: no more rows).
//
// Threads: one statement is used by one thread at a time; Lock/Unlock serialise the closing and
// dropping done from other threads (the registry's Done). login takes the hub's lock for the
// server path and shared path steps; the caller must not hold it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kshlst.h"
#include "platform/ksh_hubsql.h"

class WSQL_Hub;

// The hub SQL client as this unit calls it: one table of the client's operations. The real
// client is used unless a test installs its own table (a scripted hub) with DS_SetHubSqlApi.
struct DS_HubSqlApi {
  int32_t (*lookupHub)(uint32_t kind, const char *hubName, int32_t *matchCount, char *nodeName, size_t nodeCap,
                       char *address, size_t addrCap, HubSql_Handle *lookup);
  int32_t (*destroyLookup)(HubSql_Handle lookup);
  void (*defaultLogon)(HubSql_Logon *out);
  int32_t (*createPath)(const char *serverPath, const HubSql_Logon *logon, HubSql_Handle *path);
  int32_t (*destroyPath)(HubSql_Handle path);
  int32_t (*getPathAttributes)(HubSql_Handle path, HubSql_AttrList *list);
  int32_t (*setPathAttributes)(HubSql_Handle path, const HubSql_AttrList *list);
  int32_t (*prepareStatement)(HubSql_Handle path, const char *sql, HubSql_Handle *statement);
  void (*destroyStatement)(HubSql_Handle statement);
  int32_t (*createRequest)(HubSql_Handle path, int32_t kind, const HubSql_Exit *exit, HubSql_Handle statement,
                           HubSql_Handle *request, HubSql_Handle *cursor);
  int32_t (*getInputSQLDA)(HubSql_Handle request, sqlda **input);
  int32_t (*getOutputSQLDA)(HubSql_Handle cursor, sqlda **output);
  int32_t (*open)(HubSql_Handle request, sqlda *input);
  int32_t (*fetch)(HubSql_Handle cursor, sqlda *output);
  int32_t (*close)(HubSql_Handle request);
  int32_t (*dropRequest)(HubSql_Handle request);
  bool (*isValid)(HubSql_Handle h);
};

// The table in use (never null).
const DS_HubSqlApi *DS_GetHubSqlApi();
// Installs api for every later call (tests); null restores the real hub SQL client. The table
// must outlive its use.
void DS_SetHubSqlApi(const DS_HubSqlApi *api);

// Types of sqlda variables this unit converts input values for.
enum : int16_t {
  DS_TYPE_USHORT = HUBSQL_TYPE_USHORT,
  DS_TYPE_VARCHAR = HUBSQL_TYPE_VARCHAR,
  DS_TYPE_CHAR = HUBSQL_TYPE_CHAR,
  DS_TYPE_CSTR = HUBSQL_TYPE_CSTR,
  DS_TYPE_FLOAT = HUBSQL_TYPE_FLOAT,
  DS_TYPE_INTEGER = HUBSQL_TYPE_INTEGER,
  DS_TYPE_SMALLINT = HUBSQL_TYPE_SMALLINT,
  DS_TYPE_DOUBLE = HUBSQL_TYPE_DOUBLE,
  DS_TYPE_UINT = HUBSQL_TYPE_UINT,
  DS_TYPE_BINARY = HUBSQL_TYPE_BINARY,
  DS_TYPE_NVARCHAR = HUBSQL_TYPE_NVARCHAR,
  DS_TYPE_NCHAR = HUBSQL_TYPE_NCHAR,
};

class DS_SQLRequest {
 public:
  // Progress of the statement (also the hub's globalState, where only Idle and LoggedOn occur).
  enum SQLSTATE : int32_t { Idle = 0, LoggedOn = 1, Created = 2, Opened = 3 };

  // Width of each field of the logon block.
  static constexpr int LOGON_FIELD = 16;

  // Borrows hub and sqlText (both must outlive the statement). State Idle, private path, the
  // logon block set to the client's default logon block.
  DS_SQLRequest(WSQL_Hub *hub, const char *sqlText);
  // Drops an open or created request, releases the prepared statement and a private path (never
  // the shared path); a failure to release the private path is handed to the hub.
  virtual ~DS_SQLRequest();
  DS_SQLRequest(const DS_SQLRequest &) = delete;
  DS_SQLRequest &operator=(const DS_SQLRequest &) = delete;

  // Asks for the hub's shared path; call before login.
  void useGlobalPath() { useGlobal_ = 1; }
  bool usesGlobalPath() const { return useGlobal_ != 0; }

  // The 48-byte logon block: user id (16 characters), password (16), client address (16); fixed
  // width, not necessarily terminated. Callers copy at most 16 characters into each field.
  char *loginId() { return reinterpret_cast<char *>(&logon_); }
  // Fills the three fields (null leaves a field as it is; the rest of each field is zeroed).
  // Returns 0, or -1 (nothing changed) when a value is longer than 16 characters: a longer user
  // id or password is refused, never cut into a different one.
  [[nodiscard]] int setLogon(const char *userid, const char *password, const char *address);

  // Obtains a path: the shared path (useGlobalPath) or a private one made with the logon block.
  // Bit 0 of flags (SOAP method requests): a request that asked for the shared path moves to a
  // private path when the hub validates users. On success the state is LoggedOn. State Idle
  // required, else -1.
  [[nodiscard]] int login(int flags);

  // Prepares the statement and creates the request (kind is always 0; exit, when not null, makes
  // the request asynchronous). State LoggedOn required, else -1. On success Created; on failure
  // on a private path the path is released and the state is Idle.
  [[nodiscard]] virtual int create(int kind, const HubSql_Exit *exit);

  // Input variables of the created request (0-based index); state Created required, else -1.
  // int form: the variable must be INTEGER (496); its 4 bytes receive the value (big-endian).
  [[nodiscard]] int setInputValue(int index, int value);
  // text form: length -1 means text is a terminated string; otherwise length characters. Text
  // variables (448, 1018, 452, 1022, 460 and every type without a conversion) receive the
  // characters, at most the variable's capacity; the numeric types (496, 500, 2, 1006, 480,
  // 1000) and 1008 with a "0x" text convert the text, which must then be given with length -1
  // and must be a whole number (else -1).
  [[nodiscard]] int setInputValue(int index, const char *text, int16_t length);
  // raw form: copies length bytes and sets the variable's length; -1 when length is negative or
  // above the variable's capacity.
  [[nodiscard]] int setInputValue(int index, const void *data, int16_t length);
  // Resets one input variable (CHAR types to blanks, VARCHAR untouched, others to zero bytes) and
  // returns its entry, or null when not Created or index is out of range.
  sqlvar *cleanInputValue(int index);

  // State Created required; on success Opened. On failure the request is dropped and, on a
  // private path, the path released (state LoggedOn, or Idle for a private path).
  [[nodiscard]] int open();
  // State Opened required; afterwards Created whatever the outcome.
  int close();
  // State Created required; afterwards LoggedOn whatever the outcome.
  int drop();

  // The result description (null until created; owned by the request until drop).
  sqlda *getOutputSQLDA() const { return outputSQLDA_; }
  sqlda *getInputSQLDA() const { return inputSQLDA_; }
  SQLSTATE CurrentState() const { return state_; }
  const char *getSQLText() const { return sqlText_; }
  WSQL_Hub *getHub() const { return hub_; }
  // The per-statement lock, held by the registry's Done while closing and dropping.
  void Lock() { lock_.get(); }
  void Unlock() { lock_.release(); }

 protected:
  // Hands a failure status to the hub (nothing for 0) and returns it.
  int report(int status);
  // The fetch itself (state Opened, else -1); failures are handed to the hub.
  [[nodiscard]] int fetchRow();

 private:
  [[nodiscard]] int sharedPathStep(int flags, int *retry, const char *serverPath);
  [[nodiscard]] int privatePathStep(int *retry, const char *serverPath);
  void releasePrivatePath();

  SQLSTATE state_ = Idle;
  HubSql_Handle cursorHandle_{0, nullptr};
  HubSql_Handle *cursorHandleRef_ = &cursorHandle_;
  HubSql_Handle pathHandle_{0, nullptr};
  HubSql_Handle statementHandle_{0, nullptr};
  HubSql_Handle requestHandle_{0, nullptr};
  sqlda *inputSQLDA_ = nullptr;
  sqlda *outputSQLDA_ = nullptr;
  HubSql_Logon logon_{};
  const char *sqlText_;
  WSQL_Lock lock_;
  int16_t useGlobal_ = 0;
  WSQL_Hub *hub_;
};

// A statement that returns no rows (INSERT, UPDATE, DELETE).
class DS_SQLTransaction : public DS_SQLRequest {
 public:
  DS_SQLTransaction(WSQL_Hub *hub, const char *sqlText) : DS_SQLRequest(hub, sqlText) {}
  ~DS_SQLTransaction() override;
  // open, then close when the open succeeded; the first failure is returned.
  [[nodiscard]] int executeTransaction();
};

// A statement whose rows are fetched.
class DS_SQLSelect : public DS_SQLRequest {
 public:
  DS_SQLSelect(WSQL_Hub *hub, const char *sqlText) : DS_SQLRequest(hub, sqlText) {}
  ~DS_SQLSelect() override;
  // State Opened required, else -1. Fetches the next row into the output description's data
  // areas; 514 when no row is left (any non-zero status ends the rows).
  [[nodiscard]] int fetch();
  // Copies the current row's value of column (0-based, below the number in use) into buffer,
  // which must hold the column's current length; returns 0 or -1.
  [[nodiscard]] int GetOutputValue(int column, void *buffer);
  // The same with the buffer's size: -1 when the value does not fit. *length (when not null)
  // receives the number of bytes copied.
  [[nodiscard]] int GetOutputValue(int column, void *buffer, size_t size, size_t *length);
};
