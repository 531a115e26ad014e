// Method defaults for the status methods (situation status history), the activation methods
// (object access list), QV_WTO (operator messages through the local command table) and
// QV_Thresholds (threshold overrides through the remote command table). See kshdflt.h.
//
// Client values never change a statement: values that go into the record are bound or quoted by
// the SQL generator; the one statement built here (the status-history sub-query) doubles the
// quote character inside every value it quotes, and the override documents escape the client's
// texts as XML.
#include "server/front/kshdflt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/ksh_trace.h"
#include "common/kshesc.h"
#include "common/kshrc.h"
#include "common/kshutil.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshcvat.h"
#include "server/catalog/kshtab.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

// Completes a request record for one method: sets its table, adds column and value pairs or
// replaces its filters, and for some status requests builds a sub-query. WSQL_SetupMethodDefaults
// picks a routine by the method bits and gives it a Defaults object, which ties together the
// server, the hub, the record and the caller's buffer. Texts made here are copied into that buffer
// and the record's pairs point into it, so the buffer must live as long as the record is used. The
// routines return a code, and WSQL_SetupMethodDefaults records the failure on the server.
KSH_TRACE_UNIT("kshdflt");

namespace {

// Code 1 is recorded by Defaults::refuse itself, together with the offending name. Code 400 leaves
// its text in message for WSQL_SetupMethodDefaults to record.
enum : int { DFLT_REFUSED_ATTR = 1, DFLT_REFUSED = 400 };

// The caller's set-up buffer, filled from the front; each text is NUL-terminated.
class SetupBuffer {
 public:
  SetupBuffer(char *base, size_t size) : cur_(base), left_(size) {}
  // A copy of n bytes of text, or null when it does not fit.
  char *put(const char *text, size_t n) {
    // The extra byte is for the terminator: with 5 bytes left a text of 4 fits and leaves 0, after
    // which even an empty text is refused. A refused text changes nothing, so a shorter one may
    // still fit.
    if (n + 1 > left_) return nullptr;
    char *out = cur_;
    memcpy(out, text, n);
    out[n] = '\0';
    cur_ += n + 1;
    left_ -= n + 1;
    return out;
  }
  char *put(const std::string &s) { return put(s.data(), s.size()); }

 private:
  char *cur_;
  size_t left_;
};

struct Defaults {
  WSQL_HttpServer *server;
  WSQL_Hub *hub;
  WSQL_Request_t *rec;
  SetupBuffer buf;
  // The text of the last refusal, cut to 511 characters by vsnprintf.
  char message[512] = "";

  bool has(uint32_t e) const { return (rec->elements & e) != 0; }
  // The user text: the user id when one was given, else the client's address.
  std::string user(size_t most) const {
    std::string u = WSQL_RecText(has(QV_E_USERID) ? rec->userid : rec->clientAddress);
    if (u.size() > most) u.resize(most);
    return u;
  }
  // Both arrays are checked because addPair does no check of its own; a caller asks once for all
  // the pairs that it is about to add.
  bool room(int pairs) const {
    return rec->columnCount + static_cast<uint32_t>(pairs) <= static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS) &&
           rec->valueCount + pairs <= WSQL_REC_MAXVALUES;
  }
  // Stores the pointers as they are, so both texts must outlive the record: literals, texts in the
  // buffer or texts that the record already refers to.
  void addPair(const char *column, const char *value) {
    rec->columns[rec->columnCount++] = column;
    rec->values[rec->valueCount++] = value;
  }
  // A copy of text in the buffer; null (traced) when the buffer is full.
  char *keep(const std::string &text) {
    char *v = buf.put(text);
    if (!v) KSH_TRC_ERR("Buffer overflow - \"%s\"", text.c_str());
    return v;
  }
  // Adds column with a copy of text as its value; false when the buffer or the record is full.
  bool addKept(const char *column, const std::string &text) {
    // The copy is made before the room check, so a full record still uses up buffer space.
    char *v = keep(text);
    if (!v || !room(1)) return false;
    addPair(column, v);
    return true;
  }
  // Returns the first match without regard to case, or -1. The position serves for values too,
  // since a column and its value share one index.
  int findColumn(const char *name) const {
    for (uint32_t i = 0; i < rec->columnCount; ++i)
      if (rec->columns[i] && strcasecmp(rec->columns[i], name) == 0) return static_cast<int>(i);
    return -1;
  }
  int refuse(int rc, const char *detail, const char *fmt, ...) __attribute__((format(printf, 4, 5))) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (rc == DFLT_REFUSED_ATTR) server->setRequestError(true, message, detail, rc);
    return rc;
  }
};

