// Product lookups, prompts and text routines of the command-line tool.
//
// Every kind of monitored product has an affinity, a 43-character code the hub uses to tell which
// product a node, situation or object belongs to (characters 1 to 34 a position-coded product
// mask, 35 to 38 the same four digits in every row, 39 to 43 digits and upper-case letters).
// The tool shows product types by readable name and users give products by a two-character code;
// four constant tables translate between affinity, type code, type name and product code. Each
// table ends with a row whose first string is empty.
//
// The prompts read standard input: a yes/no answer, a user name, a password with the terminal's
// echo off. Prompt texts come from the message catalogs (kuierrorproc.h).
//
// Conventions of this C face:
// - getTypeName, getAffinityFromType, getProductAffinity return strings from the array allocator
//   (release with delete[]); convertSpecialChars and escapeDoubleQuotes take and give such buffers.
//   getUserName, getPassword and ToLower give strings from the C allocator (release with free).
// - Lookups that find nothing return null after a trace line; nothing is printed.
// - One thread: the prompts share standard input; the authorisation flag is process-wide.
#pragma once

#include <stdint.h>

#include "platform/ksh_export.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

enum {
  KUI_AFFINITY_LENGTH = 43,
  KUI_AFFINITY_COMPARE = 32,  // lookups by affinity compare this many leading characters
};

typedef struct {
  char identifier[42];   // symbolic name of the row
  char affinity[44];     // 43 characters
  int32_t typeCode;      // unique, 0 to 592
  int32_t category;      // product family, 0 to 12 (not used by the lookups)
} KUI_MapRow;

typedef struct {
  char identifier[47];
  int32_t typeCode;      // several rows may share one; the first is used
  uint16_t selectable;   // 0: not offered for lookup by name; 1 to 3: offered
  uint16_t reserved;     // 0
  const char *typeName;  // readable type name
} KUI_MapTextRow;

typedef struct {
  char identifier[46];
  int32_t menuCode;
  int32_t reserved;      // 0
} KUI_MapMenuRow;

typedef struct {
  char affinity[44];
  char productCode[4];   // "K" and two characters
} KUI_ProductMapRow;

KSH_EXPORT extern const KUI_MapRow map[];
KSH_EXPORT extern const KUI_MapTextRow mapText[];
KSH_EXPORT extern const KUI_MapMenuRow mapMenu[];
KSH_EXPORT extern const KUI_ProductMapRow productMap[];

// The readable type name of an affinity (first 32 characters compared), or null.
KSH_EXPORT char *getTypeName(const char *affinity);
// The affinity of a readable type name (exact, case-sensitive; selectable rows only), or null.
KSH_EXPORT char *getAffinityFromType(const char *typeName);
// The affinity of a two-character product code (letter case ignored; more characters are
// ignored), or null.
KSH_EXPORT char *getProductAffinity(const char *code);

// Shows message msgId of catalog file with text as its one variable and reads an answer until it
// is Y, y, N or n (asking again with message 027U of kuisitUsg.xml). Returns its first character;
// 'n' when standard input ends.
KSH_EXPORT char getUserReq(const char *text, const char *file, const char *msgId);
// Prompts (004I of kuiloginErr.xml) for a user name of at most size-1 characters, ended by a line
// feed or carriage return; a backspace removes the last character. With allowEmpty 0 an empty name
// is asked for again (033U of kuisitUsg.xml). Returns a new string (free); what was read so far
// when standard input ends.
KSH_EXPORT char *getUserName(int size, int allowEmpty);
// Prompts (005I of kuiloginErr.xml) for a password read from the terminal with its echo off, at
// most 255 characters (and at most size-1 when size is smaller). Returns a new string (free); an
// empty one when standard input is no terminal, its echo cannot be switched off or nothing was
// read. The password is never printed, traced or stored; the caller should wipe it after use.
KSH_EXPORT char *getPassword(int size);
KSH_EXPORT void setUserAuthorization(char flag);
KSH_EXPORT char getUserAuthorization(void);

// *result receives a new lower-case copy of text (free). 0, or 7 for a null text or no memory.
KSH_EXPORT int ToLower(const char *text, char **result);
// Moves *text past its leading white space and cuts its trailing white space in place.
KSH_EXPORT void trimTheString(char **text);
// Replaces *text (from new[], released here) by a new[] copy with <, >, &, ' written as entities
// and a double quote as "&quot;&quot;" (quoteMode 0) or "&quot;" (quoteMode 1). The copy is as
// long as it needs to be. 0, or 7 for a null text or no memory (*text unchanged).
KSH_EXPORT int convertSpecialChars(char **text, int quoteMode);
// The same with every double quote doubled instead.
KSH_EXPORT int escapeDoubleQuotes(char **text);

#ifdef __cplusplus
}

// Helpers of the cli units (not exported).
// The directory of catalogs and validation files: KUIFILEPATH, or "." when it is unset.
std::string KUI_FilePath();
// Reads a whole file into *text (a UTF-8 byte order mark is dropped). False when it cannot be
// opened or read.
bool KUI_ReadFile(const std::string &path, std::string *text);
// text with &, <, > and both quotes written as XML entities.
std::string KUI_XmlEscape(const std::string &text);
#endif
