// SQL generation: turns a parsed request record into one statement of the hub's dialect, written
// into the request's 8096-byte text: a SELECT for queries (column list, FROM with an AT routing
// clause and HISTORY(), SYSTEM.PARMA settings and filters), or an INSERT, UPDATE or DELETE.
//
// Every piece goes through SqlText, which refuses a piece that would not fit instead of cutting
// it, so a statement is either whole or refused with 7. Client text reaches the statement only
// as quoted literals (a quote inside doubles), as numbers checked to be numbers, or as names
// checked to be plain names.
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "common/kshrc.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/exec/kshreq.h"
#include "server/exec/kshsqlgen.h"
#include "server/request/kshrec.h"
#include "server/request/kshhostf.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

// Each request gets its statement here. initRequest finds or makes the table, picks one builder by
// action, and creates request_ from the finished sqlText_. A SELECT passes through resolveRoute
// first, which asks the node source where to send it, so that buildSQL can write text from the
// record and route_ alone. Builders append through SqlText and may ignore single results, because
// an overflow sticks and is checked before they finish. When the statement carries "?" markers,
// buildInput binds the values afterwards in the order the markers were written, and
// publishRuntimeTable puts the name of a table new to the catalog there.
KSH_TRACE_UNIT("kshsqlgen");

namespace {

// One operator as a request may spell it, and the text that goes into the statement for it. Only
// the second string is ever written, so the client's own spelling does not reach the SQL.
struct OperWord {
  const char *given;
  const char *written;
};

const OperWord kOperators[] = {
    {"EQ", "="},     {"NE", "<>"},  {"GE", ">="},  {"LE", "<="}, {"LT", "<"}, {"GT", ">"},
    {"AND", "AND"},  {"OR", "OR"},  {"LIKE", "LIKE"},
    // The symbols stand for themselves (the method set-ups write them directly).
    {"=", "="},      {"<>", "<>"},  {">=", ">="},  {"<=", "<="}, {"<", "<"},  {">", ">"},
};

// Node list that supplies both the all-targets AT clause and the refresh before a second routing
// lookup.
const char kAllNex[] = "*ALL_NEX";
// writeTarget returns this very array and buildUpdateSQL compares the pointer with it, so it must
// stay one object and not be replaced by equal text elsewhere.
const char kHubTarget[] = "*HUB";

// The prefix is compared with its dot and with letter case. Hub tables are read at the hub, so
// they get neither a node lookup nor an all-targets AT list.
bool isHubTable(const char *name) { return strncmp(name, "O4SRV.", 6) == 0; }


}  // namespace

// ---- statement text ----

bool SqlText::fits(size_t n) const { return !overflow_ && len_ + n <= WSQL_SQL_MAX; }

// A refused piece leaves the text as it was and sets overflow_, which makes fits() refuse all
// later pieces too. Without that, a short piece after a long refused one would still be added and
// the statement would have a hole in the middle. len_ stops at WSQL_SQL_MAX, so the terminator
// needs one byte beyond it.
bool SqlText::add(const char *s, size_t n) {
  if (!fits(n)) {
    overflow_ = true;
    return false;
  }
  memcpy(buf_ + len_, s, n);
  len_ += n;
  buf_[len_] = '\0';
  return true;
}

// Null adds nothing and succeeds, unless an earlier piece has already overflowed.
bool SqlText::add(const char *s) { return add(s ? s : "", s ? strlen(s) : 0); }

bool SqlText::addf(const char *fmt, ...) {
  // As large as a whole statement with its terminator: formatted text that does not fit here could
  // not fit in the statement either, so both cases count as overflow.
  char tmp[WSQL_SQL_MAX + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    overflow_ = true;
    return false;
  }
  return add(tmp, static_cast<size_t>(n));
}

// Writes value between two quote characters, doubling each quote inside. The full length is
// counted before the first byte is stored, so a literal is never left open. Example: ab"c with the
// quote " counts 2 for the outer quotes, 3 for the letters and 2 for the inner quote, and gives
// the 7 characters "ab""c".
bool SqlText::quoted(char quote, const char *value) {
  if (!value) value = "";
  size_t extra = 2;
  for (const char *p = value; *p; ++p) extra += (*p == quote) ? 2 : 1;
  if (!fits(extra)) {
    overflow_ = true;
    return false;
  }
  buf_[len_++] = quote;
  for (const char *p = value; *p; ++p) {
    buf_[len_++] = *p;
    if (*p == quote) buf_[len_++] = quote;
  }
  buf_[len_++] = quote;
  buf_[len_] = '\0';
  return true;
}

// Names are written without quotes, so this check alone keeps blanks, quotes, commas and brackets
// out of the statement. Dots are allowed because table names have the form application.table. Null
// and empty names fail.
bool WSQL_IsSqlName(const char *name) {
  if (!name || !*name) return false;
  for (const char *p = name; *p; ++p) {
    // The character functions need a value in the unsigned char range; a plain char above 127 may
    // be negative.
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '_' || c == '.' || c == '$' || c == '#' || c == '@')) return false;
  }
  return true;
}

// The whole text must be one number, since it is written without quotes. Accepted are an optional
// sign followed by hex digits after 0x, or a decimal with an optional fraction and exponent:
// "-0x1F", "5.", ".5" and "1e-3" pass, while "0x", ".", "1e" and "12 " fail.
bool WSQL_IsSqlNumber(const char *v) {
  if (!v || !*v) return false;
  const char *p = v;
  if (*p == '+' || *p == '-') ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!*p) return false;
    for (; *p; ++p)
      if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
  }
  // Set by a digit on either side of the point, so that a sign or a point alone is not taken for a
  // number.
  bool digits = false;
  while (isdigit(static_cast<unsigned char>(*p))) {
    ++p;
    digits = true;
  }
  if (*p == '.') {
    ++p;
    while (isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      digits = true;
    }
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  // Anything left after the number, even a blank, fails the check.
  return *p == '\0';
}

