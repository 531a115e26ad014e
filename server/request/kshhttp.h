// The response writer and its growing buffer. Every request is read and answered through one
// WSQL_HttpServer: it holds the decoded query items, the response body being built, extra XML
// header lines (style-sheet references) and the request's first error, and it writes the four
// kinds of answer the server gives: XML documents, SOAP envelopes, SOAP faults and HTML error
// pages. The transport (request line items, body, status and headers) is abstract here and
// supplied by the HTTP adapter (kshdhtp) or by a test double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class LinkedList;

// Statuses of the HTTP service, numbered by their index in the service's status list. The
// adapter maps them onto real HTTP status codes (WSQL_HttpStatusCode).
enum WSQL_HttpStatus : int {
  WSQL_HTTP_STATUS_OK = 3,                 // 200, the default status
  WSQL_HTTP_STATUS_NO_CONTENT = 9,         // 204
  WSQL_HTTP_STATUS_MOVED = 14,             // 301
  WSQL_HTTP_STATUS_FOUND = 15,             // 302
  WSQL_HTTP_STATUS_NOT_MODIFIED = 17,      // 304
  WSQL_HTTP_STATUS_BAD_REQUEST = 22,       // 400
  WSQL_HTTP_STATUS_UNAUTHORIZED = 23,      // 401
  WSQL_HTTP_STATUS_FORBIDDEN = 25,         // 403
  WSQL_HTTP_STATUS_NOT_FOUND = 26,         // 404
  WSQL_HTTP_STATUS_METHOD_NOT_ALLOWED = 27,  // 405
  WSQL_HTTP_STATUS_TOO_LARGE = 35,         // 413
  WSQL_HTTP_STATUS_SERVER_ERROR = 60,      // 500
  WSQL_HTTP_STATUS_NOT_IMPLEMENTED = 61,   // 501
  WSQL_HTTP_STATUS_UNAVAILABLE = 63,       // 503
};

// The real HTTP status code of a service status; 500 for an index the table does not know.
int WSQL_HttpStatusCode(int status);

// Media types of the HTTP service.
enum WSQL_MediaType : int {
  WSQL_MEDIA_TEXT = 2,      // text/plain; charset=utf-8
  WSQL_MEDIA_HTML = 6,      // text/html; charset=utf-8
  WSQL_MEDIA_CSS = 16,      // text/css
  WSQL_MEDIA_XML = 17,      // text/xml; charset=utf-8
  WSQL_MEDIA_DEFAULT = 44,  // application/octet-stream
  WSQL_MEDIA_PDF = 60,      // application/pdf
  WSQL_MEDIA_JSON = 61,     // application/json (UTF-8 by definition)
};

// The Content-Type text of a media type; the default type's for an unknown code. Never null.
const char *WSQL_MediaTypeText(int mediaType);

// Extra response headers, by the HTTP service's header number.
enum WSQL_HeaderId : int {
  WSQL_HEADER_LAST_MODIFIED = 18,  // value: an HTTP date
  WSQL_HEADER_CACHE = 59,          // value "cache": the answer must not be cached
  WSQL_HEADER_AUTHENTICATE = 64,   // value: the challenge of a 401 answer (WWW-Authenticate)
  WSQL_HEADER_ERROR = 200,         // value: the reason of an error answer (X-KSH-Error)
};

struct WSQL_SendHeader {
  int id;             // a WSQL_HeaderId
  const char *value;  // borrowed for the duration of the call
};

// The name and value of a header to send: WSQL_HEADER_CACHE becomes Cache-Control: no-cache,
// WSQL_HEADER_LAST_MODIFIED becomes Last-Modified, WSQL_HEADER_AUTHENTICATE WWW-Authenticate,
// WSQL_HEADER_ERROR X-KSH-Error. Returns false for an unknown id.
bool WSQL_SendHeaderText(const WSQL_SendHeader &header, const char **name, const char **value);

// The xml-stylesheet line (with its newline) that links a style sheet whose address a client
// gave. The address sits in a pseudo-attribute of a processing instruction, so the five XML
// characters become entity references (neither a quote nor "?>" can end it early) and bytes that
// are control characters or not ASCII are percent-encoded: the line is well-formed ASCII for any
// input and still names the same URI reference.
std::string WSQL_StyleSheetLine(const char *href);

