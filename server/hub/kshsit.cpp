// Situations, templates and managed objects: the situation and template caches of a hub and the
// managed systems of each managed object.
#include "server/hub/kshsit.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/ksh_trace.h"
#include "common/kshrc.h"
#include "server/hub/kshhub.h"
#include "server/hub/kshnode.h"

// Answers which templates a situation has and which nodes their managed objects cover, asking the
// hub only for what is not cached. getCachedTempsForSit looks in the situation cache, then
// getTempsForSit reads the template rows, getCachedTemplates swaps them for the cached objects,
// and getMOsForTemp loads the managed objects of new ones and resolves their nodes. The template
// cache owns the templates; a situation owns only its list object. The shared loadFailures count
// tells an empty answer from a failed query on the way back up.
KSH_TRACE_UNIT("kshsit");

namespace {

const char kTemplatesSql[] = "SELECT TEMPLATE, STATE FROM O4SRV.TTMPLSIT WHERE NAME = ";
const char kManagedObjectsSql[] = "SELECT NAME,NODE FROM O4SRV.TMANOBJS WHERE TEMPLATE = ";

// Blanks and NULs at the end are dropped in whatever mix they come: a text of two letters, a blank
// and a NUL, length 4, gives 2. A null text or negative length counts as empty, so the copy
// helpers below need no check of their own.
int trimmedLength(const char *text, int len) {
  if (text == nullptr || len < 0) return 0;
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) --len;
  return len;
}

// The copy comes from malloc, so its owner releases it with free, not delete. Empty text still
// gives a one-byte string; null means out of memory.
char *copyText(const char *text, int len) {
  len = trimmedLength(text, len);
  char *out = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
  if (out == nullptr) return nullptr;
  if (len > 0) std::memcpy(out, text, static_cast<size_t>(len));
  out[len] = '\0';
  return out;
}

// dst needs width + 1 bytes, because a text cut to width puts its NUL at dst[width].
void copyName(char *dst, int width, const char *text, int len) {
  len = trimmedLength(text, len);
  if (len > width) len = width;
  if (len > 0) std::memcpy(dst, text, static_cast<size_t>(len));
  dst[len] = '\0';
}

void destroyTemplates(LinkedList *list) {
  if (!list) return;
  while (void *v = list->RemoveFirst()) delete static_cast<SitTemplate *>(v);
  delete list;
}

LinkedList *newUnlockedList() { return new (std::nothrow) LinkedList(static_cast<WSQL_Lock *>(nullptr), nullptr); }

// ---- rows of the template and managed-object tables ----

int collectTemplateRow(void *ctx, const sqlda *row) {
  LinkedList *list = static_cast<LinkedList *>(ctx);
  std::string name = WSQL_CacheColumn(row, 0);
  std::string state = WSQL_CacheColumn(row, 1);
  // A name that does not fit is no template this cache can hold; it is not cut into another.
  if (name.empty() || name.size() > static_cast<size_t>(WSQL_TEMPLATE_NAME_WIDTH)) {
    KSH_TRC(KSH_TRC_DETAIL, "Template %.64s refused: name longer than %d", name.c_str(), WSQL_TEMPLATE_NAME_WIDTH);
    // Returning 0 skips this row and lets the query go on with the next one.
    return 0;
  }
  SitTemplate *t = new (std::nothrow) SitTemplate(name.data(), static_cast<int>(name.size()), state.data(),
                                                  static_cast<int>(state.size()));
  if (t == nullptr) return KSH_NOMEM;
  // The list owns the template only after a successful append; until then it must be deleted here.
  if (list->AppendEntry(t) != 0) {
    delete t;
    return KSH_NOMEM;
  }
  return 0;
}

int collectManagedObjectRow(void *ctx, const sqlda *row) {
  LinkedList *list = static_cast<LinkedList *>(ctx);
  std::string name = WSQL_CacheColumn(row, 0);
  std::string node = WSQL_CacheColumn(row, 1);
  // A row whose node text is empty or starts with a blank or tab names no node and is passed over.
  if (node.empty() || node[0] == ' ' || node[0] == '\t') return 0;
  if (name.empty() || name.size() > static_cast<size_t>(WSQL_MO_NAME_WIDTH)) {
    KSH_TRC(KSH_TRC_DETAIL, "Managed object %.80s refused: name longer than %d", name.c_str(), WSQL_MO_NAME_WIDTH);
    return 0;
  }
  ManagedObj *mo = new (std::nothrow)
      ManagedObj(name.data(), static_cast<int>(name.size()), node.data(), static_cast<int>(node.size()));
  if (mo == nullptr) return KSH_NOMEM;
  if (list->AppendEntry(mo) != 0) {
    delete mo;
    return KSH_NOMEM;
  }
  return 0;
}

}  // namespace

// ---- objects ----------------------------------------------------------------------------------

