// Export requests: QV_Export stores a request's result document in a file of the file directory
// or in the data warehouse. Only the process-wide set-up is here so far.
#pragma once

class WSQL_ExportRequest {
 public:
  // Process-wide set-up of the export service, called once by the server start. Returns 0.
  static int initOnce();
};
