// ASCII case folding for the catalog's name comparisons. Names in attribute files and requests
// are ASCII; bytes outside A-Z/a-z compare as they are, whatever the process locale.
#pragma once

namespace wsql_catalog {

inline unsigned char foldUpper(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// Compares like strcmp after folding both texts to upper case.
inline int caseCompare(const char *a, const char *b) {
  for (;; ++a, ++b) {
    unsigned char ca = foldUpper(*a), cb = foldUpper(*b);
    if (ca != cb || ca == '\0') return static_cast<int>(ca) - static_cast<int>(cb);
  }
}

inline bool sameText(const char *a, const char *b) { return caseCompare(a, b) == 0; }

}  // namespace wsql_catalog