std::string timeStamp() {
  char ts[32] = "";
  (void)genTimeStamp(ts);
  return ts;
}

// A value inside a double-quoted literal of the hub dialect: the quote character is doubled.
std::string quoted(const char *value) {
  std::string out;
  for (const char *p = value ? value : ""; *p; ++p) {
    out += *p;
    // Doubling keeps the value inside its literal: a"b becomes a""b. Null gives an empty text.
    if (*p == '"') out += '"';
  }
  return out;
}

// A client text inside an override document: escaped as XML character data / attribute value.
std::string xmlText(const char *value, size_t most = std::string::npos) {
  std::string raw(value ? value : "");
  // The cut comes before the escaping, so the limit counts the client's own bytes and an escape
  // sequence is never split.
  if (raw.size() > most) raw.resize(most);
  return KSH_XmlEscape(raw, KSH_ESC_ALL);
}

// ---- Status methods -------------------------------------------------------------------------

struct StatusCodes {
  uint32_t bit;
  const char *deltastat;  // written into DELTASTAT
  const char *condition;  // DELTASTAT of the rows the status-history form applies to; null: none
};
// statusDefaults looks for an entry equal to the whole bit set; without one DELTASTAT becomes "U"
// and the sub-query gets no DELTASTAT condition. A reset, for example, writes "N" and selects rows
// that hold "Y".
const StatusCodes kStatusCodes[] = {
    {QV_M_ALERT, "Y", nullptr},
    {QV_M_ACKNOWLEDGE, "A", "Y"},
    {QV_M_RESET, "N", "Y"},
    {QV_M_RESURFACE, "E", "A"},
};

