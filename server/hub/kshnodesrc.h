// The node cache as SQL generation and the row writer see it: look a node up (with its routing
// node and online letter), refresh a node list's status, and list a node list's members with
// whether each has an application. The hub's node cache answers through the installed source;
// tests install their own.
//
// Threads: a source is called from any request thread; it serialises the cache itself.
#pragma once

#include <string>
#include <vector>

class WSQL_Hub;

struct WSQL_NodeInfo {
  std::string name;
  std::string thrunode;  // empty when not set
  char online = '\0';    // 'Y', 'N' or '\0' before the first refresh
};

struct WSQL_NodeMember {
  std::string name;
  char online = '\0';
  bool hasAppl = false;  // the application asked for is installed there
};

class WSQL_NodeSource {
 public:
  virtual ~WSQL_NodeSource() = default;
  // The cached node of that name (loaded from the hub when not cached). false when unknown.
  virtual bool lookup(WSQL_Hub *hub, const char *name, WSQL_NodeInfo *out) = 0;
  // Refreshes the online letters of a cached node list's members when due. The status.
  virtual int refresh(WSQL_Hub *hub, const char *listName) = 0;
  // The members of node list listName in order; hasAppl tells whether appl is installed at the
  // member (always false for a null appl). false when the list is unknown or has no members.
  virtual bool members(WSQL_Hub *hub, const char *listName, const char *appl, std::vector<WSQL_NodeMember> *out) = 0;
};

// The source in use (never null).
WSQL_NodeSource *WSQL_GetNodeSource();
// Installs source for later calls (tests); null restores the hub's node cache.
void WSQL_SetNodeSource(WSQL_NodeSource *source);
