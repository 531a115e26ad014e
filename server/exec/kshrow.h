// Result rows: helpers of the row writer (WSQL_Request::cacheAttributes, writeRow and
// writeResultColumn live in kshrow.cpp). A fetched row becomes one ROW element; every column an
// element named after its catalog attribute, numbers scaled and enumerated, character data
// trimmed and wrapped in CDATA when it holds markup characters.
#pragma once

#include <cstddef>
#include <string>

class WSQL_ResponseBuffer;

// True when text is usable as an XML element name (a letter or "_" first, then letters, digits,
// "_", "-", "."). Names from query items that are not are left out of echoed documents.
bool WSQL_IsXmlName(const char *text);

// True when the text must be written as CDATA: it holds one of " & ' < > or a control character
// other than tab, line feed and carriage return. Bytes above 127 do not count.
bool WSQL_NeedsCData(const char *text, size_t n);

// Appends text as a CDATA section: "]]>" inside is split over two sections and control
// characters XML does not allow (other than tab, LF, CR) become blanks, so the document stays
// well formed. 0, or 1 when memory is short.
int WSQL_AppendCData(WSQL_ResponseBuffer *buffer, const char *text, size_t n);

// The ISO 8601 form (local time, "YYYY-MM-DDTHH:MM:SS.mmm") of a hub time stamp
// CYYMMDDHHMMSSmmm (C the century after 1900: 0 for the 1900s, 1 for the 2000s) into out (cap
// bytes, at least 24). Returns the length; 0 when text is not 16 digits of a valid date and time.
size_t WSQL_HubTimeToIso(const char *text, size_t n, char *out, size_t cap);

// Whether a hub column holds hub time stamps, by its name: TIMESTAMP, WRITETIME, LCLTMSTMP,
// GBLTMSTMP, LSTDATE, or any name ending in TMSTMP (letter case ignored).
bool WSQL_IsHubTimeColumn(const char *column);

// A value the query-string parser cut at its first `cuts` semicolons, joined again.
std::string WSQL_JoinCutValue(const char *value, int cuts);
