// The request: one client request executed against one hub. A WSQL_Request holds the SQL text
// generated from the parsed request record (kshsqlgen.cpp), the statements that run it
// (DS_SQLRequest) and the response writer it answers through; it writes the result document
// (this unit and kshrow.cpp). Every request registers itself in a process-wide registry while it
// exists. Most requests live for one HTTP exchange; a persisted request stays registered after
// its first answer under an integer handle that its client sends back to fetch again, until the
// expiry thread deletes it after KSH_REQUEST_EXPIRY seconds without use (default 3600).
//
// Order of use: constructor, InitReq (or InitializeAuxReq), Start, then Fetch + Process (SOAP and
// meta requests), WriteResponse (query strings) or GetResults (hub caches), then Done and delete
// (or deactiveRequest for a persisted request that ran well).
//
// Lock order, the one place it is written down:
//   1. the registry mutex (requestListMutex: walks by the registry itself and handle look-ups)
//   2. the handle mutex (makes "convert a handle, then use the request" atomic against the
//      request's destruction; taken by locateRequest, Exit and the destructor, never held while
//      waiting)
//   3. a request's event mutex (WaitEvent of an asynchronous request)
//   4. the registry timer's mutex (requestListTimer)
// The request list has its own internal lock, taken inside each list operation only, so the
// constructor and destructor do not take the registry mutex. A statement's own lock
// (DS_SQLRequest::Lock) is taken by Done with none of the above held by Done itself. The hub's
// lock and the hub cache lock are taken below all of these (by the statements and node cache).
//
// Errors visible to the client are recorded on the response writer where they are found (the
// writer keeps the first); the functions below say which ones do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/kshlst.h"
#include "platform/ksh_hubsql.h"

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_Table;
class WSQL_Column;
class DS_SQLRequest;
class DS_SQLSelect;
class SqlText;
struct WSQL_Request_t;

enum : int {
  WSQL_SQL_MAX = 8095,          // longest statement; the text buffer holds one more byte
  WSQL_REQ_CANCELLED = 1009,    // posted to a waiting request that is cancelled
  WSQL_REQ_DEFAULT_EXPIRY = 3600,
};

// requestType bits the request adds (the front end sets the others, see kshrec.h).
enum : uint32_t {
  WSQL_RT_ASYNC = 0x00200000u,     // main statement completes through the exit; waits on event
  WSQL_RT_PERSIST = 0x00100000u,   // set with WSQL_RT_ASYNC for persisted requests
  WSQL_RT_INPUT = 0x00800000u,     // statement built with "?" markers, values via buildInput
  WSQL_RT_SINGLEQ = 0x00400000u,   // SELECT literals use the single quote
  WSQL_RT_SELECT = 0x08000000u,
  WSQL_RT_INSERT = 0x04000000u,
  WSQL_RT_DELETE = 0x02000000u,
  WSQL_RT_UPDATE = 0x01000000u,
};

// status bits.
enum : uint32_t {
  WSQL_RS_PERSISTED = 0x80000000u,
  WSQL_RS_ACTIVE = 0x40000000u,
  WSQL_RS_TERMCANCEL = 0x00000800u,  // cancelled by terminate, which waits for the destructor
  WSQL_RS_WAITING = 0x00000100u,     // waiting for the hub (asynchronous open)
};

// One result column as the row writer uses it.
struct WSQL_RowColumn {
  WSQL_Column *column;
  const char *attr;  // element name
  size_t attrLen;
  int scale;
  bool results;  // the RESULTS column
  std::vector<std::pair<const char *, const char *>> enums;  // (raw value, text) of the catalog
  bool timestamp = false;  // holds hub time stamps (JSON rows add an ISO 8601 twin)
  std::string jsonKey{};   // "attr": as JSON rows write it, and its time stamp twin's ("" when none)
  std::string jsonTwinKey{};
};

// Kinds of rows GetResults turns into cache objects.
enum ResultsType { SitTemplates = 0, ManagedObjects = 1, Nodes = 2 };

