// The SOAP front end. A posted body is parsed into a KSH_XML document; the envelope is checked;
// the method element is found by walking down first children and looked up in the method table;
// the method's elements are read into the request record in a fixed order; then the hub is
// chosen, the method's required elements are checked, the method set-up completes the record
// and the request runs (new, or resumed by the handle of a persisted request).
//
// Interoperability: the envelope is recognised by the SOAP 1.1 envelope namespace under any
// prefix (and, as it always was, by the literal "SOAP-ENV:" spelling), and every element name is
// compared by its local part, so clients that qualify the method element or its children with a
// namespace prefix are understood exactly like those that do not.
#include "server/front/kshsoap.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/ksh_hubsql.h"
#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "common/kshutil.h"
#include "common/kshxml.h"
#include "server/hub/kshdsr.h"
#include "server/exec/kshdrv.h"
#include "server/exec/kshreq.h"
#include "server/front/kshmeta.h"
#include "server/front/kshdflt.h"
#include "server/front/kshgetm.h"
#include "server/front/kshaudit.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshhubl.h"

KSH_TRACE_UNIT("kshsoap");

namespace {

constexpr const char *SOAP11_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr size_t SETUP_BUFFER_SIZE = 4096;
constexpr size_t MESSAGE_BUFFER_SIZE = 4096;
// Bodies are parsed with document type declarations refused (SOAP forbids them, and with them
// go every entity expansion attack) and with the parser's memory capped per request.
constexpr size_t PARSE_MEMORY_CAP = 64u * 1024u * 1024u;

// Check statuses of WSQL_StartSoapRequest: they decide only whether the next step runs.
enum : int { CHECK_OK = 0, CHECK_BAD_REQUEST = 400, CHECK_UNAUTHORIZED = 401 };

// ---- Document access -------------------------------------------------------------------------

// The local part of a qualified name ("ns0:QV_Get" gives "QV_Get").
const char *localName(const char *name) {
  if (!name) return "";
  const char *colon = strchr(name, ':');
  return colon ? colon + 1 : name;
}

// The prefix of a qualified name, empty when it has none.
std::string_view prefixOf(const char *name) {
  const char *colon = name ? strchr(name, ':') : nullptr;
  return colon ? std::string_view(name, static_cast<size_t>(colon - name)) : std::string_view();
}

// The namespace bound to prefix by the declarations on node or its ancestors; null when none.
const char *namespaceOf(const KSH_DOMNode *node, std::string_view prefix) {
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  for (; node; node = node->getParent()) {
    const char *ns = node->getAttribute(attr.c_str());
    if (ns) return ns;
  }
  return nullptr;
}

// Element text as the record borrows it: the document owns the bytes, and the parser may cut
// them in place (semicolons, dots), so the text is handed out writable.
char *nodeText(const KSH_DOMNode *node) { return node ? const_cast<char *>(node->getValue()) : nullptr; }

bool hasText(const KSH_DOMNode *node) {
  return node && node->getValue() && node->getValue()[0] != '\0';
}

// True when node is a SOAP 1.1 element named local: bound to the envelope namespace, or spelt
// with the literal SOAP-ENV prefix that older clients send without declaring it.
bool isSoapElement(const KSH_DOMNode *node, const char *local) {
  const char *name = node->getName();
  if (!name || strcmp(localName(name), local) != 0) return false;
  std::string_view prefix = prefixOf(name);
  if (prefix == "SOAP-ENV") return true;
  const char *ns = namespaceOf(node, prefix);
  return ns && strcmp(ns, SOAP11_ENVELOPE_NS) == 0;
}

// The request elements, by their local names. Every element other than the method element is
// found anywhere inside the method element: the first of its name in document order. Nothing
// outside it (the SOAP Header, a sibling element) is ever read.
enum ElementSlot : int {
  EL_TABLE, EL_OBJECT, EL_RESULTS, EL_TIMESTAMP, EL_INTV, EL_TARGETS, EL_TARGET, EL_PARMA, EL_FILTER,
  EL_AFILTER, EL_HUB, EL_NAME, EL_SOURCE, EL_XSL, EL_HISTORY, EL_ACTION, EL_COLUMN, EL_ATTRIBUTE, EL_SQL,
  EL_THRUNODE, EL_DATA, EL_EXPIRE, EL_ROW, EL_SEVERITY, EL_CATEGORY, EL_ITEM, EL_TYPE, EL_USERID,
  EL_PASSWORD, EL_PERSISTREQUEST, EL_HANDLE, EL_OVERRIDES, EL_KEYNAME, EL_KEYVALUE, EL_THRESHOLDNAME,
  EL_THRESHOLDVALUE, EL_THRESHOLDDEFAULT, EL_COUNT
};

const char *const kElementNames[EL_COUNT] = {
    "table", "object", "results", "timestamp", "intv", "targets", "target", "parma", "filter",
    "afilter", "hub", "name", "source", "xsl", "history", "action", "column", "attribute", "sql",
    "thrunode", "data", "expire", "row", "severity", "category", "item", "type", "userid",
    "password", "PersistRequest", "handle", "overrides", "keyname", "keyvalue", "thresholdname",
    "thresholdvalue", "thresholddefault",
};

int slotOf(const char *local) {
  for (int i = 0; i < EL_COUNT; ++i)
    if (strcmp(kElementNames[i], local) == 0) return i;
  return -1;
}

// The first element of every request element name, found in one walk of the method element's
// subtree in document order (iterative, so that nesting depth costs no stack).
struct ElementIndex {
  const KSH_DOMNode *first[EL_COUNT] = {};

