// Meta requests: requests about requests. The document of a meta method (QV_EMail/QV_Email,
// QV_Export, QV_Redirect, QV_Execute) lists sub-requests (queries, redirects, commands, attached
// files, literal XML) whose answers are collected in order into the response buffer, framed by
// an optional prefix and suffix file and "<XML ID=...>" frames, passed through an optional style
// sheet, and then handed to what the concrete method does with it (answer it, mail it, export
// it). WSQL_MetaRequest is the abstract base of the four; WSQL_RunMetaRequest creates the one a
// parsed record names, runs it and destroys it.
//
// Files a meta request names (prefix, suffix, attach, stylesheet, execute and export files) are
// files of the file directory; names that are absolute, hold "..", or resolve outside it are
// refused (platform/ksh_fpath.h).
//
// Chains: a meta request that runs another (an execute file that executes itself, a redirect
// that comes back to this server) counts levels, on its thread and, across servers, in the
// request header KSH_HOPS_HEADER; past WSQL_META_MAX_LEVELS levels the request is refused with a
// client error, so no chain exhausts a stack or the request threads.
//
// Errors visible to the client are recorded on the response writer where they are found.
#pragma once

#include <cstdint>

#include "server/exec/kshreq.h"
#include "server/extended/kshxslt.h"
#include "server/request/kshrec.h"

class KSH_XML;
class KSH_DOMNode;
class WSQL_HttpServer;
class WSQL_Hub;

enum : int {
  WSQL_META_MAX_LEVELS = 8,
  WSQL_META_PATH_MAX = 272,  // longest joined path of readFile, its NUL included
};

// The header that carries the level of a forwarded request.
#define KSH_HOPS_HEADER "X-KSH-Hops"

// The marker appended when a style sheet cannot be applied.
#define WSQL_TRANSFORM_FAILED "<transform>FAILED</transform>"

class WSQL_MetaRequest : public WSQL_Request {
 public:
  // document: the meta request's parsed document (borrowed); record: the record of the exchange
  // (borrowed, for its user id and credentials).
  WSQL_MetaRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record);
  ~WSQL_MetaRequest() override;

  // parseCommonParms, parseXML, setupOutput, retrieveData, finishOutput, transformResults and
  // processResults, each only while the previous returned 0. Refuses (client error "Request
  // chain exceeds 8 levels.", result 6) a request past the level bound. Returns 0 or the first
  // non-zero step result.
  [[nodiscard]] int processRequest();

  // ---- the steps, used by the subclasses too ----
  // Reads "stylesheet", "prefix" and "suffix" and the prefix and suffix files (a file that
  // cannot be read is skipped, traced only). 0.
  int parseCommonParms();
  // Reads the file of the file directory named name whole into *text (from the C allocator,
  // NUL-terminated; the caller frees it) and its length. 0 for a null name (nothing read); 1 when
  // the name is refused or too long, or the file cannot be read (*text null).
  [[nodiscard]] int readFile(const char *name, char **text, uint32_t *length);
  // One sub-request of each kind; each records its own errors. Results are not checked by the
  // caller: the next sub-request runs anyway.
  int getRequest(KSH_XML *fragment);
  int parseGetRequest(KSH_XML *fragment);
  int attachRequest(KSH_XML *fragment);
  int insertRequest(KSH_XML *fragment);
  // Applies the style sheet when one was named (an output of several top elements is
  // transformed as the content of one element, RESULTS): on success the response buffer holds the
  // transformed text instead of the collected one (it is what is answered, mailed or
  // exported); on failure WSQL_TRANSFORM_FAILED is appended to the answer. Always 0.
  int transformResults();
  void insertXMLTagHeader();
  void insertXMLTagTrailer();

  // The result document: the response buffer as finishOutput left it, or the transformed text.
  const char *outputText() const;
  uint32_t outputLength() const { return outputLength_; }
  int transformStatus() const { return transformStatus_; }

  // The level of this request in its chain: the levels of the forwarded header plus the meta
  // requests running below it on this thread.
  int level() const { return level_; }

 protected:
  // ---- virtual steps ----
  virtual int parseXML() { return 0; }
  virtual int setupOutput();
  virtual int finishOutput();
  virtual int retrieveData();
  virtual int insertRequestData() { return 0; }
  virtual int processResults() = 0;

  // Appends text unchanged / with XML escaping; records the memory error when it cannot.
  void put(const char *text);
  void putEscaped(const char *text);
  // The first element named name in the document outside its sub-requests ("request" elements
  // and all they hold), or null; elementText: its value, null when missing or empty.
  const KSH_DOMNode *ownElement(const char *name) const;
  const char *elementText(const char *name) const;
  // The user id the exchange gives (the record's, else the document's first "userid"), at most
  // 16 characters.
  const char *userId() const { return userId_; }

  KSH_XML *document_;
  WSQL_Request_t *outerRecord_;
  const char *action_ = nullptr;
  WSQL_XSLT xslt_;
  int transformStatus_ = 0;
  uint32_t outputLength_ = 0;
  char *transformed_ = nullptr;  // set when a transform succeeded (then in the buffer as well)
  const char *stylesheet_ = nullptr;
  WSQL_Request_t subRecord_;
  WSQL_Hub *subHub_ = nullptr;
  const char *prefixFile_ = nullptr;
  char *prefixText_ = nullptr;
  uint32_t prefixLength_ = 0;
  const char *suffixFile_ = nullptr;
  char *suffixText_ = nullptr;
  uint32_t suffixLength_ = 0;
  const char *requestId_ = nullptr;
  char userId_[WSQL_REC_IDLEN + 1] = {};
  int level_ = 0;
};

// Runs the meta method of record (QV_EMail/QV_Email, QV_Export, QV_Redirect or QV_Execute, tested
// in this order) over document. Returns processRequest's result; 7 with the memory error
// recorded when the request cannot be made.
[[nodiscard]] int WSQL_RunMetaRequest(WSQL_HttpServer *server, WSQL_Hub *hub, KSH_XML *document, WSQL_Request_t *record);

// The chain level of a request arriving on server: its hop header's value (0 without one, the
// bound for a malformed one) plus the meta requests running on this thread.
int WSQL_MetaLevel(WSQL_HttpServer *server);
