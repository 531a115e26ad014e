// Tabular output of the command-line tool: rows from the server printed as an aligned table, as a
// list of key and value pairs, or as blocks of labelled lines. Column headers and labels are
// message numbers looked up in a message catalog (kuierrorproc.h), so they are translated.
//
// Data arrays are flat, row by row: row r, column c at index r * columnCount + c.
// Widths are counted in characters of the terminal's code page and the filling with blanks is
// done by characters, so columns line up also for texts of several bytes per character.
//
// Conventions of this C face: nothing returned needs freeing; missing keys, headers or values
// are traced (error class) and suppress output as each function says, nothing is printed about
// them; one thread (the message display keeps process-wide state while it runs).
#pragma once

#include "platform/ksh_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// layout 1: a table of rowCount rows of columnCount columns, with a header line when showHeader
// is set (and every header key names a message of catalogFile); other layouts: a key/value list
// (two strings per row). separator 0: padded output with a blank (table) or ":" (list) between
// fields; any other character: unpadded output with that separator. A null value in a table, or a
// null key in a list, suppresses the whole output. Returns 0.
KSH_EXPORT int outputResourceData(char ***headerKeys, int columnCount, int showHeader, char separator,
                                  const char *catalogFile, char ***data, int layout, int rowCount);

// entryCount blocks of linesPerEntry lines, each line a label (headerKeys[line]) and the next
// value of data. separator 0: labels padded, then ":" and a blank; any other character: unpadded
// with that separator. Returns 0, or 1 when a label key or a value was missing (output ends at
// the entry with the missing value).
KSH_EXPORT int vOutputResourceData(char ***headerKeys, const char *catalogFile, int entryCount,
                                   int linesPerEntry, char ***data, char separator);

#ifdef __cplusplus
}
#endif
