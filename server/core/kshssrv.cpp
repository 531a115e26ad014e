// The hubs file and the hub list: reading the file into gHubList at start, the automatic local
// hub and the sites-file hub, and the rewrites of the add-hub and delete-hub actions.
//
// A rewrite never loses the hubs file: the new text goes to "_<name>" and is written completely,
// every write checked, flushed and synced, before anything is renamed; the new text and the file
// then exchange names in one step and the old text replaces the backup "_<name>~" in another, so
// that the file and its backup are both whole at every moment (where names cannot be exchanged,
// the backup becomes a second link to the file before the new text is renamed over it). On any
// failure the file stays as it was and the temporary file is removed. Rewrites take turns (one
// temporary file name serves them all).
#include "server/core/kshssrv.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/kshesc.h"
#include "common/kshrc.h"
#include "common/kshutil.h"
#include "common/kshxml.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"
#include "server/core/kshstrti.h"
#include "server/core/kshsvc.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshhubl.h"

KSH_TRACE_UNIT("kshssrv");

LinkedList *gHubList = nullptr;

namespace {

// Rewrites of the hubs file share one temporary file name: two at once would write into the same
// file and rename a mixture. They are rare, so they simply take turns: every add and remove holds
// this lock from the read of the file to the rename, which keeps the name unique in the process.
std::mutex gRewriteLock;

// The hub address used when the sites file cannot be read: the local system, as a hub name the
// hub directory can resolve.
constexpr const char *kDefaultHubAddress = "localhost";
// The largest hubs file read; the text beyond is ignored (the hubs before it are served).
constexpr size_t kMaxHubFileBytes = 16u * 1024 * 1024;
constexpr size_t kMaxSitesLine = 1024;

// Element names of the hubs file.
constexpr const char *kEnterprise = "ENTERPRISE";
constexpr const char *kHub = "HUB";
constexpr const char *kNexName = "NEX_Name";
constexpr const char *kServiceName = "Service_Name";
constexpr const char *kAlias = "Alias";
constexpr const char *kAccess = "Access";
constexpr const char *kUser = "User";

// The two access lists of a hub: element name, trace text, and where the list goes.
struct AccessListKind {
  const char *element;
  const char *traceName;
  void (WSQL_Hub::*set)(LinkedList *);
};
const AccessListKind kAccessLists[] = {
    {"Query", "Query", &WSQL_Hub::setQueryUserList},
    {"Update", "Update", &WSQL_Hub::setUpdateUserList},
};

const char *hubFileName() { return KSH_SettingText("KSH_HUB_FILE"); }

bool startMode(const WSQL_Anchor *anchor) { return anchor && (anchor->flags & WSQL_ANCHOR_START_MODE); }

std::string pathIn(const char *directory, const char *name) {
  std::string p = directory ? directory : WSQL_GetFileDirectory();
  p += "/";
  p += name;
  return p;
}

void freeString(void *v) { std::free(v); }

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The users named by the User children of element (values copied), or null when none.
LinkedList *userList(const KSH_DOMNode *element, const char *traceName) {
  LinkedList *list = nullptr;
  for (const KSH_DOMNode *u = element->getFirstChild(); u; u = u->getNextSibling()) {
    if (std::strcmp(u->getName(), kUser) != 0 || u->getValue() == nullptr || u->getValueLength() == 0) continue;
    if (list == nullptr) list = new (std::nothrow) LinkedList(freeString);
    if (list == nullptr) return nullptr;
    char *copy = WSQL_Strdup(u->getValue());
    if (copy == nullptr || list->AppendEntry(copy) != 0) {
      std::free(copy);
      continue;
    }
    KSH_TRC(KSH_TRC_DETAIL, "Added \"%s\" to %s list", copy, traceName);
  }
  return list;
}

// True when node is the open element of a failed parse or one of its ancestors: such an element
// was cut short and is not used.
bool unclosed(const KSH_XML &doc, const KSH_DOMNode *node) {
  for (const KSH_DOMNode *n = doc.getOpenElement(); n; n = n->getParent())
    if (n == node) return true;
  return false;
}

// One HUB element (as a fragment) into a hub; null when Alias or NEX_Name is missing.
WSQL_Hub *hubFromElement(KSH_XML *frag, WSQL_Anchor *anchor) {
  char *alias = nullptr, *nex = nullptr, *service = nullptr;
  int len = 0;
  if (frag->getElementValue(kAlias, &alias, &len) != KSH_OK) return nullptr;
  if (frag->getElementValue(kNexName, &nex, &len) != KSH_OK) return nullptr;
  const char *serviceName = "";
  if (frag->getElementValue(kServiceName, &service, &len) == KSH_OK) serviceName = service;
  if (WSQL_CaseCompare(alias, "soap") == 0) {
    if (anchor) anchor->flags |= WSQL_ANCHOR_LOCAL_IN_FILE;
    serviceName = "soap";
  }
  auto *hub = new (std::nothrow) WSQL_Hub(nex, serviceName, alias, nullptr);
  if (hub == nullptr) return nullptr;
  KSH_TRC(KSH_TRC_DETAIL, "Hub from file: NEX_Name=%s Service_Name=%s Alias_Name=%s", hub->getNEXName(),
          hub->getServiceName(), hub->getAliasName());
  if (frag->getElementValue(kAccess) == KSH_OK) {
    KSH_DOMNode *access = frag->getCurrentNode();
    for (const AccessListKind &k : kAccessLists) {
      const KSH_DOMNode *el = access->findChild(k.element);
      if (el == nullptr) continue;
      LinkedList *users = userList(el, k.traceName);
      if (users) (hub->*k.set)(users);
    }
  }
  return hub;
}

// Reads f whole into text, at most kMaxHubFileBytes. False when nothing could be read.
bool readWhole(FILE *f, std::string *text) {
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (text->size() + n > kMaxHubFileBytes) {
      text->append(buf, kMaxHubFileBytes - text->size());
      KSH_TRC_ERR("Hubs file longer than %zu bytes; the rest is ignored", kMaxHubFileBytes);
      return true;
    }
    text->append(buf, n);
  }
  if (std::ferror(f)) KSH_TRC_ERR("Error reading the hubs file, errno=%d", errno);
  return !text->empty();
}

