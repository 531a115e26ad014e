// Placeholder until the hub list and server start units land: an empty hub list and a listening
// notice on standard output.
#include <cstdio>

#include "common/kshlst.h"

LinkedList *gHubList = nullptr;

void WSQL_NotifyListening(const char *address, int port) {
  std::printf("kshhost: listening on http://%s:%d\n", address, port);
  std::fflush(stdout);
}
