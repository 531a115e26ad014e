// Directory service: lists the entries of a directory, for readers of file collections such as
// the attribute files. Entries come in ascending byte order of their names, so that every run
// reads the files in the same order; "." and ".." are left out.
#pragma once

#include <cstddef>

struct KSH_Dir;

enum : size_t {
  KSH_DIR_NAME_MAX = 256,  // longest entry name handed out (a buffer needs one more byte)
};

// Opens the directory at path for reading. 0 with *dir set (close it with KSH_DirClose); 5 when
// path is null, empty or names no directory; 6 when the directory cannot be read; 7 when memory
// is short. *dir is null on failure.
[[nodiscard]] int KSH_DirOpen(const char *path, KSH_Dir **dir);
// The next entry's name into name (size bytes, at least KSH_DIR_NAME_MAX + 1 for every name to
// fit). 0 with a name; 5 at the end. An entry whose name does not fit is skipped (traced).
[[nodiscard]] int KSH_DirRead(KSH_Dir *dir, char *name, size_t size);
// The directory's own path, as opened, into path (size bytes). 0, or 7 when it does not fit.
[[nodiscard]] int KSH_DirPath(const KSH_Dir *dir, char *path, size_t size);
// Releases the listing. 0; 2 for a null dir.
int KSH_DirClose(KSH_Dir *dir);
