// The response writer: buffers, XML escaping, the answer forms (XML, SOAP envelope, SOAP fault,
// HTML error page) and the request's first error. Transport calls go to the derived adapter.
#include "server/request/kshhttp.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/kshesc.h"
#include "common/kshjson.h"
#include "common/kshlst.h"
#include "common/kshrc.h"
#include "platform/ksh_http.h"
#include "platform/ksh_trace.h"

// Collects an answer as text in a growable buffer and sends it through the adapter's writeHeaders
// and writeClient as XML, SOAP, JSON or an HTML error page. The appending methods fill the buffer,
// whose first failure sticks and refuses further text. Before any header goes out, the response
// methods turn such a failure into the request's error, and that error decides whether the
// collected text or an error answer is sent. Only the first recorded error counts. Headers go
// before the body, so a failure after them can only be returned to the caller, not reported with
// another status.
KSH_TRACE_UNIT("kshhttp");

namespace {

struct StatusEntry {
  int status;
  int code;
};

// Service status index -> HTTP status code.
const StatusEntry kStatusTable[] = {
    {0, 100},  {1, 101},  {2, 102},  {3, 200},  {4, 201},  {5, 202},  {6, 203},  {7, 204},
    {8, 205},  {9, 204},  {10, 206}, {13, 300}, {14, 301}, {15, 302}, {16, 303}, {17, 304},
    {19, 307}, {20, 308}, {22, 400}, {23, 401}, {24, 402}, {25, 403}, {26, 404}, {27, 405},
    {28, 406}, {30, 408}, {31, 409}, {32, 410}, {33, 411}, {34, 412}, {35, 413}, {36, 414},
    {37, 415}, {60, 500}, {61, 501}, {62, 502}, {63, 503}, {64, 504},
};

struct MediaEntry {
  int media;
  const char *text;
};

// The JSON entry names no charset because JSON is exchanged as UTF-8 by its standard.
const MediaEntry kMediaTable[] = {
    {WSQL_MEDIA_TEXT, "text/plain; charset=utf-8"},
    {WSQL_MEDIA_HTML, "text/html; charset=utf-8"},
    {WSQL_MEDIA_CSS, "text/css"},
    {WSQL_MEDIA_XML, "text/xml; charset=utf-8"},
    {WSQL_MEDIA_DEFAULT, "application/octet-stream"},
    {WSQL_MEDIA_PDF, "application/pdf"},
    {WSQL_MEDIA_JSON, "application/json"},
};

// Message for a buffer failure of KSH_FAILED, which setRequestMemoryError keeps apart from running
// out of memory.
const char kAnswerTooLarge[] = "The answer is larger than this server sends.";

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A macro rather than a constant, so that the success and the fault opening are each joined into
// one literal and sizeof gives their length.
#define KSH_SOAP_ENVELOPE_START                                                   \
  "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"" \
  "  SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"

// Leaves Envelope, Body and Success open; kSoapFinish closes them in reverse order, so the two
// must change together.
const char kSoapStart[] = KSH_SOAP_ENVELOPE_START
    " <SOAP-ENV:Body><SOAP-CHK:Success xmlns:SOAP-CHK = \"http://soaptest.example.org/check\""
    " xmlns=\"urn:quorra-soap:attributes\">";
const char kSoapFinish[] = "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
const char kFaultStart[] = KSH_SOAP_ENVELOPE_START " <SOAP-ENV:Body><SOAP-ENV:Fault>";
const char kFaultEnd[] = "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Replacement of a byte that XML escaping changes, or null.
inline const char *xmlEntity(unsigned char c, size_t *len) { return KSH_XmlEntity(c, KSH_ESC_ALL, len); }

// The HTML form of a text: the same five characters escaped.
std::string htmlEscape(const char *text) { return KSH_XmlEscape(text, KSH_ESC_ALL); }

// Masks the password of every "scheme://user:password@" in text.
void maskUriPasswords(std::string *text) {
  size_t from = 0;
  while ((from = text->find("://", from)) != std::string::npos) {
    size_t user = from + 3;
    size_t end = text->find_first_of("/ @", user);
    // A slash, a blank or the end of the text before any "@" means that no user part follows this
    // "://", so the search goes on behind it.
    if (end == std::string::npos || (*text)[end] != '@') {
      from = user;
      continue;
    }
    size_t colon = text->find(':', user);
    if (colon != std::string::npos && colon < end) text->replace(colon + 1, end - colon - 1, "xxxxxxx");
    // The search resumes behind the "://" just handled, so each round advances even though the
    // replacement changed the length of the text.
    from = user;
  }
}

// Null stays null, which keeps a missing detail distinguishable from an empty one. The copy is
// released with free.
char *dupText(const char *text) {
  if (text == nullptr) return nullptr;
  return strdup(text);
}

}  // namespace