class WSQL_Request {
 public:
  // ---- registry ----
  // Creates the registry and starts the expiry thread; reads KSH_REQUEST_EXPIRY. Called once at
  // server start. Returns the thread-creation result (0 on success). A second call while the
  // registry exists returns 0 and does nothing.
  [[nodiscard]] static int initialize();
  // Cancels requests waiting for the hub (1009; at most 1 second each), deletes parked persisted
  // requests, waits at most 10 seconds for active ones, stops the expiry thread and releases the
  // registry (the list is kept when requests are still present). Returns 0.
  static int terminate();
  // Resumes a persisted request for a new exchange: the request whose handle this is, when it is
  // persisted, not active, and was created by the user id userid with the password password
  // (each bounded to 16 characters and compared in constant time; null counts as empty). For
  // anyone else the handle is unknown. On success the request is active again and answers
  // through server. Returns the request or null.
  static WSQL_Request *locateRequest(uint32_t handle, WSQL_HttpServer *server, const char *userid,
                                     const char *password);
  // The completion exit the hub SQL client calls for asynchronous statements: posts status to
  // the request whose handle parameter carries, when it is still that request.
  static void Exit(void *parameter, int32_t status);
  // Number of registered requests (0 when the registry is not initialised).
  static int registeredCount();
  // Number of registered requests that are persisted (waiting for their client or being
  // resumed). Takes the registry mutex and the handle mutex.
  static int persistedCount();

  // Registers the new request: active, with a fresh handle. server may be null (hub caches).
  WSQL_Request(WSQL_Hub *hub, WSQL_HttpServer *server);
  // Unregisters; deletes the statements and an owned table; wakes a terminating server that
  // waits for this request.
  virtual ~WSQL_Request();
  WSQL_Request(const WSQL_Request &) = delete;
  WSQL_Request &operator=(const WSQL_Request &) = delete;

  // Closes (unless code is 1009: cancelled) and drops the statements. Takes each statement's
  // lock. Returns 0.
  int Done(int code);

  void setExpiry();
  bool hasExpired(time_t now) const { return now >= expiry_; }
  bool isActive() const { return (status_ & WSQL_RS_ACTIVE) != 0; }
  bool isPersisted() const { return (status_ & WSQL_RS_PERSISTED) != 0; }
  void deactiveRequest() { status_ &= ~WSQL_RS_ACTIVE; }
  uint32_t getType() const { return requestType_; }
  uint32_t getHandle() const { return handle_; }
  uint32_t getStatus() const { return status_.load(); }
  WSQL_Hub *getHub() const { return hub_; }
  WSQL_HttpServer *getServer() const { return server_; }
  const char *getSQLText() const { return sqlText_; }
  WSQL_Table *getTable() const { return table_; }
  DS_SQLSelect *getStatement() const { return request_; }
  // The record of the current call (borrowed; valid only during that call). A resumed request
  // gets the record of its new exchange through setRecord.
  WSQL_Request_t *getRecord() const { return record_; }
  void setRecord(WSQL_Request_t *record) { record_ = record; }

  // ---- SQL generation (kshsqlgen.cpp) ----
  // Finds the table, copies the request's part of the record (kept by address for the call),
  // generates the statement for action ("insert", "delete", "update"; anything else a SELECT)
  // and creates the main statement. Returns 0; 5 unknown table or object (client error "Invalid
  // object name"), or a statement the managing system cannot answer (server error "Managing
  // system not online"), or nothing to write; 6 a value or name refused (client error); 7 a
  // statement that would not fit in 8095 characters (client error; nothing is run); 8 abnormal
  // end.
  [[nodiscard]] int InitReq(WSQL_Request_t *record, const char *action);
  // The same with the action already parsed (WSQL_ParseAction(action).anyCase): the driver's form.
  [[nodiscard]] int initRequest(WSQL_Request_t *record, uint32_t actions);
  // For server-side queries of the hub caches: the main statement becomes a select over sql
  // (copied; at most 8095 characters, else 7). No credentials: the shared path is used.
  [[nodiscard]] int InitializeAuxReq(const char *sql);
  // The node cache's part of a SELECT, looked up before its text is written: the routing node
  // of a target (set as the record's thrunode, the text kept by the request) and whether its
  // managing system is offline; for all targets the nodes of the AT clause. Nothing for a raw
  // statement or a hub table. Always 0; records nothing (generation reports an offline system).
  [[nodiscard]] int resolveRoute(WSQL_Request_t *record);
  // Writes sqlText for a SELECT from the record and the route resolveRoute found; no I/O. 0; 5
  // system not online (server error recorded); 6 refused value or name (client error
  // recorded); 7 too long (client error recorded).
  [[nodiscard]] int buildSQL(WSQL_Request_t *record);
  [[nodiscard]] int buildInsertSQL(WSQL_Request_t *record);
  [[nodiscard]] int buildUpdateSQL(WSQL_Request_t *record);
  [[nodiscard]] int buildDeleteSQL(WSQL_Request_t *record);
  // The operator written for a filter's operator word (EQ NE GE LE LT GT AND OR LIKE, any case;
  // the symbols = <> >= <= < > stand for themselves); "" for anything else. Never null.
  static const char *filterOper(const char *oper);
  // Fills the input variables of the main statement from the record (and the sub-query row).
  // The last input's result: 0, or 1 for a value the statement refused.
  [[nodiscard]] int buildInput(WSQL_Request_t *record);
  // A copy of table with a column WRITETIME ("Write_Time", type 452) in front. Caller owns it.
  static WSQL_Table *CreateHistoricalTable(const WSQL_Table *table);

