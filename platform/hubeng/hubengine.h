// The hub engine: the stand-in hub behind the hub SQL client. It knows the hub's tables (from the
// schema file), opens hub databases by URI (creating and seeding the demo hub in a new one),
// compiles statements of the hub dialect into plans checked against the schema, and runs plans
// with the hub's behaviour: routing of product tables to managed systems, history tables, node
// answers of SYSTEM.SYSAPPLS, the current situation status, command tables and the hub's clock.
//
// URIs: "sqlite:PATH" (relative to the working folder) and "postgresql://..." (libpq syntax; a
// query item "schema=NAME" puts the hub's tables in that schema, the rest goes to libpq).
//
// Threads: a HubDatabase is shared by every path to it and may be used by any thread; a plan is
// read-only once compiled; a HubRun belongs to one request and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hubeng/hubbackend.h"
#include "platform/hubeng/hubdialect.h"
#include "platform/ksh_hubtypes.h"

struct HubColumn {
  std::string name;
  int16_t type = 452;  // 452, 448, 496, 500, 1022, 1018
  int16_t cap = 0;     // data area size in bytes
};

enum class HubTableKind : uint8_t { Hub, System, Product };
enum class HubTableRole : uint8_t { Plain, Clock, PerNode, StatusHistory, Command, AccessList, Catalog };

struct HubTable {
  std::string appl;
  std::string name;
  std::string full;     // APPL.NAME
  std::string backend;  // name of the backend table
  HubTableKind kind = HubTableKind::Hub;
  HubTableRole role = HubTableRole::Plain;
  bool isHistory = false;                // the history table of a product table
  const HubTable *history = nullptr;     // product tables: their history table
  std::vector<HubColumn> columns;
  int find(const std::string &column) const;  // index or -1
};

// The tables of the schema file, read once (KSH_HUB_DATA names the folder holding schema.sql and
// seed.sql; the default is the source tree's data/hub). 0, or a status with *err.
[[nodiscard]] int32_t HubEng_Schema(const std::vector<HubTable> **tables, std::string *err);

class HubDatabase;

// The database behind a URI, opened on first use (a SQLite file that does not exist is created with
// the demo hub; a PostgreSQL database or schema without the hub's tables gets them and the demo hub).
// The same object is returned for the same URI while anyone holds it. Statuses: 0; 5 for a URI of
// no known form; 150 to 199 when the database cannot be reached; engine statuses with *err.
[[nodiscard]] int32_t HubEng_Database(const std::string &uri, std::shared_ptr<HubDatabase> *out, std::string *err);

// The URI with any password removed, for trace lines and messages.
std::string HubEng_MaskUri(const std::string &uri);

// Proves the database answers: a connection (a new one when none is idle) reads the hub's
// settings table. 0, or 150 to 199 when it cannot be reached.
[[nodiscard]] int32_t HubEng_Check(const std::shared_ptr<HubDatabase> &db, std::string *err);

// Settings of the hub: path attributes (100, 110, 103, 111, 108, 11, 12; 0 for others), the hub's
// node id and whether it validates logons by its own setting (hubs other than the host's own).
int32_t HubEng_Attribute(const HubDatabase &db, int32_t id);
std::string HubEng_NodeId(const HubDatabase &db);
bool HubEng_ValidatesBySetting(const HubDatabase &db);

// Checks a user id and password against the hub's users (salted password hashes). 0 when they
// match; HUBSQL_LOGON_REFUSED when the user is unknown or the password wrong (both after the same
// hash work: an unknown user is checked against a dummy hash); HUBSQL_LOGON_BUSY, at once, when
// the hashing pool (KSH_LOGON_HASHES at a time) is busy and KSH_LOGON_QUEUE checks already wait
// for it; 150 to 199 or an engine status when the users could not be read. A logon that matched
// before is answered from memory, without hashing and without waiting.
[[nodiscard]] int32_t HubEng_CheckLogon(const std::shared_ptr<HubDatabase> &db, const std::string &user, const std::string &password,
                                        std::string *err);