bool appendHub(LinkedList **list, WSQL_Hub *hub) {
  if (*list == nullptr) *list = new (std::nothrow) LinkedList();
  if (*list == nullptr || (*list)->AppendEntry(hub) != 0) {
    KSH_TRC_ERR("No memory for hub %s", hub->getAliasName());
    delete hub;
    return false;
  }
  return true;
}

// The first non-empty line of the sites file, or the default address.
std::string sitesAddress() {
  const char *name = KSH_SettingText("KDC_GLBSITES");
  std::string parent = std::string(WSQL_GetFileDirectory()) + "/..";
  FILE *raw = name[0] == '/' ? std::fopen(name, "r") : WSQL_open_file(name, parent.c_str(), "read");
  FilePtr f(raw);
  if (f) {
    char line[kMaxSitesLine + 1];
    while (std::fgets(line, sizeof line, f.get())) {
      size_t n = std::strlen(line);
      if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
      if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
      if (n > 0) return line;
    }
  }
  return kDefaultHubAddress;
}

// ---- Rewrites -----------------------------------------------------------------------------------

// Writes into a temporary file with every step checked; finish() flushes, syncs and closes.
class TempWriter {
 public:
  explicit TempWriter(FILE *f) : f_(f) {}
  ~TempWriter() {
    if (f_) std::fclose(f_);
  }
  TempWriter(const TempWriter &) = delete;
  TempWriter &operator=(const TempWriter &) = delete;

  void put(const char *s, size_t n) {
    if (ok_ && n > 0 && std::fwrite(s, 1, n, f_) != n) fail();
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  void put(const std::string &s) { put(s.data(), s.size()); }
  // 0, or the errno of the first failed step.
  int finish() {
    if (ok_ && std::fflush(f_) != 0) fail();
    if (ok_ && fsync(fileno(f_)) != 0) fail();
    FILE *f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0 && ok_) fail();
    return ok_ ? 0 : (err_ ? err_ : EIO);
  }

 private:
  void fail() {
    ok_ = false;
    err_ = errno ? errno : EIO;
  }
  FILE *f_;
  bool ok_ = true;
  int err_ = 0;
};

