// The access log: one line per answered request in the combined format that web servers write,
// followed by the request's duration in seconds:
//   ADDR - - [24/Dec/2026:14:40:00 +0000] "GET /path?a=1&password=*** HTTP/1.1" 200 1234 "REFERER" "AGENT" 0.012
// The value of every query item named password (in any letter case, also percent-encoded) is
// shown as ***; quotes, backslashes and bytes outside printable ASCII in the request line, the
// referer and the user agent are written as \xHH, so a line is always one line.
//
// Setting KSH_ACCESS_LOG: a file (relative to the home), "-" for standard output; unset or empty
// for none (the default). The file is opened again on SIGHUP (KSH_ReopenLogFiles).
#pragma once

#include <string>

struct KSH_HttpExchange;

// Opens the log as KSH_ACCESS_LOG says and makes the HTTP service report every exchange to it
// (the observer is set only when the log is on). 0, or 6 when the file cannot be opened
// (reported once; requests are served). Called at server start.
int WSQL_AccessLogOpen();
// Stops reporting and closes the log (server stop).
void WSQL_AccessLogClose();

// The line of an exchange (with its newline), at local time now.
std::string WSQL_AccessLogLine(const KSH_HttpExchange &exchange);
// The same into *line (replacing what it held; its storage is reused).
void WSQL_AppendAccessLogLine(std::string *line, const KSH_HttpExchange &exchange);

// The request target with the value of every "password" query item replaced by ***.
std::string WSQL_MaskPasswordItems(const char *target);