// The key columns of the status-history form, in the positions the sub-query's columns have.
const char *const kStatusKeys[] = {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE"};

int alertPredicate(Defaults &d, std::string &out) {
  WSQL_Request_t *rec = d.rec;
  // Starts with the situation and its length in bytes: for "CPU_High" the call ends in "CPU_High",
  // 8). Each data item then adds a semicolon and table.column=value, and a tilde closes the text.
  out = "*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"" + std::string(rec->situation) + "\", " +
        std::to_string(strlen(rec->situation)) + ")";
  WSQL_Catalog *catalog = WSQL_GetCatalog();
  for (int i = 0; i < rec->dataCount; ++i) {
    WSQL_RecData &item = rec->dataItems[i];
    // The item's name is split in place: the dot becomes a terminator, so afterwards item.column
    // holds only the object name. A second pass over the same record would find no dot and refuse
    // it.
    char *column = const_cast<char *>(item.column);
    char *dot = column ? strchr(column, '.') : nullptr;
    if (!dot)
      return d.refuse(DFLT_REFUSED_ATTR, column, "Invalid alert attribute.  Must be of form object.attribute.");
    *dot = '\0';
    const char *attribute = dot + 1;
    // Without a catalog the object counts as not found and the request is refused.
    WSQL_Table *table = catalog ? catalog->GetTableByObject(column) : nullptr;
    if (!table) return d.refuse(DFLT_REFUSED_ATTR, column, "Invalid alert attribute.  Object name not found.");
    WSQL_Column *col = table->GetAttr(attribute);
    if (!col) return d.refuse(DFLT_REFUSED_ATTR, attribute, "Invalid alert attribute.  Attribute name not found.");
    out += ";";
    out += table->UnqualifiedTableName();
    out += ".";
    out += col->ColName();
    out += "=";
    out += item.value ? item.value : "";
  }
  out += "~";
  return KSH_OK;
}

int statusDefaults(Defaults &d, uint32_t bits) {
  WSQL_Request_t *rec = d.rec;
  const bool alert = bits == QV_M_ALERT;
  const bool ack = bits == QV_M_ACKNOWLEDGE;
  const StatusCodes *codes = nullptr;
  // Bits are compared as a whole, so codes stays null when bits holds more than one method.
  for (const StatusCodes &s : kStatusCodes)
    if (s.bit == bits) codes = &s;
  rec->table = "O4SRV.TSITSTSH";
  rec->requestType |= QV_T_STATUSSETUP;

  // Key defaults. A missing source or item makes the acknowledge, reset and resurface methods
  // apply to the current status rows (the status-history form).
  if (!d.room(3)) return KSH_NOMEM;
  if (!d.has(QV_E_SOURCE)) {
    d.addPair("ORIGINNODE", "");
    if (!alert) rec->requestType |= QV_T_STATUSHIST;
  }
  if (!d.has(QV_E_ITEM)) {
    d.addPair("ATOMIZE", "");
    if (!alert) rec->requestType |= QV_T_STATUSHIST;
  }
  if (!d.has(QV_E_TYPE)) {
    // The other status methods always land here (their "type" is ignored): the type of the row
    // they change comes from its current status.
    d.addPair("TYPE", alert ? "0" : "");
    if (!alert) rec->requestType |= QV_T_STATUSHIST;
  }

  const bool history = (rec->requestType & QV_T_STATUSHIST) != 0;
  const char *keyValues[4] = {};
  if (history) {
    // Moves each key column, with its value, to the position that it has in kStatusKeys and in the
    // sub-query. From ATOMIZE, ORIGINNODE, SITNAME, TYPE the first step swaps positions 0 and 2,
    // and the rest are then in place. This has to come before DELTASTAT and later pairs are added,
    // so that the keys lead the record.
    for (int pos = 0; pos < 4; ++pos) {
      int at = d.findColumn(kStatusKeys[pos]);
      // An absent key leaves its position as it was and its entry in keyValues null.
      if (at < 0) continue;
      std::swap(rec->columns[pos], rec->columns[at]);
      std::swap(rec->values[pos], rec->values[at]);
      keyValues[pos] = rec->values[pos];
    }
  }

  if (!d.room(1)) return KSH_NOMEM;
  // Added after the keys are in order; the text "U" is for a method without an entry in
  // kStatusCodes.
  d.addPair("DELTASTAT", codes ? codes->deltastat : "U");

  // Taken once, so the times inside RESULTS and the time stamp columns below agree.
  std::string stamp = timeStamp();
  // A RESULTS value from the client is left alone. Otherwise the text comes from the user and
  // plain data, or, when there are data items and a situation, from alertPredicate. Data items
  // without a situation add no RESULTS.
  if (!d.has(QV_E_RESULTS)) {
    std::string text;
    if (rec->dataCount == 0) {
      int resultsAt = -1;
      if (d.has(QV_E_DATA)) {
        resultsAt = d.findColumn("RESULTS");
        // The data flag without a RESULTS column has nothing to wrap, so the flag is cleared and
        // the branch for missing data below applies.
        if (resultsAt < 0) rec->elements &= ~QV_E_DATA;
      }
      // For user "ops" and data "disk" an alert gives USR=ops;DATA=disk~ and an acknowledge
      // without expiry USR=ops;TXT=disk;~. Without data a reset gives USR=ops~.
      text = "USR=" + d.user(16);
      if (ack && rec->expire)
        text += ";IUS=" + d.user(16) + ";GTM=" + stamp + ";LTM=" + stamp + ";ATM=" + stamp + ";EXP=" + rec->expire;
      if (d.has(QV_E_DATA)) {
        text += ack ? ";TXT=" : ";DATA=";
        text += rec->values[resultsAt] ? rec->values[resultsAt] : "";
        text += ack ? ";~" : "~";
        char *v = d.keep(text);
        if (!v) return KSH_NOMEM;
        // Replaces the value in place instead of adding a pair, so RESULTS does not appear twice
        // in the record.
        rec->values[resultsAt] = v;
        KSH_TRC(KSH_TRC_STEP, "Results data [%d/%d] column '%s' value '%s'", resultsAt,
                static_cast<int>(rec->columnCount), rec->columns[resultsAt], v);
      } else {
        text += alert ? ";DATA=No data was provided~" : "~";
        if (!d.addKept("RESULTS", text)) return KSH_NOMEM;
      }
    } else if (rec->situation) {
      int rc = alertPredicate(d, text);
      if (rc != KSH_OK) return rc;
      if (!d.addKept("RESULTS", text)) return KSH_NOMEM;
    }
  }

  // Time stamp columns.
  const bool local = !d.has(QV_E_TIMESTAMP);
  // Three pairs are always added; the fourth is the local time, left out when the client gave a
  // time stamp.
  if (!d.room(local ? 4 : 3)) return KSH_NOMEM;
  const char *now = d.buf.put(stamp);
  const char *node = d.buf.put(d.hub->getNodeID());
  if (!now || !node) return KSH_NOMEM;
  if (local) d.addPair("LCLTMSTMP", now);
  // For an acknowledge with an expiry this column holds the expiry instead of the current time.
  d.addPair("GBLTMSTMP", (ack && rec->expire) ? rec->expire : now);
  d.addPair("LOCFLAG", "  ");
  d.addPair("NODE", node);

  if (history) {
    // Selects the current rows that the change applies to, with the columns in the order of
    // kStatusKeys. The name comes from the SITNAME pair, or from the record's situation when that
    // pair has no value.
    std::string sql = "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM O4SRV.ISITSTSH AT (\"*HUB\") "
                      "WHERE SITNAME = \"" + quoted(keyValues[0] ? keyValues[0] : rec->situation) + "\"";
    if (codes && codes->condition) sql += std::string(" AND DELTASTAT = \"") + codes->condition + "\"";
    // Source and item narrow the selection only when the client gave them; the empty defaults
    // added above would otherwise match only rows with empty keys. A reset of S1 from node n1 thus
    // asks for SITNAME "S1", DELTASTAT "Y" and ORIGINNODE "n1".
    if (d.has(QV_E_SOURCE)) sql += " AND ORIGINNODE = \"" + quoted(keyValues[1]) + "\"";
    if (d.has(QV_E_ITEM)) sql += " AND ATOMIZE = N\"" + quoted(keyValues[2]) + "\"";
    const char *sub = d.buf.put(sql);
    if (!sub) return KSH_NOMEM;
    rec->subSql = sub;
    KSH_TRC(KSH_TRC_STEP, "Status History subSql %s", sub);
  }
  return KSH_OK;
}

// ---- Activation methods ---------------------------------------------------------------------

int activationDefaults(Defaults &d, uint32_t bits) {
  WSQL_Request_t *rec = d.rec;
  rec->table = "O4SRV.TOBJACCL";
  const bool source = d.has(QV_E_SOURCE);
  // Four pairs are always added; NODEL is the fifth, added when the client named no source.
  if (!d.room(source ? 4 : 5)) return KSH_NOMEM;
  if (!source) {
    const char *node = d.buf.put(d.hub->getNodeID());
    if (!node) return KSH_NOMEM;
    d.addPair("NODEL", node);
  }
  const char *user = d.buf.put(d.user(10));
  if (!user) return KSH_NOMEM;
  d.addPair("LSTUSRPRF", user);
  // Activation writes "R"; any other bits that reach this routine write "T".
  d.addPair("OPERATION", bits == QV_M_ACTIVATE ? "R" : "T");
  d.addPair("QIBCLASSID", "5625");
  d.addPair("LSTDATE", " ");
  return KSH_OK;
}

// ---- Command methods ------------------------------------------------------------------------

// Replaces the filters by the two conditions that run a command through a command table.
int commandFilters(Defaults &d, const std::string &command) {
  WSQL_Request_t *rec = d.rec;
  // Both texts are copied before the old filters are dropped, so running out of buffer leaves the
  // record's filters as they were.
  const char *user = d.buf.put(d.user(10));
  const char *cmd = d.buf.put(command);
  if (!user || !cmd) return KSH_NOMEM;
  rec->filterCount = 0;
  (void)WSQL_RecAddFilter(rec, "ACTSECURE", "EQ", user, false);
  (void)WSQL_RecAddFilter(rec, "CLCMD", "EQ", cmd, false);
  KSH_TRC(KSH_TRC_STEP, "New Filter [%d] Name '%s' Value '%s'", 1, "CLCMD", cmd);
  return KSH_OK;
}

// Returns the value of the first filter with this name, without regard to case. Null means either
// no such filter or one without a value.
const char *filterValue(const WSQL_Request_t *rec, const char *name) {
  for (int i = 0; i < rec->filterCount; ++i) {
    const WSQL_RecFilter &f = rec->filters[i];
    if (f.column && strcasecmp(f.column, name) == 0) {
      KSH_TRC(KSH_TRC_STEP, "filter [%d/%d] Name '%s' Value '%s'", i, rec->filterCount, f.column,
              f.value ? f.value : "");
      return f.value;
    }
  }
  return nullptr;
}

int wtoDefaults(Defaults &d) {
  WSQL_Request_t *rec = d.rec;
  rec->table = "O4SRV.CLACTLCL";
  // The filters must be read before commandFilters, which resets their count.
  const char *data = filterValue(rec, "data");
  const char *severity = filterValue(rec, "severity");
  const char *category = filterValue(rec, "category");
  // Missing parts stay as empty fields. Severity "Critical" and data "Disk full" without a
  // category give message:severity=Critical;Category=;message=Disk full.
  std::string command = std::string("message:severity=") + (severity ? severity : "") + ";Category=" +
                        (category ? category : "") + ";message=" + (data ? data : "");
  return commandFilters(d, command);
}

int thresholdsDefaults(Defaults &d) {
  WSQL_Request_t *rec = d.rec;
  WSQL_Catalog *catalog = WSQL_GetCatalog();
  // The client's object is looked up first, because the next assignment replaces rec->table with
  // the command table.
  WSQL_Table *table = (catalog && rec->table) ? catalog->GetTableByObject(rec->table) : nullptr;
  rec->table = "O4SRV.CLACTRMT";
  const bool overrides = d.has(QV_E_OVERRIDES);
  // An override document from the client stands on its own, so only requests without one need a
  // known object.
  if (!table && !overrides)
    return d.refuse(DFLT_REFUSED, nullptr, "Missing or Invalid Object for key, threshold Name for QV_Thresholds method.");
  rec->requestType |= QV_T_STATUSSETUP;

  const char *situation = "", *keyColumn = "", *keyValue = "", *thresholdColumn = "", *thresholdValue = "";
  const char *defaultValue = "", *overridesXml = "";
  // Unlike filterValue, a repeated filter name takes the last value here. Names that are not
  // listed are passed over.
  for (int i = 0; i < rec->filterCount; ++i) {
    WSQL_RecFilter &f = rec->filters[i];
    const char *name = f.column ? f.column : "";
    const char *value = f.value ? f.value : "";
    KSH_TRC(KSH_TRC_STEP, "filter [%d/%d] Name '%s' Value '%s'", i, rec->filterCount, name, value);
    if (strcasecmp(name, "name") == 0) {
      situation = value;
    } else if (strcasecmp(name, "keyname") == 0 || strcasecmp(name, "thresholdname") == 0) {
      const bool key = strcasecmp(name, "keyname") == 0;
      char *attr = const_cast<char *>(value);
      (void)WSQL_ConvertAttr(attr);
      // The table can be null only when overrides were given; a keyname or thresholdname filter is
      // then still refused, as it cannot be resolved.
      WSQL_Column *col = table ? table->GetAttr(attr) : nullptr;
      if (!col)
        return d.refuse(DFLT_REFUSED, nullptr, key ? "Invalid keyname for QV_Thresholds method."
                                                   : "Invalid thresholdname for QV_Thresholds method.");
      (key ? keyColumn : thresholdColumn) = col->ColName();
    } else if (strcasecmp(name, "keyvalue") == 0) {
      keyValue = value;
    } else if (strcasecmp(name, "thresholdvalue") == 0) {
      thresholdValue = value;
    } else if (strcasecmp(name, "thresholddefault") == 0) {
      defaultValue = value;
    } else if (strcasecmp(name, "overrides") == 0) {
      overridesXml = value;
    }
  }

  // Column names are cut to 10 bytes before escaping, and the situation name below to 32.
  auto col10 = [](const char *c) { return xmlText(c, 10); };
  const std::string head = "thresh:<?xml version=\"1.0\"?><overrides>";
  const std::string sit = "<situation name=\"" + xmlText(situation, 32) + "\">";
  const std::string threshold = "<threshold column=\"" + col10(thresholdColumn) + "\">" + xmlText(thresholdValue) +
                                "</threshold>";
  // The key element wraps the threshold, which ties the threshold to one key value; without a key
  // the threshold sits directly under the situation.
  const std::string key = "<key column=\"" + col10(keyColumn) + "\" value=\"" + xmlText(keyValue) + "\">" +
                          threshold + "</key>";
  const std::string deflt = "<default><threshold column=\"" + col10(thresholdColumn) + "\">" +
                            xmlText(defaultValue) + "</threshold></default>";
  // Which form is sent depends on the element flags, not on whether a filter value is empty: with
  // a key and a default the document holds the keyed threshold followed by the default one.
  // Overrides take precedence over all of these.
  const bool keyed = d.has(QV_E_KEYNAME);
  const bool withDefault = d.has(QV_E_THRESHOLDDEFAULT);
  std::string command;
  if (overrides)
    command = head + overridesXml + "</overrides>";  // the client's document, already well-formed
  else if (keyed && withDefault)
    command = head + sit + key + deflt + "</situation></overrides>";
  else if (keyed)
    command = head + sit + key + "</situation></overrides>";
  else if (withDefault)
    command = head + sit + threshold + deflt + "</situation></overrides>";
  else
    command = head + sit + threshold + "</situation></overrides>";
  // command is complete before this call, which drops the filters that its values came from.
  return commandFilters(d, command);
}

}  // namespace