  void build(const KSH_DOMNode *root);
  const KSH_DOMNode *get(ElementSlot s) const { return first[s]; }
  // Present: found with a non-empty value.
  const KSH_DOMNode *present(ElementSlot s) const { return hasText(first[s]) ? first[s] : nullptr; }
  char *text(ElementSlot s) const { return present(s) ? nodeText(first[s]) : nullptr; }
};

// Calls visit for every element of the subtree of root, root included, in document order
// (iterative, so that nesting depth costs no stack).
template <typename Visit>
void walkSubtree(const KSH_DOMNode *root, Visit visit) {
  const KSH_DOMNode *node = root;
  while (node) {
    visit(node);
    if (node->getFirstChild()) {
      node = node->getFirstChild();
      continue;
    }
    while (node && node != root && !node->getNextSibling()) node = node->getParent();
    node = (node && node != root) ? node->getNextSibling() : nullptr;
  }
}

// Calls fn for the first element named by slot and every sibling of it with the same local name,
// in order, until fn returns false.
template <typename Fn>
void forEachSibling(const KSH_DOMNode *first, Fn fn) {
  if (!first) return;
  const char *local = localName(first->getName());
  const KSH_DOMNode *parent = first->getParent();
  const KSH_DOMNode *node = parent ? parent->getFirstChild() : first;
  for (; node; node = node->getNextSibling()) {
    if (strcmp(localName(node->getName()), local) != 0) continue;
    if (!fn(node)) return;
    if (!parent) return;  // a root element has no siblings
  }
}

void ElementIndex::build(const KSH_DOMNode *root) {
  walkSubtree(root, [this](const KSH_DOMNode *node) {
    int slot = slotOf(localName(node->getName()));
    if (slot >= 0 && !first[slot]) first[slot] = node;
  });
}

// The method elements anywhere in a document. A request names one method; a second one could
// carry elements that a reader other than this one takes for the request's, so such a document
// is refused whole.
int countMethods(const KSH_DOMNode *root) {
  int methods = 0;
  walkSubtree(root, [&methods](const KSH_DOMNode *node) {
    if (WSQL_FindMethod(localName(node->getName()))) ++methods;
  });
  return methods;
}

// A decimal number as the usual string-to-integer rule reads it (leading blanks and a sign, up
// to the first other character, 0 without digits), held to the range of int.
int decimalValue(const char *text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// ---- Parsing ---------------------------------------------------------------------------------

struct SoapParse {
  WSQL_HttpServer *server;
  WSQL_Hub *hub;
  WSQL_Request_t *rec;
  const char **action;
  KSH_XML *doc;
  ElementIndex idx;
  int result = 0;

  uint32_t methods() const { return rec->methods; }
  bool isStatus() const { return (rec->methods & QV_MASK_STATUS) != 0; }
  bool isActivation() const { return (rec->methods & QV_MASK_ACTIVATION) != 0; }
  bool isWTO() const { return (rec->methods & QV_M_WTO) != 0; }
  bool isThresholds() const { return (rec->methods & QV_M_THRESHOLDS) != 0; }
  bool isGet() const { return (rec->methods & QV_M_GET) != 0; }
  bool explicitAction() const { return (rec->methods & QV_M_ACTION) != 0; }
  const char *path() const {
    const char *p = server->getPathInfo();
    return p ? p : "";
  }
  bool roomForPair() const {
    return rec->columnCount < static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS) && rec->valueCount < WSQL_REC_MAXVALUES;
  }
  bool roomForColumn() const { return rec->columnCount < static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS); }
  void addPair(const char *column, const char *value) {
    rec->columns[rec->columnCount++] = column;
    rec->values[rec->valueCount++] = value;
  }

  // A refused element: traced with the request's path, and recorded as the request's client
  // error so that the client learns why nothing ran (the first error is kept).
  void refuse(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    KSH_TRC_ERR("%s", message);
    server->setRequestError(true, message, nullptr, 1);
    result = 1;
  }
};

using ElementRule = void (*)(SoapParse &p);

void ruleTable(SoapParse &p) {
  if (char *v = p.idx.text(EL_TABLE)) {
    p.rec->table = v;
    p.rec->elements &= ~QV_E_OBJECT;
  }
}

void ruleObject(SoapParse &p) {
  if (char *v = p.idx.text(EL_OBJECT)) {
    p.rec->table = v;
    p.rec->elements |= QV_E_OBJECT;
  }
}

void ruleResults(SoapParse &p) {
  char *v = p.idx.text(EL_RESULTS);
  if (!v) return;
  p.rec->elements |= QV_E_RESULTS;
  if (p.isStatus()) {
    if (p.roomForPair()) {
      KSH_TRC(KSH_TRC_STEP, "QV Status History method. results column %d Name %p %s Value %s",
              static_cast<int>(p.rec->columnCount), static_cast<const void *>("RESULTS"), "RESULTS", v);
      p.addPair("RESULTS", v);
    }
  } else if (strcasecmp(v, "parse") == 0) {
    p.rec->parseResults = 1;
  }
}