// The hub itself in an all-targets AT list: its node id when the server runs inside the hub
// (started in START mode by a local server that is the hub), else "*HUB".
std::string WSQL_DefaultTarget(WSQL_Hub *hub) {
  const WSQL_HostFacts facts = WSQL_GetHostFacts();
  if (facts.startMode && facts.hasLocal && facts.localIsHub && hub) {
    std::string nodeId = hub->getNodeID();
    if (!nodeId.empty()) return nodeId;
  }
  return kHubTarget;
}

// ---- helpers of the request ----

struct WSQL_SqlGenAccess {
  // Lets the free functions below reach the request's server_. It may be null, and refuse() then
  // only traces.
  static WSQL_HttpServer *server(WSQL_Request *r) { return r->server_; }
};

namespace {

// Records the error with the server, traces it and hands rc back, so that a builder can refuse and
// leave in one return statement. A null detail is traced as empty text but passed on to the server
// unchanged.
int refuse(WSQL_Request *r, int rc, const char *message, const char *detail) {
  WSQL_HttpServer *s = WSQL_SqlGenAccess::server(r);
  if (s) s->setRequestError(true, message, detail, rc);
  KSH_TRC_ERR("%s: %s", message, detail ? detail : "");
  return rc;
}

int tooLong(WSQL_Request *r, const char *what) {
  KSH_TRC_ERR("Error: generated SQL (%s) exceeds maximum of %d", what, WSQL_SQL_MAX + 1);
  return refuse(r, KSH_NOMEM, "SQL statement too long", what);
}

// The routing node of a write statement: the thrunode when set and not the hub itself.
const char *writeTarget(const WSQL_Request_t *rec, WSQL_Hub *hub) {
  // A thrunode equal to the hub's own node id counts as the hub, so the constant is returned
  // instead. The result otherwise borrows the record's text and is valid only as long as that is.
  if (rec->thrunode && rec->thrunode[0] && hub->getNodeID() != rec->thrunode) return rec->thrunode;
  return kHubTarget;
}

// The literal form of an INSERT/UPDATE value by column type: prefix ('N' or ' ') and quote
// ('"' or ' '). A value in a number position must be a number.
struct Literal {
  char prefix;
  char quote;
};

// Chooses the form by the column's base type and refuses a value that is no number for a numeric
// column. For an NVARCHAR or NCHAR column, abc becomes N"abc"; for other non-numeric types it
// becomes "abc" after a blank.
int literalFor(WSQL_Request *r, int type, const char *value, Literal *out) {
  int t = HubSql_BaseType(type);
  // Exactly "0" is written bare whatever the column type, and this is decided before the type is
  // looked at. "00" or "0.0" take the normal way.
  if (value && strcmp(value, "0") == 0) {
    *out = {' ', ' '};
    return KSH_OK;
  }
  if (HubSql_IsNumericType(t)) {
    if (!WSQL_IsSqlNumber(value)) return refuse(r, KSH_FAILED, "Invalid numeric value", value ? value : "");
    *out = {' ', ' '};
  } else if (t == HUBSQL_TYPE_NVARCHAR || t == HUBSQL_TYPE_NCHAR) {
    *out = {'N', '"'};
  } else {
    *out = {' ', '"'};
  }
  return KSH_OK;
}

// Writes prefix, the value in its literal form, and the closing quote.
bool writeLiteral(SqlText &out, const Literal &lit, const char *value) {
  // The prefix is a single char; the blank used when there is no N simply becomes white space in
  // the statement.
  char pre[2] = {lit.prefix, '\0'};
  if (!out.add(pre, 1)) return false;
  if (lit.quote == '"') return out.quoted('"', value);
  // Bare values get no escaping here, so only values that passed literalFor may come this way.
  return out.add(" ", 1) && out.add(value) && out.add(" ", 1);
}

}  // namespace

// Finds the operator with letter case ignored, so "ge" gives ">=". A null or unknown operator
// gives empty text, not the text that was passed in.
const char *WSQL_Request::filterOper(const char *oper) {
  if (!oper) return "";
  for (const OperWord &o : kOperators)
    if (strcasecmp(o.given, oper) == 0) return o.written;
  return "";
}

// The quote character for SELECT text, as a string; callers that need the character take its first
// element. The INSERT, UPDATE and DELETE builders do not use it and always write double quotes.
const char *WSQL_Request::quoteFor() const { return (requestType_ & WSQL_RT_SINGLEQ) ? "'" : "\""; }

// Copies the table and adds a WRITETIME column, so that history rows have a column for it while
// the shared catalog table stays unchanged. The caller owns the result. Null means memory was
// short or the column could not be added.
WSQL_Table *WSQL_Request::CreateHistoricalTable(const WSQL_Table *table) {
  WSQL_Table *copy = new (std::nothrow) WSQL_Table(*table);
  if (!copy) return nullptr;
  WSQL_Column *wt = new (std::nothrow) WSQL_Column("WRITETIME", "Write_Time", false);
  // A column that was not inserted still belongs to this function, so both objects are deleted
  // here.
  if (!wt || copy->InsertColumn(wt) != 0) {
    delete wt;
    delete copy;
    return nullptr;
  }
  wt->SetType(HUBSQL_TYPE_CHAR);
  return copy;
}

namespace {
// Run-time tables added to the catalog live as long as it does: their number is bounded, so that
// requests naming ever new tables cannot grow the process without end.
struct RuntimeTables {
  // Counts only tables that really entered the catalog. It is atomic because requests on different
  // threads may publish at the same time.
  std::atomic<long> count{0};
  // Read once, when runtimeTables() is first called; later changes of the setting have no effect
  // on the running process.
  const long max = KSH_SettingLong("KSH_MAX_DYNAMIC_TABLES");
};
RuntimeTables &runtimeTables() {
  static RuntimeTables tables;
  return tables;
}
}  // namespace