int WSQL_SetupMethodDefaults(WSQL_HttpServer *server, WSQL_Hub *hub, WSQL_Request_t *rec, char *buffer, size_t size,
                             uint32_t methodBits) {
  KSH_TRC_ENTRY("WSQL_SetupMethodDefaults");
  // Clears whatever the buffer held, including texts that an earlier call put there and a record
  // may still point to.
  memset(buffer, 0, size);
  Defaults d{server, hub, rec, SetupBuffer(buffer, size)};
  int rc;
  if (methodBits & QV_MASK_STATUS) {
    // A status method without a name element gets no defaults and counts as success.
    rc = (rec->elements & QV_E_NAME) ? statusDefaults(d, methodBits) : KSH_OK;
  } else if (methodBits & QV_MASK_ACTIVATION) {
    // The two masks are tested with "and", but the command methods below need an exact match: WTO
    // combined with another bit outside the masks falls through to success with nothing set up.
    rc = activationDefaults(d, methodBits);
  } else if (methodBits == QV_M_WTO) {
    rc = wtoDefaults(d);
  } else if (methodBits == QV_M_THRESHOLDS) {
    rc = thresholdsDefaults(d);
    if (rc == DFLT_REFUSED) KSH_TRC_ERR("QV Thresholds method error Http Status %d: '%s'", rc, d.message);
  } else {
    rc = KSH_OK;
  }
  const char *path = server->getPathInfo();
  // The text that refuse left in d.message becomes the client's error, with 400 as its code.
  if (rc == DFLT_REFUSED) {
    server->setRequestError(true, d.message, nullptr, rc);
  } else if (rc == KSH_NOMEM) {
    KSH_TRC_ERR("Request %s Insufficient storage for Method default values", path ? path : "");
    server->setRequestMemoryError();
  } else if (rc != KSH_OK) {
    KSH_TRC_ERR("Request %s Processing error %d", path ? path : "", rc);
    server->setRequestError(true, "Method default values processing error", nullptr, rc);
  }
  KSH_TRC_EXIT("WSQL_SetupMethodDefaults", rc);
  return rc;
}