// Text of a value inside the hubs file: markup characters become entities, so that no value can
// add elements or break the file; reading the file turns them back.
// CR and LF become spaces: the file is edited line by line.
std::string xmlText(const char *s) { return KSH_XmlEscape(s, KSH_ESC_TEXT | KSH_ESC_LINE_SPACE); }

std::string hubElementText(const char *nex, const char *service, const char *alias) {
  std::string t;
  t += "\n<"; t += kHub; t += ">\n<";
  t += kNexName; t += ">"; t += xmlText(nex); t += "</"; t += kNexName; t += ">\n<";
  t += kServiceName; t += ">"; t += xmlText(service); t += "</"; t += kServiceName; t += ">\n<";
  t += kAlias; t += ">"; t += xmlText(alias); t += "</"; t += kAlias; t += ">\n";
  t += "</"; t += kHub; t += ">\n\n";
  return t;
}

// Offset of "</ENTERPRISE" (tag name compared without regard to case) in line, or npos.
size_t closingEnterprise(const std::string &line) {
  size_t n = std::strlen(kEnterprise);
  for (size_t at = line.find("</"); at != std::string::npos; at = line.find("</", at + 2))
    if (WSQL_NCaseCompare(line.c_str() + at + 2, kEnterprise, n) == 0) return at;
  return std::string::npos;
}

// Reads one line (any length) with its line end; false at the end of the file.
bool readLine(FILE *f, std::string *line) {
  line->clear();
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    line->append(buf);
    if (!line->empty() && line->back() == '\n') return true;
  }
  return !line->empty();
}

// The name of the first tag of line ("HUB", "/HUB", ...), empty when the line has none.
std::string firstTag(const std::string &line) {
  size_t lt = line.find('<');
  if (lt == std::string::npos) return std::string();
  size_t e = lt + 1;
  while (e < line.size() && line[e] != '>' && line[e] != ' ' && line[e] != '\t' && line[e] != '\n' && line[e] != '\r' &&
         line[e] != '/')
    ++e;
  if (e == lt + 1 && e < line.size() && line[e] == '/') {  // closing tag
    ++e;
    while (e < line.size() && line[e] != '>' && line[e] != ' ' && line[e] != '\t' && line[e] != '\n') ++e;
  }
  return line.substr(lt + 1, e - lt - 1);
}

bool containsClosingHub(const std::string &line) {
  for (size_t at = line.find("</"); at != std::string::npos; at = line.find("</", at + 2))
    if (WSQL_NCaseCompare(line.c_str() + at + 2, kHub, 3) == 0 && at + 5 < line.size() + 1 &&
        (line.c_str()[at + 5] == '>' || line.c_str()[at + 5] == ' '))
      return true;
  return false;
}

bool isEmptyLine(const std::string &line) { return line == "\n" || line == "\r\n" || line.empty(); }

void removeQuietly(const std::string &path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    KSH_TRC_ERR("Unable to remove %s, errno=%d", path.c_str(), errno);
}

// Copies the file at from to a new file at to, synced. 0 or an errno.
int copyFile(const std::string &from, const std::string &to) {
  FilePtr in(std::fopen(from.c_str(), "rb"));
  if (!in) return errno ? errno : EIO;
  FILE *out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) return errno ? errno : EIO;
  TempWriter w(out);
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) w.put(buf, n);
  int rc = std::ferror(in.get()) ? EIO : 0;
  int wrc = w.finish();
  if (rc == 0) rc = wrc;
  if (rc != 0) removeQuietly(to);
  return rc;
}

// True when the file at path reads as a well-formed document.
bool wellFormedFile(const std::string &path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  std::string text;
  if (!f || !readWhole(f.get(), &text)) return false;
  KSH_XML doc;
  return doc.parseMessage(text.data(), text.size()) == KSH_OK;
}

// A rewrite's result must read as well-formed before it replaces the file: a line-wise edit of a
// layout it does not expect could otherwise turn a good file into one the next start cannot use.
// A file that was already malformed may be replaced by a result that is malformed too.
bool mayReplace(const char *name, const std::string &temp) {
  if (wellFormedFile(pathIn(nullptr, temp.c_str()))) return true;
  std::string current = pathIn(nullptr, name);
  if (access(current.c_str(), F_OK) != 0 || wellFormedFile(current)) {
    KSH_TRC_ERR("Rewrite of %s would not be well-formed; hubs file unchanged", name);
    return false;
  }
  return true;
}

