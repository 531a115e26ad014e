// The catalog documents: one walk over the catalog under its shared lock, writing XML or JSON.
#include "server/http/kshcatdoc.h"

#include <cstring>
#include <string>

#include "common/kshesc.h"
#include "common/kshjson.h"
#include "common/kshlst.h"
#include "platform/ksh_trace.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshtab.h"
#include "server/request/kshhttp.h"

// Turns the attribute catalog held in memory into one text and sends it as an HTTP answer.
// WSQL_ServeCatalog has WSQL_CatalogDocument build the whole text in a string first, because
// writeHeaders is told its length before the body goes out. The catalog's Walk hands tables to
// visit, which finds the form, the output string and the separator state in a Walk record behind
// the untyped context pointer and passes the table on to xmlTable or jsonTable. Both writers only
// append, so the order of their calls is the order of the text.
KSH_TRACE_UNIT("kshcatdoc");

namespace {

struct TypeName {
  int type;
  const char *name;
};

// Hub SQL types by their even code (the odd one is the same type, nullable).
const TypeName kTypeNames[] = {
    {2, "UNTYPED"},    {448, "VARCHAR"}, {452, "CHAR"},      {460, "CHAR"},     {480, "FLOAT"},
    {484, "DECIMAL"},  {496, "INTEGER"}, {500, "SMALLINT"},  {1000, "INTEGER"}, {1006, "INTEGER"},
    {1008, "HEX"},     {1018, "NVARCHAR"}, {1022, "NCHAR"},
};

// Codes above 383 come in pairs, so clearing the lowest bit leads a nullable type to its entry:
// 449 becomes 448, VARCHAR. Lower codes are compared as they are: 2 is UNTYPED, but 3 gives OTHER,
// like any code the table lacks.
const char *typeName(int type) {
  int even = type > 383 ? (type & ~1) : type;
  for (const TypeName &t : kTypeNames)
    if (t.type == even) return t.name;
  return "OTHER";
}

// A null value becomes an empty attribute. The name is written unescaped, so it must be a valid
// XML name; the callers here pass literals.
void xmlAttribute(std::string *out, const char *name, const char *value) {
  *out += ' ';
  *out += name;
  *out += "=\"";
  // Control characters have no place in an attribute; the catalog's names hold none.
  std::string text = value != nullptr ? value : "";
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // blanked too, which would destroy UTF-8 text.
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  KSH_XmlEscapeAppend(out, text.data(), text.size(), KSH_ESC_ALL);
  *out += '"';
}

// The part of the qualified name before its first dot: "A.B.C" gives "A". A name without a dot
// gives an empty string.
std::string application(const WSQL_Table *t) {
  const char *name = t->TableName();
  const char *dot = strchr(name, '.');
  return dot != nullptr ? std::string(name, static_cast<size_t>(dot - name)) : std::string();
}

struct Walk {
  WSQL_CatalogForm form;
  std::string *out;
  // Stays true until a table has been written; it decides whether a comma goes before the next
  // JSON table.
  bool first = true;
};

void xmlTable(const WSQL_Table *t, std::string *out) {
  *out += "<TABLE";
  xmlAttribute(out, "name", t->TableName());
  xmlAttribute(out, "object", t->ObjectName());
  xmlAttribute(out, "application", application(t).c_str());
  *out += ">\n";
  LinkedListIter it(t->Columns());
  while (const WSQL_Column *c = static_cast<const WSQL_Column *>(it.Next())) {
    *out += "<COLUMN";
    // A column without an attribute name simply lacks this attribute here, whereas the JSON form
    // writes null.
    if (c->AttrName() != nullptr) xmlAttribute(out, "attribute", c->AttrName());
    xmlAttribute(out, "column", c->ColName());
    xmlAttribute(out, "type", std::to_string(c->GetType()).c_str());
    xmlAttribute(out, "typeName", typeName(c->GetType()));
    xmlAttribute(out, "scale", std::to_string(c->GetScale()).c_str());
    if (c->Hidden()) xmlAttribute(out, "hidden", "Y");
    // A column without enumerations is closed as an empty element, so the end tag below must be
    // skipped.
    if (!c->Enumerated()) {
      *out += "/>\n";
      continue;
    }
    *out += ">\n";
    LinkedListIter e(c->Enums());
    while (const WSQL_Enum *pair = static_cast<const WSQL_Enum *>(e.Next())) {
      *out += "<ENUM";
      xmlAttribute(out, "name", pair->Vale());
      xmlAttribute(out, "value", pair->Vali());
      *out += "/>\n";
    }
    *out += "</COLUMN>\n";
  }
  *out += "</TABLE>\n";
}

void jsonTable(const WSQL_Table *t, std::string *out) {
  *out += "{\"table\":";
  KSH_JsonAppendString(out, t->TableName());
  *out += ",\"object\":";
  KSH_JsonAppendString(out, t->ObjectName());
  *out += ",\"application\":";
  KSH_JsonAppendString(out, application(t).c_str());
  *out += ",\"columns\":[";
  LinkedListIter it(t->Columns());
  // JSON allows no trailing comma, so the separator is written before an element, and the first
  // one goes without.
  bool firstColumn = true;
  while (const WSQL_Column *c = static_cast<const WSQL_Column *>(it.Next())) {
    *out += firstColumn ? "\n {" : ",\n {";
    firstColumn = false;
    *out += "\"attribute\":";
    if (c->AttrName() != nullptr) KSH_JsonAppendString(out, c->AttrName());
    else *out += "null";
    *out += ",\"column\":";
    KSH_JsonAppendString(out, c->ColName());
    *out += ",\"type\":" + std::to_string(c->GetType()) + ",\"typeName\":";
    KSH_JsonAppendString(out, typeName(c->GetType()));
    *out += ",\"scale\":" + std::to_string(c->GetScale());
    *out += c->Hidden() ? ",\"hidden\":true" : ",\"hidden\":false";
    *out += ",\"enumerations\":[";
    // The brackets are written outside this test, so a column without enumerations still gets the
    // key, with an empty array.
    if (c->Enumerated()) {
      LinkedListIter e(c->Enums());
      bool firstEnum = true;
      while (const WSQL_Enum *pair = static_cast<const WSQL_Enum *>(e.Next())) {
        *out += firstEnum ? "{\"name\":" : ",{\"name\":";
        firstEnum = false;
        KSH_JsonAppendString(out, pair->Vale());
        *out += ",\"value\":";
        KSH_JsonAppendString(out, pair->Vali());
        *out += "}";
      }
    }
    *out += "]}";
  }
  *out += "]}";
}

bool visit(WSQL_Table *t, void *ctx) {
  Walk *w = static_cast<Walk *>(ctx);
  // This test comes before the separator is written and before first is cleared, so a table left
  // out leaves no stray comma behind.
  if (strcmp(t->AttributeFilename(), WSQL_DYNAMIC_OBJECT_FILE) == 0) return true;
  if (w->form == WSQL_CATALOG_XML) {
    xmlTable(t, w->out);
  } else {
    *w->out += w->first ? "\n" : ",\n";
    jsonTable(t, w->out);
  }
  w->first = false;
  return true;
}

}  // namespace