SitTemplate::SitTemplate(const char *tmpl, int tmplLen, const char *state, int stateLen) {
  copyName(template_, WSQL_TEMPLATE_NAME_WIDTH, tmpl, tmplLen);
  state_ = copyText(state, stateLen);
}

// Deletes the managed objects along with their list, but not the nodes they point to, which belong
// to the hub's node cache.
SitTemplate::~SitTemplate() {
  if (moList_) {
    while (void *v = moList_->RemoveFirst()) delete static_cast<ManagedObj *>(v);
    delete moList_;
  }
  std::free(state_);
}

ManagedObj::ManagedObj(const char *name, int nameLen, const char *node, int nodeLen) {
  copyName(name_, WSQL_MO_NAME_WIDTH, name, nameLen);
  node_ = copyText(node, nodeLen);
}

ManagedObj::~ManagedObj() { std::free(node_); }

// A node list is replaced by its members, each added once: lists with members A, B and B, C leave
// A, B, C. A node without members is added itself.
void ManagedObj::addMS(Node *node) {
  if (node == nullptr) return;
  const std::vector<Node *> *members = node->getMembers();
  if (members != nullptr && !members->empty()) {
    for (Node *m : *members)
      if (!msList_.OnList(m)) (void)msList_.AppendEntry(m);
    return;
  }
  (void)msList_.AppendEntry(node);
}

