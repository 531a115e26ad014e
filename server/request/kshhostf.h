// Facts of the host that the layers below the start unit read: the start mode, the anchor's
// flags and the host's own server (its descriptor, and whether it is the hub itself). A small
// read-only view, so that no layer below server/core reaches for the anchor itself; the start
// unit (server/core/kshstrt.cpp) defines the reader over the running server's anchor.
#pragma once

#include <cstddef>
#include <cstdint>

struct WSQL_HostFacts {
  bool anchored = false;       // the running server has an anchor
  bool startMode = false;      // it was started in "START" mode
  uint32_t anchorFlags = 0;    // the anchor's flag word (WSQL_ANCHOR_* and host bits)
  bool hasLocal = false;       // the anchor holds the host's own-server descriptor; then:
  const char *localName = nullptr;  // its NEX name, localNameLength bytes (the host's storage)
  size_t localNameLength = 0;
  int32_t version = 0;
  int32_t build = 0;
  uint32_t features = 0;       // feature flags of the host's own server
  bool localIsHub = false;     // the host's own server is the hub itself
};

// The file directory of the running server (setting KSH_DIRECTORY, read at start; "HTML" before
// it). Defined by the start unit beside the hubs file (server/core/kshssrv.cpp).
const char *WSQL_GetFileDirectory();

// The facts as the running server's anchor gives them now; all absent (false, 0, null) before
// the first start or without an anchor. Any thread; the name stays valid for the run.
WSQL_HostFacts WSQL_GetHostFacts();