// Sizes the hashing pool: slots hashes at once (1 to 64) and queue checks waiting (0 to 1024);
// out-of-range values keep the current ones. The settings KSH_LOGON_HASHES (2) and
// KSH_LOGON_QUEUE (8) give them at first use; call this only while no logon is being checked.
void HubEng_SetLogonPool(int slots, int queue);
// Adds a user or changes its password (1 to 16 characters each); only the hash is stored.
[[nodiscard]] int32_t HubEng_SetUser(const std::shared_ptr<HubDatabase> &db, const std::string &user, const std::string &password,
                                     std::string *err);
// Sets the hub's own validation setting (YES or NO), read by HubEng_ValidatesBySetting.
[[nodiscard]] int32_t HubEng_SetValidate(const std::shared_ptr<HubDatabase> &db, bool validate, std::string *err);

// A compiled statement.
struct HubPlan {
  HubStatement st;
  const HubTable *table = nullptr;  // the history table for HISTORY()
  std::vector<HubColumn> outputs;   // result columns (SELECT)
  std::vector<int> outputIndex;     // their index in table->columns
  std::vector<HubColumn> inputs;    // one per input marker, in order
  std::vector<int> targetIndex;     // INSERT columns / SET targets: index in table->columns
  bool hasNodeList = false;         // a SYSTEM.PARMA("NODELIST", ...) setting
  std::string nodeList;
  bool runsCommand = false;         // a command-table SELECT with a CLCMD condition
};

// Parses and checks a statement. 0; HUBSQL_SYNTAX_ERROR, HUBSQL_UNKNOWN_TABLE (also for the
// engine's internal tables), HUBSQL_UNKNOWN_COLUMN, HUBSQL_BAD_VALUE, HUBSQL_NOT_ALLOWED, each
// with a message in *err. loader is set only by the demo hub's loader.
[[nodiscard]] int32_t HubEng_Compile(const char *sql, size_t len, bool loader, std::shared_ptr<const HubPlan> *out,
                                     std::string *err);

// Builds an sqlda (header plus one 80-byte entry per column, data areas allocated with it) for
// columns: names, types and capacities filled; CHAR data blank-filled with its length at the
// capacity, other lengths 0. Free with HubEng_FreeSqlda.
sqlda *HubEng_NewSqlda(const std::vector<HubColumn> &cols);
void HubEng_FreeSqlda(sqlda *da);

// Who runs a plan. On a path to a hub that validates logons (validated true) the acting user of
// every row the plan records (a command row, an operator message, a threshold override, an
// activation) is user, the one that logged on, empty for the server's own logon; a statement
// that names anyone else as acting user (an ACTSECURE condition of a command, an acting-user value
// written) is refused with HUBSQL_NOT_ALLOWED. Without validation the statement's names stand.
struct HubActor {
  bool validated = false;
  std::string user;
};

// One execution of a plan: open, fetch the rows, close. Owned by one request.
class HubRun {
 public:
  HubRun();
  ~HubRun();
  HubRun(const HubRun &) = delete;
  HubRun &operator=(const HubRun &) = delete;

  // Runs the plan with the values of input (the plan's input sqlda: CHAR values up to their
  // length with trailing blanks dropped, VARCHAR values of their length, integers big-endian).
  // Statements without rows are complete on return. actor is who runs it (see HubActor). 0, 150
  // to 199, or an engine status with *err.
  [[nodiscard]] int32_t open(const std::shared_ptr<HubDatabase> &db, const std::shared_ptr<const HubPlan> &plan,
                             const sqlda *input, const HubActor &actor, std::string *err);
  // The next row into output (the plan's output sqlda): 0, HUBSQL_NO_MORE_ROWS at the end, or a
  // status with *err.
  [[nodiscard]] int32_t fetch(sqlda *output, std::string *err);
  // Ends the rows and gives the connection back. Safe to call more than once.
  void close();
  bool isOpen() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The hub's time stamp CYYMMDDHHMMSSMMM of now, in local time or UTC.
std::string HubEng_TimeStamp(bool utc);

// For tests: closes every idle connection of every database (so that a restarted server or a
// replaced file is met by fresh connections).
void HubEng_DropIdleConnections();
