// Response parsing of the command line's SOAP queries: the ROW elements of the server's answer
// become a flat array of strings; single values, the column names and a fault's text can be
// picked out of it.
//
// Conventions of this C face: every string handed out, and the array block, come from the C
// allocator (free each string, then the block). Results: 0 success, 5 the answer holds no ROW (or
// no fault), 6 the answer does not parse (also when its elements nest more than 256 deep), 7 no
// memory. One thread per answer.
#pragma once

#include <stdint.h>

#include "platform/ksh_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// *array receives rowCount * columnsPerRow strings, row by row: the character data of each child
// of each ROW with trailing blanks and tabs removed, "" for a child without data and for columns a
// row does not carry; children beyond columnsPerRow are dropped. *rowCount and *array are only set
// on success.
KSH_EXPORT int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnsPerRow, char ***array);

// *value receives a copy of the character data of the first grandchild of a ROW named childName
// (letter case ignored), or stays null. rootName is only traced.
KSH_EXPORT int parseChildValueFromSoapResponse(const char *rootName, const char *childName, const char *response,
                                               char **value);

// Removes trailing blanks and tabs of a NUL-terminated 16-bit Unicode string in place.
KSH_EXPORT void trimEndOfICUString(uint16_t *text);

// The element names of the first ROW's children, in order: *columnCount names in a new array
// *names (free each, then the block). Lets a caller size and label an answer it knows nothing of.
KSH_EXPORT int parseSoapResponseColumns(const char *response, int *columnCount, char ***names);

// *text receives a copy of the answer's fault text (faultstring, followed by " - " and the detail
// when there is one). 5 when the answer is no fault.
KSH_EXPORT int parseSoapFaultFromResponse(const char *response, char **text);

#ifdef __cplusplus
}
#endif
