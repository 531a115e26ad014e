// The static file server and the small file object. Requests that are neither POSTs nor
// query-string actions are answered from the server's file directory (browser pages, WSDL files,
// style sheets); WSQL_File is the file used by requests that read or write files of their own.
//
// Names are decoded and checked before any file is touched: a name that starts with ".", holds
// "..", a NUL byte or a bad escape, or resolves (through links) outside the directory is refused.
// The hubs file's backup and temporary copy are never served, by any name or link that reaches
// them; on a hub that validates users (or is not yet known not to), the hubs file is served
// without its access lists.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_ResponseBuffer;

class WSQL_FileServer {
 public:
  // Answers the request from the file directory: the file, an error page, the HTML not-found
  // page or (with a query item "xsl") the XML not-found document. Always 0.
  static int serveFile(WSQL_HttpServer *http, WSQL_Hub *hub);
  // The media type (WSQL_MediaType) for a file name, by the text after its first ".".
  static int determineMediaType(const char *name);
  // Joins a and b into out ("a" followed by "b"); out is replaced.
  static void convertMVSFilename(const char *a, const char *b, std::string *out);
  // The file directory (setting KSH_DIRECTORY, default "HTML").
  static std::string fileDirectory();

  // The file name a path info asks for, relative to the file directory and decoded, for the
  // service serviceName: what follows the service's own path segment ("///nex/soap/a.htm"), or
  // without that segment what follows the service id or the root ("///nex/a.htm", "/a.htm");
  // a path that ends at the service or the service id means the default file (KSH_DEFAULTFILE).
  // Lower case. 0 with *name set; 5 when the path names no file (the caller answers "No file
  // was specified."); 6 when the name is illegal.
  static int fileNameFromPath(const char *pathInfo, const char *serviceName, std::string *name);
  // Whether a decoded file name may be served: not starting with ".", without "..", "\0".
  static bool legalName(const std::string &name);

  // Whether a decoded file name names a working copy of the hubs file (hubFile: the hubs file's
  // name, setting KSH_HUB_FILE): its backup "_<hubFile>~" or its temporary "_<hubFile>", as the
  // whole name or its last component, letters compared without regard to case. These are never
  // served (the backup holds the previous access lists).
  static bool hubsWorkingCopy(const std::string &name, const std::string &hubFile);
  // The text of a hubs file without its Access elements (and all they hold), for serving on a
  // hub that validates users: the access lists say who may update. 0 with *out set (an XML
  // declaration, then the document with markup characters as entities); 6 when text is not a
  // well-formed document (nothing can be said about what it would show).
  static int withoutAccessLists(const std::string &text, std::string *out);
};

enum WSQL_File_Open_Mode { WSQL_FILE_READ = 1, WSQL_FILE_WRITE = 2 };

// One file, read or written whole by a request. Result codes: 0 success, 5 cannot open, 6 bad
// mode, 7 no memory, 8 write error.
class WSQL_File {
 public:
  WSQL_File(const char *name, WSQL_File_Open_Mode mode);
  virtual ~WSQL_File();
  WSQL_File(const WSQL_File &) = delete;
  WSQL_File &operator=(const WSQL_File &) = delete;

  // A name without "/" goes into the file directory; a name with "/" is used as it is. Names
  // longer than the path field, or holding a ".." component, are refused by open.
  void buildPath();
  // Opens for reading or writing. 5 (client error "Unable to open file." recorded on http, when
  // given, with the name as detail), 6 for a bad mode, or 0.
  [[nodiscard]] int open(WSQL_HttpServer *http);
  // Reads up to n bytes into buf: the count read, or -1 on error.
  long read(char *buf, size_t n);
  // Reads the whole file into a new buffer (the caller deletes it): 0, 5 or 7.
  [[nodiscard]] int readRecord(WSQL_ResponseBuffer **out);
  // Writes n bytes: 0, or 8 (server error "Error writing to file." recorded on http).
  [[nodiscard]] int write(const void *data, size_t n, WSQL_HttpServer *http);
  void close();
  // The file's size in bytes, or -1 when it cannot be told.
  long getFileSize();
  const char *getPath() const { return path_; }
  const char *getName() const { return name_ ? name_ : ""; }

 private:
  WSQL_File_Open_Mode mode_;
  char *name_ = nullptr;
  char path_[260] = {};
  bool pathTooLong_ = false;
  FILE *file_ = nullptr;
};