void syncDirectory(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// The most hubs that run at once (KSH_MAX_HUBS). A hub removed from the file keeps running until
// the next start, so it still counts.
long maxHubs() {
  const KSH_Number n = KSH_SettingNumber("KSH_MAX_HUBS");
  if (n.refused) {
    const KSH_Setting *s = KSH_FindSetting("KSH_MAX_HUBS");
    KSH_TRC_ERR("Setting KSH_MAX_HUBS=%ld is out of range %ld..%ld; using %ld", n.given, s->min, s->max, n.value);
  }
  return n.value;
}

// True for a null text or one made only of blanks and line ends: the file reader would find no
// value there (and stop reading at that hub).
bool blank(const char *s) {
  for (const char *p = s ? s : ""; *p; ++p)
    if (std::strchr(" \t\r\n", *p) == nullptr) return false;
  return true;
}

// Whether a hub with these names may join the running hubs: 0, or 6 after an error trace when
// the alias or NEX name is empty, when a running hub already has the alias or the service name
// (both compared without regard to case, as requests choose them), or when the running hubs
// are at the limit. The caller holds gRewriteLock, under which every addition lists its hub.
int mayAddHub(const char *nexName, const char *service, const char *alias) {
  if (blank(nexName) || blank(alias)) {
    KSH_TRC_ERR("Hub not added: the NEX name and the alias must not be empty");
    return KSH_FAILED;
  }
  if (gHubList == nullptr) return 0;
  // The walk holds the list's lock: the hubs are counted under it too.
  long limit = maxHubs();
  long count = 0;
  LinkedListIter it(gHubList);
  while (void *v = it.Next()) {
    if (++count >= limit) {
      KSH_TRC_ERR("Hub %s not added: %ld hubs are running already (KSH_MAX_HUBS)", alias, limit);
      return KSH_FAILED;
    }
    auto *running = static_cast<WSQL_Hub *>(v);
    if (WSQL_CaseCompare(running->getAliasName(), alias) == 0) {
      KSH_TRC_ERR("Hub %s not added: the alias is already published", alias);
      return KSH_FAILED;
    }
    if (service && service[0] && WSQL_CaseCompare(running->getServiceName(), service) == 0) {
      KSH_TRC_ERR("Hub %s not added: the service name %s is already published", alias, service);
      return KSH_FAILED;
    }
  }
  return 0;
}

// Writes the hubs file's text with the hub's element added before the closing tag (a new file
// holding only it when there is none) to the temporary file, synced, and checks that it may
// replace the file. 0, or a failure after its trace line; the temporary file is then removed.
// The caller holds gRewriteLock.
int writeFileWithHub(const WSQL_Hub *hub, const char *service, const char *alias) {
  const char *name = hubFileName();
  std::string temp = std::string("_") + name;
  std::string hubText = hubElementText(hub->getNEXName(), service, alias);

  errno = 0;
  FilePtr in(WSQL_open_file(name, nullptr, "read"));
  bool fresh = !in && errno == ENOENT;
  if (!in && !fresh) return -1;
  FILE *outRaw = WSQL_open_file(temp.c_str(), nullptr, "write");
  if (outRaw == nullptr) return -1;
  bool inserted = false;
  int rc;
  {
    TempWriter out(outRaw);
    if (fresh) {
      // No hubs file yet: the new one holds this hub alone.
      out.put("<");
      out.put(kEnterprise);
      out.put(">\n");
      out.put(hubText);
      out.put("</");
      out.put(kEnterprise);
      out.put(">\n");
      inserted = true;
    } else {
      std::string line;
      while (readLine(in.get(), &line)) {
        size_t at = inserted ? std::string::npos : closingEnterprise(line);
        if (at == std::string::npos) {
          out.put(line);
          continue;
        }
        out.put(line.data(), at);
        out.put(hubText);
        out.put(line.data() + at, line.size() - at);
        inserted = true;
      }
      if (std::ferror(in.get())) inserted = false;
    }
    rc = out.finish();
  }
  in.reset();
  if (rc == 0 && !inserted) {
    KSH_TRC_ERR("Hubs file %s has no closing %s tag; hub %s not written", name, kEnterprise, alias ? alias : "");
    rc = KSH_FAILED;
  }
  if (rc == 0 && !mayReplace(name, temp)) rc = KSH_FAILED;
  if (rc != 0) {
    if (rc != KSH_FAILED) KSH_TRC_ERR("Error writing %s: RC=%d; hubs file unchanged, hub %s not added", temp.c_str(),
                                      rc, alias ? alias : "");
    removeQuietly(pathIn(nullptr, temp.c_str()));
  }
  return rc;
}

}  // namespace

