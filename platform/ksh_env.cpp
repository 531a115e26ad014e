// Environment settings: thin wrappers over getenv that apply the built-in default.
#include "platform/ksh_env.h"

#include <cerrno>
#include <cstdlib>

// Looks settings up with getenv; of the three functions, only KSH_GetEnvLong treats an empty value
// as unset.
const char *KSH_GetEnv(const char *name, const char *dflt) {
  const char *v = std::getenv(name);
  return v ? v : dflt;
}

std::string KSH_GetEnvString(const char *name, const char *dflt) {
  const char *v = KSH_GetEnv(name, dflt);
  return v ? std::string(v) : std::string();
}

long KSH_GetEnvLong(const char *name, long dflt) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  char *end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 0);
  // Trailing text rejects the whole value: 12x stops at x and gives dflt. Overflow does so through
  // errno.
  if (errno != 0 || end == v || *end != '\0') return dflt;
  return n;
}
