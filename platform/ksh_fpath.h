// Names that requests give for files of the file directory (meta request prefix, suffix and
// attached files, style sheets, execute files, export files) are resolved here, so that no request
// reaches a file outside that folder: an absolute name, a name with a ".." component, and a name
// that resolves outside the folder through a symbolic link are all refused. The check is made on
// the resolved paths of the folder and of the file (or, for a file still to be written, of its
// parent folder); the file is then opened by the resolved path, without following a final link.
//
// Reentrant; no locks.
#pragma once

#include <string>

enum : int {
  KSH_FPATH_OK = 0,
  KSH_FPATH_REFUSED = 6,   // empty, absolute, with "..", or resolving outside the folder
  KSH_FPATH_MISSING = 5,   // the file (or, for writing, its parent folder) does not exist
};

// Resolves name below folder (a null or empty folder means the current directory). forWrite:
// the file need not exist, but its parent folder must, and the name must not be a link. On
// KSH_FPATH_OK *resolved holds the absolute path to open.
[[nodiscard]] int KSH_ResolveInside(const char *folder, const char *name, bool forWrite, std::string *resolved);

// True when path (absolute, already resolved) lies strictly inside the resolved folder root.
bool KSH_PathIsInside(const std::string &root, const std::string &path);