const char *WSQL_GetFileDirectory() { return WSQL_FileDirectory; }

FILE *WSQL_open_file(const char *name, const char *directory, const char *mode) {
  if (name == nullptr) return nullptr;
  std::string path = pathIn(directory, name);
  KSH_TRC(KSH_TRC_STEP, "Using %s as path to hubs file", path.c_str());
  bool reading = mode && std::strcmp(mode, "read") == 0;
  FILE *f = std::fopen(path.c_str(), reading ? "r" : "w");
  if (f == nullptr) {
    int e = errno;
    if (e == ENOENT && startMode(gAnchor) && std::strcmp(name, hubFileName()) == 0)
      KSH_TRC(KSH_TRC_STEP, "Unable to open %s, errno=%d (ENOENT)", path.c_str(), e);
    else
      KSH_TRC_ERR("Unable to open %s, errno=%d", path.c_str(), e);
    errno = e;
  }
  return f;
}

LinkedList *WSQL_process_hub_file(WSQL_Anchor *anchor, FILE *file) {
  KSH_TRC_ENTRY("WSQL_process_hub_file");
  std::string text;
  if (file == nullptr || !readWhole(file, &text)) {
    KSH_TRC_EXIT("WSQL_process_hub_file", 5);
    return nullptr;
  }
  KSH_XML doc;
  if (doc.parseMessage(text.data(), text.size()) != KSH_OK)
    KSH_TRC_ERR("Hubs file is not well-formed (%s); using the hubs before the fault",
                doc.getParseError() ? doc.getParseError() : "");
  LinkedList *list = nullptr;
  int count = 0;
  long limit = maxHubs();
  if (doc.getArray(kHub, &count) == KSH_OK) {
    do {
      KSH_DOMNode *el = doc.getCurrentNode();
      if (unclosed(doc, el)) break;
      if (list && list->NumEntries() >= limit) {
        KSH_TRC_ERR("Hubs file names more than %ld hubs (KSH_MAX_HUBS); later hubs are ignored", limit);
        break;
      }
      KSH_XML *frag = doc.createFragment(el);
      if (frag == nullptr) {
        KSH_TRC_ERR("No memory for a hub of the hubs file");
        break;
      }
      WSQL_Hub *hub = hubFromElement(frag, anchor);
      if (hub == nullptr) {
        KSH_TRC_ERR("HUB element without %s or %s in the hubs file; later hubs are ignored", kAlias, kNexName);
        break;
      }
      if (!appendHub(&list, hub)) break;
    } while (doc.nextNode() == KSH_OK);
  }
  KSH_TRC_EXIT("WSQL_process_hub_file", list ? 0 : 5);
  return list;
}

