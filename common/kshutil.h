// Small routines shared by the whole server: case-insensitive comparison, string duplication,
// trimming of blank-padded hub values, the date/time variable that may stand inside export file
// names and filter values ("exp_$yymodd$.xml"), and the 16-character time stamp "CYYMMDDHHMMSSMMM"
// that the hub uses for its time columns. All routines are reentrant.
//
// The attribute catalog's one-time loading (WSQL_GetCatalog, WSQL_InitCatalog, WSQL_CatalogPtr)
// and destroy_WSQL_Enum belong to the catalog unit (server/catalog).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Compares a and b character by character after converting both to upper case. Returns the
// difference of the first pair that differs (upper-cased values, as unsigned characters), 0 when
// both end together. A null string compares as the empty string.
int WSQL_CaseCompare(const char *a, const char *b);
// The same for at most n characters.
int WSQL_NCaseCompare(const char *a, const char *b, size_t n);

// A new NUL-terminated copy of s from the C allocator (release with free): the whole string when
// len is 0, otherwise its first len characters (fewer when s ends sooner). Null for a null s or
// when memory is short.
char *WSQL_Strdup(const char *s, size_t len = 0);

// Drops trailing blanks from the first len characters of src (the whole string when len is 0, or
// when src ends sooner). With dst (room for len+1 characters, or strlen(src)+1 when len is 0) the
// remaining characters are copied there and terminated; with a null dst src itself is terminated
// in place (src must then be writable). Returns the string that holds the result.
char *WSQL_CopyUnpad(char *dst, const char *src, size_t len = 0);

// ---- Date/time variable ---------------------------------------------------------------------------

// Codes of the two-letter tokens of a date/time variable.
enum : unsigned char {
  WSQL_DT_UNKNOWN = 0,
  WSQL_DT_YEAR = 1,
  WSQL_DT_MONTH = 2,
  WSQL_DT_DAY = 3,
  WSQL_DT_HOUR = 4,
  WSQL_DT_MINUTE = 5,
  WSQL_DT_SECOND = 6,
};

enum { WSQL_DT_MAX_TOKENS = 6 };

// One date/time variable found in a string. Offsets are 32-bit so that long texts cannot wrap.
struct dateTimeVariableParms {
  uint16_t count;                         // two-letter tokens between the dollar signs
  int32_t start;                          // offset of the opening "$"; -1 when there is no variable
  uint32_t end;                           // offset just past the closing "$"
  unsigned char codes[WSQL_DT_MAX_TOKENS];  // one WSQL_DT_* code per token, in order
};

// Looks for "$...$" in text and reads its tokens ("yy" year, "mo" month, "dd" day, "hh" hour,
// "mi" minute, "ss" second, "mm" month after a year and minute after an hour; any letter case; at
// most six tokens). Fills parms. Returns 0 when a variable was found, 5 when there is none (start
// -1), 6 when it is malformed ("mm" first or after another token, the text ending or the closing
// "$" splitting a token).
[[nodiscard]] int parseDateTimeVariable(const char *text, dateTimeVariableParms *parms);

// Writes into out (outSize bytes) text with the variable described by parms replaced by the
// current local date and time, two digits per token; an unrecognised token is written as it
// stands. Without a variable (start < 0) text is copied unchanged. Returns 0, or 7 when the
// result does not fit (out then holds the empty string).
[[nodiscard]] int insertDateTimeValue(const char *text, char *out, size_t outSize, const dateTimeVariableParms *parms);
// The same for the local time of t.
[[nodiscard]] int insertDateTimeValueAt(const char *text, char *out, size_t outSize, const dateTimeVariableParms *parms,
                                        time_t t);

// ---- Hub time stamp ------------------------------------------------------------------------------

enum { WSQL_TIMESTAMP_LEN = 16 };

// Writes the current local time as a hub time stamp "CYYMMDDHHMMSS000" (century digit 1 for the
// years 2000 to 2099) and a NUL into out, which must hold WSQL_TIMESTAMP_LEN + 1 characters.
// Returns the number of characters written (16).
int genTimeStamp(char *out);
// The same for the local time of t.
int genTimeStampAt(char *out, time_t t);

// ---- JSON text -----------------------------------------------------------------------------------

// Appends text (null: the JSON null) to out as a JSON string with its quotes: the quote, the
// backslash and control characters escaped, UTF-8 sequences as they are, and every byte that is
// not part of a well-formed UTF-8 sequence as U+FFFD, so that the result is valid JSON for any
// input. Used by the one-line JSON records of the audit trail and the health answer.
void WSQL_AppendJsonString(std::string *out, const char *text);