// Does nothing unless initRequest left a name in runtimeTableName_, which happens only for a table
// the catalog did not know.
void WSQL_Request::publishRuntimeTable() {
  if (runtimeTableName_.empty()) return;
  std::string name;
  // The swap empties the member before anything can fail, so each name is tried once and a second
  // call does nothing.
  name.swap(runtimeTableName_);
  WSQL_Catalog *cat = WSQL_GetCatalog();
  // Another request may have added the table since this one started; its entry is then used as it
  // is.
  if (!cat || cat->GetTable(name.c_str())) return;
  RuntimeTables &tables = runtimeTables();
  if (tables.count.load() >= tables.max) {
    KSH_TRC_ERR("Too many run-time tables (%ld); %s not added", tables.max, name.c_str());
    return;
  }
  // A new table of the name alone: the columns this request learnt stay its own, and later
  // requests learn the table's columns from the rows the hub sends them.
  WSQL_Table *dyn = new (std::nothrow) WSQL_Table(name.c_str(), name.c_str(), WSQL_DYNAMIC_OBJECT_FILE);
  if (!dyn) return;
  dyn->setDynamic(true);
  WSQL_Table *got = cat->AddOrFindTable(dyn);
  // Another thread can still add the same name after the check above. AddOrFindTable then returns
  // that table, and the count must not rise for it.
  if (got == dyn) {
    ++tables.count;
    KSH_TRC(KSH_TRC_STEP, "Run-time table %s added to the catalog", name.c_str());
  }
}

// Runs ready-made text in place of the request's own statement. Null counts as empty text. Text
// that is too long is refused before sqlText_ or the current request_ is touched.
int WSQL_Request::InitializeAuxReq(const char *sql) {
  size_t n = sql ? strlen(sql) : 0;
  if (n > static_cast<size_t>(WSQL_SQL_MAX)) {
    KSH_TRC_ERR("Error: Pre-built SQL length (%d chars) exceeds maximum of %d", static_cast<int>(n), WSQL_SQL_MAX + 1);
    return KSH_NOMEM;
  }
  memcpy(sqlText_, sql ? sql : "", n);
  sqlText_[n] = '\0';
  delete request_;
  request_ = new (std::nothrow) DS_SQLSelect(hub_, sqlText_);
  return request_ ? KSH_OK : KSH_NOMEM;
}

int WSQL_Request::InitReq(WSQL_Request_t *record, const char *action) {
  return initRequest(record, WSQL_ParseAction(action).anyCase);
}

// Prepares the request in a fixed order: find the table, copy the record's settings, take
// ownership of a private table, add history, build the text, then create the hub request. The
// record is kept by pointer, so it must outlive this object's use of it.
int WSQL_Request::initRequest(WSQL_Request_t *record, uint32_t actions) {
  KSH_TRC_SCOPE("WSQL_Request::InitReq");
  KSH_TRC(KSH_TRC_DETAIL, "req->methods = %#.08X", record->methods);
  WSQL_Catalog *cat = WSQL_GetCatalog();
  WSQL_Table *table = nullptr;
  bool privateTable = false;  // table is a run-time table this request made and owns
  const char *name = record->table ? record->table : "";
  if (cat) {
    // A GET by object looks up the object name only. It has no versioned form and never makes a
    // run-time table, so an unknown object ends as not found.
    if ((record->methods & QV_M_GET) && (record->elements & QV_E_OBJECT)) {
      table = cat->GetTableByObject(name);
    } else {
      table = cat->GetTable(name);
      char prefix[64], suffix[64];
      // Tries a versioned name without its V: "APP.VThing" splits into "APP" and "Thing" and is
      // looked up as "APP.Thing". The widths of 63 leave room for the terminator in the 64-byte
      // buffers. versionedTable makes sqlFrom write the name as it was given.
      if (!table && sscanf(name, "%63[^.].V%63s", prefix, suffix) == 2) {
        std::string plain = std::string(prefix) + "." + suffix;
        table = cat->GetTable(plain.c_str());
        record->versionedTable = 1;
      }
      if (!table && record->columnCount > 0 && WSQL_IsSqlName(name)) {
        // A table the catalog does not know: this request works on its own run-time table, and
        // the catalog gets one of that name only once the hub has accepted the statement (see
        // publishRuntimeTable), so that refused requests cannot use up the bound.
        if (runtimeTables().count.load() < runtimeTables().max) {
          table = new (std::nothrow) WSQL_Table(name, name, WSQL_DYNAMIC_OBJECT_FILE);
          if (table) {
            table->setDynamic(true);
            privateTable = true;
          }
        } else {
          KSH_TRC_ERR("Too many run-time tables (%ld); %s not added", runtimeTables().max, name);
        }
      }
    }
  }
  record_ = record;
  requestType_ = record->requestType;
  methods_ = record->methods;
  credentials_ = userid_;
  memcpy(userid_, record->userid, 16);
  memcpy(password_, record->password, 16);
  memcpy(clientAddress_, record->clientAddress, 16);
  // A persisted request is also asynchronous. If it has filters or values, it takes them as input:
  // the SELECT and INSERT builders then write "?" in place of literals.
  if (record->elements & QV_E_PERSIST) {
    status_ |= WSQL_RS_PERSISTED;
    requestType_ |= WSQL_RT_ASYNC | WSQL_RT_PERSIST;
    if (record->filterCount >= 1 || record->valueCount >= 1) requestType_ |= WSQL_RT_INPUT;
  }
  // The exit record is tied to this object by a plain pointer, so the object must stay alive for
  // as long as Exit can still be called.
  if (requestType_ & WSQL_RT_ASYNC) {
    event_.init();
    exitRecord_.fn = &WSQL_Request::Exit;
    exitRecord_.arg = this;
  }
  if (!table) {
    KSH_TRC_ERR("Unable to find table/object %s", name);
    if (server_) server_->setRequestError(true, "Invalid object name", name, KSH_NOTFOUND);
    return flow.ret(KSH_NOTFOUND);
  }
  table_ = table;
  // The request owns the table from here on. The name is kept apart from it, because the history
  // step may delete the table before publishRuntimeTable needs the name.
  if (privateTable) {
    ownsTable_ = 1;
    runtimeTableName_ = table->TableName();
  }
  if (record->history) {
    WSQL_Table *hist = CreateHistoricalTable(table);
    if (!hist) {
      if (server_) server_->setRequestMemoryError();
      return flow.ret(KSH_NOMEM);
    }
    // The history copy now stands in for the private table, which nothing else points to. A table
    // from the catalog is shared and must not be deleted.
    if (privateTable) delete table;
    table_ = hist;
    ownsTable_ = 1;
  }
  int rc;
  // When several action bits are set, insert wins over delete and delete over update; with none of
  // them the request is a SELECT. The type bit is set only after the text was built, and
  // buildInput later relies on the SELECT bit.
  if (actions & QV_A_INSERT) {
    rc = buildInsertSQL(record);
    if (rc == 0) requestType_ |= WSQL_RT_INSERT;
  } else if (actions & QV_A_DELETE) {
    rc = buildDeleteSQL(record);
    if (rc == 0) requestType_ |= WSQL_RT_DELETE;
  } else if (actions & QV_A_UPDATE) {
    rc = buildUpdateSQL(record);
    if (rc == 0) requestType_ |= WSQL_RT_UPDATE;
  } else {
    rc = resolveRoute(record);
    if (rc == 0) rc = buildSQL(record);
    if (rc == 0) requestType_ |= WSQL_RT_SELECT;
  }
  // The insert and update builders report missing values with a bare KSH_NOTFOUND, so the message
  // is supplied here, but only if no other error has been recorded.
  if (rc == KSH_NOTFOUND && server_ && !server_->isRequestErrorSet())
    server_->setRequestError(true, "Nothing to write", name, rc);
  if (rc == 0) {
    request_ = new (std::nothrow) DS_SQLSelect(hub_, sqlText_);
    parseResults_ = record->parseResults;
    // The second statement supplies default input values from its result row. If it cannot be
    // allocated the request still goes on, since buildInput checks the pointer.
    if (request_ && (requestType_ & QV_T_STATUSHIST) && record->subSql)
      subRequest_ = new (std::nothrow) DS_SQLSelect(hub_, record->subSql);
    if (!request_) rc = KSH_NOMEM;
  }
  return flow.ret(rc);
}