LinkedList *WSQL_build_hub_list(WSQL_Anchor *anchor) {
  KSH_TRC_ENTRY("WSQL_build_hub_list");
  LinkedList *list = nullptr;
  {
    FilePtr f(WSQL_open_file(hubFileName(), nullptr, "read"));
    if (f) list = WSQL_process_hub_file(anchor, f.get());
  }

  if (startMode(anchor) && !(anchor->flags & WSQL_ANCHOR_LOCAL_IN_FILE) && anchor->localServer) {
    const WSQL_LocalServer *ls = anchor->localServer;
    size_t n = ls->nexNameLength < WSQL_LOCAL_NAME_MAX ? ls->nexNameLength : strnlen(ls->nexName, WSQL_LOCAL_NAME_MAX);
    std::string nex(ls->nexName, strnlen(ls->nexName, n));
    std::string alias(ls->alias, strnlen(ls->alias, WSQL_LOCAL_NAME_MAX));
    KSH_TRC(KSH_TRC_DETAIL, "Web service for Local NEX_Name=%s Service_Name=soap Alias_Name=%s", nex.c_str(),
            alias.c_str());
    // The host's own hub is always served: at the limit it takes the place of the file's last.
    if (list && list->NumEntries() >= maxHubs()) {
      WSQL_Hub *last = nullptr;
      {
        LinkedListIter it(list);
        while (void *v = it.Next()) last = static_cast<WSQL_Hub *>(v);
      }
      KSH_TRC_ERR("Hub %s of the hubs file is not served: the local hub needs its place (KSH_MAX_HUBS)",
                  last ? last->getAliasName() : "");
      if (last && list->RemoveEntry(last) == 0) delete last;
    }
    auto *hub = new (std::nothrow) WSQL_Hub(nex.c_str(), "soap", alias.c_str(), nullptr);
    if (hub) {
      (void)hub->setServerPath(alias.c_str(), nex.c_str());
      (void)appendHub(&list, hub);
    }
  }

  if (list && list->NumEntries() > 0) {
    KSH_TRC_EXIT("WSQL_build_hub_list", 0);
    return list;
  }
  delete list;
  if (anchor == nullptr || startMode(anchor)) {
    KSH_TRC_EXIT("WSQL_build_hub_list", 5);
    return nullptr;
  }

  std::string address = sitesAddress();
  const char *task = KSH_SettingText("KSH_TASK_NAME");
  KSH_TRC(KSH_TRC_DETAIL, "Hub from the sites file: NEX_Name=%s Service_Name=%s Alias_Name=%s", address.c_str(), task,
          task);
  list = nullptr;
  auto *hub = new (std::nothrow) WSQL_Hub(address.c_str(), task, task, nullptr);
  if (hub == nullptr || !appendHub(&list, hub)) {
    KSH_TRC_EXIT("WSQL_build_hub_list", 7);
    return nullptr;
  }
  KSH_TRC_EXIT("WSQL_build_hub_list", 0);
  return list;
}

WSQL_Hub *searchHubList(const char *alias) {
  if (alias == nullptr || gHubList == nullptr) return nullptr;
  LinkedListIter it(gHubList);
  while (void *v = it.Next()) {
    auto *hub = static_cast<WSQL_Hub *>(v);
    if (WSQL_CaseCompare(hub->getAliasName(), alias) == 0) return hub;
  }
  return nullptr;
}

int WSQL_Backup_and_Save(const char *file, const char *backup, const char *temp) {
  KSH_TRC_ENTRY("WSQL_Backup_and_Save");
  std::string filePath = pathIn(nullptr, file);
  std::string backupPath = pathIn(nullptr, backup);
  std::string tempPath = pathIn(nullptr, temp);

  // The new text and the current file change places in one step: the file now holds the new
  // text and the temporary name the old one, which then replaces the backup in one rename. At
  // every moment both the file and the backup exist and are whole, whenever the process dies.
  if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, filePath.c_str(), RENAME_EXCHANGE) == 0) {
    if (std::rename(tempPath.c_str(), backupPath.c_str()) != 0) {
      // No backup can be made: the names change back, so that the file keeps its text.
      int rc = errno ? errno : EIO;
      KSH_TRC_ERR("Error: could not rename %s to %s: RC=%d", tempPath.c_str(), backupPath.c_str(), rc);
      if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, filePath.c_str(), RENAME_EXCHANGE) == 0) {
        removeQuietly(tempPath);
        KSH_TRC_EXIT("WSQL_Backup_and_Save", rc);
        return rc;
      }
      // The file holds the new text already; only its backup is older than it should be.
      removeQuietly(tempPath);
    }
    syncDirectory(WSQL_GetFileDirectory());
    KSH_TRC_EXIT("WSQL_Backup_and_Save", 0);
    return 0;
  }
  // No file yet, or a file system that cannot exchange names: the backup becomes a second name
  // of the current file (a copy where links are not possible), then the new text is renamed
  // over the file, which never goes missing.
  removeQuietly(backupPath);
  int rc = 0;
  if (link(filePath.c_str(), backupPath.c_str()) != 0) {
    int e = errno;
    if (e != ENOENT) {
      rc = copyFile(filePath, backupPath);
      if (rc != 0) {
        KSH_TRC_ERR("Error: could not copy %s to %s: RC=%d", filePath.c_str(), backupPath.c_str(), rc);
        removeQuietly(tempPath);
        KSH_TRC_EXIT("WSQL_Backup_and_Save", rc);
        return rc;
      }
    }
  }
  if (std::rename(tempPath.c_str(), filePath.c_str()) != 0) {
    rc = errno ? errno : EIO;
    KSH_TRC_ERR("Error: could not rename %s to %s: RC=%d", tempPath.c_str(), filePath.c_str(), rc);
    removeQuietly(tempPath);
    KSH_TRC_EXIT("WSQL_Backup_and_Save", rc);
    return rc;
  }
  syncDirectory(WSQL_GetFileDirectory());
  KSH_TRC_EXIT("WSQL_Backup_and_Save", 0);
  return 0;
}