  // ---- execution and result document ----
  // Log-on, access check, statement creation and input values. 0; 5 nothing to run; 6 refused
  // (client error "Hub User Access List Validation Failed.", or "Missing Userid or Password for
  // NEX validation." for a client request without credentials on a hub that validates users) or
  // protocol error; a log-on status
  // (client error "NEX logon validation failed.", "HUB Version is incompatible." or "Unable to
  // connect to NEX."); another hub status.
  [[nodiscard]] int Start();
  // True after Start failed because the hub refused the request's logon or the request had no
  // credentials for a hub that validates users (the query-string answer is then the 401 page).
  bool logonRefused() const { return logonRefused_; }
  // True for the logon statuses that mean the user id or password was refused.
  static bool isLogonRefusal(int status);
  // 0 when the request's user may run it on the hub, 6 otherwise. Writing methods, writing
  // actions and raw SQL that is not a SELECT need update access.
  [[nodiscard]] int verifyUser();
  // True when a request made of rec with action would change something: the status, activation,
  // operator-message and threshold methods, the meta methods, the actions "insert", "delete" and
  // "update", a raw statement (rec->sql) that is not one SELECT or that names a command table,
  // and a structured request that may run threshold commands. Reads the record only, so that it
  // also answers for a request refused before it ran (the audit trail asks it).
  static bool recordChangesHub(const WSQL_Request_t *rec, const char *action);
  int Process(const char *action);
  // Writes one TABLE element into the response buffer. Returns the statement's status (server
  // error "Request has been cancelled" or "Unable to open request (%d)" recorded).
  [[nodiscard]] int Fetch(const char *action, bool flag);
  // The same with the action already parsed (QV_A_* bits, any case).
  [[nodiscard]] int fetch(uint32_t actions, bool flag);
  // Writes and sends the whole REQUEST document of a query-string request. 0; or, when the
  // statement cannot be opened or its rows end early, that status with nothing sent (the caller
  // sends its error page; the audit trail keeps the status). A JSON answer carries its own error
  // and returns 0.
  [[nodiscard]] int WriteResponse();
  // The same with the action already parsed (QV_A_* bits, any case); WriteResponse parses the
  // query item "action". The same result.
  [[nodiscard]] int writeResponse(uint32_t actions);
  int buildEventsXML();
  // Rows of the main statement as a new list of SitTemplate, ManagedObj or Node objects (the
  // caller owns list and objects), or null when there were none. For Nodes, buffer (length
  // characters and a terminator) receives the routing node's name of a "V" row.
  LinkedList *GetResults(ResultsType type, char *buffer, int length);

