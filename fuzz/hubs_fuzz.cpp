// Fuzz target of the hubs file reader: any bytes as the hubs file give a hub list (or none)
// without a crash or a leak; every hub read has an alias and a NEX name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/core/kshssrv.h"
#include "server/core/kshstrti.h"
#include "server/hub/kshhub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (f == nullptr) return 0;
  WSQL_Anchor anchor{};
  LinkedList *list = WSQL_process_hub_file(&anchor, f);
  std::fclose(f);
  if (list == nullptr) return 0;
  while (void *v = list->RemoveFirst()) {
    auto *hub = static_cast<WSQL_Hub *>(v);
    if (hub->getAliasName()[0] == '\0' || hub->getNEXName()[0] == '\0') std::abort();
    (void)hub->verifyUser("user");
    delete hub;
  }
  delete list;
  return 0;
}