// An index without an entry counts as a server failure: 22 gives 400, while 11, which the table
// leaves out, gives 500. Indexes 7 and 9 both give 204.
int WSQL_HttpStatusCode(int status) {
  for (const StatusEntry &e : kStatusTable)
    if (e.status == status) return e.code;
  return 500;
}

const char *WSQL_MediaTypeText(int mediaType) {
  for (const MediaEntry &e : kMediaTable)
    if (e.media == mediaType) return e.text;
  return "application/octet-stream";
}

// Name and value are borrowed, the value from the header itself, so the caller's text must outlive
// their use. An unknown id returns false and leaves both outputs untouched. The cache header
// ignores its own value: callers here pass "cache", yet the text is "no-cache".
bool WSQL_SendHeaderText(const WSQL_SendHeader &header, const char **name, const char **value) {
  switch (header.id) {
    case WSQL_HEADER_CACHE:
      *name = "Cache-Control";
      *value = "no-cache";
      return true;
    case WSQL_HEADER_LAST_MODIFIED:
      *name = "Last-Modified";
      *value = header.value ? header.value : "";
      return true;
    case WSQL_HEADER_AUTHENTICATE:
      *name = "WWW-Authenticate";
      *value = header.value ? header.value : "";
      return true;
    case WSQL_HEADER_ERROR:
      *name = "X-KSH-Error";
      *value = header.value ? header.value : "";
      return true;
    default:
      return false;
  }
}

// Builds one header-safe line from message and detail. Masking comes first because percent
// encoding and the cut at WSQL_ERROR_HEADER_MAX would both change the patterns the masking looks
// for.
std::string WSQL_ErrorHeaderValue(const char *message, const char *detail) {
  std::string text = message != nullptr ? message : "";
  if (detail != nullptr && *detail != '\0') {
    text += " - ";
    text += detail;
  }
  text = KSH_MaskSecrets(text);
  maskUriPasswords(&text);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The percent sign is encoded too, so that a reader can decode the value without ambiguity:
    // "5%" followed by a line feed becomes "5%25%0A". Encoding control characters also keeps a
    // line break in a message from starting a new header.
    bool plain = c >= 0x20 && c < 0x7F && c != '%';
    // An escape is counted as three bytes before it is added, so the cut never splits one. The
    // text ends at the first character that does not fit.
    size_t need = plain ? 1 : 3;
    if (out.size() + need > WSQL_ERROR_HEADER_MAX) break;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

// The quality of a media range's parameters ("q=0.5"): 1 when not given.
double qualityOf(const std::string &params) {
  // params still starts with its semicolon. strtod stops at the first character that is no part of
  // a number, so ";q=0.5;x=1" gives 0.5, and a value that is no number gives 0.
  size_t q = params.find("q=");
  if (q == std::string::npos) return 1.0;
  return strtod(params.c_str() + q + 2, nullptr);
}

}  // namespace