void ruleTimestamp(SoapParse &p) {
  char *v = p.idx.text(EL_TIMESTAMP);
  if (!v) return;
  p.rec->elements |= QV_E_TIMESTAMP;
  if (p.isStatus() && p.roomForPair()) p.addPair("LCLTMSTMP", v);
}

void ruleIntv(SoapParse &p) {
  if (char *v = p.idx.text(EL_INTV)) p.rec->interval = decimalValue(v);
}

void ruleTargets(SoapParse &p) {
  char *v = p.idx.text(EL_TARGETS);
  if (!v) v = p.idx.text(EL_TARGET);
  if (!v) return;
  KSH_TRC(KSH_TRC_DETAIL, "target = %s", v);
  p.rec->elements |= QV_E_TARGETS;
  p.rec->target = v;
  if (WSQL_RecAddParma(p.rec, "NODELIST", v) == KSH_OK) {
    if (p.isGet() && strcmp(v, "*ALL") == 0) p.rec->requestType |= QV_T_ALLTARGETS;
  } else {
    p.refuse("Request %s has too many parma settings.", p.path());
  }
}

void ruleParma(SoapParse &p) {
  forEachSibling(p.idx.get(EL_PARMA), [&p](const KSH_DOMNode *node) {
    char *v = nodeText(node);
    char *semi = v ? strchr(v, ';') : nullptr;
    if (!semi) {
      p.refuse("Request %s has incorrectly formatted parma.", p.path());
      return false;
    }
    if (p.rec->parmaCount >= WSQL_REC_MAXPARMA) {
      p.refuse("Request %s has too many parma settings.", p.path());
      return false;
    }
    *semi = '\0';
    (void)WSQL_RecAddParma(p.rec, v, semi + 1);
    return true;
  });
}

void ruleFilters(SoapParse &p) {
  const KSH_DOMNode *first = p.idx.get(EL_FILTER);
  if (!first) first = p.idx.get(EL_AFILTER);
  forEachSibling(first, [&p](const KSH_DOMNode *node) {
    char *v = nodeText(node);
    const char *shown = v ? v : "";
    char *semi1 = v ? strchr(v, ';') : nullptr;
    char *semi2 = semi1 ? strchr(semi1 + 1, ';') : nullptr;
    if (!semi2 || p.rec->filterCount >= WSQL_REC_MAXFILTERS) {
      KSH_TRC_ERR("Malformed filter: %s", shown);
      p.server->setRequestError(true, "Malformed filter", shown, 1);
      p.result = 1;
      return false;
    }
    *semi1 = '\0';
    *semi2 = '\0';
    char *value = semi2 + 1;
    bool isA = tolower(static_cast<unsigned char>(localName(node->getName())[0])) == 'a';
    (void)WSQL_RecAddFilter(p.rec, v, semi1 + 1, value, isA);
    dateTimeVariableParms parms;
    int rc = parseDateTimeVariable(value, &parms);
    if (rc != 0 && rc != KSH_NOTFOUND) {
      KSH_TRC_ERR("Malformed filter: %s", value);
      p.server->setRequestError(true, "Invalid afilter date/time stamp variable.", value, rc);
      p.result = rc;
      return false;
    }
    return true;
  });
}

void ruleHub(SoapParse &p) {
  if (char *v = p.idx.text(EL_HUB)) p.rec->hub = v;
}

void ruleName(SoapParse &p) {
  char *v = p.idx.text(EL_NAME);
  if (!v) return;
  p.rec->elements |= QV_E_NAME;
  if (p.explicitAction()) {
    if (WSQL_RecAddParma(p.rec, "SITNAME", v) != KSH_OK) p.refuse("Request %s has too many parma settings.", p.path());
  } else if (p.isStatus()) {
    if (!p.roomForPair()) return p.refuse("Request %s has too many column values.", p.path());
    p.rec->situation = v;
    p.addPair("SITNAME", v);
  } else if (p.isActivation()) {
    if (!p.roomForPair()) return p.refuse("Request %s has too many column values.", p.path());
    p.addPair("OBJNAME", v);
  } else if (p.isThresholds()) {
    if (p.rec->filterCount >= WSQL_REC_MAXFILTERS)
      return p.refuse("Request %s QV_Threhold has too many tag values.", p.path());
    KSH_TRC(KSH_TRC_STEP, "QV_Thresh %d %s Value %s", p.rec->filterCount, "name", v);
    (void)WSQL_RecAddFilter(p.rec, "name", nullptr, v, false);
  }
}

void ruleSource(SoapParse &p) {
  char *v = p.idx.text(EL_SOURCE);
  if (!v) return;
  p.rec->elements |= QV_E_SOURCE;
  if (p.explicitAction()) return;
  const char *column = p.isStatus() ? "ORIGINNODE" : p.isActivation() ? "NODEL" : nullptr;
  if (!column) return;
  if (!p.roomForPair()) return p.refuse("Request %s has too many column values.", p.path());
  p.addPair(column, v);
}

void ruleXsl(SoapParse &p) {
  if (char *v = p.idx.text(EL_XSL)) {
    if (p.server->addXSLReference(v) != 0) p.server->setRequestMemoryError();
  }
}

void ruleHistory(SoapParse &p) {
  char *v = p.idx.text(EL_HISTORY);
  if (v && (v[0] == 'Y' || v[0] == 'y')) p.rec->history = 1;
}

