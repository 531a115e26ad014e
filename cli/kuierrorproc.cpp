// Message display: finds a message in the catalog of the user's locale, fills in its variables,
// turns its markup into line feeds and tabs, converts it to the terminal's code page and prints
// or returns it. Every call reads, rewrites and parses the catalog anew; nothing is cached.
#include "cli/kuierrorproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ksh_icu.h"
#include "platform/ksh_locale.h"
#include "platform/ksh_trace.h"
#include "common/kshxml.h"
#include "cli/kuiutils.h"

// Looks up a message in an XML catalog and prints it or hands it back, through two entry points
// that differ in how they compare IDs. Both run showMessage: the catalog is read, rewritten by
// fillWithCDATA, parsed and searched for a Message element, whose parts then go one by one through
// variable substitution, white space translation and printFinalMsg. The locale record, the choice
// of output stream and the rewritten text are process-wide, so display calls must not overlap. A
// catalog that cannot be used ends the process, while an ID that is not found gives null.
KSH_TRACE_UNIT("kuierrorproc");

namespace {

const char kDefaultCatalog[] = "kuicliErr.xml";
const char kFallbackLocale[] = "en_US";
const size_t kMessageBuffer = 2048;  // the least size of a returned message buffer

// The catalog rewriting, step by step: the texts of these elements hold markup of their own.
struct Rewrite {
  const char *pattern;
  const char *replacement;
};
// The patterns are regular expressions, applied in this order, each to the result of the one
// before. CDATA sections carry BR, TAB and Variable tags through the XML parse as plain
// characters, so the later steps can find them by string search. The MsgText pattern also takes in
// simple attributes and drops them: a start tag with lang="en" comes out bare.
const Rewrite kRewrites[] = {
    {"<Copyright>", "<Copyright><![CDATA["},
    {"</Copyright>", "]]></Copyright>"},
    {"<!-- START NON-TRANSLATABLE -->", ""},
    {"<!-- END NON-TRANSLATABLE -->", ""},
    {"<MsgText[\\p{L}\\p{Nd} =\"]*>", "<MsgText><![CDATA["},
    {"</MsgText>", "]]></MsgText>"},
    {"<p>", "<p><![CDATA["},
    {"</p>", "]]></p>"},
};

struct WhiteSpaceMarkup {
  const char *markup;
  char replacement;
};
const WhiteSpaceMarkup kWhiteSpace[] = {{"<BR/>", '\n'}, {"<br/>", '\n'}, {"<TAB/>", '\t'}, {"<tab/>", '\t'}};

// The locale record of the current call (null when the process has none) and the rewritten
// catalog text, released at the end of every display call.
KSH_Locale gLocaleRecord;
KSH_Locale *nlslocale = nullptr;
bool gLocaleRead = false;
// Where displayed messages go: standard output, or standard error for a tool whose standard
// output carries only data (setMessageStream).
bool gMessagesToError = false;

FILE *messageStream() { return gMessagesToError ? stderr : stdout; }
char *xmlString = nullptr;

// A null nlslocale makes findCatalog use en_US and terminalCodepage use the default. The flag is
// set even when no locale was obtained, so printFinalMsg does not ask again.
void readLocale() {
  nlslocale = KSH_GetProcessLocale(&gLocaleRecord) == 0 ? &gLocaleRecord : nullptr;
  gLocaleRead = true;
}

int terminalCodepage() { return nlslocale != nullptr ? nlslocale->codepage : KSH_CP_DEFAULT; }

std::string catalogPath(const std::string &base, const std::string &locale, const char *file) {
  return base + "/" + locale + "/" + file;
}

bool tryCatalog(const char *msgId, const std::string &path, std::string *text) {
  KSH_TRC(KSH_TRC_STEP, "Message ID: [%s] in error file [%s]", msgId, path.c_str());
  return KUI_ReadFile(path, text);
}

// Reads the catalog of the user's locale, falling back to the parent locale and to en_US.
// Ends the process with 9 when none can be read.
void findCatalog(const char *msgId, const char *file, std::string *text) {
  readLocale();
  std::string base = KUI_FilePath();
  std::string path = catalogPath(base, nlslocale != nullptr ? nlslocale->name : kFallbackLocale, file);
  if (tryCatalog(msgId, path, text)) return;
  // Without a locale the path just tried was already the en_US one, so there is nothing left to
  // fall back to.
  if (nlslocale == nullptr) {
    KSH_TRC_ERR("NLSLocale object is NULL and the [%s] error file is not found and exiting with errCode of 9",
                path.c_str());
    std::exit(9);
  }
  KSH_TRC(KSH_TRC_STEP, "[%s] error file is not found.", path.c_str());
  std::string parent;
  int icuStatus = 0;
  int rc = KSH_IcuParentLocale(nlslocale->name, &parent, &icuStatus);
  // A result other than KSH_ICU_OK goes straight on to en_US; KSH_ICU_FAILED is logged as an error
  // as well.
  if (rc == KSH_ICU_OK) {
    KSH_TRC(KSH_TRC_STEP, "Trying parent locale [%s]", parent.c_str());
    if (tryCatalog(msgId, catalogPath(base, parent, file), text)) return;
  } else if (rc == KSH_ICU_FAILED) {
    KSH_TRC_ERR("Failed to get parent locale [%s] with error = %d", nlslocale->name, icuStatus);
  }
  KSH_TRC(KSH_TRC_STEP, "XML dir for the specified locale not available and hence fall back to en_US");
  path = catalogPath(base, kFallbackLocale, file);
  if (tryCatalog(msgId, path, text)) return;
  KSH_TRC_ERR("[%s] error file is not found even in en_US and exiting with errCode of 9", path.c_str());
  std::exit(9);
}

// A part's text: its own character data, or that of its first child when it has children.
const char *partText(KSH_DOMNode *part) {
  KSH_DOMNode *child = part->getFirstChild();
  return nodeIterator(child != nullptr ? child : part);
}

// With wholeId the IDs must be equal. Otherwise msgId must have exactly four characters and is
// compared with characters seven to ten of id: "001E" finds "ABCDEF001E". Whatever precedes or
// follows those four characters in id is not compared.
bool idMatches(const char *id, const char *msgId, bool wholeId) {
  if (id == nullptr || msgId == nullptr) return false;
  if (wholeId) return std::strcmp(id, msgId) == 0;
  // IDs are a six-character prefix followed by the four-character message number.
  return std::strlen(id) >= 10 && std::strlen(msgId) == 4 && std::strncmp(id + 6, msgId, 4) == 0;
}

// Frees the rewritten catalog on every return from showMessage. It is created before the parsed
// document, so the document is destroyed first and the text it was parsed from afterwards.
// std::exit does not run this destructor.
struct CatalogRelease {
  ~CatalogRelease() {
    std::free(xmlString);
    xmlString = nullptr;
  }
};

// The common road of displayMsg and displayCliXmlMsg. Returns the returned text (display 0).
char *showMessage(const char *msgId, bool wholeId, char **variables, const char *file, int display,
                  int variableCount, bool newlineAfter) {
  if (msgId == nullptr) return nullptr;
  if (file == nullptr || *file == '\0') file = kDefaultCatalog;
  std::string catalog;
  findCatalog(msgId, file, &catalog);
  CatalogRelease release;
  std::string path = std::string(file);
  // fillWithCDATA leaves an allocated string in xmlString, which the release object above now
  // covers. An empty catalog file arrives here as an empty string and ends the process with 8.
  if (fillWithCDATA(catalog.c_str(), &xmlString) != 0 || xmlString == nullptr || *xmlString == '\0') {
    KSH_TRC_ERR("[%s] error file contains no data and exiting with errCode of 8", path.c_str());
    std::exit(8);
  }
  KSH_XML doc;
  if (doc.parseMessage(xmlString, std::strlen(xmlString)) != 0 || doc.getRoot() == nullptr) {
    KSH_TRC_ERR("Error in Constructing the parser object and exiting with errCode of 8: %s",
                doc.getParseError() != nullptr ? doc.getParseError() : "");
    std::exit(8);
  }
  KSH_DOMNode *message = nullptr;
  // Only direct children of the root are considered, and the first match wins when an ID occurs
  // twice.
  for (KSH_DOMNode *n = doc.getRoot()->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
    if (std::strcmp(n->getName(), "Message") == 0 && idMatches(n->getAttribute("ID"), msgId, wholeId)) {
      message = n;
      break;
    }
  }
  if (message == nullptr) {
    KSH_TRC_ERR("There is no message available in the XML file for the Message ID: [%s]", msgId);
    return nullptr;
  }
  char *returned = nullptr;
  // These two run on over all parts of the message: counter is the number of variables used so
  // far, and printed tells printFinalMsg whether a part is the first one. Parts without text are
  // skipped and do not advance printed.
  int32_t counter = 0;
  int printed = 0;
  for (KSH_DOMNode *part = message->getFirstChild(); part != nullptr; part = part->getNextSibling()) {
    const char *text = partText(part);
    if (text == nullptr || *text == '\0') continue;
    KSH_TRC(KSH_TRC_STEP, "msgFromNode is: [%s]", text);
    char *substituted = nullptr;
    if (counter < variableCount) substituted = constructErrorXMLString(text, &counter, variables, variableCount);
    if (substituted == nullptr) substituted = strdup(text);
    // When memory is short the remaining parts are dropped; what was already printed or stored in
    // returned stays.
    if (substituted == nullptr) break;
    KSH_TRC(KSH_TRC_STEP, "msgWithVarSbst is: [%s]", substituted);
    char *out = nullptr;
    (void)translateWhitsSpace(substituted, &out);
    (void)printFinalMsg(out, &returned, display, printed);
    std::free(substituted);
    ++printed;
  }
  // printFinalMsg puts line feeds in front of a part and none after it, so this one ends the last
  // line. It is printed for a message that was found, even if none of its parts had text.
  if (display == 1 && newlineAfter) {
    std::fputc('\n', messageStream());
    std::fflush(messageStream());
    KSH_TRC(KSH_TRC_STEP, "INSERTNEWLINE is: [%d] and newline is printed", 1);
  }
  // Null after printing. With display 0 it holds the last part with text, because printFinalMsg
  // replaces the buffer at every part.
  return returned;
}

}  // namespace