// ---- route: the node cache's part of a SELECT, looked up before its text is written ----

int WSQL_Request::resolveRoute(WSQL_Request_t *rec) {
  // Start from an empty route, so that no node list or offline mark of an earlier call reaches
  // this statement.
  route_ = Route();
  if (rec->sql || isHubTable(table_->TableName())) return KSH_OK;
  WSQL_NodeSource *nodes = WSQL_GetNodeSource();
  if (requestType_ & QV_T_ALLTARGETS) {
    // The online members of *ALL_NEX where the table's application runs; the hub's own node is
    // written as the default target.
    const std::string target = WSQL_DefaultTarget(hub_);
    const std::string nodeId = hub_->getNodeID();
    std::string appl;
    const char *dot = strchr(table_->TableName(), '.');
    // The application is the part before the first dot: "APP" for "APP.Thing".
    if (dot) appl.assign(table_->TableName(), dot - table_->TableName());
    (void)nodes->refresh(hub_, kAllNex);
    std::vector<WSQL_NodeMember> members;
    // If the list cannot be read, the AT list stays empty and sqlFrom writes no AT clause; this is
    // not an error.
    if (!nodes->members(hub_, kAllNex, dot ? appl.c_str() : nullptr, &members)) return KSH_OK;
    for (const WSQL_NodeMember &m : members) {
      // The own node is kept whatever its online mark says, but like the others it still needs the
      // application. All other members must be marked 'Y'.
      bool own = m.name == nodeId;
      if (!own && m.online != 'Y') {
        KSH_TRC(KSH_TRC_STEP, "target=*all nex node %s offline=%.1s-excluded from AT for table %s", m.name.c_str(),
                &m.online, table_->TableName());
        continue;
      }
      if (!dot) {
        KSH_TRC(KSH_TRC_STEP, "target=*all nex node %s Appl not specified-excluded from AT for table %s",
                m.name.c_str(), table_->TableName());
        continue;
      }
      if (!m.hasAppl) {
        KSH_TRC(KSH_TRC_STEP, "target=*all nex node %s Appl %s not available-excluded from AT for table %s",
                m.name.c_str(), appl.c_str(), table_->TableName());
        continue;
      }
      // With own node H1, default target *HUB and another online member R1 that runs the
      // application, the list becomes *HUB and R1, in the members' order.
      route_.atList.push_back(own ? target : m.name);
    }
    return KSH_OK;
  }
  // A routing node already given in the record takes precedence over a lookup, and without a
  // target there is nothing to look up.
  if (!rec->target || rec->thrunode) return KSH_OK;
  // The target's managing system, followed once through its own routing node.
  WSQL_NodeInfo node;
  bool found = nodes->lookup(hub_, rec->target, &node);
  if (found) {
    KSH_TRC(KSH_TRC_DETAIL, "thruNode->name     = %s", node.name.c_str());
    KSH_TRC(KSH_TRC_DETAIL, "thruNode->thrunode = %s", node.thrunode.c_str());
    // If the target's routing node is another node, that node is looked up too and its own routing
    // node is used. Only one such step is made, so nodes that name each other cannot cause an
    // endless loop.
    if (!node.thrunode.empty() && node.thrunode != node.name) {
      (void)nodes->refresh(hub_, kAllNex);
      // Copied because the next lookup writes into node while it still needs this name.
      std::string via = node.thrunode;
      found = nodes->lookup(hub_, via.c_str(), &node);
      if (found) {
        KSH_TRC(KSH_TRC_DETAIL, "thruNode->name     = %s", node.name.c_str());
        KSH_TRC(KSH_TRC_DETAIL, "thruNode->thrunode = %s", node.thrunode.c_str());
      }
    }
  }
  if (found && !node.thrunode.empty()) {
    // The record borrows the text; keep it with the request for the record's life.
    routeNode_ = node.thrunode;
    rec->thrunode = routeNode_.c_str();
    KSH_TRC(KSH_TRC_DETAIL, "thrunode set to %s", rec->thrunode);
  }
  // This is the mark of the node looked up last, which may be the routing node and not the target.
  // Only 'N' stops the query; other marks let it through, unlike the all-targets list, which
  // demands 'Y'.
  route_.offline = found && node.online == 'N';
  return KSH_OK;
}