  // ---- result rows (kshrow.cpp) ----
  // Matches the output columns with the catalog before the first row (adds columns to dynamic
  // tables). Fills columns_.
  void cacheAttributes(const sqlda *out);
  // Appends one ROW element for the current row. Returns 0 (1 when the writer ran out of memory).
  int writeRow(const sqlda *out);
  // The same row as one JSON object (kshrow.h tells the form). 0, or 1 when memory is short.
  int writeRowJson(const sqlda *out);
  // JSON answers (the writer's jsonAnswer): the table's object start
  // {"table":..,"object":..[,"handle":N],"rows":[ ; the rows of the open statement, separated
  // by commas (records "Unable to fetch rows" like fetchRows, and memory shortage); and the
  // whole query-string answer (open, rows, "]}", sent as application/json). Each returns 0.
  int appendJsonTableStart(bool withHandle);
  int fetchRowsJson();
  int writeJsonAnswer();
  // Expands a RESULTS value into TABLE elements. 0, or 6 for a malformed value (what was
  // appended stays).
  int writeResultColumn(const char *data, int length);
  // A big-endian signed integer of 1, 2 or 4 bytes; 0 for any other length.
  static int getInt(const char *data, int length);

  // Placeholder for result columns the catalog does not know (element name "UNKNOWN").
  static WSQL_Column *unknownColumn();

 protected:
  // The writer for appends: the request's server. Null for hub-cache requests.
  WSQL_HttpServer *server_ = nullptr;

 private:
  friend struct WSQL_SqlGenAccess;
  static void *deleteExpiredRequests(void *arg);
  void describe(char *out, size_t cap) const;
  int runSubQueryForm(int flags);
  // Records the client error of a SOAP request without credentials on a hub that validates
  // users (status 401) and returns 6.
  int refuseMissingCredentials();
  // 0, or the status that ended the rows early (recorded as a server error).
  int fetchRows(uint32_t actions, bool echoQueryItems);
  int writeRowAs(const sqlda *out, bool json);
  void appendQueryEcho();
  int appendTableStart(bool withHandle);
  const char *quoteFor() const;
  // The parts of a SELECT's text, in order (buildSQL); each returns 0 or its refusal.
  int sqlRaw(WSQL_Request_t *rec, SqlText &out);
  int sqlColumns(WSQL_Request_t *rec, SqlText &out);
  int sqlFrom(WSQL_Request_t *rec, SqlText &out);
  int sqlParma(WSQL_Request_t *rec, SqlText &out);
  int sqlFilters(WSQL_Request_t *rec, SqlText &out);
  // Adds the run-time table this request was made for to the catalog (an empty table of that
  // name, within the bound of run-time tables), once the hub has accepted its statement.
  void publishRuntimeTable();

  char sqlText_[WSQL_SQL_MAX + 1];
  WSQL_Table *table_ = nullptr;
  DS_SQLSelect *request_ = nullptr;
  DS_SQLSelect *subRequest_ = nullptr;
  uint8_t parseResults_ = 0;
  uint8_t ownsTable_ = 0;
  uint32_t requestType_ = 0;
  WSQL_Hub *hub_ = nullptr;
  char *credentials_ = nullptr;
  WSQL_Request_t *record_ = nullptr;
  uint32_t handle_ = 0;
  // Renewed by the request's own thread at each fetch, read by the expiry thread at any time.
  std::atomic<time_t> expiry_{0};
  // status bits; WAITING and TERMCANCEL change only under event_'s mutex
  std::atomic<uint32_t> status_{0};
  char userid_[16] = {};
  char password_[16] = {};
  char clientAddress_[16] = {};
  HubSql_Exit exitRecord_{nullptr, nullptr};
  WaitEvent event_;
  bool eventReady_ = false;
  uint32_t methods_ = 0;   // the record's methods, kept for the access check
  bool rawSql_ = false;    // the statement came from "sql" / QV_SQL
  bool logonRefused_ = false;  // Start failed for want of acceptable credentials
  std::string routeNode_;  // the routing node found for a target (the record points at it)
  // What resolveRoute found for the SELECT being generated.
  struct Route {
    bool offline = false;              // the target's managing system is known to be offline
    std::vector<std::string> atList;   // all targets: the nodes of the AT clause, in order
  };
  Route route_;
  std::string runtimeTableName_;  // a run-time table to add to the catalog once the hub accepts
  // Result columns of the current answer, in output order, with what the row writer needs of
  // each (the column is borrowed from the table, or the placeholder). Built once per answer by
  // cacheAttributes, so that writing a row takes no lock and allocates nothing.
  std::vector<WSQL_RowColumn> columns_;
};
