// Directory service over POSIX directories. The listing is read whole at open and sorted, so a
// reader sees a stable order and the directory stream is never held across calls.
#include "platform/ksh_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/ksh_trace.h"

// KSH_DirOpen copies the names into a heap-allocated KSH_Dir that the caller owns, KSH_DirRead
// hands them out one by one until it returns 5, and KSH_DirClose frees them. Reading only moves an
// index through the copy, so entries created or removed after the open go unnoticed. A handle has
// no lock: two threads must not read through the same one at once.
KSH_TRACE_UNIT("ksh_dir");

struct KSH_Dir {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
};

int KSH_DirOpen(const char *path, KSH_Dir **dir) {
  if (dir == nullptr) return 5;
  *dir = nullptr;
  if (path == nullptr || *path == '\0') return 5;
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    KSH_TRC(KSH_TRC_STEP, "No directory %s, errno=%d", path, errno);
    return 5;
  }
  DIR *d = opendir(path);
  if (d == nullptr) {
    KSH_TRC(KSH_TRC_STEP, "Cannot read directory %s, errno=%d", path, errno);
    return 6;
  }
  KSH_Dir *out = new (std::nothrow) KSH_Dir;
  if (out == nullptr) {
    closedir(d);
    return 7;
  }
  try {
    out->path = path;
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      out->names.emplace_back(e->d_name);
    }
    std::sort(out->names.begin(), out->names.end());
  } catch (const std::bad_alloc &) {
    closedir(d);
    delete out;
    return 7;
  }
  closedir(d);
  *dir = out;
  return 0;
}

int KSH_DirRead(KSH_Dir *dir, char *name, size_t size) {
  if (dir == nullptr || name == nullptr || size == 0) return 5;
  while (dir->next < dir->names.size()) {
    // The index moves on before the length check, so a name that is skipped is not met again.
    const std::string &n = dir->names[dir->next++];
    // The terminating NUL needs a byte too: a 16-byte buffer takes names of up to 15 bytes.
    if (n.size() >= size || n.size() > KSH_DIR_NAME_MAX) {
      KSH_TRC(KSH_TRC_STEP, "Directory entry name too long (%zu bytes) in %s, skipped", n.size(),
              dir->path.c_str());
      continue;
    }
    memcpy(name, n.c_str(), n.size() + 1);
    return 0;
  }
  return 5;
}

int KSH_DirPath(const KSH_Dir *dir, char *path, size_t size) {
  if (dir == nullptr || path == nullptr || size == 0) return 5;
  if (dir->path.size() >= size) return 7;
  memcpy(path, dir->path.c_str(), dir->path.size() + 1);
  return 0;
}

int KSH_DirClose(KSH_Dir *dir) {
  if (dir == nullptr) return 2;
  delete dir;
  return 0;
}