// ---- generation: the text of a SELECT, from the record and the resolved route, no I/O ----

int WSQL_Request::buildSQL(WSQL_Request_t *rec) {
  // Every sql... step appends to this one object, so an overflow in the column list is still seen
  // by the check at the end of sqlFrom.
  SqlText out(sqlText_);
  if (rec->sql) return sqlRaw(rec, out);
  out.add("SELECT ");
  int rc = sqlColumns(rec, out);
  if (rc == KSH_OK) rc = sqlFrom(rec, out);
  if (rc == KSH_OK) rc = sqlParma(rec, out);
  if (rc == KSH_OK) rc = sqlFilters(rec, out);
  if (rc == KSH_OK) KSH_TRC(KSH_TRC_STEP, "Using SQL: %s", sqlText_);
  return rc;
}

// Takes the record's statement as it is, without columns, routing, settings or filters of its own.
// The length is checked first, so the add that follows cannot overflow.
int WSQL_Request::sqlRaw(WSQL_Request_t *rec, SqlText &out) {
  size_t n = strlen(rec->sql);
  if (n > static_cast<size_t>(WSQL_SQL_MAX)) {
    KSH_TRC_ERR("Error: Pre-built SQL length (%d chars) exceeds maximum of %d", static_cast<int>(n),
                WSQL_SQL_MAX + 1);
    return refuse(this, KSH_NOMEM, "SQL statement too long", "sql");
  }
  out.add(rec->sql, n);
  rawSql_ = true;
  // A raw statement may read any table: its table name is only a label, never a catalog table.
  runtimeTableName_.clear();
  // Result columns unknown to the catalog are added as they arrive: to a copy owned by this
  // request, so that one statement's odd columns never become part of the shared table.
  if (!ownsTable_) {
    WSQL_Table *copy = new (std::nothrow) WSQL_Table(*table_);
    if (!copy) return refuse(this, KSH_NOMEM, "Unable to obtain memory.", nullptr);
    table_ = copy;
    ownsTable_ = 1;
  }
  // Allows columns to be added as results arrive; by now the table is always this request's own.
  table_->setDynamic(true);
  KSH_TRC(KSH_TRC_STEP, "Using pre-built SQL: %s", sqlText_);
  return KSH_OK;
}

int WSQL_Request::sqlColumns(WSQL_Request_t *rec, SqlText &out) {
  bool wrote = false;
  if (rec->columnCount > 0) {
    for (uint32_t i = 0; i < rec->columnCount && i < static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS); ++i) {
      const char *c = rec->columns[i];
      if (!c) continue;
      // Attribute names are translated to column names through the table, and unknown ones are
      // skipped. Names given directly as columns need not be in the catalog but must be plain
      // names, and a bad one refuses the whole request.
      if (rec->attributeForm == 1) {
        WSQL_Column *col = table_->GetAttr(c);
        if (!col) {
          KSH_TRC(KSH_TRC_DETAIL, "attribute '%s' not found excluded from select for table '%s'", c,
                  table_->TableName());
          continue;
        }
        c = col->ColName();
      } else if (!WSQL_IsSqlName(c)) {
        return refuse(this, KSH_FAILED, "Invalid column name", c);
      }
      // The comma depends on what was written and not on the index, since entries before this one
      // may have been skipped.
      if (wrote) out.add(",");
      out.add(c);
      wrote = true;
    }
  } else {
    LinkedListIter it(table_->Columns());
    while (WSQL_Column *col = static_cast<WSQL_Column *>(it.Next())) {
      // Without a column list all columns are selected except those marked hidden.
      if (col->Hidden()) continue;
      if (wrote) out.add(",");
      out.add(col->ColName());
      wrote = true;
    }
  }
  if (!wrote && server_) server_->setRequestError(true, "No valid attributes found for object", table_->ObjectName(), 0);
  return KSH_OK;
}

