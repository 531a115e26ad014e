// Placeholder until the server anchor lands: the hub itself is always "*HUB" in AT clauses.
#include "server/exec/kshsqlgen.h"

const char *WSQL_DefaultTarget(WSQL_Hub *) { return "*HUB"; }
