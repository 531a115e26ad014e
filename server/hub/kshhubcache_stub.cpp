// Placeholder until the hub caches land: a hub never has caches to release.
#include "server/hub/kshhub.h"

void WSQL_DestroyHubCaches(WSQL_HubCaches *) {}