int WSQL_Request::sqlFrom(WSQL_Request_t *rec, SqlText &out) {
  const char *q = quoteFor();
  char qc = q[0];
  // A copy: the hub may change its texts while the statement is written.
  const std::string nodeId = hub_->getNodeID();
  const char *tableText = table_->TableName();
  if (rec->versionedTable) {
    if (!WSQL_IsSqlName(rec->table)) return refuse(this, KSH_FAILED, "Invalid object name", rec->table);
    tableText = rec->table;
  }
  // Two spellings of the same clause: hist1 brings its own leading blank for the plain FROM, while
  // hist2 follows an AT list that already ends in one.
  const char *hist1 = rec->history ? " HISTORY()" : "";
  const char *hist2 = rec->history ? "HISTORY()" : "";
  // Settings and filters share one WHERE, so either of them is enough to open it here; sqlParma
  // and sqlFilters write only the conditions.
  bool where = rec->parmaCount + rec->filterCount > 0;
  const char *w1 = where ? " WHERE" : "";
  const char *w2 = where ? "WHERE " : "";

  if (!isHubTable(table_->TableName()) && (requestType_ & QV_T_ALLTARGETS)) {
    out.addf(" FROM %s", tableText);
    for (size_t i = 0; i < route_.atList.size(); ++i) {
      const char *node = route_.atList[i].c_str();
      // The first node opens the bracket and the others add a comma: nodes *HUB and R1 give AT
      // ("*HUB","R1"). An empty list writes no bracket at all.
      out.add(i == 0 ? " AT (" : ",");
      out.quoted(qc, node);
      KSH_TRC(KSH_TRC_STEP, "target=*all nex node %s added to AT %s%s%s for table %s", node, q, node, q,
              table_->TableName());
    }
    if (!route_.atList.empty()) out.add(") ");
    out.addf(" %s %s", hist2, w2);
  } else {
    if (route_.offline) {
      if (server_)
        server_->setRequestError(false, "Managing system not online", rec->thrunode ? rec->thrunode : "", KSH_NOTFOUND);
      KSH_TRC_ERR("Managing system not online %s", rec->thrunode ? rec->thrunode : "");
      return KSH_NOTFOUND;
    }
    // A route to the hub's own node needs no AT clause. For another node R1 with history and a
    // filter the text is FROM APP.Thing AT ("R1") HISTORY() WHERE.
    if (rec->thrunode && strcmp(rec->thrunode, nodeId.c_str()) != 0) {
      out.addf(" FROM %s AT (", tableText);
      out.quoted(qc, rec->thrunode);
      out.addf(") %s %s", hist2, w2);
    } else {
      out.addf(" FROM %s%s%s ", tableText, hist1, w1);
    }
  }
  if (out.overflow()) return tooLong(this, "FROM");
  return KSH_OK;
}

int WSQL_Request::sqlParma(WSQL_Request_t *rec, SqlText &out) {
  char qc = quoteFor()[0];
  for (int i = 0; i < rec->parmaCount && i < WSQL_REC_MAXPARMA; ++i) {
    const WSQL_RecParma &p = rec->parma[i];
    const char *pv = p.value ? p.value : "";
    out.add(i > 0 ? " AND SYSTEM.PARMA(" : " SYSTEM.PARMA(");
    out.quoted(qc, p.name ? p.name : "");
    out.add(", ");
    out.quoted(qc, pv);
    // The third argument is the length of the value before its quotes are doubled: a"b is written
    // as "a""b" but counts 3.
    out.addf(", %d)", static_cast<int>(strlen(pv)));
    if (out.overflow()) return tooLong(this, "SYSTEM.PARMA");
  }
  return KSH_OK;
}

int WSQL_Request::sqlFilters(WSQL_Request_t *rec, SqlText &out) {
  char qc = quoteFor()[0];
  for (int i = 0; i < rec->filterCount && i < WSQL_REC_MAXFILTERS; ++i) {
    // A reference, because a translated column name is stored back into the record.
    WSQL_RecFilter &f = rec->filters[i];
    WSQL_Column *col = nullptr;
    if (f.isAfilter) {
      col = f.column ? table_->GetAttr(f.column) : nullptr;
      if (col) {
        f.column = col->ColName();
        // The name is now a column name. Clearing the mark keeps it from being looked up as an
        // attribute again if the record is used once more.
        f.isAfilter = 0;
      }
    }
    if (!col && f.column) col = table_->GetColumn(f.column);
    if (!WSQL_IsSqlName(f.column)) return refuse(this, KSH_FAILED, "Invalid filter column", f.column ? f.column : "");
    if (!col && rec->columnCount == 0) {
      KSH_TRC_ERR("Warning: Filter column %s not found in atr files.", f.column);
    }
    // Only tables made at run time learn filter columns, and only in a copy owned by this
    // request: a column added to a shared table would appear in every later query of that table,
    // so one client's misspelled filter would break the table for everyone.
    if (!col && rec->columnCount == 0 && table_->dynamicAdd()) {
      // A run-time or history table already belongs to this request and is extended in place; only
      // a shared table is copied first.
      if (!ownsTable_) {
        WSQL_Table *copy = new (std::nothrow) WSQL_Table(*table_);
        if (copy && !copy->copyComplete()) {
          delete copy;
          copy = nullptr;
        }
        if (!copy) return refuse(this, KSH_NOMEM, "Unable to obtain memory.", nullptr);
        copy->setDynamic(true);
        table_ = copy;
        ownsTable_ = 1;
      }
      WSQL_Column *dyn = new (std::nothrow) WSQL_Column(f.column, f.column, false);
      if (dyn) {
        dyn->SetType(HUBSQL_TYPE_CHAR);
        KSH_TRC(KSH_TRC_STEP, "Dynamically added column %s to table %s : type %d", f.column, table_->TableName(), HUBSQL_TYPE_CHAR);
        // A column that could not be added is deleted and col stays null, so the filter is still
        // written, with its value as a text literal.
        if (table_->AppendColumn(dyn) != 0) delete dyn;
        else col = dyn;
      }
    }
    // Joins the first filter to the settings before it; later filters bring their own AND through
    // sep. One setting and two filters thus give SYSTEM.PARMA(...) AND A = 1 AND B = 2.
    if (i == 0 && rec->parmaCount > 0) out.add(" AND ");
    const char *sep = i == 0 ? "" : " AND";
    const char *oper = filterOper(f.oper);
    const char *value = f.value ? f.value : "";
    // Only the marker is written. buildInput must later bind one value for each filter, in this
    // same order.
    if (requestType_ & WSQL_RT_INPUT) {
      out.addf("%s %s %s ?", sep, f.column, oper);
    } else {
      int type = col ? HubSql_BaseType(col->GetType()) : HUBSQL_TYPE_CHAR;  // unknown columns: a text literal
      out.addf("%s %s %s ", sep, f.column, oper);
      if (type == HUBSQL_TYPE_NCHAR) {
        out.add(" N");
        out.quoted(qc, value);
      } else if (type == HUBSQL_TYPE_CHAR || (rec->columnCount > 0 && (rec->methods & QV_M_ACTION))) {
        out.quoted(qc, value);
      } else if (WSQL_IsSqlNumber(value)) {
        out.add(value);
      } else if (HubSql_IsNumericType(type)) {
        return refuse(this, KSH_FAILED, "Invalid numeric value", value);
      } else {
        out.quoted(qc, value);
      }
    }
    if (out.overflow()) return tooLong(this, "filter");
  }
  return KSH_OK;
}

