// Export requests: QV_Export runs its sub-requests like any meta request and stores the result
// document in a file of the file directory (element "filename", which may hold a date/time
// variable such as $yymodd$) or in the data warehouse (element "warehouse").
//
// File exports: the expanded name is always a file of the file directory (a name with "/" is
// taken below it; absolute names, ".." components and names resolving outside through a link
// are refused with the client error "Unable to open file." and nothing is written). The file is
// written whole or not at all (a temporary file beside it is renamed into place). A name of one
// character writes no file: the result is only answered (the command-line client relies on it).
//
// Warehouse exports: the snapshot metafile "kshsnap.hdr" (80 bytes, written at server start in the
// working folder) describes the fixed record "kshsnap" (32032 bytes: user id, write time, the
// document cut to 32000 bytes, all blank-filled), written for each export and loaded as one row
// of table SNAPSHOT into the warehouse named by KSH_WAREHOUSE ("sqlite:PATH", default
// "sqlite:warehouse.db" in the working folder, or "postgresql://..."). Exports of the whole
// process are serialised over the record file, so concurrent exports each arrive whole.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "common/kshutil.h"
#include "server/extended/kshmtrq.h"

enum : size_t {
  WSQL_SNAP_USERID_LEN = 16,
  WSQL_SNAP_TIME_LEN = 16,
  WSQL_SNAP_DATA_LEN = 32000,
  WSQL_SNAP_RECORD_LEN = 32032,
  WSQL_EXPORT_PATH_MAX = 260,
};

#define WSQL_SNAP_METAFILE "kshsnap.hdr"
#define WSQL_SNAP_DATAFILE "kshsnap"

class WSQL_ExportRequest : public WSQL_MetaRequest {
 public:
  WSQL_ExportRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document, WSQL_Request_t *record);
  ~WSQL_ExportRequest() override;

  // Writes the snapshot metafile in the working folder; called once at server start. 0, or 8
  // when it cannot be written (traced).
  static int initOnce();
  // The 80 bytes of the metafile.
  static const char *metafileText();
  // The snapshot record of userid (at most 16 bytes used), write time t (local time) and document
  // (cut to 32000 bytes, never inside a UTF-8 sequence). Always WSQL_SNAP_RECORD_LEN bytes.
  static std::string buildRecord(const char *userid, time_t t, const char *document, size_t length);
  // The file name after the date/time variable is expanded for time t. 0, or 7 when it does not
  // fit in WSQL_EXPORT_PATH_MAX characters.
  [[nodiscard]] static int expandFilename(const char *name, const dateTimeVariableParms *parms, time_t t,
                                          std::string *out);

 protected:
  // "warehouse" selects the warehouse; otherwise "filename" with its date/time variable (6 with
  // the client error "Invalid export filename date/time stamp variable." for a malformed one).
  int parseXML() override;
  // The prefix, then the export file's path: 5 with the client error "Unable to open file." (the
  // name as detail) for a name that is refused; 7 when it does not fit.
  int setupOutput() override;
  // Stores the result document. 6 with a client error when the request names neither a file
  // nor the warehouse; 8 with the server error "Error writing to file." when the file cannot be
  // written; 6 with the server error "Error attempting to export to Data Warehouse.".
  int processResults() override;

 private:
  int exportFile();
  int exportTable();

  const char *fileName_ = nullptr;
  std::string path_;  // the resolved file to write; empty for a name of one character
  bool warehouse_ = false;
  dateTimeVariableParms parms_{};
};