void ruleAction(SoapParse &p) {
  char *v = p.idx.text(EL_ACTION);
  if (v) {
    *p.action = v;
    p.rec->methods |= QV_M_ACTION;
    p.rec->methods |= WSQL_ParseAction(v).exact;
  } else if (p.isGet()) {
    *p.action = "start";
    p.rec->methods |= QV_A_START;
  }
}

void ruleColumns(SoapParse &p) {
  if (!(p.rec->methods & QV_A_START)) return;
  const KSH_DOMNode *first = p.idx.get(EL_COLUMN);
  bool attributes = false;
  if (!first) {
    first = p.idx.get(EL_ATTRIBUTE);
    attributes = first != nullptr;
  }
  if (!first) return;
  p.rec->attributeForm = attributes ? 1 : 0;
  forEachSibling(first, [&p, attributes](const KSH_DOMNode *node) {
    char *v = nodeText(node);
    if (!v || !*v) return true;
    if (!p.roomForColumn()) {
      p.refuse("Request %s has too many column values.", p.path());
      return false;
    }
    if (attributes) {
      if (char *dot = strchr(v, '.')) {
        *dot = '\0';
        if (!p.rec->table) {
          p.rec->table = v;
          p.rec->elements |= QV_E_OBJECT;
        }
        v = dot + 1;
      }
    }
    (void)WSQL_RecAddColumn(p.rec, v);
    return true;
  });
}

void ruleSql(SoapParse &p) {
  if (char *v = p.idx.text(EL_SQL)) p.rec->sql = v;
}

void ruleThrunode(SoapParse &p) {
  if (char *v = p.idx.text(EL_THRUNODE)) p.rec->thrunode = v;
}

void ruleData(SoapParse &p) {
  const KSH_DOMNode *data = p.idx.get(EL_DATA);
  if (!data) return;
  if (p.isWTO()) {
    if (hasText(data) && p.rec->filterCount < WSQL_REC_MAXFILTERS) {
      p.rec->elements |= QV_E_DATA;
      KSH_TRC(KSH_TRC_STEP, "QV_WTO %d %s Value %s", p.rec->filterCount, "data", data->getValue());
      (void)WSQL_RecAddFilter(p.rec, "data", nullptr, nodeText(data), false);
    }
    return;
  }
  if (!p.isStatus()) return;
  if (!data->getFirstChild()) {
    if (!hasText(data)) return;
    p.rec->elements |= QV_E_DATA;
    if (p.roomForPair()) {
      KSH_TRC(KSH_TRC_STEP, "QV Status History method. data column %d Name %p %s Value %s",
              static_cast<int>(p.rec->columnCount), static_cast<const void *>("RESULTS"), "RESULTS",
              data->getValue());
      p.addPair("RESULTS", nodeText(data));
    }
    return;
  }
  p.rec->elements |= QV_E_DATA;
  for (const KSH_DOMNode *c = data->getFirstChild(); c && p.rec->dataCount < WSQL_REC_MAXDATA;
       c = c->getNextSibling()) {
    // The child's tag (object.attribute) is cut at its dot by the method set-up, in place.
    char *column = const_cast<char *>(localName(c->getName()));
    const char *value = c->getValue() ? nodeText(c) : "";
    (void)WSQL_RecAddData(p.rec, column, "=", value);
  }
}

void ruleExpire(SoapParse &p) {
  if (char *v = p.idx.text(EL_EXPIRE)) p.rec->expire = v;
}

void ruleRow(SoapParse &p) {
  const KSH_DOMNode *row = p.idx.get(EL_ROW);
  if (!row) return;
  p.rec->elements |= QV_E_ROW;
  if (p.rec->rowCount != 0) return;
  p.rec->rowCount = 1;
  for (const KSH_DOMNode *c = row->getFirstChild(); c; c = c->getNextSibling()) {
    if (strcmp(localName(c->getName()), "column") != 0) continue;
    const char *name = c->getAttribute("name");
    if (!name || !hasText(c)) continue;
    if (!p.roomForPair()) return p.refuse("Request %s has too many column values.", p.path());
    KSH_TRC(KSH_TRC_STEP, "Data Row %d Column %d Name %p %s Value %s", p.rec->rowCount,
            static_cast<int>(p.rec->columnCount), static_cast<const void *>(name), name, c->getValue());
    p.addPair(name, nodeText(c));
  }
}

void wtoFilter(SoapParse &p, ElementSlot slot, uint32_t bit, const char *name) {
  if (!p.isWTO()) return;
  char *v = p.idx.text(slot);
  if (!v) return;
  p.rec->elements |= bit;
  if (p.rec->filterCount < WSQL_REC_MAXFILTERS) {
    KSH_TRC(KSH_TRC_STEP, "QV_WTO %d %s Value %s", p.rec->filterCount, name, v);
    (void)WSQL_RecAddFilter(p.rec, name, nullptr, v, false);
  }
}

void ruleSeverity(SoapParse &p) { wtoFilter(p, EL_SEVERITY, QV_E_SEVERITY, "severity"); }
void ruleCategory(SoapParse &p) { wtoFilter(p, EL_CATEGORY, QV_E_CATEGORY, "category"); }