// Turns the comma-separated node text of each managed object into nodes. The managed-object list
// must be set first; without one there is nothing to do.
void SitTemplate::buildMSLists(WSQL_Hub *hub) {
  if (moList_ == nullptr) return;
  LinkedListIter it(moList_);
  while (void *v = it.Next()) {
    ManagedObj *mo = static_cast<ManagedObj *>(v);
    // The pieces are cut from a copy: the managed object's node text stays as it was read.
    std::string text = mo->getNode();
    size_t pos = 0;
    // For "A, B,,C" pos runs 0, 2, 5, 6 and the pieces are A, B, an empty one that is skipped, and
    // C. The <= admits a trailing comma: "A," ends with pos 2, where substr gives an empty piece
    // and the loop breaks.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      size_t b = piece.find_first_not_of(' ');
      size_t e = piece.find_last_not_of(' ');
      piece = b == std::string::npos ? std::string() : piece.substr(b, e - b + 1);
      if (!piece.empty()) {
        // The look-up may query the hub for a node not yet cached. It runs under the cache lock
        // this thread already holds. A name it cannot resolve is traced and left out, and the
        // other pieces still count.
        Node *node = hub->lookupCachedNode(piece.c_str());
        if (node != nullptr) {
          mo->addMS(node);
        } else {
          KSH_TRC(KSH_TRC_DETAIL, "Node %.64s of managed object %s not found", piece.c_str(), mo->getName());
        }
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
}

// Takes the list object, which may be null for a situation without templates.
Situation::Situation(const char *name, LinkedList *templates) : templates_(templates) {
  sitName_ = copyText(name, name ? static_cast<int>(std::strlen(name)) : 0);
}

Situation::~Situation() {
  std::free(sitName_);
  delete templates_;  // the templates themselves belong to the template cache
}

// Deleting a situation frees only its list object, so each template is deleted exactly once, with
// the template cache. Both pointers are reset to null, so a second call finds nothing to free.
void WSQL_DestroySitCaches(WSQL_HubCaches *c) {
  if (c->situations) {
    while (void *v = c->situations->RemoveFirst()) delete static_cast<Situation *>(v);
    delete c->situations;
    c->situations = nullptr;
  }
  destroyTemplates(c->templates);
  c->templates = nullptr;
}

// ---- the hub's situation and template caches --------------------------------------------------

LinkedList *WSQL_Hub::getCachedTempsForSit(const char *sitName) {
  if (sitName == nullptr) return nullptr;
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  if (c == nullptr) return nullptr;
  WSQL_CacheGuard guard(c);
  if (c->situations != nullptr) {
    LinkedListIter it(c->situations);
    while (void *v = it.Next()) {
      Situation *s = static_cast<Situation *>(v);
      // A hit may return null: the situation was read before and had no templates.
      if (std::strcmp(s->getSitName(), sitName) == 0) return s->getTemplates();
    }
  } else {
    c->situations = newUnlockedList();
    if (c->situations == nullptr) return nullptr;
  }
  // A null result alone does not tell "no templates" from a failed query, so the failure count is
  // compared before and after. It also catches a failure deeper down, when only some of the
  // templates could be loaded.
  unsigned failuresBefore = c->loadFailures;
  LinkedList *templates = getTempsForSit(sitName);
  if (c->loadFailures != failuresBefore) {
    // Not cached: the next request for this situation asks the hub again.
    KSH_TRC(KSH_TRC_DETAIL, "Templates of situation %s at hub %s incomplete; not cached", sitName, getAliasName());
    delete templates;  // the templates stay in the template cache; only the list object goes
    return nullptr;
  }
  // A null list is cached as well when no failure was counted, so a situation without templates is
  // not asked for again.
  Situation *s = new (std::nothrow) Situation(sitName, templates);
  if (s == nullptr || c->situations->AppendEntry(s) != 0) {
    if (s) delete s;  // takes the template list object with it
    else delete templates;
    return nullptr;
  }
  return templates;
}

LinkedList *WSQL_Hub::getTempsForSit(const char *sitName) {
  std::string sql = kTemplatesSql;
  WSQL_AppendQuoted(&sql, sitName);
  LinkedList *list = newUnlockedList();
  if (list == nullptr) return nullptr;
  bool started = false;
  int st = WSQL_RunCacheQuery(this, sql.c_str(), collectTemplateRow, list, &started);
  if (!started || st != 0) {
    KSH_TRC(KSH_TRC_DETAIL, "Templates of situation %s at hub %s: st=%d", sitName, getAliasName(), st);
    // Counted so that getCachedTempsForSit does not cache this null as an empty answer.
    if (WSQL_HubCaches *c = getCaches()) ++c->loadFailures;
    destroyTemplates(list);
    return nullptr;
  }
  if (list->NumEntries() == 0) {
    destroyTemplates(list);
    return nullptr;
  }
  // The templates collected so far carry no managed objects; the list and its templates pass to
  // getCachedTemplates, which frees or caches them.
  return getCachedTemplates(list);
}

// Takes over list and its templates on every path. The returned list is a new object that belongs
// to the caller, while the templates in it belong to the template cache. It is null when no
// template with managed objects remains.
LinkedList *WSQL_Hub::getCachedTemplates(LinkedList *list) {
  if (list == nullptr) return nullptr;
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  if (c == nullptr) {
    destroyTemplates(list);
    return nullptr;
  }
  WSQL_CacheGuard guard(c);
  LinkedList *result = newUnlockedList();
  if (result == nullptr) {
    destroyTemplates(list);
    return nullptr;
  }
  while (void *v = list->RemoveFirst()) {
    SitTemplate *fresh = static_cast<SitTemplate *>(v);
    SitTemplate *cached = nullptr;
    if (c->templates != nullptr) {
      LinkedListIter it(c->templates);
      while (void *t = it.Next())
        if (std::strcmp(static_cast<SitTemplate *>(t)->getTemplate(), fresh->getTemplate()) == 0) {
          cached = static_cast<SitTemplate *>(t);
          break;
        }
    } else {
      c->templates = newUnlockedList();
      if (c->templates == nullptr) {
        delete fresh;
        continue;
      }
    }
    if (cached != nullptr) {
      delete fresh;
      // A cached template without a managed-object list was read earlier and had none. It is left
      // out of the result, just as a count of 0 leaves out a fresh one below.
      if (cached->getMOList() != nullptr && !result->OnList(cached)) (void)result->AppendEntry(cached);
      continue;
    }
    // The managed objects are read before the template enters the cache, so that a failed read can
    // still discard it and a later request tries again.
    unsigned failuresBefore = c->loadFailures;
    int count = getMOsForTemp(fresh);
    if (c->loadFailures != failuresBefore || c->templates->AppendEntry(fresh) != 0) {
      // A template whose managed objects could not be read is not cached without them.
      delete fresh;
      continue;
    }
    // A template listed twice for one situation joins the result once.
    if (count > 0 && !result->OnList(fresh)) (void)result->AppendEntry(fresh);
  }
  delete list;
  if (result->NumEntries() == 0) {
    delete result;
    return nullptr;
  }
  return result;
}

// Returns the number of managed objects. 0 stands for none as well as for a failed query; the
// failed query also raises loadFailures, by which getCachedTemplates tells them apart.
int WSQL_Hub::getMOsForTemp(SitTemplate *tmpl) {
  if (tmpl == nullptr) return 0;
  WSQL_HubCaches *c = WSQL_GetHubCaches(this);
  WSQL_CacheGuard guard(c);
  std::string sql = kManagedObjectsSql;
  WSQL_AppendQuoted(&sql, tmpl->getTemplate());
  LinkedList *list = newUnlockedList();
  if (list == nullptr) return 0;
  bool started = false;
  int st = WSQL_RunCacheQuery(this, sql.c_str(), collectManagedObjectRow, list, &started);
  int count = list->NumEntries();
  if (!started || st != 0 || count == 0) {
    if (!started || st != 0) {
      KSH_TRC(KSH_TRC_DETAIL, "Managed objects of template %s: st=%d", tmpl->getTemplate(), st);
      if (c) ++c->loadFailures;
    }
    while (void *v = list->RemoveFirst()) delete static_cast<ManagedObj *>(v);
    delete list;
    return 0;
  }
  // The list must be attached first, because buildMSLists walks the template's own list and
  // returns at once when there is none.
  tmpl->setMOList(list);
  tmpl->buildMSLists(this);
  return count;
}
