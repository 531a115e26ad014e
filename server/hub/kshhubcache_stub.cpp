// Placeholder until the hub caches land: a hub never has caches, and no node is known.
#include "server/hub/kshhub.h"

void WSQL_DestroyHubCaches(WSQL_HubCaches *) {}
bool WSQL_HubCachesPathLost(WSQL_HubCaches *) { return false; }
Node *WSQL_Hub::lookupCachedNode(const char *) { return nullptr; }
Node *WSQL_Hub::lookupNode(const char *) { return nullptr; }
int WSQL_Hub::refreshCachedNodeStatus(const char *) { return 0; }
LinkedList *WSQL_Hub::getCachedTempsForSit(const char *) { return nullptr; }
LinkedList *WSQL_Hub::getTempsForSit(const char *) { return nullptr; }
LinkedList *WSQL_Hub::getCachedTemplates(LinkedList *list) {
  delete list;
  return nullptr;
}
int WSQL_Hub::getMOsForTemp(SitTemplate *) { return 0; }