// The X-KSH-Error value of an error: message, then " - " and detail when there is one. Passwords
// (password items, elements and attributes, and the password of a URI's user part) are masked;
// bytes outside printable ASCII and "%" itself are percent-encoded, so that the value is one
// header line and decodes back to the UTF-8 text; at most WSQL_ERROR_HEADER_MAX bytes, cut
// before an encoded byte rather than through it.
enum : size_t { WSQL_ERROR_HEADER_MAX = 1024 };
std::string WSQL_ErrorHeaderValue(const char *message, const char *detail);

// Whether an Accept header asks for JSON: it names application/json with a quality above 0 and
// no XML type (text/xml, application/xml) with a higher one. Null or empty: false.
bool WSQL_AcceptsJson(const char *accept);

// Error flags of a request.
enum : uint32_t { WSQL_ERROR_CLIENT = 0x80000000u, WSQL_ERROR_SERVER = 0x40000000u };

enum : size_t {
  WSQL_DEFAULT_BUFFER_SIZE = 10240,
  WSQL_MAX_QUERY_ITEMS = 20,
};

// The growing response body. The text is always NUL-terminated after length bytes, and the
// capacity is maxLength + 1. Growth doubles, so appending row after row costs linear time.
class WSQL_ResponseBuffer {
 public:
  // An empty buffer of size bytes (0: WSQL_DEFAULT_BUFFER_SIZE); the bytes after the text are
  // not cleared, except the last one, which is always NUL. When the allocation fails
  // getBuffer() is null, maxLength is 0 and every append returns 1.
  explicit WSQL_ResponseBuffer(size_t size = WSQL_DEFAULT_BUFFER_SIZE);
  ~WSQL_ResponseBuffer();
  WSQL_ResponseBuffer(const WSQL_ResponseBuffer &) = delete;
  WSQL_ResponseBuffer &operator=(const WSQL_ResponseBuffer &) = delete;

  // Appends n bytes (growing with reallocBuffer(n) when they do not fit): 0, or 1 when the
  // buffer cannot grow (nothing appended then, nor by any later append until clear()).
  [[nodiscard]] int append(const void *data, size_t n);
  // Appends a NUL-terminated text; a null text appends nothing and returns 0.
  [[nodiscard]] int append(const char *text);
  // Appends text with the five XML characters escaped (&quot; &amp; &apos; &lt; &gt;). 0, or 1
  // when memory ran short: the body is then cut at that point (still NUL-terminated).
  [[nodiscard]] int appendEscaped(const char *text, size_t n);
  // New capacity (maxLength + n) * 2, at most the largest answer (KSH_HttpMaxAnswer) and its NUL;
  // the text stays NUL-terminated and the last byte is NUL. 0, or 1 when the text would pass the
  // largest answer or memory (or the memory for answers) is short: the buffer is then unchanged
  // and failure() says why.
  [[nodiscard]] int reallocBuffer(size_t n);

  // Why the buffer could not grow since it was made or last cleared: 0 (it could), KSH_FAILED
  // (the answer would pass the largest answer) or KSH_NOMEM (memory short).
  int failure() const { return failure_; }
  char *getBuffer() const { return buffer_; }
  size_t getLength() const { return length_; }
  size_t getMaxLength() const { return maxLength_; }
  size_t freeSpace() const { return maxLength_ - length_; }
  // Empties the text and forgets a failure.
  void clear();
  // Counts the NUL-terminated text that the caller wrote directly after the current end (at
  // most up to maxLength).
  void recalc();
  // Hands the storage to the caller (a block of KSH_HttpBodyAlloc: give it back with
  // KSH_HttpBodyRecycle or KSH_HttpWriteOwned) and leaves the buffer empty, without storage;
  // the next append allocates again. Null when there was none.
  char *release(size_t *length);
  const char *text() const { return buffer_ ? buffer_ : ""; }
  operator const char *() const { return text(); }

 private:
  char *buffer_ = nullptr;
  size_t length_ = 0;
  size_t maxLength_ = 0;
  uint8_t flag_ = 0;
  int failure_ = 0;
};

