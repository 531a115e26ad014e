// Meta requests: the common steps of the four meta methods. A meta request runs on the HTTP
// service thread of its exchange; its output is the response buffer of the exchange's writer.
#include "server/extended/kshmtrq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/ksh_fpath.h"
#include "platform/ksh_trace.h"
#include "platform/ksh_xslt.h"
#include "common/kshrc.h"
#include "common/kshutil.h"
#include "common/kshxml.h"
#include "server/extended/kshemail.h"
#include "server/extended/kshexprt.h"
#include "server/extended/kshexreq.h"
#include "server/extended/kshroreq.h"
#include "server/front/kshgetm.h"
#include "server/front/kshsoap.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshhubl.h"
#include "server/request/kshhostf.h"

// Runs a document of sub-requests and gathers their answers in order in the exchange's response
// buffer. WSQL_RunMetaRequest picks the subclass from the method bits, and processRequest takes it
// through a fixed order of steps, stopping at the first non-zero result. The steps share that
// buffer, outputLength_ and pointers into the borrowed document, which therefore has to outlive
// the request. The result of a sub-request is dropped; its errors stay on the writer, where a
// later step can look for them. A per-thread depth and the hop header together bound a chain.
KSH_TRACE_UNIT("kshmtrq");

namespace {

// Files larger than this are not read into a request (an answer cannot hold them anyway).
constexpr size_t META_FILE_MAX = 64u * 1024u * 1024u;

// Meta requests running on this thread, the outermost first: an execute file runs its stored
// request on the same thread, through the front end, so a chain shows here.
thread_local int tMetaDepth = 0;

// Counts a meta request for as long as processRequest runs, whichever way it returns. Copying is
// disabled because a copy would count down without having counted up.
class DepthGuard {
 public:
  DepthGuard() { ++tMetaDepth; }
  ~DepthGuard() { --tMetaDepth; }
  DepthGuard(const DepthGuard &) = delete;
  DepthGuard &operator=(const DepthGuard &) = delete;
};

// A handle is the decimal number of a persisted request; anything else names none.
bool parseHandle(const char *text, uint32_t *out) {
  // strtoul accepts a sign and wraps negative numbers, so "-1" would otherwise come back as a huge
  // value instead of an error.
  if (!text || !*text || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  // Refuses overflow, trailing text such as "12a", and numbers beyond 32 bits such as 4294967296.
  // The errno test works because errno was cleared before the call.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

const char *const kExplicitActions[] = {"start", "insert", "delete", "events"};

bool isRunnableAction(const WSQL_Request_t *rec, const char *action) {
  if (!action) return false;
  // Without the QV_M_ACTION bit any non-null action will do; with it the action has to be one of
  // kExplicitActions.
  if (!(rec->methods & QV_M_ACTION)) return true;
  for (const char *a : kExplicitActions)
    if (strcmp(a, action) == 0) return true;
  return false;
}

}  // namespace

int WSQL_MetaLevel(WSQL_HttpServer *server) {
  int hops = 0;
  const char *h = server ? server->getRequestHeader(KSH_HOPS_HEADER) : nullptr;
  if (h) {
    char *end = nullptr;
    errno = 0;
    // "3" counts as 3, while "", "abc", "-1" and "9" all count as the bound of 8. With a header of
    // 3 and one meta request running on this thread, the level is 4.
    long v = strtol(h, &end, 10);
    // A value that is not a small count cannot come from a server of ours: it ends the chain.
    hops = (errno != 0 || end == h || *end != '\0' || v < 0 || v > WSQL_META_MAX_LEVELS) ? WSQL_META_MAX_LEVELS
                                                                                          : static_cast<int>(v);
  }
  return hops + tMetaDepth;
}

WSQL_MetaRequest::WSQL_MetaRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record)
    : WSQL_Request(hub, server), document_(document), outerRecord_(record), subRecord_() {
  KSH_TRC_ENTRY("WSQL_MetaRequest::WSQL_MetaRequest");
  std::string user = record ? WSQL_RecText(record->userid) : std::string();
  char *u = nullptr;
  // The user id of the record has precedence; the document is asked when the record gives none.
  if (user.empty() && document && document->getElementValue("userid", &u) == 0 && u) user = u;
  std::strncpy(userId_, user.c_str(), WSQL_REC_IDLEN);
  // strncpy writes no terminator when the id fills all WSQL_REC_IDLEN characters.
  userId_[WSQL_REC_IDLEN] = '\0';
  // Taken before this request enters DepthGuard, so the level counts the requests around it and
  // not itself.
  level_ = WSQL_MetaLevel(server);
  KSH_TRC_EXIT("WSQL_MetaRequest::WSQL_MetaRequest", 0);
}

WSQL_MetaRequest::~WSQL_MetaRequest() {
  // These texts come from the C allocator, hence free; null is fine for those that were not
  // loaded. The document and the record are borrowed and stay with the caller.
  std::free(prefixText_);
  std::free(suffixText_);
  std::free(transformed_);
}

void WSQL_MetaRequest::put(const char *text) {
  // The caller gets no result: a failed append is recorded on the writer and the steps carry on.
  if (server_->append(text) != 0) server_->setRequestMemoryError();
}

void WSQL_MetaRequest::putEscaped(const char *text) {
  if (server_->appendText(text) != 0) server_->setRequestMemoryError();
}

const KSH_DOMNode *WSQL_MetaRequest::ownElement(const char *name) const {
  // The sub-requests are requests of their own: an element inside one (a forwarded envelope's
  // "server", an embedded export's "filename") is never taken for the meta request's.
  const KSH_DOMNode *root = document_ ? document_->getRoot() : nullptr;
  const KSH_DOMNode *node = root;
  while (node) {
    // The root is exempt because the fragment of a sub-request has a "request" element as its
    // root, and its own elements must still be found.
    bool sub = node != root && std::strcmp(node->getName(), "request") == 0;
    if (!sub && std::strcmp(node->getName(), name) == 0) return node;
    // Walks in document order without recursion, so nesting depth costs no stack. A sub-request is
    // stepped over by not entering its children.
    if (!sub && node->getFirstChild()) {
      node = node->getFirstChild();
      continue;
    }
    while (node && node != root && !node->getNextSibling()) node = node->getParent();
    // The loop above climbed to the nearest ancestor with a next sibling; arriving back at the
    // root means that the whole tree has been seen.
    node = (node && node != root) ? node->getNextSibling() : nullptr;
  }
  return nullptr;
}

const char *WSQL_MetaRequest::elementText(const char *name) const {
  const KSH_DOMNode *node = ownElement(name);
  const char *value = node ? node->getValue() : nullptr;
  // The text belongs to the document. Empty counts as missing, so callers need a null test alone.
  return value && *value ? value : nullptr;
}

const char *WSQL_MetaRequest::outputText() const {
  WSQL_ResponseBuffer *b = server_->getBuffer();
  return b ? b->text() : "";
}

int WSQL_MetaRequest::processRequest() {
  KSH_TRC_ENTRY("WSQL_MetaRequest::processRequest");
  // An outermost request without a hop header has level 0, so levels 0 to 7 run and 8 is refused.
  // The test comes before anything is parsed or read.
  if (level_ >= WSQL_META_MAX_LEVELS) {
    KSH_TRC_ERR("Request %s refused: its chain of meta requests passes %d levels", server_->getPathInfo(),
                WSQL_META_MAX_LEVELS);
    server_->setRequestError(true, "Request chain exceeds 8 levels.", nullptr, KSH_FAILED);
    KSH_TRC_EXIT("WSQL_MetaRequest::processRequest", KSH_FAILED);
    return KSH_FAILED;
  }
  DepthGuard depth;
  // The order matters: the names are parsed before output starts, the suffix is added before the
  // style sheet sees the text, and processResults comes last so that it handles the final text.
  int rc = parseCommonParms();
  if (rc == 0) rc = parseXML();
  if (rc == 0) rc = setupOutput();
  if (rc == 0) rc = retrieveData();
  if (rc == 0) rc = finishOutput();
  if (rc == 0) rc = transformResults();
  if (rc == 0) rc = processResults();
  KSH_TRC_EXIT("WSQL_MetaRequest::processRequest", rc);
  return rc;
}

int WSQL_MetaRequest::parseCommonParms() {
  stylesheet_ = elementText("stylesheet");
  prefixFile_ = elementText("prefix");
  suffixFile_ = elementText("suffix");
  // A prefix or suffix that cannot be read is left out (traced by readFile).
  if (readFile(prefixFile_, &prefixText_, &prefixLength_) != 0) prefixText_ = nullptr;
  if (readFile(suffixFile_, &suffixText_, &suffixLength_) != 0) suffixText_ = nullptr;
  return 0;
}

int WSQL_MetaRequest::readFile(const char *name, char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  // A null name is a success with a null text, so callers test the text as well as the result.
  if (!name) return 0;
  const char *dir = WSQL_GetFileDirectory();
  size_t dirLen = dir ? std::strlen(dir) : 0;
  // Joined with one separator, the path may have 271 characters; with its NUL it then fills the
  // 272 of WSQL_META_PATH_MAX.
  if (dirLen + 1 + std::strlen(name) >= static_cast<size_t>(WSQL_META_PATH_MAX)) {
    KSH_TRC_ERR("Unable to open \"%s\": the path is too long", name);
    return 1;
  }
  KSH_TRC(KSH_TRC_DETAIL, "Opening \"%s\"", name);
  std::string path;
  int rc = KSH_ResolveInside(dir, name, false, &path);
  if (rc == KSH_FPATH_REFUSED) {
    KSH_TRC_ERR("Unable to open \"%s\": not a file of the file directory", name);
    return 1;
  }
  // O_NOFOLLOW makes the open fail if the last component has become a link since the path was
  // resolved. A path that did not resolve takes the same failure branch through fd -1.
  int fd = rc == KSH_FPATH_OK ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  struct stat st;
  // Checked on the open descriptor, so type and size belong to the very file that is read.
  // Folders, pipes and devices are refused, and the size limit keeps later conversions to int and
  // uint32_t in range.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > META_FILE_MAX) {
    KSH_TRC(KSH_TRC_DETAIL, "Unable to open \"%s\" - %s", name, fd < 0 && rc == 0 ? strerror(errno) : "not a readable file");
    if (fd >= 0) ::close(fd);
    return 1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  KSH_TRC(KSH_TRC_DETAIL, "File size = %d", static_cast<int>(size + 1));
  char *buf = static_cast<char *>(std::malloc(size + 1));
  if (!buf) {
    ::close(fd);
    return 1;
  }
  size_t got = 0;
  // One read may return less than asked, so it repeats up to the size seen by fstat; a file that
  // has shrunk since then ends the loop early.
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The extra byte allocated above holds the terminator. The length is measured with strlen, so it
  // agrees with what is appended as a C string even if the file holds a NUL byte.
  buf[got] = '\0';
  KSH_TRC(KSH_TRC_STEP, "Input:  \"%s\"", buf);
  *text = buf;
  *length = static_cast<uint32_t>(std::strlen(buf));
  return 0;
}

int WSQL_MetaRequest::setupOutput() {
  if (prefixText_) put(prefixText_);
  return 0;
}

int WSQL_MetaRequest::finishOutput() {
  if (suffixText_) put(suffixText_);
  WSQL_ResponseBuffer *b = server_->getBuffer();
  // Measured after the suffix, so it covers prefix, answers and suffix; transformResults sets it
  // again when it replaces the text.
  outputLength_ = b ? static_cast<uint32_t>(b->getLength()) : 0;
  return 0;
}

int WSQL_MetaRequest::retrieveData() {
  KSH_TRC_ENTRY("WSQL_MetaRequest::retrieveData");
  int count = 0;
  // The list is complete before the first sub-request runs, so the loop below does not depend on
  // the document's current position.
  std::vector<KSH_DOMNode *> requests;
  if (document_->getArray("request", &count) == 0) {
    do {
      requests.push_back(document_->getCurrentNode());
    } while (document_->nextNode() == 0);
  }
  for (KSH_DOMNode *node : requests) {
    requestId_ = node->getAttribute("id");
    KSH_XML *fragment = document_->createFragment(node);
    KSH_DOMNode *kind = fragment ? fragment->getRoot() : nullptr;
    kind = kind ? kind->getFirstChild() : nullptr;
    const char *name = kind ? kind->getName() : nullptr;
    // A missing fragment, or one that lost the child its source has, ends the loop before a frame
    // is opened. A "request" element without children is no error and gives an empty frame.
    if (!fragment || (!kind && node->getFirstChild())) {
      KSH_TRC_ERR("Internal error processing sub-request");
      server_->setRequestError(false, "Internal error processing sub-request", nullptr, KSH_NOMEM);
      break;
    }
    // The frame is written before the kind is looked at, so a failed or unknown sub-request still
    // leaves its id in the answer.
    insertXMLTagHeader();
    if (name && strcmp(name, "QV_Get") == 0) {
      (void)getRequest(fragment);
    } else if (name && strcmp(name, "QV_Redirect") == 0) {
      std::unique_ptr<WSQL_RouteRequest> route(
          new (std::nothrow) WSQL_RouteRequest(getHub(), server_, fragment, outerRecord_));
      if (!route) {
        KSH_TRC_ERR("Unable to create WSQL_RouteRequest");
        server_->setRequestMemoryError();
      } else {
        // The constructor counted this running meta request as well: inside a level 0 request it
        // computed 1. routeChildren is called without processRequest, so the route is part of this
        // request and takes its level.
        route->level_ = level_;
        (void)route->routeChildren(kind);
      }
    } else if (name && strcmp(name, "attach") == 0) {
      (void)attachRequest(fragment);
    } else if (name && strcmp(name, "insert") == 0) {
      (void)insertRequest(fragment);
    } else if (name && strcmp(name, "execute") == 0) {
      std::unique_ptr<WSQL_ExecuteRequest> exec(
          new (std::nothrow) WSQL_ExecuteRequest(getHub(), server_, fragment, outerRecord_));
      if (!exec) {
        KSH_TRC_ERR("Unable to create WSQL_ExecuteRequest");
        server_->setRequestMemoryError();
      } else {
        const KSH_DOMNode *file = kind->findChild("filename");
        // The name may stand in a "filename" child or directly in the element; executeRequest
        // reports a null or empty one.
        const char *fileName = file ? file->getValue() : kind->getValue();
        (void)exec->executeRequest(fileName);
      }
    }
    insertXMLTagTrailer();
  }
  // The pointer refers to the last sub-request's attribute; once cleared, the frame methods write
  // nothing.
  requestId_ = nullptr;
  KSH_TRC_EXIT("WSQL_MetaRequest::retrieveData", 0);
  return 0;
}

int WSQL_MetaRequest::parseGetRequest(KSH_XML *fragment) {
  fragment->resetCurrentNode();
  WSQL_RecSetClientAddress(&subRecord_, server_->getRequestClient());
  int rc = WSQL_ParseSoapRequest(server_, getHub(), nullptr, 0, &subRecord_, &action_, fragment);
  if (rc != 0) return rc;
  // The credentials of the outer exchange's header are applied to the sub-request too, after its
  // document has been parsed into the record.
  if (WSQL_RecTakeBasicAuth(&subRecord_, server_->getRequestHeader("Authorization")) != KSH_OK) {
    server_->setRequestError(true, "Invalid HTTP Basic credentials.", nullptr, 401);
    return KSH_FAILED;
  }
  rc = WSQL_SetupGetMethod(server_, &subRecord_);
  if (rc != 0) return rc;
  // A sub-request may name a hub of its own; without one it runs on the hub of the meta request.
  if (subRecord_.hub) {
    subHub_ = WSQL_GetHubList()->findHub(subRecord_.hub);
    if (!subHub_) {
      server_->setRequestError(true, "Invalid Hub Alias.", subRecord_.hub, 400);
      return KSH_FAILED;
    }
  } else {
    subHub_ = getHub();
  }
  return 0;
}

int WSQL_MetaRequest::getRequest(KSH_XML *fragment) {
  KSH_TRC_ENTRY("WSQL_MetaRequest::getRequest");
  // The members are reused for successive sub-requests, so fields left from the previous one have
  // to be cleared first.
  subRecord_ = WSQL_Request_t();
  action_ = nullptr;
  subHub_ = nullptr;
  int rc = parseGetRequest(fragment);
  if (rc != 0) {
    KSH_TRC_EXIT("WSQL_MetaRequest::getRequest", rc);
    return rc;
  }
  (void)insertRequestData();
  // Tested after the insertRequestData hook, so what a subclass fills in there is taken into
  // account. An SQL request needs no table.
  if (!subRecord_.table && !(subRecord_.methods & QV_M_SQL)) {
    server_->setRequestError(true, "Invalid or missing object or table in request string.", nullptr, 0);
    return KSH_FAILED;
  }
  if (!isRunnableAction(&subRecord_, action_)) {
    server_->setRequestError(true, "Invalid or missing action in query string.", nullptr, 0);
    return KSH_FAILED;
  }

  WSQL_Request *req = nullptr;
  uint32_t handle = 0;
  // A handle that does not parse or is not found leaves req null, and a new request is made below.
  if (subRecord_.handle && parseHandle(subRecord_.handle, &handle))
    req = WSQL_Request::locateRequest(handle, server_, WSQL_RecText(subRecord_.userid).c_str(),
                                      WSQL_RecText(subRecord_.password).c_str());
  if (req) {
    // Carries the persisted state into the record that is about to be handed over.
    if (req->isPersisted()) subRecord_.elements |= QV_E_PERSIST;
    req->setRecord(&subRecord_);
    // A located request has been started already, so it goes straight to Fetch, without InitReq
    // and Start.
    rc = req->Fetch(action_, false);
    if (rc == 0) rc = req->Process(action_);
    req->deactiveRequest();
  } else {
    req = new (std::nothrow) WSQL_Request(subHub_, server_);
    if (!req) {
      server_->setRequestMemoryError();
      return KSH_NOMEM;
    }
    rc = req->InitReq(&subRecord_, action_);
    if (rc == 0) rc = req->Start();
    if (rc == 0) rc = req->Fetch(action_, false);
    if (rc == 0) rc = req->Process(action_);
  }
  // A request outlives this call if it is persisted and had no error; a later sub-request can then
  // find it by its handle. Otherwise it is finished and deleted here, a located one included.
  if (!req->isPersisted() || rc != 0) {
    (void)req->Done(rc);
    delete req;
  } else {
    req->deactiveRequest();
  }
  KSH_TRC_EXIT("WSQL_MetaRequest::getRequest", rc);
  return rc;
}

int WSQL_MetaRequest::attachRequest(KSH_XML *fragment) {
  const KSH_DOMNode *root = fragment->getRoot();
  const KSH_DOMNode *attach = root ? root->getFirstChild() : nullptr;
  char *text = nullptr;
  uint32_t length = 0;
  const char *name = attach ? attach->getValue() : nullptr;
  if (name && readFile(name, &text, &length) == 0 && text) {
    // The file goes in unescaped, so its markup becomes part of the answer document.
    put(text);
    std::free(text);
    return 0;
  }
  // The failure is marked in the answer and not recorded as a request error, so by itself it does
  // not keep an export from being stored.
  put("\n<error>Unable to attach file</error>\n");
  return 0;
}

int WSQL_MetaRequest::insertRequest(KSH_XML *fragment) {
  const KSH_DOMNode *root = fragment->getRoot();
  const KSH_DOMNode *insert = root ? root->getFirstChild() : nullptr;
  const KSH_DOMNode *child = insert ? insert->getFirstChild() : nullptr;
  // An "insert" element without children adds nothing and is no error.
  if (!child) return 0;
  char *text = nullptr;
  int length = 0;
  // Values are written back with their markup characters as entities, so the inserted XML is
  // the same document it was in the request.
  if (fragment->extractMessage(child, &text, &length, true) == 0 && text) put(text);
  return 0;
}

int WSQL_MetaRequest::transformResults() {
  if (!stylesheet_) return 0;
  WSQL_ResponseBuffer *b = server_->getBuffer();
  char *out = nullptr;
  int outLength = 0;
  // A missing buffer is treated as a failed transform, and so ends in the failure branch below.
  transformStatus_ = b ? xslt_.transformObject(b->text(), static_cast<int>(outputLength_), stylesheet_, &out, &outLength)
                       : KSH_NOMEM;
  if (transformStatus_ == KSH_XSLT_BADINPUT) {
    // Sub-requests collect one element each, so an output without prefix and suffix has many top
    // elements: it is then transformed as the content of one element, RESULTS.
    std::string wrapped = "<RESULTS>" + std::string(b->text(), outputLength_) + "</RESULTS>";
    transformStatus_ = xslt_.transformObject(wrapped.c_str(), static_cast<int>(wrapped.size()), stylesheet_, &out,
                                             &outLength);
  }
  // The collected text stays in the buffer with the marker behind it, and the zero result lets
  // processResults run.
  if (transformStatus_ != 0) {
    put(WSQL_TRANSFORM_FAILED);
    return 0;
  }
  // The transformed text replaces the collected one: it is what is answered, mailed and exported.
  b->clear();
  // The buffer is refilled from out, which is then kept in transformed_ and freed by the
  // destructor; the length is updated because the export relies on it.
  if (b->append(out, static_cast<size_t>(outLength)) != 0) server_->setRequestMemoryError();
  outputLength_ = static_cast<uint32_t>(b->getLength());
  std::free(transformed_);
  transformed_ = out;
  return 0;
}

void WSQL_MetaRequest::insertXMLTagHeader() {
  if (!requestId_) return;
  put("<XML ID=\"");
  // The id comes from the request and stands inside an attribute, so its markup characters have to
  // be escaped.
  putEscaped(requestId_);
  put("\">");
}

void WSQL_MetaRequest::insertXMLTagTrailer() {
  // Tests the same pointer as the header did, so requestId_ must not change between the two calls.
  if (requestId_) put("</XML>");
}

int WSQL_RunMetaRequest(WSQL_HttpServer *server, WSQL_Hub *hub, KSH_XML *document, WSQL_Request_t *record) {
  KSH_TRC_ENTRY("WSQL_RunMetaRequest");
  uint32_t m = record->methods;
  std::unique_ptr<WSQL_MetaRequest> req;
  // With several method bits set, the first match in this order wins.
  if (m & QV_M_EMAIL)
    req.reset(new (std::nothrow) WSQL_EMailRequest(hub, server, document, record));
  else if (m & QV_M_EXPORT)
    req.reset(new (std::nothrow) WSQL_ExportRequest(hub, server, document, record));
  else if (m & QV_M_REDIRECT)
    req.reset(new (std::nothrow) WSQL_RouteRequest(hub, server, document, record));
  else if (m & QV_M_EXECUTE)
    req.reset(new (std::nothrow) WSQL_ExecuteRequest(hub, server, document, record));
  else
    return KSH_NOTFOUND;
  if (!req) {
    server->setRequestMemoryError();
    return KSH_NOMEM;
  }
  // The request object is destroyed on return, while the document and the record remain the
  // caller's.
  int rc = req->processRequest();
  KSH_TRC_EXIT("WSQL_RunMetaRequest", rc);
  return rc;
}
