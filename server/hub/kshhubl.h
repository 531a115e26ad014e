// The hub list as the layers below the start unit see it: a running hub found by its alias, and
// the two edits of the hubs file that the hub administration makes. The server's own list
// (gHubList and the hubs file, kept by server/core/kshssrv.cpp) is the one requests use unless
// a test installs another.
#pragma once

class WSQL_Hub;

class WSQL_HubList {
 public:
  virtual ~WSQL_HubList() = default;

  // The first running hub whose alias equals alias without regard to case, or null (also for a
  // null alias). Takes the list's own lock for the walk; the hub lives until the server stops.
  virtual WSQL_Hub *findHub(const char *alias) = 0;

  // Starts a hub with these names and appends its HUB element to the hubs file. 0 on success;
  // 6 refused (empty names, a running hub with the alias or service name, the hub limit); 7
  // without memory; -1 when a file cannot be opened; otherwise the failing step's result. Every
  // refusal and failure is traced; nothing is recorded on a writer.
  [[nodiscard]] virtual int addHub(const char *nexName, const char *serviceName, const char *alias,
                                   const char *suffix) = 0;

  // Removes the HUB elements whose ordinals are listed as "#n#m..." (increasing) from the hubs
  // file; the running hubs stay. 0 on success; 6 for a list not of that form; 5 when it is empty
  // or names a hub the file does not hold; -1 when a file cannot be opened; otherwise the
  // failing step's result. On any failure (traced) the file is unchanged.
  [[nodiscard]] virtual int removeHubs(const char *list) = 0;
};

// The hub list of the running server: the installed one, else the server's own. Never null.
WSQL_HubList *WSQL_GetHubList();
// Installs list (not owned; tests), or with null the server's own again.
void WSQL_SetHubList(WSQL_HubList *list);
