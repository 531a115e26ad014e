// Placeholder until the hub's node cache lands: no node is known, so single targets are not
// re-routed and all-targets queries get no AT clause. Tests install their own source.
#include "server/exec/kshnodesrc.h"

#include <atomic>

namespace {

class EmptyNodeSource : public WSQL_NodeSource {
 public:
  bool lookup(WSQL_Hub *, const char *, WSQL_NodeInfo *) override { return false; }
  int refresh(WSQL_Hub *, const char *) override { return 0; }
  bool members(WSQL_Hub *, const char *, const char *, std::vector<WSQL_NodeMember> *) override { return false; }
};

EmptyNodeSource gEmptySource;
std::atomic<WSQL_NodeSource *> gSource{nullptr};

}  // namespace

WSQL_NodeSource *WSQL_GetNodeSource() {
  WSQL_NodeSource *s = gSource.load();
  return s ? s : &gEmptySource;
}

void WSQL_SetNodeSource(WSQL_NodeSource *source) { gSource.store(source); }