// The match is exact, including letter case. When the result is false, *form is left untouched.
bool WSQL_IsCatalogDocument(const std::string &name, WSQL_CatalogForm *form) {
  if (name == "catalog.xml") {
    *form = WSQL_CATALOG_XML;
    return true;
  }
  if (name == "catalog.json") {
    *form = WSQL_CATALOG_JSON;
    return true;
  }
  return false;
}

void WSQL_CatalogDocument(const WSQL_Catalog &catalog, WSQL_CatalogForm form, std::string *out) {
  out->clear();
  Walk w{form, out};
  if (form == WSQL_CATALOG_XML) {
    *out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CATALOG>\n";
    catalog.Walk(visit, &w);
    *out += "</CATALOG>\n";
  } else {
    *out = "{\"tables\":[";
    // If no table is written, the text is still valid JSON: an empty array with a line break in
    // it.
    catalog.Walk(visit, &w);
    *out += "\n]}\n";
  }
}

int WSQL_ServeCatalog(WSQL_HttpServer *http, WSQL_CatalogForm form) {
  WSQL_Catalog *catalog = WSQL_GetCatalog();
  if (catalog == nullptr) {
    http->setRequestMemoryError();
    (void)http->returnError(WSQL_HTTP_STATUS_SERVER_ERROR, "Unable to obtain memory.", 7);
    return 0;
  }
  std::string doc;
  WSQL_CatalogDocument(*catalog, form, &doc);
  KSH_TRC(KSH_TRC_DETAIL, "Serving the catalog as %s, %zu bytes", form == WSQL_CATALOG_XML ? "XML" : "JSON",
          doc.size());
  WSQL_SendHeader cache{WSQL_HEADER_CACHE, "cache"};
  int media = form == WSQL_CATALOG_XML ? WSQL_MEDIA_XML : WSQL_MEDIA_JSON;
  // Once the headers have failed, no body is tried; the caller still gets 0.
  if (http->writeHeaders(WSQL_HTTP_STATUS_OK, media, static_cast<long>(doc.size()), 0, 1, &cache) != 0) return 0;
  // writeClient takes the length by address and overwrites it with what was sent, so it gets a
  // copy.
  size_t n = doc.size();
  (void)http->writeClient(doc.data(), &n);
  return 0;
}
