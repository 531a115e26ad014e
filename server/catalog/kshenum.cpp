// Enumerated values of a catalog column.
#include "server/catalog/kshenum.h"

#include <cstring>

#include "platform/ksh_trace.h"

// Holds the two texts of a pair in fixed buffers inside the object, where an empty first byte
// means that the half is not set. The constructor fills at most one half; addVale or addVali then
// supplies its partner and reports whether the pair is complete.
KSH_TRACE_UNIT("kshenum");

namespace {

// Copies at most WSQL_ENUM_TEXT_SIZE - 1 characters of text into a half of a pair.
void copyHalf(char *dst, const char *text) {
  // The scan stops at 79, so an 80-character text loses its last character and the terminator
  // lands in dst[79]. Null gives n = 0, which empties the half.
  size_t n = text ? strnlen(text, WSQL_ENUM_TEXT_SIZE - 1) : 0;
  if (n > 0) memcpy(dst, text, n);
  dst[n] = '\0';
}

}  // namespace

WSQL_Enum::WSQL_Enum(const char *vale, const char *vali) {
  if (vale != nullptr && *vale != '\0') {
    copyHalf(vale_, vale);
  } else if (vali != nullptr && *vali != '\0') {
    copyHalf(vali_, vali);
  } else {
    KSH_TRC(KSH_TRC_STEP, "Error: null or empty parms passed to constructor");
  }
}

WSQL_Enum::WSQL_Enum(const WSQL_Enum &other) {
  if (other.vale_[0] != '\0') copyHalf(vale_, other.vale_);
  if (other.vali_[0] != '\0') copyHalf(vali_, other.vali_);
}

WSQL_Enum::~WSQL_Enum() = default;

int WSQL_Enum::addVale(const char *text) {
  if (vale_[0] != '\0') KSH_TRC(KSH_TRC_STEP, "Error: vale value lost: %s", vale_);
  copyHalf(vale_, text);
  // The text is already stored when 5 is returned.
  if (vali_[0] == '\0') {
    KSH_TRC(KSH_TRC_STEP, "Error: vali value missing");
    return 5;
  }
  return 0;
}

int WSQL_Enum::addVali(const char *text) {
  if (vali_[0] != '\0') KSH_TRC(KSH_TRC_STEP, "Error: vali value lost: %s", vali_);
  copyHalf(vali_, text);
  if (vale_[0] == '\0') {
    KSH_TRC(KSH_TRC_STEP, "Error: vale value missing");
    return 5;
  }
  return 0;
}

void destroy_WSQL_Enum(void *value) { delete static_cast<WSQL_Enum *>(value); }