// Stays in force for later messages until it is called again.
void setMessageStream(int standardError) { gMessagesToError = standardError != 0; }

char *displayMsg(const char *msgId, char **variables, const char *file, int display, int variableCount,
                 int insertNewline) {
  KSH_TRC_ENTRY("displayMsg");
  char *r = showMessage(msgId, false, variables, file, display, variableCount, insertNewline == 1);
  KSH_TRC_EXIT("displayMsg", r != nullptr);
  return r;
}

void displayCliXmlMsg(const char *msgId, char **variables, const char *file, int variableCount) {
  KSH_TRC_ENTRY("displayCliXmlMsg");
  (void)showMessage(msgId, true, variables, file, 1, variableCount, true);
  KSH_TRC_EXIT("displayCliXmlMsg", 0);
}

// Copies text to out piece by piece: pos marks the end of what was handled, and each round appends
// the plain text up to the next Variable element and then its replacement. Since *counter is kept
// by the caller, a message with two variables can have one in its first part and the other in its
// second.
char *constructErrorXMLString(const char *text, int32_t *counter, char **variables, int variableCount) {
  if (text == nullptr || counter == nullptr) return nullptr;
  static const char kOpen[] = "<Variable";
  static const char kClose[] = "</Variable>";
  std::string in(text), out;
  size_t pos = 0;
  while (variableCount >= 1 && *counter < variableCount) {
    size_t open = in.find(kOpen, pos);
    if (open == std::string::npos) break;
    size_t close = in.find(kClose, open);
    size_t tagEnd = in.find('>', open);
    // An element that is not closed properly stops the substitution, and the text from pos on is
    // copied unchanged after the loop.
    if (close == std::string::npos || tagEnd == std::string::npos || tagEnd > close) break;
    // The argument index: the digits after "=" and its opening quote (and a "{").
    bool valid = false;
    long index = 0;
    // The first "=" inside the start tag decides, whatever the attribute is called. The values
    // "12" and "{12}" both give index 12; an empty value, a letter, or a missing "=" leaves valid
    // false, and the replacement is then a blank.
    size_t eq = in.find('=', open);
    if (eq != std::string::npos && eq < tagEnd) {
      size_t p = eq + 1;
      if (p < tagEnd && in[p] == '"') ++p;
      if (p < tagEnd && in[p] == '{') ++p;
      size_t digits = 0;
      valid = true;
      for (; p < tagEnd && in[p] != '"' && in[p] != '}'; ++p, ++digits) {
        // At most nine digits are accepted, so index stays below 1000000000 and cannot overflow a
        // long.
        if (in[p] < '0' || in[p] > '9' || digits >= 9) {
          valid = false;
          break;
        }
        index = index * 10 + (in[p] - '0');
      }
      if (digits == 0) valid = false;
    }
    if (!valid)
      KSH_TRC(KSH_TRC_STEP, "formatSpec for this message is not a DIGIT . Check the message");
    else
      KSH_TRC(KSH_TRC_STEP, "The formatSpec is: [%ld]", index);
    std::string content = in.substr(tagEnd + 1, close - tagEnd - 1);
    KSH_TRC(KSH_TRC_STEP, "The variable to be substituted: [%s]", content.c_str());
    std::string replacement = " ";
    if (variables != nullptr && variables[*counter] != nullptr && valid && index < variableCount &&
        variables[index] != nullptr)
      replacement = variables[index];
    // Only the first word of the element's content is a placeholder. What follows from the first
    // blank on is kept: content "name is wrong" with the value "x" gives "x is wrong".
    size_t blank = content.find(' ');
    if (blank != std::string::npos) replacement += content.substr(blank);
    out.append(in, pos, open - pos);
    out += replacement;
    pos = close + sizeof kClose - 1;
    // Counts an element replaced by a blank too, so the loop ends after variableCount elements at
    // the latest.
    ++*counter;
  }
  out.append(in, pos, std::string::npos);
  return strdup(out.c_str());
}