int WSQL_Add_New_Hub(const char *nexName, const char *serviceName, const char *alias, const char *suffix) {
  KSH_TRC_ENTRY("WSQL_Add_New_Hub");
  // The checks, the thread's start, the listing and the file's rewrite take turns with every
  // other add and remove, so two additions at once cannot both pass the checks.
  std::lock_guard<std::mutex> rewriting(gRewriteLock);
  // The file reader serves a hub with alias "soap" as the service "soap"; it runs so from now on.
  const char *service = alias && WSQL_CaseCompare(alias, "soap") == 0 ? "soap" : serviceName;
  int rc = mayAddHub(nexName, service, alias);
  if (rc != 0) {
    KSH_TRC_EXIT("WSQL_Add_New_Hub", rc);
    return rc;
  }
  auto *hub = new (std::nothrow) WSQL_Hub(nexName, service, alias, suffix);
  if (hub == nullptr) {
    KSH_TRC_EXIT("WSQL_Add_New_Hub", 7);
    return KSH_NOMEM;
  }
  // The new file text is written and synced before the hub joins the list and its service
  // starts: an addition that cannot be saved (a full disk) then leaves nothing running, and the
  // same names can be added once the file can be written again.
  rc = writeFileWithHub(hub, service, alias);
  if (rc != 0) {
    delete hub;
    KSH_TRC_EXIT("WSQL_Add_New_Hub", rc);
    return rc;
  }
  const char *name = hubFileName();
  std::string temp = std::string("_") + name;
  std::string backup = temp + "~";
  // A server that has no list yet gets one; the hub is listed before its thread starts, so that
  // the stop always finds (and ends) it.
  if (gHubList == nullptr) gHubList = new (std::nothrow) LinkedList();
  if (gHubList == nullptr || gHubList->AppendEntry(hub) != 0) {
    KSH_TRC_ERR("No memory to list hub %s; not added", hub->getAliasName());
    delete hub;
    removeQuietly(pathIn(nullptr, temp.c_str()));
    KSH_TRC_EXIT("WSQL_Add_New_Hub", 7);
    return KSH_NOMEM;
  }
  rc = WSQL_KDH_StartHubThread(hub);
  if (rc != 0) {
    KSH_TRC_ERR("Error: can't start new hub thread; rc(%d)", rc);
    (void)gHubList->RemoveEntry(hub);
    delete hub;
    removeQuietly(pathIn(nullptr, temp.c_str()));
    KSH_TRC_EXIT("WSQL_Add_New_Hub", rc);
    return rc;
  }
  rc = WSQL_Backup_and_Save(name, backup.c_str(), temp.c_str());
  KSH_TRC_EXIT("WSQL_Add_New_Hub", rc);
  return rc;
}