bool WSQL_AcceptsJson(const char *accept) {
  if (accept == nullptr) return false;
  double json = -1, xml = -1;
  std::string all(accept);
  size_t from = 0;
  while (from <= all.size()) {
    size_t comma = all.find(',', from);
    std::string range = all.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // One past the size ends the loop after the last range; the size itself would still satisfy
    // the condition and run another round.
    from = comma == std::string::npos ? all.size() + 1 : comma + 1;
    size_t semi = range.find(';');
    std::string type = range.substr(0, semi);
    std::string params = semi == std::string::npos ? std::string() : range.substr(semi);
    size_t b = type.find_first_not_of(" \t");
    size_t e = type.find_last_not_of(" \t");
    // A range of blanks only has no first character, and taking a substring at npos would throw,
    // hence the empty string.
    type = b == std::string::npos ? std::string() : type.substr(b, e - b + 1);
    for (char &c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    double q = qualityOf(params);
    // A type named more than once keeps its highest quality, whatever the order; both XML types
    // share one value.
    if (type == "application/json" && q > json) json = q;
    if ((type == "text/xml" || type == "application/xml") && q > xml) xml = q;
  }
  return json > 0 && json >= xml;
}

// ---- WSQL_ResponseBuffer ----

WSQL_ResponseBuffer::WSQL_ResponseBuffer(size_t size) {
  if (size == 0) size = WSQL_DEFAULT_BUFFER_SIZE;
  // Only the first and the last byte are set: the text is empty and a caller's text written
  // after the end (see recalc) is bounded. Zeroing the whole buffer cost a pass over memory
  // that every answer overwrites anyway.
  if (size > KSH_HttpMaxAnswer() + 1) size = KSH_HttpMaxAnswer() + 1;
  buffer_ = static_cast<char *>(KSH_HttpBodyAlloc(size));
  if (buffer_ != nullptr) {
    // maxLength_ counts text only: a block of 100 bytes holds 99 characters and the NUL. The other
    // methods rely on buffer_[maxLength_] being a valid byte.
    maxLength_ = size - 1;
    buffer_[0] = '\0';
    buffer_[maxLength_] = '\0';
  } else {
    failure_ = KSH_NOMEM;
  }
}

// After release() the pointer is null, so the block handed out is not recycled here.
WSQL_ResponseBuffer::~WSQL_ResponseBuffer() { KSH_HttpBodyRecycle(buffer_); }

// Makes room for n bytes beyond the present capacity and doubles the sum, so that many small
// appends cause few moves. With maxLength_ 99, length_ 90 and n 20 the new block has 238 bytes,
// unless the limit is lower. Returns 0 or 1; the reason for a failure stays in failure_.
int WSQL_ResponseBuffer::reallocBuffer(size_t n) {
  if (failure_ != 0) return 1;
  size_t capacity = (maxLength_ + n) * 2;
  // Reached when maxLength_ and n are both 0, as after release().
  if (capacity < 2) capacity = WSQL_DEFAULT_BUFFER_SIZE;
  // The text (and its NUL) may take the largest answer and no more; growth stops there.
  size_t most = KSH_HttpMaxAnswer() + 1;
  size_t need = length_ + n + 1;
  // The first test catches an overflow of the doubling, the second one of the addition, the third
  // a text that passes the limit. Only what is needed is held against the limit; a doubled
  // capacity above it is merely cut down below.
  if (capacity / 2 < maxLength_ + n || need < n || need > most) {
    KSH_TRC_ERR("The answer passes the largest answer this server sends (%zu bytes)", most - 1);
    failure_ = KSH_FAILED;
    return 1;
  }
  if (capacity > most) capacity = most;
  if (capacity < need) capacity = need;
  void *block = buffer_;
  int rc = KSH_HttpBodyGrow(&block, capacity);
  if (rc != 0) {
    KSH_TRC_ERR("Unable to grow the response buffer to %zu bytes", capacity);
    // KSH_FAILED is kept because setRequestMemoryError chooses its message by it; any other code
    // counts as lack of memory.
    failure_ = rc == KSH_FAILED ? KSH_FAILED : KSH_NOMEM;
    return 1;
  }
  char *grown = static_cast<char *>(block);
  // The text is terminated again in the new block, and so is its last byte, which bounds a text
  // written directly behind the end.
  grown[length_] = '\0';
  grown[capacity - 1] = '\0';
  // The member changes only after the growth succeeded; until then it still holds the old pointer
  // for the destructor.
  buffer_ = grown;
  maxLength_ = capacity - 1;
  return 0;
}

int WSQL_ResponseBuffer::append(const void *data, size_t n) {
  if (failure_ != 0) return 1;  // a body with a piece missing is never sent: nothing more goes in
  if (n == 0) return 0;
  // The buffer is null after release(), so the next append has to obtain a block first.
  if (buffer_ == nullptr || n > freeSpace()) {
    if (reallocBuffer(n) != 0) return 1;
  }
  memcpy(buffer_ + length_, data, n);
  length_ += n;
  buffer_[length_] = '\0';
  return 0;
}

int WSQL_ResponseBuffer::append(const char *text) {
  if (text == nullptr) return 0;
  return append(text, strlen(text));
}

// Alternates between plain runs and single entities: "a<b" is appended as "a", the entity for "<",
// then "b". Exactly n bytes are read, so text needs no terminator.
int WSQL_ResponseBuffer::appendEscaped(const char *text, size_t n) {
  if (failure_ != 0) return 1;
  if (text == nullptr) return 0;
  size_t i = 0;
  while (i < n) {
    // Copy the run of bytes that need no escaping in one go.
    size_t run = i;
    size_t elen = 0;
    const char *entity = nullptr;
    while (run < n && (entity = xmlEntity(static_cast<unsigned char>(text[run]), &elen)) == nullptr) ++run;
    while (i < run) {
      if (buffer_ == nullptr || freeSpace() < 6) {
        if (reallocBuffer(0) != 0) return 1;
      }
      size_t chunk = run - i;
      size_t room = freeSpace();
      if (chunk > room) chunk = room;
      memcpy(buffer_ + length_, text + i, chunk);
      length_ += chunk;
      buffer_[length_] = '\0';
      i += chunk;
    }
    if (entity != nullptr && i < n) {
      if (buffer_ == nullptr || freeSpace() < 6) {
        if (reallocBuffer(0) != 0) return 1;
      }
      memcpy(buffer_ + length_, entity, elen);
      length_ += elen;
      buffer_[length_] = '\0';
      ++i;
    }
  }
  return 0;
}

// Keeps the block and its capacity for the next text. It also lifts the failure, after which
// appending works again, so failure() must be read before this call.
void WSQL_ResponseBuffer::clear() {
  length_ = 0;
  flag_ = 0;
  failure_ = 0;
  if (buffer_) buffer_[0] = '\0';
}

// Takes in text that a caller wrote directly behind the end: with length_ 10 and "abc" written
// there, the length becomes 13. The search for the NUL is limited to the rest of the block.
void WSQL_ResponseBuffer::recalc() {
  if (buffer_ == nullptr) return;
  size_t n = strnlen(buffer_ + length_, maxLength_ - length_);
  length_ += n;
  buffer_[length_] = '\0';
}

// Hands the block to the caller, who owns it from then on. The length has to be read before the
// members are reset.
char *WSQL_ResponseBuffer::release(size_t *length) {
  char *out = buffer_;
  if (length) *length = length_;
  buffer_ = nullptr;
  length_ = 0;
  maxLength_ = 0;
  return out;
}

// ---- WSQL_HttpServer ----

// The default buffer is made on first use: a request that only sends a file never needs it.
WSQL_HttpServer::WSQL_HttpServer() = default;

// setBuffer clears the pending flag even when it fails, so the allocation is tried once and later
// calls return null. Callers must check for that.
WSQL_ResponseBuffer *WSQL_HttpServer::buf() {
  if (bufferPending_) (void)setBuffer(0);
  return buffer_;
}

WSQL_HttpServer::~WSQL_HttpServer() {
  delete buffer_;
  delete xmlHeaders_;  // owns its lines (destroy callback free)
  free(errorMessage_);
  free(errorDetail_);
  free(queryCopy_);
}

// Drops the present buffer together with its text. A buffer object without a block is deleted as
// well, so that a null test on buffer_ is enough after this call.
int WSQL_HttpServer::setBuffer(size_t size) {
  bufferPending_ = false;
  delete buffer_;
  buffer_ = new (std::nothrow) WSQL_ResponseBuffer(size);
  if (buffer_ == nullptr || buffer_->getBuffer() == nullptr) {
    delete buffer_;
    buffer_ = nullptr;
    return KSH_NOMEM;
  }
  return KSH_OK;
}

int WSQL_HttpServer::append(const char *text) {
  if (buf() == nullptr) return 1;
  return buf()->append(text);
}

int WSQL_HttpServer::append(const char *data, size_t n) {
  if (buf() == nullptr) return 1;
  return buf()->append(data, n);
}

int WSQL_HttpServer::appendUTF8(const char *text) { return append(text); }

// For data values; append() takes markup as it is. Passing markup here would show it as text, and
// passing data there could break the document.
int WSQL_HttpServer::appendText(const char *text) {
  if (buf() == nullptr) return 1;
  if (text == nullptr) return 0;
  return buf()->appendEscaped(text, strlen(text));
}

int WSQL_HttpServer::appendTextUTF8(const char *text) { return appendText(text); }

int WSQL_HttpServer::sendText(const char *text, size_t n) {
  // writeClient gets the length by address and reports in it what was written. A success with
  // fewer bytes than asked, say 60 of 100, becomes KSH_WRITEERR, so callers need to check the
  // result only.
  size_t len = n;
  int rc = writeClient(text, &len);
  if (rc == 0 && len != n) rc = KSH_WRITEERR;
  return rc;
}

int WSQL_HttpServer::sendText(const char *text) { return sendText(text, strlen(text)); }

int WSQL_HttpServer::writeClientBuffer() {
  if (buf() == nullptr) return 1;
  int rc = 0;
  if (buf()->getLength() > 0) rc = sendText(buf()->getBuffer(), buf()->getLength());
  // The text is dropped even when sending failed, so a second call does not send it again.
  buf()->clear();
  return rc;
}

int WSQL_HttpServer::writeClientBufferUTF8() { return writeClientBuffer(); }

// Takes over fd and closes it on every path, so the caller must not close it. The file goes out in
// blocks: 250 bytes with a block of 99 are read as 99, 99 and 52 when each read is full.
int WSQL_HttpServer::writeFile(int fd, long size, const char *traceName) {
  int rc = 0;
  size_t block = buf() ? buf()->getMaxLength() : 0;
  if (block == 0) block = WSQL_DEFAULT_BUFFER_SIZE - 1;
  char *data = static_cast<char *>(malloc(block));
  if (data == nullptr) {
    close(fd);
    return KSH_NOMEM;
  }
  long left = size;
  while (left > 0 && rc == 0) {
    size_t want = static_cast<size_t>(left) < block ? static_cast<size_t>(left) : block;
    ssize_t got = read(fd, data, want);
    // Bytes are still due at this point, so an end of file is an error too: the file is shorter
    // than size.
    if (got <= 0) {
      KSH_TRC_ERR("Error reading %s - %d - %s", traceName ? traceName : "", errno, strerror(errno));
      rc = KSH_WRITEERR;
      break;
    }
    rc = sendText(data, static_cast<size_t>(got));
    // Advances by what was read, not by what was asked for, since read may return less.
    left -= got;
    if (static_cast<size_t>(got) == block)
      KSH_TRC(KSH_TRC_STEP, "file: %s Sent %d bytes", traceName ? traceName : "", static_cast<int>(got));
    else
      KSH_TRC(KSH_TRC_STEP, "finished file: %s Sent %d bytes", traceName ? traceName : "", static_cast<int>(got));
  }
  free(data);
  close(fd);
  if (buf()) buf()->clear();
  return rc;
}

void WSQL_HttpServer::dump() {
  const char *m = getRequestMethod();
  const char *q = getQueryString();
  KSH_TRC(KSH_TRC_DETAIL, "Method=%s", m ? m : "");
  // The masked copy is built only when the trace would show it; the raw query string is never
  // traced here.
  if (KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_DETAIL)) {
    std::string masked = KSH_MaskSecrets(q ? q : "", q ? strlen(q) : 0);
    KSH_TRC(KSH_TRC_DETAIL, "QueryString=%s", masked.c_str());
  }
}

