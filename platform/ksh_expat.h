// Our layer over the expat push parser. The XML document model is its only user: it hands over a
// whole text, its three callbacks and the limits of the parse, and gets back a result code with
// the parser's error position and text. Nothing of expat shows through this header.
//
// Limits: a parse may refuse any document type declaration (the default, since nothing in the
// system needs DTDs; a document with "<!DOCTYPE" then fails as a parse error before any entity is
// declared or expanded) and may cap the memory the parser itself allocates (0: no cap). A parse
// that passes the cap fails with KSH_XMLP_ERR_NOMEM.
#pragma once

#include <cstddef>

// Callbacks of one parse. Any of them may be null (the parser then skips that event). userData
// is handed to each. attributes is an expat-style null-terminated array: name, value, name, ...
struct KSH_XmlParseHandlers {
  void *userData = nullptr;
  void (*startElement)(void *userData, const char *name, const char **attributes) = nullptr;
  void (*endElement)(void *userData, const char *name) = nullptr;
  void (*charData)(void *userData, const char *text, int length) = nullptr;
};

struct KSH_XmlParseOptions {
  bool allowDoctype = false;  // false: a document type declaration is a parse error
  size_t memoryCap = 0;       // most bytes the parser may hold at once; 0 means no cap
};

// Kinds of failure, beside the parser's own error number.
enum : int {
  KSH_XMLP_OK = 0,
  KSH_XMLP_ERR_SYNTAX = 1,           // not well-formed (message from the parser)
  KSH_XMLP_ERR_UNEXPECTED_END = 2,   // the text ended inside the document (an element still open)
  KSH_XMLP_ERR_DOCTYPE = 3,          // a document type declaration was refused
  KSH_XMLP_ERR_NOMEM = 4,            // the memory cap was passed, or memory ran out
  KSH_XMLP_ERR_ABORTED = 5,          // a handler stopped the parse (KSH_XmlStopParse)
  KSH_XMLP_ERR_TOOLONG = 6,          // the text is longer than the parser can take in one call
};

struct KSH_XmlParseError {
  int kind = KSH_XMLP_OK;   // one of KSH_XMLP_*
  int code = 0;             // the parser's own error number
  unsigned long line = 0;   // position of the error (1-based line, 0-based column)
  unsigned long column = 0;
  const char *message = nullptr;  // static text for the error; null when the parser has none
};

// Parses length bytes of text as one complete document. Returns KSH_XMLP_OK or a KSH_XMLP_ERR_*
// kind; err (may be null) receives the details. Reentrant: every call has its own parser.
[[nodiscard]] int KSH_XmlParse(const KSH_XmlParseHandlers &handlers, const KSH_XmlParseOptions &options,
                               const char *text, size_t length, KSH_XmlParseError *err);

// From inside a callback: stops the running parse, which then returns KSH_XMLP_ERR_ABORTED.
// parseContext is the value of KSH_XmlCurrentParse() in that callback.
void *KSH_XmlCurrentParse();
void KSH_XmlStopParse(void *parseContext);

// The parser library's version text, for trace lines.
const char *KSH_XmlParserVersion();
