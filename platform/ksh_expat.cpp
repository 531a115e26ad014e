// The expat layer: one parser per call, created with a memory suite that counts what the parser
// holds so that a cap can be enforced, and a document type handler that refuses DTDs before their
// internal subset (and so any entity) is read.
#include "platform/ksh_expat.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <expat.h>

namespace {

// The state of the parse running on this thread. expat's memory functions get no user data, and
// a parser is created, used and freed inside one KSH_XmlParse call on one thread, so the
// accounting lives in a thread-local record.
struct ParseState {
  XML_Parser parser = nullptr;
  size_t held = 0;
  size_t cap = 0;
  bool capHit = false;
  bool doctypeRefused = false;
  const KSH_XmlParseHandlers *handlers = nullptr;
};

thread_local ParseState *tCurrent = nullptr;

// Every block carries its size in front of it, padded to keep the caller's block aligned.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

void *capMalloc(size_t n) {
  ParseState *st = tCurrent;
  if (st && st->cap != 0 && (n > st->cap || st->held > st->cap - n)) {
    st->capHit = true;
    return nullptr;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  char *p = static_cast<char *>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (st) st->held += n;
  return p + kHeader;
}

void capFree(void *ptr) {
  if (ptr == nullptr) return;
  char *p = static_cast<char *>(ptr) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  if (tCurrent) tCurrent->held -= (n <= tCurrent->held ? n : tCurrent->held);
  std::free(p);
}

void *capRealloc(void *ptr, size_t n) {
  if (ptr == nullptr) return capMalloc(n);
  char *p = static_cast<char *>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  ParseState *st = tCurrent;
  if (st && st->cap != 0 && n > old && (n - old > st->cap || st->held > st->cap - (n - old))) {
    st->capHit = true;
    return nullptr;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  char *q = static_cast<char *>(std::realloc(p, n + kHeader));
  if (q == nullptr) return nullptr;
  std::memcpy(q, &n, sizeof n);
  if (st) st->held = st->held - (old <= st->held ? old : st->held) + n;
  return q + kHeader;
}

const XML_Memory_Handling_Suite kSuite = {capMalloc, capRealloc, capFree};

void XMLCALL onStart(void *ud, const XML_Char *name, const XML_Char **atts) {
  auto *st = static_cast<ParseState *>(ud);
  if (st->handlers->startElement) st->handlers->startElement(st->handlers->userData, name, atts);
}

void XMLCALL onEnd(void *ud, const XML_Char *name) {
  auto *st = static_cast<ParseState *>(ud);
  if (st->handlers->endElement) st->handlers->endElement(st->handlers->userData, name);
}

void XMLCALL onChars(void *ud, const XML_Char *s, int len) {
  auto *st = static_cast<ParseState *>(ud);
  if (st->handlers->charData) st->handlers->charData(st->handlers->userData, s, len);
}

void XMLCALL onDoctype(void *ud, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  auto *st = static_cast<ParseState *>(ud);
  st->doctypeRefused = true;
  XML_StopParser(st->parser, XML_FALSE);
}

// Entities declared in a DTD are refused too when DTDs are allowed: nothing in the system uses
// them, and their expansion is the way to make a small text into a huge document.
void XMLCALL onEntityDecl(void *ud, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                          const XML_Char *, const XML_Char *, const XML_Char *) {
  auto *st = static_cast<ParseState *>(ud);
  st->doctypeRefused = true;
  XML_StopParser(st->parser, XML_FALSE);
}

struct ParserHolder {
  XML_Parser p;
  ~ParserHolder() {
    if (p) XML_ParserFree(p);
  }
};

}  // namespace

int KSH_XmlParse(const KSH_XmlParseHandlers &handlers, const KSH_XmlParseOptions &options, const char *text,
                 size_t length, KSH_XmlParseError *err) {
  KSH_XmlParseError local;
  if (err == nullptr) err = &local;
  *err = KSH_XmlParseError{};
  if (length > static_cast<size_t>(INT_MAX)) {
    err->kind = KSH_XMLP_ERR_TOOLONG;
    err->message = "document too long";
    return err->kind;
  }
  if (text == nullptr) text = "";

  ParseState st;
  st.cap = options.memoryCap;
  st.handlers = &handlers;
  ParseState *outer = tCurrent;  // a handler may itself parse another document
  tCurrent = &st;
  int kind = KSH_XMLP_OK;
  {
    ParserHolder holder{XML_ParserCreate_MM(nullptr, &kSuite, nullptr)};
    if (holder.p == nullptr) {
      tCurrent = outer;
      err->kind = KSH_XMLP_ERR_NOMEM;
      err->message = st.capHit ? "document exceeds the parser's memory limit" : "out of memory";
      return err->kind;
    }
    st.parser = holder.p;
    XML_SetUserData(holder.p, &st);
    XML_SetElementHandler(holder.p, onStart, onEnd);
    XML_SetCharacterDataHandler(holder.p, onChars);
    if (!options.allowDoctype) XML_SetStartDoctypeDeclHandler(holder.p, onDoctype);
    XML_SetEntityDeclHandler(holder.p, onEntityDecl);
    // Never read external entities or external DTD subsets.
    XML_SetParamEntityParsing(holder.p, XML_PARAM_ENTITY_PARSING_NEVER);

    enum XML_Status s = XML_Parse(holder.p, text, static_cast<int>(length), XML_TRUE);
    if (s != XML_STATUS_OK) {
      enum XML_Error code = XML_GetErrorCode(holder.p);
      err->code = static_cast<int>(code);
      err->line = XML_GetCurrentLineNumber(holder.p);
      err->column = XML_GetCurrentColumnNumber(holder.p);
      const XML_LChar *msg = XML_ErrorString(code);
      err->message = msg;
      if (st.doctypeRefused) {
        kind = KSH_XMLP_ERR_DOCTYPE;
        err->message = "document type declarations are not accepted";
      } else if (st.capHit || code == XML_ERROR_NO_MEMORY) {
        kind = KSH_XMLP_ERR_NOMEM;
        err->message = st.capHit ? "document exceeds the parser's memory limit" : "out of memory";
      } else if (code == XML_ERROR_ABORTED) {
        kind = KSH_XMLP_ERR_ABORTED;
      } else if (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                 code == XML_ERROR_PARTIAL_CHAR) {
        kind = KSH_XMLP_ERR_UNEXPECTED_END;
      } else {
        kind = KSH_XMLP_ERR_SYNTAX;
      }
    }
  }
  tCurrent = outer;
  err->kind = kind;
  return kind;
}

void *KSH_XmlCurrentParse() { return tCurrent; }

void KSH_XmlStopParse(void *parseContext) {
  auto *st = static_cast<ParseState *>(parseContext);
  if (st && st->parser) XML_StopParser(st->parser, XML_FALSE);
}

const char *KSH_XmlParserVersion() { return XML_ExpatVersion(); }
