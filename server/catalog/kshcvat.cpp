// Clean-up of attribute names.
#include "server/catalog/kshcvat.h"

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isKept(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

int WSQL_ConvertAttr(char *name) {
  if (name == nullptr) return 0;
  // One pass: keep the allowed characters, and none of them before the first letter.
  char *out = name;
  bool started = false;
  for (const char *in = name; *in != '\0'; ++in) {
    if (!isKept(*in)) continue;
    if (!started && !isLetter(*in)) continue;
    started = true;
    *out++ = *in;
  }
  *out = '\0';
  return 0;
}