int WSQL_HttpServer::returnError(int status, const char *message, int code) {
  if (jsonAnswer_) return writeJsonError(status, message, code);
  std::string msg = htmlEscape(message);
  std::string page;
  page.reserve(256 + msg.size());
  page.append(
      "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR><TH>Error "
      "Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>");
  page.append(std::to_string(status));
  page.append("</TD><TD>");
  page.append(std::to_string(code));
  page.append("</TD><TD>");
  page.append(msg);
  page.append("</TD></TABLE></BODY></HTML>");
  // The page goes out with the status it reports, so that clients see the failure, and with the
  // recorded reason, which the page's fixed message may not tell.
  std::string reason = isRequestErrorSet() ? WSQL_ErrorHeaderValue(errorMessage_, errorDetail_)
                                           : WSQL_ErrorHeaderValue(message, nullptr);
  // The header borrows the characters of reason, which therefore has to live until writeHeaders
  // returns.
  WSQL_SendHeader error{WSQL_HEADER_ERROR, reason.c_str()};
  int rc = writeHeaders(status, WSQL_MEDIA_HTML, static_cast<long>(page.size()), 0, reason.empty() ? 0 : 1, &error);
  if (rc != 0) return rc;
  return sendText(page.data(), page.size());
}

int WSQL_HttpServer::writeXMLHeader(int count, const WSQL_SendHeader *headers) {
  return writeXMLHeaderStatus(WSQL_HTTP_STATUS_OK, count, headers);
}