void ruleItem(SoapParse &p) {
  char *v = p.idx.text(EL_ITEM);
  if (!v) return;
  p.rec->elements |= QV_E_ITEM;
  if (p.isStatus() && p.roomForPair()) {
    KSH_TRC(KSH_TRC_STEP, "QV Status History method. item column %d Name %p %s Value %s",
            static_cast<int>(p.rec->columnCount), static_cast<const void *>("ATOMIZE"), "ATOMIZE", v);
    p.addPair("ATOMIZE", v);
  }
}

struct TypeCode {
  const char *word;
  const char *code;
};
const TypeCode kAlertTypes[] = {{"sampled", "0"}, {"0", "0"}, {"pure", "1"}, {"1", "1"}, {"meta", "2"}, {"2", "2"}};

void ruleType(SoapParse &p) {
  char *v = p.idx.text(EL_TYPE);
  if (!v) return;
  p.rec->elements |= QV_E_TYPE;
  if (p.isActivation()) {
    if (!p.roomForPair()) return;
    const char *code = strcasecmp(v, "policy") == 0 ? "5130" : "5140";
    KSH_TRC(KSH_TRC_STEP, "QV Object AccessList method %s. type column %d Name %p %s Value %s",
            (p.rec->methods & QV_M_ACTIVATE) ? "QV_Activate" : "QV_Deactivate",
            static_cast<int>(p.rec->columnCount), static_cast<const void *>("OBJCLASS"), "OBJCLASS", code);
    p.addPair("OBJCLASS", code);
  } else if (p.rec->methods & QV_M_ALERT) {
    if (!p.roomForPair()) return;
    const char *code = "0";
    for (const TypeCode &t : kAlertTypes)
      if (strcasecmp(t.word, v) == 0) code = t.code;
    KSH_TRC(KSH_TRC_STEP, " QV Alert method. type column %d Name %p %s Value %s Tag %s",
            static_cast<int>(p.rec->columnCount), static_cast<const void *>("TYPE"), "TYPE", code, v);
    p.addPair("TYPE", code);
  } else if (p.isStatus()) {
    p.rec->elements &= ~QV_E_TYPE;
    KSH_TRC(KSH_TRC_STEP, "Ignoring Type tag. Not applicable for update status history. value=%s", v);
  }
}

void ruleUserid(SoapParse &p) {
  char *v = p.idx.text(EL_USERID);
  if (!v) return;
  p.rec->elements |= QV_E_USERID;
  if (strlen(v) > WSQL_REC_IDLEN)
    return p.refuse("Request %s Userid '%.64s' Length exceeds %d.", p.path(), v, WSQL_REC_IDLEN);
  WSQL_RecSetText(p.rec->userid, v);
}

void rulePassword(SoapParse &p) {
  char *v = p.idx.text(EL_PASSWORD);
  if (!v) return;
  p.rec->elements |= QV_E_PASSWORD;
  size_t n = strlen(v);
  if (n > WSQL_REC_IDLEN)
    return p.refuse("Request %s Password Length %d exceeds %d.", p.path(), static_cast<int>(n), WSQL_REC_IDLEN);
  WSQL_RecSetText(p.rec->password, v);
}

void rulePersist(SoapParse &p) {
  if (p.idx.get(EL_PERSISTREQUEST)) p.rec->elements |= QV_E_PERSIST;
}

void ruleHandle(SoapParse &p) {
  if (char *v = p.idx.text(EL_HANDLE)) {
    p.rec->handle = v;
    KSH_TRC(KSH_TRC_DETAIL, "requestHandle:  \"%s\"", v);
  }
}

void ruleOverrides(SoapParse &p) {
  if (!p.isThresholds()) return;
  const KSH_DOMNode *ov = p.idx.get(EL_OVERRIDES);
  if (!ov) return;
  p.rec->elements |= QV_E_OVERRIDES;
  p.rec->requestType |= QV_T_OVERRIDES;
  // The override document is the element's first child, written back with its texts escaped
  // (the parser resolved the entities) so that the hub receives well-formed XML. The text lives
  // in the document's extraction buffer until the document ends.
  p.doc->setCurrentNode(const_cast<KSH_DOMNode *>(ov));
  char *xml = nullptr;
  int len = 0;
  if (p.doc->extractChildNodeXML(&xml, &len, true) != 0 || !xml) return;
  if (p.rec->filterCount < WSQL_REC_MAXFILTERS) {
    KSH_TRC(KSH_TRC_STEP, "QV_Thresh %d %s Value %s %s", p.rec->filterCount, "overrides", "", xml);
    (void)WSQL_RecAddFilter(p.rec, "overrides", nullptr, xml, false);
  }
}

struct ThresholdElement {
  ElementSlot slot;
  const char *name;
  uint32_t bit;
  bool dotSplit;
};
const ThresholdElement kThresholdElements[] = {
    {EL_KEYNAME, "keyname", QV_E_KEYNAME, true},
    {EL_KEYVALUE, "keyvalue", QV_E_KEYVALUE, false},
    {EL_THRESHOLDNAME, "thresholdname", QV_E_THRESHOLDNAME, true},
    {EL_THRESHOLDVALUE, "thresholdvalue", QV_E_THRESHOLDVALUE, false},
    {EL_THRESHOLDDEFAULT, "thresholddefault", QV_E_THRESHOLDDEFAULT, false},
};