int WSQL_Request::buildInsertSQL(WSQL_Request_t *rec) {
  SqlText out(sqlText_);
  int count;
  const char *const *cols = nullptr;
  const char *const *vals = nullptr;
  std::vector<const char *> fc, fv;
  if (rec->valueCount > 0) {
    count = rec->valueCount;
    cols = rec->columns;
    vals = rec->values;
  } else if (rec->filterCount > 0) {
    count = rec->filterCount;
    for (int i = 0; i < count; ++i) {
      fc.push_back(rec->filters[i].column);
      fv.push_back(rec->filters[i].value);
    }
    cols = fc.data();
    vals = fv.data();
  } else {
    return KSH_NOTFOUND;
  }
  if (!WSQL_IsSqlName(rec->table)) return refuse(this, KSH_FAILED, "Invalid object name", rec->table);
  out.add("INSERT INTO ");
  // The table name is written as the record gives it. One text column A with value x for the hub
  // yields INSERT INTO APP.Thing AT ("*HUB") ( A) VALUES( "x" ).
  out.addf("%s AT (", rec->table);
  out.quoted('"', writeTarget(rec, hub_));
  out.add(") (");
  for (int i = 0; i < count; ++i) {
    const char *c = cols[i];
    if (!WSQL_IsSqlName(c)) return refuse(this, KSH_FAILED, "Invalid column name", c ? c : "");
    KSH_TRC(KSH_TRC_STEP, "Column %d: %p %s", i, static_cast<const void *>(c), c);
    out.addf("%c%s", i == 0 ? ' ' : ',', c);
  }
  out.add(") VALUES(");
  for (int i = 0; i < count; ++i) {
    // A blank in place of the comma closes the list after the last value.
    char sep = i + 1 < count ? ',' : ' ';
    if (requestType_ & WSQL_RT_INPUT) {
      out.addf(" ?%c", sep);
      continue;
    }
    WSQL_Column *col = table_->GetColumn(cols[i]);
    if (col) {
      KSH_TRC(KSH_TRC_STEP, "Column %d: %p %s type: %d", i, static_cast<const void *>(cols[i]), cols[i], col->GetType());
    } else if (isHubTable(table_->TableName())) {
      KSH_TRC(KSH_TRC_STEP, "Table %s Column %d: %p %s not found.  using default datatype.", table_->TableName(), i,
              static_cast<const void *>(cols[i]), cols[i]);
    } else {
      KSH_TRC_ERR("Table %s Column %d: %p %s not found.  using default datatype.", table_->TableName(), i,
                  static_cast<const void *>(cols[i]), cols[i]);
    }
    const char *v = vals[i] ? vals[i] : "";
    Literal lit;
    int rc = literalFor(this, col ? col->GetType() : 0, v, &lit);
    if (rc != 0) return rc;
    writeLiteral(out, lit, v);
    char s[2] = {sep, '\0'};
    out.add(s, 1);
    if (out.overflow()) return tooLong(this, "VALUES");
  }
  out.add(")");
  if (out.overflow()) return tooLong(this, "INSERT");
  KSH_TRC(KSH_TRC_STEP, "Using SQL: %s", sqlText_);
  return KSH_OK;
}

