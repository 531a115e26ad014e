// Containment of request-named files in the file directory.
#include "platform/ksh_fpath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The canonical absolute form of an existing path, or the empty string.
std::string canonical(const std::string &path) {
  char *real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}

// True when name has a component that is exactly "..".
bool hasDotDot(const char *name) {
  const char *p = name;
  while (*p != '\0') {
    const char *end = std::strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

bool KSH_PathIsInside(const std::string &root, const std::string &path) {
  if (root.empty() || path.size() <= root.size()) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  return root == "/" || path[root.size()] == '/';
}

int KSH_ResolveInside(const char *folder, const char *name, bool forWrite, std::string *resolved) {
  resolved->clear();
  if (name == nullptr || *name == '\0' || name[0] == '/' || hasDotDot(name)) return KSH_FPATH_REFUSED;
  if (std::strlen(name) >= PATH_MAX) return KSH_FPATH_REFUSED;
  std::string base = (folder != nullptr && *folder != '\0') ? folder : ".";
  std::string root = canonical(base);
  if (root.empty()) return KSH_FPATH_MISSING;
  std::string joined = root + "/" + name;
  if (!forWrite) {
    std::string real = canonical(joined);
    if (real.empty()) return KSH_FPATH_MISSING;
    if (!KSH_PathIsInside(root, real)) return KSH_FPATH_REFUSED;
    *resolved = real;
    return KSH_FPATH_OK;
  }
  // A file to write: its parent folder must exist inside the root, and the file itself must not
  // be a link (it is opened without following one as well).
  std::string parentName = joined.substr(0, joined.rfind('/'));
  std::string leaf = joined.substr(joined.rfind('/') + 1);
  if (leaf.empty() || leaf == ".") return KSH_FPATH_REFUSED;
  std::string parent = canonical(parentName);
  if (parent.empty()) return KSH_FPATH_MISSING;
  if (parent != root && !KSH_PathIsInside(root, parent)) return KSH_FPATH_REFUSED;
  std::string path = parent + "/" + leaf;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return KSH_FPATH_REFUSED;
  *resolved = path;
  return KSH_FPATH_OK;
}
