// Export requests: the result document written to a file of the file directory or loaded into the
// warehouse through the snapshot record.
#include "server/extended/kshexprt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ksh_settings.h"
#include "platform/ksh_fpath.h"
#include "platform/ksh_trace.h"
#include "platform/ksh_warehouse.h"
#include "common/kshrc.h"
#include "common/kshxml.h"
#include "server/request/kshhostf.h"
#include "server/request/kshhttp.h"

// Stores the answer collected by the base class steps, either as one file or as one warehouse row.
// parseXML picks the target, setupOutput settles the file path before any sub-request runs, and
// processResults stores the text once the sub-requests have ended without a request error. Both
// targets are written through writeWhole, so a reader finds the old content or the new, not a
// part. Warehouse exports share two fixed file names in the working folder, which is why writing
// the record and loading it happen under one process-wide lock.
KSH_TRACE_UNIT("kshexprt");

namespace {

// The numbers are offset and length: 0+16 gives 16, 16+16 gives 32, and 32+32000 gives the record
// length 32032. They must change together with the WSQL_SNAP_ constants that buildRecord uses to
// place the fields.
const char kMetafile[] = "SNAPSHOT.USERID(char,0,16)\tWRITETIME(char,16,16)\tSNAPSHOT.XMLDATA(char,32,32000)";
static_assert(sizeof kMetafile - 1 == 80, "the metafile is 80 bytes");

// Serialises warehouse exports over the one record file.
std::mutex gSnapshotLock;

// Writes n bytes to path whole or not at all: a temporary file beside it, renamed into place.
// 0, or errno.
int writeWhole(const std::string &path, const char *data, size_t n) {
  // mkstemp replaces the six X characters in place. Keeping the temporary file in the target's
  // folder keeps both on one file system, which rename needs.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) return errno ? errno : EIO;
  size_t done = 0;
  int err = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too, otherwise the loop could spin without
    // progress.
    if (w <= 0) {
      err = errno ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // mkstemp creates the file readable by its owner alone, so the mode is widened before the file
  // appears under its final name.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  // A delayed write error can surface at close, so it blocks the rename; an earlier error is kept
  // as the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  return err;
}

}  // namespace

const char *WSQL_ExportRequest::metafileText() { return kMetafile; }

int WSQL_ExportRequest::initOnce() {
  KSH_TRC_ENTRY("WSQL_ExportRequest::initOnce");
  int err = writeWhole(WSQL_SNAP_METAFILE, kMetafile, sizeof kMetafile - 1);
  if (err != 0) {
    KSH_TRC_ERR("Error writing \"%s\" - %d\"%s\"", WSQL_SNAP_METAFILE, err, strerror(err));
    KSH_TRC_EXIT("WSQL_ExportRequest::initOnce", KSH_WRITEERR);
    return KSH_WRITEERR;
  }
  KSH_TRC_EXIT("WSQL_ExportRequest::initOnce", 0);
  return 0;
}

std::string WSQL_ExportRequest::buildRecord(const char *userid, time_t t, const char *document, size_t length) {
  // Starting from blanks means that short or missing fields are already padded, and the
  // equal-length replacements below keep the record at its fixed length.
  std::string rec(WSQL_SNAP_RECORD_LEN, ' ');
  size_t u = userid ? strnlen(userid, WSQL_SNAP_USERID_LEN) : 0;
  if (u) rec.replace(0, u, userid, u);
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0. 5 March 2024, 14:07:09 becomes "1240305140709000":
  // 3 digits of year, five pairs and 3 zeros make the 16 bytes of the field.
  snprintf(stamp, sizeof stamp, "%03d%02d%02d%02d%02d%02d%03d", tm.tm_year % 1000, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
  rec.replace(WSQL_SNAP_USERID_LEN, WSQL_SNAP_TIME_LEN, stamp, WSQL_SNAP_TIME_LEN);
  size_t n = document ? length : 0;
  if (n > WSQL_SNAP_DATA_LEN) {
    // Reading document[n] is within bounds because length is greater than n here. If a three-byte
    // character starts at 31999, byte 32000 is a continuation byte, n drops to 31999, and the last
    // byte of the record stays blank.
    n = WSQL_SNAP_DATA_LEN;
    // Cut before a character, never inside its UTF-8 sequence.
    while (n > 0 && (static_cast<unsigned char>(document[n]) & 0xC0) == 0x80) --n;
  }
  if (n) rec.replace(WSQL_SNAP_USERID_LEN + WSQL_SNAP_TIME_LEN, n, document, n);
  return rec;
}

int WSQL_ExportRequest::expandFilename(const char *name, const dateTimeVariableParms *parms, time_t t,
                                       std::string *out) {
  char expanded[WSQL_EXPORT_PATH_MAX + 1];
  if (insertDateTimeValueAt(name, expanded, sizeof expanded, parms, t) != 0) return KSH_NOMEM;
  *out = expanded;
  return 0;
}

WSQL_ExportRequest::WSQL_ExportRequest(WSQL_Hub *hub, WSQL_HttpServer *server, KSH_XML *document,
                                       WSQL_Request_t *record)
    : WSQL_MetaRequest(hub, server, document, record) {
  parms_.start = -1;
}

WSQL_ExportRequest::~WSQL_ExportRequest() = default;

int WSQL_ExportRequest::parseXML() {
  // The presence of the element is enough, and it wins over a "filename" in the same document,
  // which is then not read.
  if (ownElement("warehouse")) {
    warehouse_ = true;
    return 0;
  }
  fileName_ = elementText("filename");
  // With neither element the request goes on; processResults reports the missing target.
  if (!fileName_) return 0;
  int rc = parseDateTimeVariable(fileName_, &parms_);
  // KSH_NOTFOUND stands for a name without a date/time variable, which is a valid plain name.
  if (rc != 0 && rc != KSH_NOTFOUND) {
    server_->setRequestError(true, "Invalid export filename date/time stamp variable.", fileName_, KSH_FAILED);
    return KSH_FAILED;
  }
  return 0;
}

int WSQL_ExportRequest::setupOutput() {
  int rc = WSQL_MetaRequest::setupOutput();
  // The length is tested before expansion. A one-character name leaves path_ empty, which
  // processResults takes as nothing to write.
  if (rc != 0 || !fileName_ || std::strlen(fileName_) <= 1) return rc;
  std::string expanded;
  if (expandFilename(fileName_, &parms_, time(nullptr), &expanded) != 0) {
    server_->setRequestError(true, "Unable to open file.", fileName_, KSH_NOMEM);
    return KSH_NOMEM;
  }
  if (expanded.size() <= 2) KSH_TRC(KSH_TRC_DETAIL, "QV_Export filename \"%s\"", expanded.c_str());
  if (KSH_ResolveInside(WSQL_GetFileDirectory(), expanded.c_str(), true, &path_) != KSH_FPATH_OK) {
    KSH_TRC_ERR("QV_Export file \"%s\" refused: not a file of the file directory", expanded.c_str());
    server_->setRequestError(true, "Unable to open file.", fileName_, KSH_NOTFOUND);
    path_.clear();
    return KSH_NOTFOUND;
  }
  return 0;
}

int WSQL_ExportRequest::processResults() {
  KSH_TRC_ENTRY("WSQL_ExportRequest::processResults");
  int rc;
  if (fileName_ || warehouse_) {
    // retrieveData drops the results of its sub-requests, so their failures have to be looked up
    // on the writer here.
    if (server_->isRequestErrorSet()) {
      // The answer is a fault: a document with a part missing is not stored as if it were whole.
      KSH_TRC(KSH_TRC_DETAIL, "QV_Export stores nothing: a sub-request failed (%s)", server_->getErrorMessage());
      return KSH_FAILED;
    }
  }
  if (fileName_) {
    rc = path_.empty() ? 0 : exportFile();
  } else if (warehouse_) {
    rc = exportTable();
  } else {
    server_->setRequestError(true, "Export filename or warehouse missing.", nullptr, KSH_FAILED);
    rc = KSH_FAILED;
  }
  KSH_TRC_EXIT("WSQL_ExportRequest::processResults", rc);
  return rc;
}

int WSQL_ExportRequest::exportFile() {
  int err = writeWhole(path_, outputText(), outputLength());
  if (err != 0) {
    KSH_TRC_ERR("Error writing \"%s\" - %d\"%s\"", path_.c_str(), err, strerror(err));
    server_->setRequestError(false, "Error writing to file.", nullptr, KSH_WRITEERR);
    return KSH_WRITEERR;
  }
  KSH_TRC(KSH_TRC_DETAIL, "QV_Export wrote %u bytes to \"%s\"", outputLength(), path_.c_str());
  return 0;
}

int WSQL_ExportRequest::exportTable() {
  // The record is built before the lock is taken, so exports wait for each other just over the
  // shared files.
  std::string record = buildRecord(userId(), time(nullptr), outputText(), outputLength());
  std::string warehouse = KSH_SettingString("KSH_WAREHOUSE");
  // Held until the load has returned; released earlier, another export could rename its record
  // over this one before it is loaded.
  std::lock_guard<std::mutex> g(gSnapshotLock);
  int err = writeWhole(WSQL_SNAP_DATAFILE, record.data(), record.size());
  if (err != 0) {
    KSH_TRC_ERR("Error writing \"%s\" - %d\"%s\"", WSQL_SNAP_DATAFILE, err, strerror(err));
    server_->setRequestError(false, "Error attempting to export to Data Warehouse.", nullptr, KSH_WRITEERR);
    return KSH_WRITEERR;
  }
  // A metafile removed since the start is written again.
  struct stat st;
  if (::stat(WSQL_SNAP_METAFILE, &st) != 0) (void)initOnce();
  int rc = KSH_WarehouseLoad(warehouse.c_str(), WSQL_SNAP_METAFILE, WSQL_SNAP_DATAFILE, "WRITETIME");
  if (rc != KSH_WH_OK) {
    KSH_TRC_ERR("Error attempting to export to Data Warehouse (%d)", rc);
    server_->setRequestError(false, "Error attempting to export to Data Warehouse.", nullptr, KSH_FAILED);
    return KSH_FAILED;
  }
  return 0;
}
