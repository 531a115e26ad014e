// The hub's server path and the tear-down of its shared connection on a lost connection.
#include "server/hub/kshpath.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ksh_trace.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshhub.h"
#include "server/request/kshhostf.h"

// Builds the path text by which a hub is reached and tears the hub's shared connection down.
// setServerPath compares the node name with the host's own server, as the installed source
// describes it, and chooses the short local or the socket path. setGlobalPathStatus takes
// statement statuses and, on a lost connection, drops the shared handle under the hub's lock and
// forgets the path text; a per-thread mute count keeps failures during the drop from starting
// another.
KSH_TRACE_UNIT("kshpath");

namespace {

// The host's own server as the anchor of the running server describes it.
bool anchorSource(WSQL_LocalServerView *out) {
  const WSQL_HostFacts facts = WSQL_GetHostFacts();
  if (!facts.hasLocal) return false;
  out->name = facts.localName;
  out->nameLength = facts.localNameLength;
  out->version = facts.version;
  out->build = facts.build;
  out->features = facts.features;
  out->anchorFlags = facts.anchorFlags;
  return true;
}

std::atomic<WSQL_LocalServerSource> gLocalSource{anchorSource};
// A count, not a flag, so that nested mutes on one thread end only with the outermost one.
thread_local int tlMuted = 0;

}  // namespace

void WSQL_SetLocalServerSource(WSQL_LocalServerSource source) { gLocalSource.store(source ? source : anchorSource); }

WSQL_PathStatusMute::WSQL_PathStatusMute() { ++tlMuted; }
WSQL_PathStatusMute::~WSQL_PathStatusMute() { --tlMuted; }

int WSQL_Hub::setServerPath(const char *address, const char *nodeName) {
  if (nodeName == nullptr) nodeName = "";
  if (address == nullptr) address = "";
  WSQL_LocalServerView local{};
  WSQL_LocalServerSource source = gLocalSource.load();
  // The lengths must agree before the bytes are compared, so a prefix is no match: local name HUB1
  // (4) against node name HUB10 (5) gives the remote path.
  bool isLocal = source != nullptr && source(&local) && local.name != nullptr &&
                 local.nameLength == std::strlen(nodeName) && std::memcmp(local.name, nodeName, local.nameLength) == 0;
  std::string path;
  if (isLocal) {
    path = WSQL_LOCAL_SERVER_PATH;
    setValidate((local.anchorFlags & WSQL_ANCHOR_VALIDATE) ? WSQL_VALIDATE_USERS : WSQL_VALIDATE_NO);
    setNEXVersion(local.version);
    setNEXBuild(local.build);
    if ((local.features & WSQL_FEATURE_NLS_A) && (local.features & WSQL_FEATURE_NLS_B)) setHubIsNLS();
  } else {
    // The first call only measures; the second writes the text and its NUL, hence size() + 1.
    int n = std::snprintf(nullptr, 0, WSQL_REMOTE_SERVER_PATH, address);
    path.resize(static_cast<size_t>(n > 0 ? n : 0));
    std::snprintf(&path[0], path.size() + 1, WSQL_REMOTE_SERVER_PATH, address);
  }
  setServerPathText(path.c_str(), nodeName);
  // the path holds the database URI, which may carry credentials
  KSH_TRC(KSH_TRC_DETAIL, "Path to NEX %s(%s) set to %s", getNEXName(), nodeName, KSH_MaskSecrets(path.c_str()).c_str());
  return static_cast<int>(path.size());
}

int WSQL_Hub::setGlobalPathStatus(int status) {
  if (!HubSql_IsLostConnection(status) || tlMuted > 0) return 0;
  // Failures of statements torn down below concern the connection being dropped right now.
  WSQL_PathStatusMute mute;
  WSQL_LockGuard guard(getLock());
  HubSql_Handle *global = getGlobalPathHdl();
  const DS_HubSqlApi *api = DS_GetHubSqlApi();
  if (getGlobalState() != 0 || api->isValid(*global)) {
    WSQL_HubCaches *caches = getCaches();
    std::string nodeId = getNodeID(), path = getServerPath();
    if (caches && WSQL_HubCachesPathLost(caches))
      KSH_TRC(KSH_TRC_DETAIL, "Dropping Global Node Status Request to NEX %s(%s) set to %s", getNEXName(),
              nodeId.c_str(), KSH_MaskSecrets(path.c_str()).c_str());
    KSH_TRC(KSH_TRC_DETAIL, "Dropping Global Path to NEX %s(%s) set to %s", getNEXName(), nodeId.c_str(),
            KSH_MaskSecrets(path.c_str()).c_str());
    // The destroy status is ignored because the connection is already lost. The cleared handle and
    // state make a repeated report skip this block.
    if (api->isValid(*global)) (void)api->destroyPath(*global);
    *global = HubSql_Handle{0, nullptr};
    setGlobalState(0);
    setValidate(WSQL_VALIDATE_UNKNOWN);
  }
  forgetServerPath();
  return 0;
}

// Takes no lock itself and, unlike setGlobalPathStatus, leaves the path text and the caches alone.
// A failed destroy is only traced; the handle is cleared either way.
void WSQL_Hub::releaseSharedPath() {
  HubSql_Handle *global = getGlobalPathHdl();
  const DS_HubSqlApi *api = DS_GetHubSqlApi();
  if (api->isValid(*global)) {
    int32_t st = api->destroyPath(*global);
    if (st != 0) KSH_TRC(KSH_TRC_DETAIL, "Release of shared path for hub %s, st=%d", getAliasName(), st);
  }
  *global = HubSql_Handle{0, nullptr};
  setGlobalState(0);
}