// The length is passed as -1 because the body follows in pieces whose total is not known here. The
// XML declaration must precede the added lines, since XML allows nothing before it.
int WSQL_HttpServer::writeXMLHeaderStatus(int status, int count, const WSQL_SendHeader *headers) {
  int rc = writeHeaders(status, WSQL_MEDIA_XML, -1, 0, count, headers);
  if (rc != 0) return rc;
  rc = sendText(kXmlDeclaration, sizeof kXmlDeclaration - 1);
  if (rc != 0) return rc;
  if (xmlHeaders_ != nullptr) {
    LinkedListIter it(xmlHeaders_);
    while (void *line = it.Next()) {
      rc = sendText(static_cast<const char *>(line));
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Takes over line, which must come from malloc, and frees it on failure as well. Null is reported
// as lack of memory, so the result of strdup can be passed without a check.
int WSQL_HttpServer::addXMLHeader(char *line) {
  if (line == nullptr) return KSH_NOMEM;
  if (xmlHeaders_ == nullptr) {
    // The list gets free as its destroy callback, so deleting the list releases the lines.
    xmlHeaders_ = new (std::nothrow) LinkedList(static_cast<WSQL_Lock *>(nullptr), free);
    if (xmlHeaders_ == nullptr) {
      free(line);
      return KSH_NOMEM;
    }
  }
  if (xmlHeaders_->AppendEntry(line) != 0) {
    free(line);
    return KSH_NOMEM;
  }
  return KSH_OK;
}

int WSQL_HttpServer::addRawXMLHeader(const char *text) {
  if (text == nullptr) return KSH_NOMEM;
  return addXMLHeader(strdup(text));
}

// Escapes href for the quoted attribute and percent-encodes control and non-ASCII bytes: a UTF-8
// "é" becomes "%C3%A9" and "&" becomes its entity. A percent sign stays as it is, so an href that
// is already encoded is not encoded twice.
std::string WSQL_StyleSheetLine(const char *href) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = "<?xml-stylesheet type=\"text/xsl\" href=\"";
  for (const char *p = href ? href : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    size_t n = 0;
    if (const char *e = xmlEntity(c, &n)) {
      line.append(e, n);
    } else if (c < 0x20 || c >= 0x7F) {
      line.push_back('%');
      line.push_back(kHex[c >> 4]);
      line.push_back(kHex[c & 0x0F]);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line += "\" ?>\n";
  return line;
}

int WSQL_HttpServer::addXSLReference(const char *href) {
  // The temporary string lives until the call returns, and addRawXMLHeader makes its own copy.
  return addRawXMLHeader(WSQL_StyleSheetLine(href).c_str());
}

// The first error wins, because later ones are often only its consequences. Both texts are copied,
// so the caller may pass temporary strings.
void WSQL_HttpServer::setRequestError(bool isClient, const char *message, const char *detail, int code) {
  if (isRequestErrorSet()) return;
  errorMessage_ = dupText(message);
  errorDetail_ = dupText(detail);
  errorCode_ = code;
  errorFlags_ |= isClient ? WSQL_ERROR_CLIENT : WSQL_ERROR_SERVER;
  KSH_TRC(KSH_TRC_DETAIL, "Request error (%s): %s", isClient ? "client" : "server", message ? message : "");
}

void WSQL_HttpServer::setRequestMemoryError() {
  // Reads the buffer's failure, so it must run before clear(). An error recorded earlier stays in
  // place.
  if (buffer_ != nullptr && buffer_->failure() == KSH_FAILED)
    setRequestError(false, kAnswerTooLarge, nullptr, KSH_FAILED);
  else
    setRequestError(false, "Unable to obtain memory.", nullptr, KSH_NOMEM);
}

// Leaves the envelope open; finishSoapResponse has to follow once the body is sent.
int WSQL_HttpServer::startSoapResponse() {
  WSQL_SendHeader cache{WSQL_HEADER_CACHE, "cache"};
  int rc = writeXMLHeader(1, &cache);
  if (rc != 0) return rc;
  return sendText(kSoapStart, sizeof kSoapStart - 1);
}

int WSQL_HttpServer::finishSoapResponse() { return sendText(kSoapFinish, sizeof kSoapFinish - 1); }

int WSQL_HttpServer::writeJsonError(int status, const char *message, int code, int count,
                                    const WSQL_SendHeader *headers) {
  // Message, detail and code all come from the recorded error when there is one, never mixed with
  // the arguments, which serve only as a fallback.
  const char *msg = isRequestErrorSet() ? errorMessage_ : message;
  const char *detail = isRequestErrorSet() ? errorDetail_ : nullptr;
  int number = isRequestErrorSet() ? errorCode_ : code;
  std::string body = "{\"error\":{\"message\":";
  KSH_JsonAppendString(&body, msg != nullptr ? msg : "");
  body += ",\"detail\":";
  if (detail != nullptr) KSH_JsonAppendString(&body, KSH_MaskSecrets(detail).c_str());
  else body += "null";
  body += ",\"code\":" + std::to_string(number) + "}}\n";
  // Rows collected before the error must not be sent after it.
  if (buf() != nullptr) buf()->clear();
  std::string reason = WSQL_ErrorHeaderValue(msg, detail);
  // Holds three headers of the caller and the error reason; a fourth header of the caller would be
  // dropped.
  WSQL_SendHeader all[4];
  int n = 0;
  for (int i = 0; i < count && n < 3; ++i) all[n++] = headers[i];
  if (!reason.empty()) all[n++] = WSQL_SendHeader{WSQL_HEADER_ERROR, reason.c_str()};
  int rc = writeHeaders(status, WSQL_MEDIA_JSON, static_cast<long>(body.size()), 0, n, all);
  if (rc != 0) return rc;
  return sendText(body.data(), body.size());
}

int WSQL_HttpServer::writeJsonResponse() {
  // An answer that could not be collected whole is never sent cut: it becomes the error.
  if (buffer_ != nullptr && buffer_->failure() != 0) {
    setRequestMemoryError();
    buffer_->clear();
  }
  // 500 as the SOAP fault has it; for a query string the rows were cut, which must not pass for
  // a whole answer either.
  if (isRequestErrorSet()) return writeJsonError(WSQL_HTTP_STATUS_SERVER_ERROR, nullptr, 0);
  WSQL_SendHeader cache{WSQL_HEADER_CACHE, "cache"};
  // The length is taken before the headers go out, as writeClientBuffer empties the buffer.
  long length = buf() != nullptr ? static_cast<long>(buf()->getLength()) : 0;
  int rc = writeHeaders(WSQL_HTTP_STATUS_OK, WSQL_MEDIA_JSON, length, 0, 1, &cache);
  if (rc != 0) return rc;
  return writeClientBuffer() != 0 ? KSH_FAILED : 0;
}

int WSQL_HttpServer::WriteSoapResponse() {
  // An answer that could not be collected whole is never sent cut: it becomes a server fault.
  if (buffer_ != nullptr && buffer_->failure() != 0) {
    // The failure is recorded before clear() erases it. From here on the request counts as failed,
    // and the branches below send an error answer.
    setRequestMemoryError();
    buffer_->clear();
  }
  // JSON comes before the error test because writeJsonResponse handles recorded errors in its own
  // form.
  if (jsonAnswer_) return writeJsonResponse();
  if (isRequestErrorSet()) return writeSoapErrorResponse();
  int rc = startSoapResponse();
  if (rc != 0) return rc;
  // After a failed body the closing tags are not sent either; the caller gets KSH_FAILED.
  if (writeClientBuffer() != 0) return KSH_FAILED;
  return finishSoapResponse();
}

int WSQL_HttpServer::writeSoapErrorResponse() {
  std::string reason = WSQL_ErrorHeaderValue(errorMessage_, errorDetail_);
  WSQL_SendHeader headers[2] = {{WSQL_HEADER_CACHE, "cache"}, {WSQL_HEADER_ERROR, reason.c_str()}};
  // SOAP 1.1 over HTTP: a fault travels with status 500, so that clients see it as one.
  int rc = writeXMLHeaderStatus(WSQL_HTTP_STATUS_SERVER_ERROR, reason.empty() ? 1 : 2, headers);
  if (rc != 0) return rc;
  bool client = isClientError();
  std::string out(kFaultStart, sizeof kFaultStart - 1);
  out += client ? "\n<faultcode>SOAP-ENV:Client</faultcode>" : "\n<faultcode>SOAP-ENV:Server</faultcode>";
  out += "\n<faultstring>";
  out += htmlEscape(errorMessage_);
  out += "</faultstring>";
  // Only a client fault carries its detail in the body; for a server fault the detail appears just
  // in the error header, masked.
  if (client && errorDetail_ != nullptr) {
    out += "\n<detail>";
    out += htmlEscape(errorDetail_);
    out += "</detail>\n";
  }
  out += kFaultEnd;
  return sendText(out.data(), out.size());
}

// Names are compared with case, and the first of several equal names wins. The value is borrowed
// from the query items; null means that the name was not found.
const char *WSQL_HttpServer::getQueryValue(const char *name) const {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < numQueryItems_; ++i)
    if (strcmp(queryItems_[i].name, name) == 0) return queryItems_[i].value;
  return nullptr;
}