void ruleThresholdElements(SoapParse &p) {
  if (!p.isThresholds() || (p.rec->elements & QV_E_OVERRIDES)) return;
  for (const ThresholdElement &t : kThresholdElements) {
    if (p.rec->filterCount >= WSQL_REC_MAXFILTERS) return;
    char *v = p.idx.text(t.slot);
    if (!v) continue;
    p.rec->elements |= t.bit;
    if (t.dotSplit) {
      if (char *dot = strchr(v, '.')) {
        *dot = '\0';
        if (!p.rec->table) p.rec->table = v;
        v = dot + 1;
      }
    }
    KSH_TRC(KSH_TRC_STEP, "QV_Thresh %d %s Value %s", p.rec->filterCount, t.name, v);
    (void)WSQL_RecAddFilter(p.rec, t.name, nullptr, v, false);
  }
}

// The elements of a method, read in this order; each rule acts only when its element is present.
const ElementRule kElementRules[] = {
    ruleTable,  ruleObject,  ruleResults,  ruleTimestamp, ruleIntv,    ruleTargets,  ruleParma,
    ruleFilters, ruleHub,    ruleName,     ruleSource,    ruleXsl,     ruleHistory,  ruleAction,
    ruleColumns, ruleSql,    ruleThrunode, ruleData,      ruleExpire,  ruleRow,      ruleSeverity,
    ruleCategory, ruleItem,  ruleType,     ruleUserid,    rulePassword, rulePersist, ruleHandle,
    ruleOverrides, ruleThresholdElements,
};

// ---- Checks of WSQL_StartSoapRequest -----------------------------------------------------------

struct SoapCheck {
  WSQL_HttpServer *server;
  WSQL_Hub *hub;
  WSQL_Request_t *rec;
  char *setup;        // the set-up buffer (SETUP_BUFFER_SIZE bytes)
  char message[MESSAGE_BUFFER_SIZE];
  int status = CHECK_OK;

  // Traces trace (when given) and records message as the client error with the status.
  void fail(int st, const char *trace, const char *msg, const char *detail = nullptr) {
    if (trace) KSH_TRC_ERR("%s", trace);
    server->setRequestError(true, msg, detail, st);
    status = st;
  }
  bool has(uint32_t element) const { return (rec->elements & element) != 0; }
};

int runSetup(SoapCheck &c, uint32_t methodBits) {
  int rc = WSQL_SetupMethodDefaults(c.server, c.hub, c.rec, c.setup, SETUP_BUFFER_SIZE, methodBits);
  if (KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_STEP))
    KSH_TraceDump(&ksh_trace_unit_, KSH_TRC_STEP, "Method set-up buffer", c.setup, SETUP_BUFFER_SIZE);
  return rc;
}

void checkStatusMethod(SoapCheck &c, uint32_t methodBits) {
  if ((methodBits & QV_MASK_STATUS) && c.has(QV_E_RESULTS)) {
    if (!c.has(QV_E_TIMESTAMP)) {
      snprintf(c.message, sizeof c.message, "Missing timestamp for results in QV status method.");
      return c.fail(CHECK_BAD_REQUEST, c.message, c.message);
    }
    if (c.has(QV_E_DATA)) {
      snprintf(c.message, sizeof c.message, "Results and data cannot both be specified in QV status method.");
      return c.fail(CHECK_BAD_REQUEST, c.message, c.message);
    }
  }
  if ((methodBits & QV_M_ACKNOWLEDGE) && c.rec->expire && decimalValue(c.rec->expire) < 1)
    return c.fail(CHECK_BAD_REQUEST, "Invalid QV_Alert expire value.", "Invalid QV_Alert expire value.");
  if (!c.has(QV_E_NAME))
    return c.fail(CHECK_BAD_REQUEST, "Must specify an object name with QV status method.",
                  "Invalid or missing object name.");
  if ((methodBits & QV_MASK_ACTIVATION) && !c.has(QV_E_TYPE))
    return c.fail(CHECK_BAD_REQUEST, "Must specify an object type with QV Activation method.",
                  "Invalid or missing object name.");
  c.status = runSetup(c, methodBits);
}

void checkThresholds(SoapCheck &c) {
  const char *msg = nullptr;
  if (c.has(QV_E_OVERRIDES)) {
    if (!c.has(QV_E_TARGETS)) msg = "Must specify a target with QV Thresholds method";
  } else if (!c.has(QV_E_TARGETS)) {
    msg = "Must specify a target with QV Thresholds method";
  } else if (!c.has(QV_E_NAME)) {
    msg = "Must specify a situation name with QV Thresholds method";
  } else if (!c.has(QV_E_THRESHOLDNAME) || !c.has(QV_E_THRESHOLDVALUE)) {
    msg = "Must specify Threshold Name/Value with QV Thresholds method.";
  } else if (c.has(QV_E_KEYNAME) != c.has(QV_E_KEYVALUE)) {
    msg = c.has(QV_E_KEYNAME) ? "Must specify a key value with key name for QV Thresholds method"
                              : "Must specify a key name with key value for QV Thresholds method";
  }
  if (msg) {
    KSH_TRC_ERR("QV Thresholds method Error Http Status %d: '%s'", CHECK_BAD_REQUEST, msg);
    return c.fail(CHECK_BAD_REQUEST, nullptr, msg);
  }
  c.status = runSetup(c, QV_M_THRESHOLDS);
}

