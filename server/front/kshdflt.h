// Method defaults: most QV methods are a friendly face over a write to one fixed hub table. This
// unit turns the elements the SOAP parser stored into that table, its columns and values, the
// encoded texts the hub expects (alert strings, status-history sub-queries, operator-message and
// threshold-override commands), and the filters of the command tables.
#pragma once

#include <cstddef>
#include <cstdint>

class WSQL_HttpServer;
class WSQL_Hub;
struct WSQL_Request_t;

// Completes record for one method: methodBits is the record's methods masked with 0xFFEF0000
// (one of the status methods, the activation methods, QV_WTO or QV_Thresholds). Every text it
// builds is written into buffer (size bytes, zero-filled here), which must outlive the request's
// use of the record. Returns 0; 1 after a refused alert attribute; 7 when the buffer or an array of
// the record is full; 400 after a refused threshold element. Every non-zero result has recorded an
// error on server (the first error of the request is kept).
[[nodiscard]] int WSQL_SetupMethodDefaults(WSQL_HttpServer *server, WSQL_Hub *hub, WSQL_Request_t *record,
                                           char *buffer, size_t size, uint32_t methodBits);
