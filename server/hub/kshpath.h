// The hub's server path and the tear-down of its shared connection: how a hub is reached (the
// short local form for the host's own hub server, the socket form for every other hub), and what a
// lost connection reported by any statement does to the hub. The operations themselves are
// members of WSQL_Hub (setServerPath, setGlobalPathStatus, declared in kshhub.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Server path texts.
#define WSQL_LOCAL_SERVER_PATH "QV/DS:{SERVER=SRVR01 USER=KSH}"
#define WSQL_REMOTE_SERVER_PATH "NCS:{SOCKET=%s} QV/DS:{SERVER=SRVR01 USER=KSH TERMPATH=INVOWNER OWNER=KSH}"

// What setServerPath reads of the host's own server: its name, version, build and feature
// flags, and the host's flags.
struct WSQL_LocalServerView {
  const char *name;
  size_t nameLength;
  int version;
  int build;
  uint32_t features;
  uint32_t anchorFlags;
};

enum : uint32_t {
  WSQL_ANCHOR_VALIDATE = 0x08000000,  // host flag: the host's own hub validates users
  WSQL_FEATURE_NLS_A = 0x100,         // both feature bits: national-language support
  WSQL_FEATURE_NLS_B = 0x010,
};

// Fills *out with the host's own server and returns true, or returns false when the host has
// no local server.
typedef bool (*WSQL_LocalServerSource)(WSQL_LocalServerView *out);
// Installs the source of the host's own server (tests); null restores the default, the anchor of
// the running server (gAnchor and its local-server descriptor).
void WSQL_SetLocalServerSource(WSQL_LocalServerSource source);

// While one of these lives on a thread, setGlobalPathStatus on that thread does nothing. Used
// where statements are torn down under the hub's lock or because of a drop already under way
// (their failures concern a connection that is gone anyway).
class WSQL_PathStatusMute {
 public:
  WSQL_PathStatusMute();
  ~WSQL_PathStatusMute();
  WSQL_PathStatusMute(const WSQL_PathStatusMute &) = delete;
  WSQL_PathStatusMute &operator=(const WSQL_PathStatusMute &) = delete;
};
