// Turns the server's answer into strings for the tool's output.
#include "cli/kuisoapresponseparser.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "platform/ksh_icu.h"
#include "platform/ksh_trace.h"
#include "common/kshxml.h"

// Parses the server's XML answer and copies parts of it into strings of the C allocator, which the
// caller frees. Three of the functions start with parseRows, which collects the ROW elements, and
// then read rows through getCurrentNode, two of them moving on with nextNode.
// parseSoapFaultFromResponse walks the whole tree instead, as a fault is not looked up by row. The
// document is local to each call, so whatever leaves a function has to be a copy.
KSH_TRACE_UNIT("kuisoapresponseparser");

namespace {

// The deepest nesting read in an answer. The server's answers are a handful of levels deep
// (envelope, body, table, data, row, column); a deeper answer is refused as unreadable.
constexpr size_t kMaxAnswerDepth = 256;

// The answer's text with trailing blanks and tabs removed, or "" (a new string).
char *trimmedCopy(const char *value) {
  // A null value gives "" here, so a null result can only mean that memory ran out, and the
  // callers rely on that. Line ends are not trimmed: "ab \t" becomes "ab", but "ab\n" stays as it
  // is.
  if (value == nullptr) return strdup("");
  size_t n = std::strlen(value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
  return strndup(value, n);
}

int parseRows(KSH_XML *doc, const char *response, int *count) {
  if (response == nullptr) return 6;
  // The limit has to be set before parseMessage, which does the nesting it restrains.
  doc->setMaxDepth(kMaxAnswerDepth);
  int rc = doc->parseMessage(response, std::strlen(response));
  if (rc != 0) {
    KSH_TRC_ERR("xmlParser.parseMessage failed, status code = %d", rc);
    return rc;
  }
  rc = doc->getArray("ROW", count);
  if (rc != 0) {
    // Status 5 is traced as an ordinary step, not as an error, but is still returned, so callers
    // stop on it as on a failure.
    KSH_TRC(rc == 5 ? KSH_TRC_STEP : KSH_TRC_ERROR, "xmlParser.getArray failed, status code = %d", rc);
    return rc;
  }
  KSH_TRC(KSH_TRC_STEP, "%d rows found", *count);
  return 0;
}

// The local part of an element name ("faultstring" of "SOAP-ENV:faultstring").
const char *localName(const char *name) {
  // The last colon counts; a name without one is returned whole. The result points into name and
  // is not a copy.
  const char *colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

void freeStrings(char **array, size_t n) {
  // The arrays come from calloc, so entries not yet filled are null and free ignores them. That
  // lets a half-filled array be released with its full size.
  for (size_t i = 0; i < n; ++i) std::free(array[i]);
  std::free(array);
}

}  // namespace

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnsPerRow, char ***array) {
  KSH_TRC_ENTRY("parseSoapResponseIntoArray");
  KSH_TRC(KSH_TRC_STEP, "%d number of elements per row", columnsPerRow);
  if (rowCount == nullptr || array == nullptr || columnsPerRow < 0) return 6;
  KSH_XML doc;
  int rows = 0;
  int rc = parseRows(&doc, response, &rows);
  if (rc != 0) {
    KSH_TRC_EXIT("parseSoapResponseIntoArray", rc);
    return rc;
  }
  size_t total = static_cast<size_t>(rows) * static_cast<size_t>(columnsPerRow);
  // At least one element is requested, because calloc may answer a size of 0 with null, which
  // would be taken for lack of memory.
  char **block = static_cast<char **>(std::calloc(total > 0 ? total : 1, sizeof(char *)));
  if (block == nullptr) return 7;
  size_t next = 0;
  for (int r = 0; r < rows; ++r) {
    KSH_DOMNode *row = doc.getCurrentNode();
    // Each row owns a fixed range of the block: with three columns, row 1 fills indexes 3 to 5.
    // Children beyond the third are ignored, and a row with only two children gets "" at index 5,
    // so the next row still starts at 6. Values are placed by position, not by element name.
    size_t rowEnd = next + static_cast<size_t>(columnsPerRow);
    for (KSH_DOMNode *child = row != nullptr ? row->getFirstChild() : nullptr; child != nullptr && next < rowEnd;
         child = child->getNextSibling()) {
      block[next] = trimmedCopy(child->getValue());
      if (block[next] == nullptr) {
        freeStrings(block, total);
        return 7;
      }
      ++next;
    }
    // Columns the row does not carry are empty strings.
    for (; next < rowEnd; ++next) {
      block[next] = strdup("");
      if (block[next] == nullptr) {
        freeStrings(block, total);
        return 7;
      }
    }
    if (doc.nextNode() != 0) break;
  }
  KSH_TRC(KSH_TRC_STEP, "allocated memory for %zu strings", total);
  KSH_TRC(KSH_TRC_STEP, "returning %d rows of data", rows);
  *rowCount = rows;
  *array = block;
  KSH_TRC_EXIT("parseSoapResponseIntoArray", 0);
  return 0;
}

int parseChildValueFromSoapResponse(const char *rootName, const char *childName, const char *response,
                                    char **value) {
  KSH_TRC_ENTRY("parseChildValueFromSoapResponse");
  KSH_TRC(KSH_TRC_STEP, "Looking for [%s] under [%s]", childName ? childName : "", rootName ? rootName : "");
  if (value == nullptr || childName == nullptr) return 6;
  KSH_XML doc;
  int rows = 0;
  int rc = parseRows(&doc, response, &rows);
  if (rc != 0) return rc;
  for (int r = 0; r < rows; ++r) {
    KSH_DOMNode *row = doc.getCurrentNode();
    for (KSH_DOMNode *child = row->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
      // The name is compared two levels below the row, with the children of the row's children;
      // the row's direct children are not candidates themselves. Case is ignored and the first
      // match ends the search.
      for (KSH_DOMNode *g = child->getFirstChild(); g != nullptr; g = g->getNextSibling()) {
        KSH_TRC(KSH_TRC_STEP, "comparing child node name %s\n", g->getName());
        if (strcasecmp(g->getName(), childName) == 0) {
          *value = strdup(g->getValue() != nullptr ? g->getValue() : "");
          return *value != nullptr ? 0 : 7;
        }
      }
    }
    if (doc.nextNode() != 0) break;
  }
  // Without a match the result is also 0 and *value is left untouched, so a caller has to preset
  // it to tell the two cases apart.
  return 0;
}

void trimEndOfICUString(uint16_t *text) { KSH_IcuTrimEnd(text); }

int parseSoapResponseColumns(const char *response, int *columnCount, char ***names) {
  if (columnCount == nullptr || names == nullptr) return 6;
  KSH_XML doc;
  int rows = 0;
  int rc = parseRows(&doc, response, &rows);
  if (rc != 0) return rc;
  // Only the first row is read, so the names and their number describe that row even if later rows
  // carry other elements.
  KSH_DOMNode *row = doc.getCurrentNode();
  size_t n = 0;
  for (KSH_DOMNode *c = row->getFirstChild(); c != nullptr; c = c->getNextSibling()) ++n;
  char **block = static_cast<char **>(std::calloc(n > 0 ? n : 1, sizeof(char *)));
  if (block == nullptr) return 7;
  size_t i = 0;
  for (KSH_DOMNode *c = row->getFirstChild(); c != nullptr; c = c->getNextSibling(), ++i) {
    // The names are duplicated because doc, which the nodes come from, ends with this function.
    block[i] = strdup(c->getName());
    if (block[i] == nullptr) {
      freeStrings(block, n);
      return 7;
    }
  }
  *columnCount = static_cast<int>(n);
  *names = block;
  return 0;
}

int parseSoapFaultFromResponse(const char *response, char **text) {
  if (text == nullptr) return 6;
  *text = nullptr;
  if (response == nullptr) return 6;
  KSH_XML doc;
  doc.setMaxDepth(kMaxAnswerDepth);
  int rc = doc.parseMessage(response, std::strlen(response));
  if (rc != 0) return rc;
  const char *fault = nullptr;
  const char *detail = nullptr;
  // A node's children come first, then its next sibling; at the end of a branch the walk climbs
  // until an ancestor has a sibling left, and n becomes null once it climbs past the top. This
  // needs no recursion, however deep the answer is.
  for (KSH_DOMNode *n = doc.getRoot(); n != nullptr;) {
    const char *local = localName(n->getName());
    // The first faultstring with a value is kept, under any namespace prefix, but unlike the
    // lookup by child name this comparison is case-sensitive.
    if (fault == nullptr && std::strcmp(local, "faultstring") == 0) fault = n->getValue();
    if (detail == nullptr && std::strcmp(local, "detail") == 0) detail = n->getValue();
    // Walk the tree in document order.
    if (n->getFirstChild() != nullptr) {
      n = n->getFirstChild();
      continue;
    }
    while (n != nullptr && n->getNextSibling() == nullptr) n = n->getParent();
    if (n != nullptr) n = n->getNextSibling();
  }
  // A detail alone is not reported: without a fault text the answer counts as carrying no fault.
  if (fault == nullptr) return 5;
  std::string out = fault;
  // The fault "Request failed" with the detail "no such table" gives "Request failed - no such
  // table"; an empty detail adds no dash.
  if (detail != nullptr && *detail != '\0') out += std::string(" - ") + detail;
  *text = strdup(out.c_str());
  return *text != nullptr ? 0 : 7;
}