void checkMethod(SoapCheck &c) {
  uint32_t m = c.rec->methods & QV_MASK_GIVEN;
  switch (m) {
    case QV_M_WTO:
      if (!c.has(QV_E_DATA))
        return c.fail(CHECK_BAD_REQUEST, "Must specify data for QV WTO method", "Must specify data for QV WTO method");
      c.status = runSetup(c, m);
      return;
    case QV_M_THRESHOLDS:
      return checkThresholds(c);
    case QV_M_ACTIVATE:
    case QV_M_DEACTIVATE:
      return checkStatusMethod(c, m);
    case QV_M_GET:
    case QV_M_GET | QV_M_ACTION:
      c.status = WSQL_SetupGetMethod(c.server, c.rec);
      return;
    case QV_M_ALERT:
      if (!c.has(QV_E_SOURCE))
        return c.fail(CHECK_BAD_REQUEST, "Must specify an source name with QV_Alert.",
                      "Invalid or missing source name for QV_Alert.");
      return checkStatusMethod(c, m);
    case QV_M_ACKNOWLEDGE:
    case QV_M_RESET:
    case QV_M_RESURFACE:
      return checkStatusMethod(c, m);
    default:
      return;  // QV_SQL, QV_Action, methods with an explicit action, meta methods
  }
}

// The actions an explicit action element may name (update is a method's own default only).
constexpr uint32_t kExplicitActions = QV_A_START | QV_A_INSERT | QV_A_DELETE | QV_A_EVENTS;

bool isRunnableAction(const WSQL_Request_t *rec, const char *action) {
  if (!action) return false;
  if (!(rec->methods & QV_M_ACTION)) return true;
  return (WSQL_ParseAction(action).exact & kExplicitActions) != 0;
}

// Refuses the document as a whole: traced with the reason, recorded as "Invalid SOAP message".
int invalidMessage(WSQL_HttpServer *server, const char *reason) {
  KSH_TRC_ERR("Invalid SOAP message: %s", reason);
  server->setRequestError(true, "Invalid SOAP message", nullptr, 0);
  return 1;
}

}  // namespace

int WSQL_ParseSoapRequest(WSQL_HttpServer *server, WSQL_Hub *hub, char *body, size_t length,
                          WSQL_Request_t *rec, const char **action, KSH_XML *doc) {
  KSH_TRC_SCOPE("WSQL_ParseSoapRequest");
  if (body) {
    doc->setParseLimits(false, PARSE_MEMORY_CAP);
    int rc = doc->parseMessage(body, static_cast<uint32_t>(length));
    if (rc != 0) {
      KSH_TRC_ERR("xmlParserStatus:  %d\n", rc);
      server->setRequestError(true, "XML parse error", doc->getParseError(), rc);
      return flow.ret(1);
    }
  }
  const KSH_DOMNode *root = doc->getRoot();
  if (!root) {
    server->setRequestError(true, "XML parse error", "no document element", 0);
    return flow.ret(1);
  }
  const KSH_DOMNode *node = root;
  if (isSoapElement(root, "Envelope")) {
    // The Body is a child of the envelope; there is one, or the message is not one request.
    const KSH_DOMNode *bodyNode = nullptr;
    int bodies = 0;
    for (const KSH_DOMNode *c = root->getFirstChild(); c; c = c->getNextSibling()) {
      if (!isSoapElement(c, "Body")) continue;
      if (!bodyNode) bodyNode = c;
      ++bodies;
    }
    if (!bodyNode) return flow.ret(invalidMessage(server, "the envelope has no Body"));
    if (bodies > 1) return flow.ret(invalidMessage(server, "the envelope has more than one Body"));
    node = bodyNode->getFirstChild();
  }

  // The method element: the first node, walking down first children, that names a method.
  const QVMethod *method = nullptr;
  const KSH_DOMNode *last = node;
  while (node) {
    last = node;
    method = WSQL_FindMethod(localName(node->getName()));
    if (method) break;
    node = node->getFirstChild();
  }
  if (method) {
    *action = method->defaultAction;
    rec->methods |= method->bit;
    rec->requestType |= QV_T_SOAPMETHOD;
    KSH_TRC(KSH_TRC_STEP, "QV_Method '%s' default action '%s' type 0x%x", method->name, method->defaultAction,
            method->bit);
  }
  if (last) {
    const char *persist = last->getAttribute("persist");
    if (persist && strcasecmp(persist, "yes") == 0) rec->elements |= QV_E_PERSIST;
    if (const char *handle = last->getAttribute("handle")) {
      rec->handle = handle;
      KSH_TRC(KSH_TRC_DETAIL, "requestHandle:  \"%s\"", handle);
    }
  }
  if (rec->methods & QV_MASK_META) {
    return flow.ret(0);
  }
  // The meta methods hold whole requests as their parts; any other document names one method.
  if (countMethods(root) > 1) return flow.ret(invalidMessage(server, "the document names more than one method"));

  SoapParse p{server, hub, rec, action, doc, {}, 0};
  if (method) p.idx.build(node);
  for (ElementRule rule : kElementRules) rule(p);
  return flow.ret(p.result);
}