struct WSQL_QueryItem {
  char *name;
  char *value;
};

// The response writer. One per request, used by one thread.
class WSQL_HttpServer {
 public:
  WSQL_HttpServer();
  // Releases the buffer, the queued XML header lines and the error texts.
  virtual ~WSQL_HttpServer();
  WSQL_HttpServer(const WSQL_HttpServer &) = delete;
  WSQL_HttpServer &operator=(const WSQL_HttpServer &) = delete;

  // Request line items; null when absent. Valid for the writer's lifetime.
  virtual const char *getRequestMethod() = 0;
  virtual const char *getQueryString() = 0;
  virtual const char *getPathInfo() = 0;
  virtual const char *getPathTranslated() = 0;
  virtual const char *getRequestClient() = 0;
  // The value of a request header (name in any letter case), or null when absent or when the
  // transport gives no headers. Valid for the writer's lifetime. Callers never trace the value of
  // an Authorization header.
  virtual const char *getRequestHeader(const char *name) {
    (void)name;
    return nullptr;
  }
  // Sends status (a WSQL_HttpStatus) and headers and opens a body of mediaType (a
  // WSQL_MediaType). length is the body's length, or -1 when it is not known yet. flags are
  // reserved (0). headers: count extra headers. 0, or the transport's non-zero result.
  [[nodiscard]] virtual int writeHeaders(int status, int mediaType, long length, unsigned flags, int count,
                           const WSQL_SendHeader *headers) = 0;
  // Sends the buffer's content as body and clears the buffer: the send result, 1 without buffer.
  [[nodiscard]] virtual int writeClientBuffer();
  // Sends *length bytes of body; *length becomes the count written. 0 or the transport's result.
  [[nodiscard]] virtual int writeClient(const void *data, size_t *length) = 0;
  // Reads the whole request body into a new NUL-terminated buffer from the C allocator (the
  // caller frees it; null with length 0 for an empty body). 0, the transport's result, or 7.
  [[nodiscard]] virtual int readClient(char **buffer, size_t *length) = 0;
  // The same as writeClient for text that is to reach the client as UTF-8 (our texts already are).
  [[nodiscard]] virtual int writeClientUTF8(const void *data, size_t *length) = 0;
  [[nodiscard]] virtual int writeClientBufferUTF8();
  // Traces (class 0x10) the method and query string (a password item masked).
  virtual void dump();
  // Sends the HTML error page with the given status (a WSQL_HttpStatus), code and message
  // (escaped for HTML), with the header X-KSH-Error holding the recorded error (message when
  // none is recorded). Returns the send result.
  [[nodiscard]] virtual int returnError(int status, const char *message, int code);
  // Sends status and headers for an XML body (count extra headers), the XML declaration and the
  // queued header lines in order. 0 or the send result.
  [[nodiscard]] virtual int writeXMLHeader(int count, const WSQL_SendHeader *headers);
  // The same with another status (a WSQL_HttpStatus): SOAP faults are sent with 500.
  [[nodiscard]] int writeXMLHeaderStatus(int status, int count, const WSQL_SendHeader *headers);
  // Replaces the response buffer by a new one of size bytes (0: the default size). 0 or 7.
  virtual int setBuffer(size_t size);
  // Append text unchanged: 0, or 1 when there is no buffer or memory is short.
  virtual int append(const char *text);
  virtual int appendUTF8(const char *text);
  // Append text with XML escaping: 0, or 1 (no buffer, or memory short: body cut there).
  virtual int appendText(const char *text);
  virtual int appendTextUTF8(const char *text);
  // Sends an open file as the body: size bytes from fd's current position. The default reads
  // it in blocks of the buffer's size through writeClient; a transport may send it directly.
  // The writer closes fd in every case. 0 or the send result.
  [[nodiscard]] virtual int writeFile(int fd, long size, const char *traceName);

  // The response buffer (made at the default size on first use); null when memory is short.
  WSQL_ResponseBuffer *getBuffer() { return buf(); }
  // Appends n bytes unchanged: 0, or 1 when there is no buffer or memory is short.
  int append(const char *data, size_t n);

