// Situations, templates and managed objects of a hub, read from the hub on first demand and kept
// for the life of the hub: which templates a situation belongs to, which managed objects each
// template has, and which managed systems (nodes, through the node cache of kshnode.h) each
// managed object stands for. The events answer asks for the templates of a situation and walks
// templates, managed objects and their managed systems.
//
// Lock: every operation runs under the hub's cache lock (kshnode.h); the template loading looks
// nodes up while holding it, which does not take it again. Everything returned is complete before
// it is cached and never changes afterwards, so callers walk it without the lock.
#pragma once

#include "common/kshlst.h"

class WSQL_Hub;
class WSQL_HubCaches;
class Node;

enum : int {
  WSQL_TEMPLATE_NAME_WIDTH = 32,
  WSQL_MO_NAME_WIDTH = 55,
};

// A template of a situation with its managed objects.
class SitTemplate {
 public:
  // Copies both texts without their trailing blanks (the caller checks that the name fits
  // WSQL_TEMPLATE_NAME_WIDTH). moList null.
  SitTemplate(const char *tmpl, int tmplLen, const char *state, int stateLen);
  // Empties and destroys the managed-object list.
  virtual ~SitTemplate();
  SitTemplate(const SitTemplate &) = delete;
  SitTemplate &operator=(const SitTemplate &) = delete;

  const char *getTemplate() const { return template_; }
  const char *getState() const { return state_ ? state_ : ""; }
  // ManagedObj list, or null (no managed objects).
  LinkedList *getMOList() const { return moList_; }
  // The template takes list (set once).
  void setMOList(LinkedList *list) { moList_ = list; }
  // Looks the nodes of each managed object up in the node cache and adds them to it. The caller
  // holds the cache lock.
  void buildMSLists(WSQL_Hub *hub);

 private:
  char template_[WSQL_TEMPLATE_NAME_WIDTH + 1];
  char *state_ = nullptr;
  LinkedList *moList_ = nullptr;
};

// A managed object: its name, its NODE text (one node name or several separated by ","), and
// the managed systems it stands for (borrowed from the node cache).
class ManagedObj {
 public:
  // Copies the name without trailing blanks (the caller checks that it fits
  // WSQL_MO_NAME_WIDTH) and the node text without trailing blanks into an allocation of its own.
  ManagedObj(const char *name, int nameLen, const char *node, int nodeLen);
  virtual ~ManagedObj();
  ManagedObj(const ManagedObj &) = delete;
  ManagedObj &operator=(const ManagedObj &) = delete;

  const char *getName() const { return name_; }
  const char *getNode() const { return node_ ? node_ : ""; }
  LinkedList *getMSList() { return &msList_; }
  // A node list adds each of its members not on the list yet; any other node is appended as it
  // is (no check: "A,A" gives A twice).
  void addMS(Node *node);

 private:
  char name_[WSQL_MO_NAME_WIDTH + 1];
  char *node_ = nullptr;
  WSQL_Lock msLock_;
  LinkedList msList_{&msLock_, nullptr};
};

// A situation and its templates that have managed objects (null when none; the templates are
// borrowed from the template cache, the list object belongs to the situation).
class Situation {
 public:
  Situation(const char *name, LinkedList *templates);
  virtual ~Situation();
  Situation(const Situation &) = delete;
  Situation &operator=(const Situation &) = delete;

  const char *getSitName() const { return sitName_ ? sitName_ : ""; }
  LinkedList *getTemplates() const { return templates_; }

 private:
  char *sitName_ = nullptr;
  LinkedList *templates_ = nullptr;
};

// Destroys the situation and template caches of a hub (its caches' destructor does).
void WSQL_DestroySitCaches(WSQL_HubCaches *caches);
