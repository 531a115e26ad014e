// The static file server: maps the request's path info to a file of the file directory, checks
// the name, and sends the file with its media type and modification date; and WSQL_File.
#include "server/http/kshfile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "common/kshesc.h"
#include "common/kshrc.h"
#include "common/kshxml.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_http.h"
#include "platform/ksh_trace.h"
#include "server/http/kshcatdoc.h"
#include "server/request/kshhttp.h"
#include "server/http/kshwsdl.h"
#include "server/hub/kshhub.h"
#include "server/request/kshpage.h"

// Turns a request path into one file of the file directory and sends it, and gives other requests
// a small object for reading or writing one file. A request passes through in a fixed order:
// generated WSDL, name resolution and checks, generated catalog documents, opening beneath the
// directory, the hubs file tests, then headers and body. The tests after opening work on the
// descriptor's device and inode, not on the name, so a link to the same file gets the same
// treatment. WSQL_File keeps its own path and stream and shares only the directory setting with
// the server; its open must succeed before read, readRecord or write can.
KSH_TRACE_UNIT("kshfile");

namespace {

// The extension is held without its dot, and len must be its exact length: {"html", 3} would match
// "htm" and miss "html".
struct MimeEntry {
  const char *ext;
  size_t len;
  int media;
};

const MimeEntry WSQL_mime_map[] = {
    {"htm", 3, WSQL_MEDIA_HTML},  {"html", 4, WSQL_MEDIA_HTML}, {"txt", 3, WSQL_MEDIA_TEXT},
    {"kpl", 3, WSQL_MEDIA_TEXT},  {"xml", 3, WSQL_MEDIA_XML},   {"xsl", 3, WSQL_MEDIA_XML},
    {"xul", 3, WSQL_MEDIA_XML},   {"wsdl", 4, WSQL_MEDIA_XML},  {"css", 3, WSQL_MEDIA_CSS},
    {"pdf", 3, WSQL_MEDIA_PDF},
};

// The largest hubs file served without its access lists (the hub list reader reads no more).
constexpr long kMaxHubFileBytes = 16L * 1024 * 1024;
// WSQL_Hub::getValidate of a hub known not to validate users.

std::string lowerCase(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Device and inode together identify a file, and stat follows links, so two different paths to one
// file compare equal. A path that cannot be examined, such as a backup that does not exist,
// matches nothing.
bool sameFile(const struct stat &a, const std::string &path) {
  struct stat b = {};
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads the open file fd of size bytes whole into text. False on a read error.
bool readAll(int fd, long size, std::string *text) {
  text->clear();
  text->reserve(static_cast<size_t>(size));
  char buf[8192];
  for (;;) {
    // An interrupted read is repeated, and only a read of 0 bytes ends the loop, so short reads
    // are simply joined together.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // The caller has compared the size with this limit already; the check is repeated on the bytes
    // really read because the file may have grown since fstat.
    if (text->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxHubFileBytes)) return false;
    text->append(buf, static_cast<size_t>(n));
  }
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment strictly: false for a bad escape or a decoded NUL.
bool decodePath(const std::string &in, std::string *out) {
  // One pass only: "%2e%2e" becomes "..", while "%252e" becomes the literal text "%2e" and is not
  // decoded again.
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      // Both digits must lie inside the string: "%41" has size 3, so at i = 0 the test 2 >= 3 lets
      // it through, while "%4" is refused.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(static_cast<unsigned char>(in[i + 1]));
      int lo = hexValue(static_cast<unsigned char>(in[i + 2]));
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL, plain or from "%00", would end the name early once it is passed on as a C string, so
    // the name opened would differ from the name checked.
    if (c == '\0') return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

std::string xmlEscape(const std::string &in) { return KSH_XmlEscape(in, KSH_ESC_ALL); }

// The position of the first whole path segment equal to segment at or after from, or npos.
size_t findSegment(const std::string &path, const std::string &segment, size_t from) {
  // An empty segment is never found, so a request without a service name is resolved through the
  // service id instead.
  if (segment.empty()) return std::string::npos;
  for (size_t at = path.find(segment, from); at != std::string::npos; at = path.find(segment, at + 1)) {
    size_t end = at + segment.size();
    // A match counts only with a slash or an end of the path on both sides. In "/soapx/soap" the
    // "soap" at 1 is followed by "x" and is passed over; the one at 7 is returned.
    if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return at;
  }
  return std::string::npos;
}

int sendAll(WSQL_HttpServer *http, const std::string &text) {
  size_t n = text.size();
  return http->writeClient(text.data(), &n);
}

void answerNotFound(WSQL_HttpServer *http, const std::string &name) {
  // The query string must be parsed before getQueryValue can look up "xsl", since file requests
  // reach this point without any front door having parsed it.
  http->parseQueryString();
  const char *xsl = http->getQueryValue("xsl");
  // The name comes from the request and is placed in the page twice, so its markup characters are
  // turned into entities first.
  std::string shown = xmlEscape(name);
  if (xsl == nullptr) {
    std::string page = "<HTML><HEAD><TITLE>File " + shown + " not found</TITLE></HEAD><BODY><H3>File <EM>" + shown +
                       "</EM> not found</H3> </BODY></HTML>";
    if (http->writeHeaders(WSQL_HTTP_STATUS_NOT_FOUND, WSQL_MEDIA_HTML, static_cast<long>(page.size()), 0, 0, nullptr) ==
        0)
      (void)sendAll(http, page);
    return;
  }
  std::string doc = WSQL_StyleSheetLine(xsl) + "<REQUEST>\n<PARMS>\n<error>Not found</error>\n</PARMS>\n</REQUEST>";
  if (http->writeXMLHeader(0, nullptr) == 0) (void)sendAll(http, doc);
}

}  // namespace

std::string WSQL_FileServer::fileDirectory() { return KSH_SettingString("KSH_DIRECTORY"); }

int WSQL_FileServer::determineMediaType(const char *name) {
  // Takes everything after the first dot, so "a.b.htm" is looked up as "b.htm" and gets the
  // default type. A name without a dot is text.
  const char *dot = name ? strchr(name, '.') : nullptr;
  if (dot == nullptr) return WSQL_MEDIA_TEXT;
  const char *ext = dot + 1;
  size_t len = strlen(ext);
  for (const MimeEntry &e : WSQL_mime_map)
    if (e.len == len && strncasecmp(e.ext, ext, len) == 0) return e.media;
  return WSQL_MEDIA_DEFAULT;
}

void WSQL_FileServer::convertMVSFilename(const char *a, const char *b, std::string *out) {
  *out = std::string(a ? a : "") + (b ? b : "");
  KSH_TRC(KSH_TRC_STEP, "\"%s\" and \"%s\" converted to \"%s\"", a ? a : "", b ? b : "", out->c_str());
}

// An empty name passes, because fileNameFromPath replaces it with "default.htm" after this check.
// The ".." test covers the whole text, so "a..b" is refused too.
bool WSQL_FileServer::legalName(const std::string &name) {
  if (!name.empty() && name[0] == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  return true;
}

int WSQL_FileServer::fileNameFromPath(const char *pathInfo, const char *serviceName, std::string *name) {
  std::string path = pathInfo ? pathInfo : "";
  for (char &c : path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string svc = serviceName ? serviceName : "";
  for (char &c : svc) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string raw;
  // For "///nex/soap/a.htm" and service "soap" the segment is found at 7, the next slash at 11,
  // and raw becomes "/a.htm". For a path that ends at "soap" there is no such slash and raw stays
  // empty.
  size_t at = findSegment(path, svc, 0);
  if (at != std::string::npos) {
    size_t slash = path.find('/', at + svc.size());
    if (slash != std::string::npos) raw = path.substr(slash);
  } else {
    // A path without the service's segment still names a file when it goes on past the service
    // id: "///nex/kshstyle.css" is where a relative link of the page at "///nex/soap" leads.
    std::string id = KSH_SettingString("KSH_SERVICEID");
    for (char &c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t start = path.find_first_not_of('/');
    // The service id counts only as the first segment. With id "nex", "///nex/kshstyle.css" gives
    // start = 3, which moves on to 7, leaving "kshstyle.css"; if the first segment is something
    // else, it stays part of the name.
    if (start != std::string::npos && findSegment(path, id, start) == start)
      start = path.find_first_not_of('/', start + id.size());
    if (start != std::string::npos) raw = path.substr(start);
  }
  // Empty here means that the path stopped at the service or its id. A path with just a slash
  // after the service has raw "/" instead, skips this setting and ends up as "default.htm" below.
  if (raw.empty()) {
    raw = KSH_SettingString("KSH_DEFAULTFILE");
    if (raw.empty()) return KSH_NOTFOUND;
  }
  if (!raw.empty() && raw[0] == '/') raw.erase(0, 1);
  // The checks below run on the decoded name, so an escaped "." or "/" is refused like a plain one.
  if (!decodePath(raw, name)) return KSH_FAILED;
  // Lowered a second time because decoding can bring capitals back: "%4b" decodes to "K".
  for (char &c : *name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The public name of the hubs file is exchanged for the configured one, whose letter case is
  // kept. This comes before legalName, so the configured name has to pass the same check.
  if (*name == "kshxhubs.xml") *name = KSH_SettingString("KSH_HUB_FILE");
  if (!legalName(*name)) return KSH_FAILED;
  if (name->empty()) *name = "default.htm";
  return KSH_OK;
}

bool WSQL_FileServer::hubsWorkingCopy(const std::string &name, const std::string &hubFile) {
  // With hubFile "hubs.xml" the names are "_hubs.xml" and "_hubs.xml~", so "sub/_HUBS.XML" matches
  // by its last component. The comparison with the whole name matters when hubFile itself contains
  // a slash.
  std::string temp = lowerCase("_" + hubFile);
  std::string backup = temp + "~";
  std::string whole = lowerCase(name);
  size_t slash = whole.rfind('/');
  std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
  return whole == temp || whole == backup || last == temp || last == backup;
}

int WSQL_FileServer::withoutAccessLists(const std::string &text, std::string *out) {
  // The result is stored only after the last step has succeeded, so out stays empty on every
  // failure.
  out->clear();
  KSH_XML doc;
  doc.setParseLimits(false, static_cast<size_t>(kMaxHubFileBytes) * 4);
  if (doc.parseMessage(text.data(), text.size()) != KSH_OK || doc.getRoot() == nullptr) return KSH_FAILED;
  // The copy is built element by element, skipping each Access subtree; the walk is iterative,
  // so nesting costs no stack.
  KSH_XML copy;
  std::vector<const char *> attrs;
  const KSH_DOMNode *n = doc.getRoot();
  while (n != nullptr) {
    // An Access element is neither added nor entered, so its subtree is left out and nothing has
    // to be closed for it.
    if (strcasecmp(n->getName(), "Access") != 0) {
      attrs.clear();
      for (const KSH_XMLAttribute *a = n->getFirstAttribute(); a; a = a->next()) {
        attrs.push_back(a->getName());
        attrs.push_back(a->getValue());
      }
      // The null entry marks the end of the name and value pairs, as addElement receives no count.
      attrs.push_back(nullptr);
      if (copy.addElement(n->getName(), attrs.data()) == nullptr) return KSH_NOMEM;
      if (n->getValue() != nullptr && copy.setElementValue(n->getValue(), static_cast<int>(n->getValueLength())) != 0)
        return KSH_NOMEM;
      if (n->getFirstChild() != nullptr) {
        // The copied element stays open while its children are visited; the climb below closes it
        // when the last child is done.
        n = n->getFirstChild();
        continue;
      }
      copy.closeElement();
    }
    // On to the next element in document order, closing each element left behind.
    while (n != nullptr && n->getNextSibling() == nullptr) {
      // Each step up closes the parent just finished. In hubs/hub/Access, with no siblings, the
      // skipped Access leads up to hub, which is closed, then to hubs, which is closed, and the
      // null parent ends the walk.
      n = n->getParent();
      if (n != nullptr) copy.closeElement();
    }
    if (n != nullptr) n = n->getNextSibling();
  }
  char *xml = nullptr;
  int length = 0;
  int rc = copy.extractDocumentXML(&xml, &length, true);
  if (rc != KSH_OK) return rc;
  *out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out->append(xml, static_cast<size_t>(length));
  out->push_back('\n');
  return KSH_OK;
}

int WSQL_FileServer::serveFile(WSQL_HttpServer *http, WSQL_Hub *hub) {
  const char *pathInfo = http->getPathInfo();
  KSH_TRC(KSH_TRC_STEP, "Serving file with path info = %s", pathInfo ? pathInfo : "");
  // Documents made here rather than read: the WSDL with this server's address.
  if (WSQL_WantsWsdl(http->getQueryString())) return WSQL_ServeWsdl(http, hub);
  std::string name;
  int rc = fileNameFromPath(pathInfo, hub ? hub->getServiceName() : "", &name);
  if (rc == KSH_NOTFOUND) {
    (void)http->returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "No file was specified.", 0);
    return 0;
  }
  if (rc != KSH_OK) {
    (void)http->returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified", 0);
    return 0;
  }
  WSQL_CatalogForm catalogForm;
  if (WSQL_IsCatalogDocument(name, &catalogForm)) return WSQL_ServeCatalog(http, catalogForm);
  std::string dir = fileDirectory();
  // The joined path serves only for traces; the open below takes directory and name separately so
  // that it can confine the name to the directory.
  std::string full = dir + "/" + name;

  int fd = -1;
  rc = KSH_OpenFileBeneath(dir.c_str(), name.c_str(), &fd);
  if (rc == KSH_FAILED) {
    // A link inside the directory must not lead out of it.
    (void)http->returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified", 0);
    return 0;
  }
  struct stat st = {};
  if (rc == KSH_OK && fstat(fd, &st) != 0) {
    ::close(fd);
    rc = KSH_NOTFOUND;
  }
  // The hubs file's working copies are not served under any name: not by their own (in any
  // case), nor through a link or a path form that reaches the same file.
  std::string hubFile = KSH_SettingString("KSH_HUB_FILE");
  // Compares the opened file itself, so a link to the hubs file is also recognised and loses its
  // access lists where that applies.
  bool hubsFile = rc == KSH_OK && sameFile(st, dir + "/" + hubFile);
  // The name test alone would miss links, and the identity test covers them. It is skipped for the
  // hubs file itself, which therefore remains available even if a working copy is a hard link to
  // the same inode.
  if (rc == KSH_OK && (hubsWorkingCopy(name, hubFile) || (!hubsFile && (sameFile(st, dir + "/_" + hubFile + "~") ||
                                                                         sameFile(st, dir + "/_" + hubFile))))) {
    KSH_TRC(KSH_TRC_DETAIL, "Not serving %s: a working copy of the hubs file", full.c_str());
    ::close(fd);
    // Joins the path of a missing file, so the answer does not reveal that a working copy exists.
    rc = KSH_NOTFOUND;
  }
  if (rc != KSH_OK) {
    KSH_TRC(KSH_TRC_DETAIL, "No such file: %s", full.c_str());
    answerNotFound(http, name);
    return 0;
  }

  char date[64] = "";
  struct tm tmv;
  time_t mtime = st.st_mtime;
  // If the time cannot be converted, date stays empty and the header count passed below is 0, so
  // no Last-Modified is sent.
  if (gmtime_r(&mtime, &tmv) != nullptr) strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
  WSQL_SendHeader lastModified{WSQL_HEADER_LAST_MODIFIED, date};
  int media = determineMediaType(name.c_str());
  long size = static_cast<long>(st.st_size);
  KSH_TRC(KSH_TRC_DETAIL, "Serving file: %s, size=%d, media=%d", full.c_str(), static_cast<int>(size), media);
  // A missing hub is treated like one that validates users: the full text goes out only when
  // validation is known to be off.
  if (hubsFile && (hub == nullptr || hub->getValidate() != WSQL_VALIDATE_NO)) {
    // Who may update is nobody else's business where logons are checked.
    std::string text, shown;
    // The size is tested first, so a file over 16 MiB is not read at all.
    bool read = size <= kMaxHubFileBytes && readAll(fd, size, &text);
    ::close(fd);
    // When the lists cannot be removed, the request is answered as not found; the unfiltered text
    // is never used as a fallback.
    if (!read || withoutAccessLists(text, &shown) != KSH_OK) {
      KSH_TRC_ERR("Hubs file %s cannot be served without its access lists (not readable or not well-formed)",
                  full.c_str());
      answerNotFound(http, name);
      return 0;
    }
    KSH_TRC(KSH_TRC_DETAIL, "Serving the hubs file without its access lists, size=%zu", shown.size());
    // The length is that of the filtered text, not st_size, which still counts the removed
    // elements.
    if (http->writeHeaders(WSQL_HTTP_STATUS_OK, WSQL_MEDIA_XML, static_cast<long>(shown.size()), 0, date[0] ? 1 : 0,
                           &lastModified) == 0)
      (void)sendAll(http, shown);
    return 0;
  }
  // The descriptor is closed here only when the headers fail; otherwise writeFile receives it and
  // this function does not touch it again.
  if (http->writeHeaders(WSQL_HTTP_STATUS_OK, media, size, 0, date[0] ? 1 : 0, &lastModified) != 0) {
    ::close(fd);
    return 0;
  }
  (void)http->writeFile(fd, size, full.c_str());
  return 0;
}

int WSQL_ServeRequestedPage(WSQL_HttpServer *http, WSQL_Hub *hub) { return WSQL_FileServer::serveFile(http, hub); }

// ---- WSQL_File ----

WSQL_File::WSQL_File(const char *name, WSQL_File_Open_Mode mode) : mode_(mode) {
  // Keeps its own copy of the name, freed by the destructor. A null name, or a copy that could not
  // be made, leaves name_ null, which open refuses.
  name_ = name ? strdup(name) : nullptr;
  KSH_TRC(KSH_TRC_DETAIL, "Filename: \"%s\"", name ? name : "");
  buildPath();
}

WSQL_File::~WSQL_File() {
  close();
  free(name_);
}

void WSQL_File::buildPath() {
  std::string n = name_ ? name_ : "";
  std::string p;
  if (n.find('/') == std::string::npos) {
    std::string dir = WSQL_FileServer::fileDirectory();
    p = dir;
    if (!dir.empty() && dir.back() != '/') p += "/";
    p += n;
  } else {
    p = n;
  }
  // The terminating NUL needs a place in the 260 bytes, so 259 characters fit and 260 are too
  // long. The path is then left empty rather than cut, since a shortened path could name another
  // file.
  pathTooLong_ = p.size() >= sizeof path_;
  if (pathTooLong_) {
    path_[0] = '\0';
    return;
  }
  memcpy(path_, p.c_str(), p.size() + 1);
}

int WSQL_File::open(WSQL_HttpServer *http) {
  // A bad mode is rejected before close, so a stream that is already open stays as it was.
  if (mode_ != WSQL_FILE_READ && mode_ != WSQL_FILE_WRITE) return KSH_FAILED;
  close();
  std::string p = path_;
  // A ".." component would let a request name a file anywhere.
  bool dotdot = p == ".." || p.rfind("../", 0) == 0 || p.find("/../") != std::string::npos ||
                (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0);
  // Mode "w" empties an existing file at once, so the refusals have to be settled before fopen
  // runs.
  if (!pathTooLong_ && !dotdot && name_ != nullptr)
    file_ = fopen(path_, mode_ == WSQL_FILE_READ ? "r" : "w");
  if (file_ == nullptr) {
    // For a refused path fopen was never called and errno says nothing about it, so EINVAL is
    // reported instead.
    int err = pathTooLong_ || dotdot ? EINVAL : errno;
    KSH_TRC_ERR("Unable to open \"%s\" - %d", pathTooLong_ ? getName() : path_, err);
    if (http) http->setRequestError(true, "Unable to open file.", getName(), KSH_NOTFOUND);
    return KSH_NOTFOUND;
  }
  return KSH_OK;
}

long WSQL_File::read(char *buf, size_t n) {
  if (file_ == nullptr) return -1;
  size_t got = fread(buf, 1, n, file_);
  // A short count alone may just be the end of the file; only ferror makes it a failure.
  if (got < n && ferror(file_)) {
    KSH_TRC_ERR("Error reading %s - %d - %s", path_, errno, strerror(errno));
    return -1;
  }
  return static_cast<long>(got);
}

int WSQL_File::readRecord(WSQL_ResponseBuffer **out) {
  *out = nullptr;
  long size = getFileSize();
  if (size < 0) return KSH_NOTFOUND;
  // One byte more than the file size, for the NUL stored after the text; an empty file thus still
  // gets a one-byte buffer.
  WSQL_ResponseBuffer *b = new (std::nothrow) WSQL_ResponseBuffer(static_cast<size_t>(size) + 1);
  if (b == nullptr || b->getBuffer() == nullptr) {
    delete b;
    return KSH_NOMEM;
  }
  // Needs a successful open: getFileSize can answer from the path alone, but read gives -1 without
  // a stream, which ends here as KSH_NOTFOUND.
  long got = read(b->getBuffer(), static_cast<size_t>(size));
  if (got < 0) {
    delete b;
    return KSH_NOTFOUND;
  }
  // Placed at the count really read, which is smaller than size if the file shrank in between.
  b->getBuffer()[got] = '\0';
  b->recalc();
  *out = b;
  return KSH_OK;
}

int WSQL_File::write(const void *data, size_t n, WSQL_HttpServer *http) {
  if (file_ == nullptr) return KSH_WRITEERR;
  size_t put = fwrite(data, 1, n, file_);
  // The flush forces buffered data out now, so that a full disk, for example, is reported by this
  // call and not lost in close, which ignores the result of fclose.
  if (put != n || fflush(file_) != 0) {
    KSH_TRC_ERR("Error writing to \"%s\" - \"%s\"", path_, strerror(errno));
    if (http) http->setRequestError(false, "Error writing to file.", getName(), KSH_WRITEERR);
    return KSH_WRITEERR;
  }
  KSH_TRC(KSH_TRC_DETAIL, "%d bytes written to \"%s\"", static_cast<int>(n), path_);
  return KSH_OK;
}

void WSQL_File::close() {
  if (file_ != nullptr) {
    fclose(file_);
    // Clearing the pointer makes a repeated close do nothing, which open and the destructor rely
    // on, as both call it whether or not a stream is open.
    file_ = nullptr;
  }
}

long WSQL_File::getFileSize() {
  struct stat st = {};
  // An open stream is measured through its descriptor, so the size belongs to the file being read
  // even if the path has since been given to another one.
  int rc = file_ ? fstat(fileno(file_), &st) : stat(path_, &st);
  if (rc != 0) return -1;
  KSH_TRC(KSH_TRC_DETAIL, "File size = %d", static_cast<int>(st.st_size));
  return static_cast<long>(st.st_size);
}