  // XML header lines, written after the XML declaration: addXMLHeader takes ownership of a
  // malloc'd line; addRawXMLHeader copies it; addXSLReference queues WSQL_StyleSheetLine(href).
  // 0, or 7 when memory is short (an owned line is freed then).
  [[nodiscard]] int addXMLHeader(char *line);
  [[nodiscard]] int addRawXMLHeader(const char *text);
  [[nodiscard]] int addXSLReference(const char *href);

  // Records the first error of the request; later calls change nothing. message and detail are
  // plain text (copied; the writer escapes them when it sends them).
  void setRequestError(bool isClient, const char *message, const char *detail, int code);
  // A server error: "Unable to obtain memory.", or that the answer is too large when the buffer
  // stopped at the largest answer.
  void setRequestMemoryError();
  bool isRequestErrorSet() const { return (errorFlags_ & (WSQL_ERROR_CLIENT | WSQL_ERROR_SERVER)) != 0; }
  bool isClientError() const { return (errorFlags_ & WSQL_ERROR_CLIENT) != 0; }
  uint32_t getErrorFlags() const { return errorFlags_; }
  const char *getErrorMessage() const { return errorMessage_; }
  const char *getErrorDetail() const { return errorDetail_; }
  int getErrorCode() const { return errorCode_; }

  // JSON answers. A front end sets the flag for a request whose answer is to be JSON (the
  // request asked for it with its Accept header, and its answer is rows); the request then
  // writes its rows as JSON into the buffer, and the error answers below become JSON too.
  void setJsonAnswer(bool on) { jsonAnswer_ = on; }
  bool jsonAnswer() const { return jsonAnswer_; }
  // Sends {"error":{"message":..,"detail":..,"code":..}} of the recorded error (message and
  // code when none is recorded; detail null when there is none) with status, application/json,
  // and X-KSH-Error; headers: count more headers to send. The buffer is dropped. The send result.
  int writeJsonError(int status, const char *message, int code, int count = 0, const WSQL_SendHeader *headers = nullptr);
  // Sends the buffer as a JSON body with status 200 (not cached), or, when an error was
  // recorded, the JSON error with 500 (the status of the SOAP fault; and rows cut short must
  // never pass for a whole answer). 0 or the send result.
  [[nodiscard]] int writeJsonResponse();

  // The SOAP answer: the envelope with the buffer inside, or the fault when an error was set or
  // the buffer could not hold the whole answer (a server fault); for a JSON answer
  // writeJsonResponse. 0, 6 when sending the buffer failed, or the send result.
  [[nodiscard]] int WriteSoapResponse();
  [[nodiscard]] int startSoapResponse();
  [[nodiscard]] int finishSoapResponse();
  // The fault of the recorded error, with status 500 and the header X-KSH-Error (its message and
  // detail, also for a server error, whose detail the fault itself leaves out).
  [[nodiscard]] int writeSoapErrorResponse();

  // Decodes the request's query string (a private copy) into at most 20 items; the count.
  // Defined with the decoder, in server/http/kshqs.cpp.
  int parseQueryString();
  // The value of the first item named exactly name, or null.
  const char *getQueryValue(const char *name) const;
  WSQL_QueryItem *getQueryItems() { return queryItems_; }
  int getNumQueryItems() const { return numQueryItems_; }

 protected:
  // Sends a NUL-terminated text through writeClient.
  [[nodiscard]] int sendText(const char *text);
  [[nodiscard]] int sendText(const char *text, size_t n);

 private:
  WSQL_ResponseBuffer *buf();

  WSQL_ResponseBuffer *buffer_ = nullptr;
  bool bufferPending_ = true;  // the default buffer is not made yet
  WSQL_QueryItem queryItems_[WSQL_MAX_QUERY_ITEMS] = {};
  LinkedList *xmlHeaders_ = nullptr;
  int numQueryItems_ = 0;
  uint32_t errorFlags_ = 0;
  bool jsonAnswer_ = false;
  char *errorMessage_ = nullptr;
  char *errorDetail_ = nullptr;
  int errorCode_ = 0;
  char *queryCopy_ = nullptr;  // the decoded query string the items point into
};