int WSQL_Remove_Hubs(const char *list) {
  KSH_TRC_ENTRY("WSQL_Remove_Hubs");
  // The whole list is read first: "#%d" items, each above the one before, and nothing else. A
  // list that says anything else removes nothing.
  std::vector<int> ordinals;
  for (const char *p = list ? list : ""; *p;) {
    int v = 0, used = 0;
    if (std::sscanf(p, "#%d%n", &v, &used) != 1 || v <= 0 || (!ordinals.empty() && v <= ordinals.back())) {
      KSH_TRC_ERR("Hub list \"%s\" is not in the form #n#m... (increasing); hubs file unchanged", list);
      KSH_TRC_EXIT("WSQL_Remove_Hubs", 6);
      return KSH_FAILED;
    }
    ordinals.push_back(v);
    p += used;
  }
  if (ordinals.empty()) {
    KSH_TRC_ERR("No hub ordinals in \"%s\"; hubs file unchanged", list ? list : "");
    KSH_TRC_EXIT("WSQL_Remove_Hubs", 5);
    return KSH_NOTFOUND;
  }
  size_t next = 0;
  auto nextOrdinal = [&ordinals, &next]() { return next < ordinals.size() ? ordinals[next++] : 0; };
  int ordinal = nextOrdinal();
  const char *name = hubFileName();
  std::string temp = std::string("_") + name;
  std::string backup = temp + "~";
  std::lock_guard<std::mutex> rewriting(gRewriteLock);
  FilePtr in(WSQL_open_file(name, nullptr, "read"));
  if (!in) {
    KSH_TRC_EXIT("WSQL_Remove_Hubs", -1);
    return -1;
  }
  FILE *outRaw = WSQL_open_file(temp.c_str(), nullptr, "write");
  if (outRaw == nullptr) {
    KSH_TRC_EXIT("WSQL_Remove_Hubs", -1);
    return -1;
  }
  int rc;
  {
    TempWriter out(outRaw);
    std::string line;
    int counter = 0;
    bool previousEmpty = false;
    while (readLine(in.get(), &line)) {
      std::string tag = firstTag(line);
      if (tag.size() >= 3 && WSQL_NCaseCompare(tag.c_str(), kHub, 3) == 0) ++counter;
      if (ordinal != 0 && counter == ordinal) {
        if (containsClosingHub(line)) ordinal = nextOrdinal();
        continue;  // a line of a removed hub
      }
      bool empty = isEmptyLine(line);
      if (empty && previousEmpty) continue;
      previousEmpty = empty;
      out.put(line);
    }
    if (std::ferror(in.get())) KSH_TRC_ERR("Error reading %s, errno=%d", name, errno);
    rc = std::ferror(in.get()) ? EIO : 0;
    int wrc = out.finish();
    if (wrc != 0) KSH_TRC_ERR("Error writing %s: RC=%d; hubs file unchanged", temp.c_str(), wrc);
    if (rc == 0) rc = wrc;
  }
  in.reset();
  if (rc == 0 && ordinal != 0) {
    // An ordinal past the last hub, out of order, or a layout this line-wise edit cannot see:
    // nothing is removed rather than a part.
    KSH_TRC_ERR("Hub #%d not found in %s; hubs file unchanged", ordinal, name);
    rc = KSH_NOTFOUND;
  }
  if (rc == 0 && !mayReplace(name, temp)) rc = KSH_FAILED;
  if (rc != 0) {
    removeQuietly(pathIn(nullptr, temp.c_str()));
    KSH_TRC_EXIT("WSQL_Remove_Hubs", rc);
    return rc;
  }
  rc = WSQL_Backup_and_Save(name, backup.c_str(), temp.c_str());
  KSH_TRC_EXIT("WSQL_Remove_Hubs", rc);
  return rc;
}

namespace {

// The server's own hub list: gHubList and the hubs file.
class ServerHubList final : public WSQL_HubList {
 public:
  WSQL_Hub *findHub(const char *alias) override { return searchHubList(alias); }
  int addHub(const char *nexName, const char *serviceName, const char *alias, const char *suffix) override {
    return WSQL_Add_New_Hub(nexName, serviceName, alias, suffix);
  }
  int removeHubs(const char *list) override { return WSQL_Remove_Hubs(list); }
};

ServerHubList gServerHubList;
std::atomic<WSQL_HubList *> gInstalledHubList{nullptr};

}  // namespace

WSQL_HubList *WSQL_GetHubList() {
  WSQL_HubList *installed = gInstalledHubList.load(std::memory_order_acquire);
  return installed != nullptr ? installed : &gServerHubList;
}

void WSQL_SetHubList(WSQL_HubList *list) { gInstalledHubList.store(list, std::memory_order_release); }

namespace {
void *serverThreadMain(void *) {
  (void)startServer(nullptr);
  return nullptr;
}
}  // namespace

int startServerThread(void) {
  pthread_t t;
  int st = pthread_create(&t, nullptr, serverThreadMain, nullptr);
  if (st != 0) {
    KSH_TRC_ERR("Unable to start KDH server thread st=%d", st);
    return st;
  }
  pthread_detach(t);
  KSH_TRC(KSH_TRC_STEP, "Running KDH server on seperate thread.");
  return 0;
}