int WSQL_Request::buildUpdateSQL(WSQL_Request_t *rec) {
  if (rec->valueCount == 0) return KSH_NOTFOUND;
  if (!WSQL_IsSqlName(rec->table)) return refuse(this, KSH_FAILED, "Invalid object name", rec->table);
  SqlText out(sqlText_);
  out.addf("UPDATE %s ", rec->table);
  const char *t = writeTarget(rec, hub_);
  // A pointer comparison, which works because writeTarget returns the constant itself for the hub.
  // An update at the hub has no AT clause, while INSERT and DELETE always write one.
  if (t != kHubTarget) {
    out.add("AT (");
    out.quoted('"', t);
    out.add(") ");
  }
  out.add("SET ");
  for (int i = 0; i < rec->valueCount && i < WSQL_REC_MAXVALUES; ++i) {
    const char *c = rec->columns[i];
    const char *v = rec->values[i] ? rec->values[i] : "";
    if (!WSQL_IsSqlName(c)) return refuse(this, KSH_FAILED, "Invalid column name", c ? c : "");
    WSQL_Column *col = table_->GetColumn(c);
    if (col) KSH_TRC(KSH_TRC_STEP, "Column: %s type: %d", c, col->GetType());
    else KSH_TRC_ERR("Table %s Column %s not found.  using default datatype.", table_->TableName(), c);
    Literal lit;
    int rc = literalFor(this, col ? col->GetType() : 0, v, &lit);
    if (rc != 0) return rc;
    out.addf("%s = ", c);
    writeLiteral(out, lit, v);
    // The comma is chosen by looking ahead at the count, so the last assignment ends in a blank
    // that also separates it from WHERE.
    out.add(i + 1 < rec->valueCount ? "," : " ");
    if (out.overflow()) return tooLong(this, "SET");
  }
  if (rec->filterCount > 0) {
    out.add("WHERE ");
    for (int i = 0; i < rec->filterCount && i < WSQL_REC_MAXFILTERS; ++i) {
      const WSQL_RecFilter &f = rec->filters[i];
      const char *v = f.value ? f.value : "";
      if (!WSQL_IsSqlName(f.column)) return refuse(this, KSH_FAILED, "Invalid filter column", f.column ? f.column : "");
      WSQL_Column *col = table_->GetColumn(f.column);
      if (!col) KSH_TRC_ERR("Table %s Column %s not found.  using default datatype.", table_->TableName(), f.column);
      Literal lit;
      // Filter values follow the same literal rules as SET values, so a numeric column refuses
      // text here too.
      int rc = literalFor(this, col ? col->GetType() : 0, v, &lit);
      if (rc != 0) return rc;
      out.addf("%s %s ", f.column, filterOper(f.oper));
      writeLiteral(out, lit, v);
      out.add(i + 1 < rec->filterCount ? " AND " : " ");
      if (out.overflow()) return tooLong(this, "WHERE");
    }
  }
  if (out.overflow()) return tooLong(this, "UPDATE");
  KSH_TRC(KSH_TRC_STEP, "Using SQL: %s", sqlText_);
  return KSH_OK;
}

// Values are quoted as text whatever the column type, and the columns are not looked up in the
// table. With no filters the statement has no WHERE and applies to every row of the table at the
// target.
int WSQL_Request::buildDeleteSQL(WSQL_Request_t *rec) {
  if (!WSQL_IsSqlName(rec->table)) return refuse(this, KSH_FAILED, "Invalid object name", rec->table);
  SqlText out(sqlText_);
  out.add("DELETE FROM ");
  out.addf("%s AT (", rec->table);
  out.quoted('"', writeTarget(rec, hub_));
  out.addf(") %s", rec->filterCount > 0 ? "WHERE " : "");
  for (int i = 0; i < rec->filterCount && i < WSQL_REC_MAXFILTERS; ++i) {
    const WSQL_RecFilter &f = rec->filters[i];
    if (!WSQL_IsSqlName(f.column)) return refuse(this, KSH_FAILED, "Invalid filter column", f.column ? f.column : "");
    out.addf("%s %s %s ", i > 0 ? " AND " : "", f.column, filterOper(f.oper));
    out.quoted('"', f.value ? f.value : "");
    if (out.overflow()) return tooLong(this, "WHERE");
  }
  if (out.overflow()) return tooLong(this, "DELETE");
  KSH_TRC(KSH_TRC_STEP, "Using SQL: %s", sqlText_);
  return KSH_OK;
}

// Binds the values for the "?" markers by position, so it must take the same source in the same
// order as the builder did: values first, otherwise the filters of a SELECT. With nothing to bind,
// or no request_, it returns success.
int WSQL_Request::buildInput(WSQL_Request_t *rec) {
  if (!rec || !request_) return KSH_OK;
  int count = 0;
  bool fromValues = false;
  if (rec->valueCount > 0) {
    count = rec->valueCount;
    fromValues = true;
  } else if (rec->filterCount > 0 && (requestType_ & WSQL_RT_SELECT)) {
    count = rec->filterCount;
  } else {
    return KSH_OK;
  }
  // For a status history request with input, the output row of the second statement stands ready
  // to fill in values the client left empty.
  const sqlda *row = nullptr;
  if ((requestType_ & QV_T_STATUSHIST) && (requestType_ & WSQL_RT_INPUT) && subRequest_)
    row = subRequest_->getOutputSQLDA();
  int rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    const char *col = fromValues ? rec->columns[i] : rec->filters[i].column;
    const char *val = fromValues ? rec->values[i] : rec->filters[i].value;
    if (!val) val = "";
    // Columns are matched by position and not by name: an empty third value is taken from the
    // third column of the row. Positions beyond the row's columns, and values that are not empty,
    // use the record's text.
    if (row && val[0] == '\0' && i < row->sqld) {
      const sqlvar &v = row->sqlvar[i];
      // The reported length can exceed what the row's buffer holds, so it is cut to the capacity
      // before the bytes are read.
      int16_t n = v.sqllen > v.capacity ? v.capacity : v.sqllen;
      rc = request_->setInputValue(i, static_cast<const void *>(v.sqldata), n);
      if (HubSql_BaseType(v.sqltype) == HUBSQL_TYPE_INTEGER)
        KSH_TRC(KSH_TRC_STEP, "Input [%d/%d] column: %-10s value: %d", i, count, col ? col : "", getInt(v.sqldata, v.sqllen));
      else
        KSH_TRC(KSH_TRC_STEP, "Input [%d/%d] column: %-10s value: %.*s", i, count, col ? col : "", n, v.sqldata);
    } else {
      (void)request_->cleanInputValue(i);
      rc = request_->setInputValue(i, val, static_cast<int16_t>(-1));
      KSH_TRC(KSH_TRC_STEP, "Input [%d/%d] column: %-10s value: %s", i, count, col ? col : "", val);
    }
    // Turns -1 into a positive code for the caller. Any code other than 0 ends the loop, so the
    // remaining markers stay unbound after the first failure.
    if (rc == -1) rc = 1;
    if (rc != 0) KSH_TRC_ERR("Error %d Input [%d/%d] column: %s value: %s", rc, i, count, col ? col : "", val);
  }
  return rc;
}