int translateWhitsSpace(char *text, char **out) {
  // Set before the null check, so a null text also gives a null *out, which printFinalMsg accepts
  // and ignores.
  if (out != nullptr) *out = text;
  if (text == nullptr) return 7;
  // One pass per spelling, matched exactly, so "<Br/>" stays as it is. Each markup is longer than
  // its one replacement character, so w never overtakes r and the text can shrink in place:
  // "a<BR/>b" goes from seven characters to three.
  for (const WhiteSpaceMarkup &m : kWhiteSpace) {
    size_t mlen = std::strlen(m.markup);
    char *w = text;
    for (char *r = text; *r != '\0';) {
      if (std::strncmp(r, m.markup, mlen) == 0) {
        *w++ = m.replacement;
        r += mlen;
      } else {
        *w++ = *r++;
      }
    }
    *w = '\0';
  }
  return 0;
}

int printFinalMsg(const char *text, char **returned, int display, int acrossMsg) {
  if (text == nullptr) return 0;
  // Needed when this function is called directly, before a display call has read the locale.
  if (!gLocaleRead) readLocale();
  std::string converted;
  (void)KSH_TranslateCodepage(KSH_CP_UTF8, terminalCodepage(), text, &converted);
  if (display == 0) {
    if (returned == nullptr) return 0;
    // A converted text of 2047 bytes still fits the least size; one of 2048 bytes gets 2049.
    // calloc zeroes the buffer, which supplies the terminator that memcpy does not copy.
    size_t size = converted.size() + 1 > kMessageBuffer ? converted.size() + 1 : kMessageBuffer;
    char *buf = static_cast<char *>(std::calloc(size, 1));
    if (buf == nullptr) return 7;
    std::memcpy(buf, converted.data(), converted.size());
    // The earlier buffer is freed only after the new one is filled, so a failed allocation leaves
    // the caller's text intact.
    std::free(*returned);
    *returned = buf;
    KSH_TRC(KSH_TRC_STEP, "Msg not printed but returned");
    return 0;
  }
  // The message is passed as an argument and not as the format, so a percent sign in it is printed
  // as it stands.
  std::fprintf(messageStream(), acrossMsg == 0 ? "\n%s" : "\n\n%s", converted.c_str());
  std::fflush(messageStream());
  return 0;
}

const char *nodeIterator(KSH_DOMNode *node) { return node != nullptr ? node->getValue() : nullptr; }

int fillWithCDATA(const char *catalogText, char **out) {
  if (out == nullptr) return 7;
  *out = nullptr;
  // A null text is treated as an empty one, so the result is an empty string and not null.
  std::string text = catalogText != nullptr ? catalogText : "";
  for (const Rewrite &r : kRewrites) {
    std::string next;
    int icuStatus = 0;
    if (KSH_IcuReplaceAll(text, r.pattern, r.replacement, &next, &icuStatus) != KSH_ICU_OK)
      KSH_TRC(KSH_TRC_STEP, "Rewriting [%s]: length %zu status %d", r.pattern, next.size(), icuStatus);
    text.swap(next);
  }
  *out = strdup(text.c_str());
  return *out != nullptr ? 0 : 7;
}