int WSQL_StartSoapRequest(WSQL_HttpServer *server, WSQL_Hub *hub, char *body, size_t *length,
                          WSQL_Request_t *rec, const char **action) {
  KSH_TRC_SCOPE("WSQL_StartSoapRequest");
  std::unique_ptr<KSH_XML> doc(new (std::nothrow) KSH_XML());
  std::unique_ptr<char[]> setup(new (std::nothrow) char[SETUP_BUFFER_SIZE]());
  std::unique_ptr<SoapCheck> check(new (std::nothrow) SoapCheck());
  if (!doc || !setup || !check) {
    server->setRequestMemoryError();
    return flow.ret(KSH_NOMEM);
  }

  HubSql_ForgetRefusal();
  // The client's address without its port.
  WSQL_RecSetClientAddress(rec, server->getRequestClient());

  int result = 0;
  int parsed = WSQL_ParseSoapRequest(server, hub, body, length ? *length : 0, rec, action, doc.get());
  if (parsed != 0) {
    WSQL_AuditRequest(server, hub, rec, *action, parsed, nullptr);
    return flow.ret(parsed);
  }

  // A QV_Get alone may be answered as JSON, when the client asks for it.
  if ((rec->methods & QV_MASK_GIVEN) == QV_M_GET && WSQL_AcceptsJson(server->getRequestHeader("Accept")))
    server->setJsonAnswer(true);

  SoapCheck &c = *check;
  c.server = server;
  c.hub = hub;
  c.rec = rec;
  c.setup = setup.get();

  // HTTP Basic credentials stand in for a body without a user id.
  if (WSQL_RecTakeBasicAuth(rec, server->getRequestHeader("Authorization")) != KSH_OK)
    c.fail(CHECK_UNAUTHORIZED, "Malformed HTTP Basic credentials refused", "Invalid HTTP Basic credentials.");

  if (c.status == CHECK_OK && rec->hub) {
    WSQL_Hub *named = WSQL_GetHubList()->findHub(rec->hub);
    if (!named)
      c.fail(CHECK_BAD_REQUEST, nullptr, "Invalid Hub Alias.", rec->hub);
    else
      hub = c.hub = named;
  }
  if (c.status == CHECK_OK && !hub) c.fail(CHECK_BAD_REQUEST, nullptr, "Invalid Hub Alias.", nullptr);

  if (c.status == CHECK_OK && !hub->hasServerPath()) {
    std::unique_ptr<DS_SQLRequest> logon(new (std::nothrow) DS_SQLRequest(hub, nullptr));
    if (!logon) {
      server->setRequestMemoryError();
      return flow.ret(KSH_NOMEM);
    }
    logon->useGlobalPath();
    int rc = logon->login(0);
    if (rc != 0) {
      if (rc == 107 && !hub->isHubNLS())
        c.fail(CHECK_BAD_REQUEST, nullptr, "HUB Version is incompatible.", hub->getNEXName());
      else
        c.fail(CHECK_BAD_REQUEST, nullptr, "Unable to contact NEX server.", nullptr);
      result = rc;
    }
  }

  bool meta = (rec->methods & QV_MASK_META) != 0;
  if (c.status == CHECK_OK && !(rec->methods & QV_MASK_GIVEN)) {
    KSH_TRC_ERR("Must specify a valid QV method in request.");
    c.fail(CHECK_BAD_REQUEST, nullptr, "Invalid or missing QV method in string.");
  }
  if (c.status == CHECK_OK && !meta && hub->getValidate() == WSQL_VALIDATE_USERS && !c.has(QV_E_USERID) && !c.has(QV_E_PASSWORD)) {
    KSH_TRC_ERR("Must specify a Userid or Password for NEX validation.");
    c.fail(CHECK_UNAUTHORIZED, nullptr, "Missing Userid or Password for NEX validation.");
  }
  if (c.status == CHECK_OK) checkMethod(c);

  if (c.status == CHECK_OK) {
    uint32_t m = rec->methods;
    if (meta) {
      result = WSQL_RunMetaRequest(server, hub, doc.get(), rec);
    } else if (!rec->table && !(m & (QV_M_SQL | QV_M_REDIRECT))) {
      KSH_TRC_ERR("Must specify a table with request.");
      server->setRequestError(true, "Invalid or missing object or table in request string.", nullptr, 0);
    } else if (!isRunnableAction(rec, *action)) {
      KSH_TRC_ERR("Must specify a valid action with request.");
      server->setRequestError(true, "Invalid or missing action in query string.", nullptr, 0);
    } else {
      WSQL_Drive drive{server, hub, rec, *action, WSQL_DRIVE_SOAP};
      result = WSQL_DriveRequest(&drive);
    }
  }

  if (!server->isRequestErrorSet() && result != 0) {
    snprintf(c.message, sizeof c.message, "Unable to start request (%d)", result);
    KSH_TRC_ERR("%s", c.message);
    // The hub's reason when it refused the statement: a server fault leaves the detail out of
    // its body, so only X-KSH-Error shows it.
    const char *refusal = nullptr;
    if (HubSql_LastRefusal(&refusal) != result) refusal = nullptr;
    server->setRequestError(false, c.message, refusal != nullptr && refusal[0] != '\0' ? refusal : nullptr, result);
  }
  // The record's texts live in the parsed document, so the audit line is written here; the
  // caller sends the answer after it.
  WSQL_AuditRequest(server, hub, rec, *action, result, nullptr);
  return flow.ret(result);
}
