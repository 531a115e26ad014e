// Fuzz target of the hub engine over a real SQLite database: any statement text is compiled and,
// when the engine accepts it, run against the demo hub (made once per process in a temp folder)
// and its rows fetched. The engine must end every statement in rows or a status with a message,
// never hand SQLite a statement it refuses, never lose its connection, never give back a value
// longer than its column or text that is not UTF-8, and give the same rows each time a reading
// plan runs. A statement that may have written is followed by a restore of the
// database file, so that each input meets the same demo hub.
//
// Input: the statement text up to the first NUL byte; after it one byte naming who runs it (bit 0:
// a validated logon, bit 1: user "oper1" rather than the server's own logon), then the values of
// the input markers, one per marker: a length byte and that many bytes for text columns, 4 or 2
// bytes for integers.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/hubeng/hubengine.h"
#include "platform/ksh_hubsql.h"

namespace {

struct Demo {
  std::string dir;
  std::string file;
  std::string pristine;  // the file's bytes just after the demo hub was made
  std::shared_ptr<HubDatabase> db;
};

void removeDemo();

Demo &demo() {
  static Demo *d = [] {
    auto *x = new Demo;
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kshfuzz-hubeng.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) std::abort();
    x->dir = tmpl;
    x->file = x->dir + "/hub.db";
    std::string err;
    if (HubEng_Database("sqlite:" + x->file, &x->db, &err) != 0) {
      std::fprintf(stderr, "hubeng fuzz: no demo hub: %s\n", err.c_str());
      std::abort();
    }
    // With every connection closed SQLite has folded its log into the file.
    HubEng_DropIdleConnections();
    std::ifstream in(x->file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    x->pristine = ss.str();
    if (x->pristine.empty()) std::abort();
    std::atexit(removeDemo);
    return x;
  }();
  return *d;
}

void removeDemo() {
  Demo &d = demo();
  for (const char *suffix : {"", "-wal", "-shm", "-journal"}) (void)unlink((d.file + suffix).c_str());
  (void)rmdir(d.dir.c_str());
}

// Puts the demo hub back as it was made.
void restore() {
  Demo &d = demo();
  HubEng_DropIdleConnections();
  (void)unlink((d.file + "-wal").c_str());
  (void)unlink((d.file + "-shm").c_str());
  int fd = open(d.file.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  const char *p = d.pristine.data();
  size_t left = d.pristine.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) std::abort();
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

// UTF-8 without NUL characters: what the engine takes as text, and so what it must give back.
bool validUtf8(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == 0) return false;
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; k++)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool isInt(int16_t type) { return type == 496 || type == 500; }
bool isFixed(int16_t type) { return type == 452 || type == 1022; }

// Fills the input sqlda from the bytes after the statement.
void fillInputs(sqlda *in, const uint8_t *data, size_t size) {
  size_t pos = 0;
  for (int i = 0; i < in->sqln; i++) {
    sqlvar &v = in->sqlvar[i];
    if (isInt(v.sqltype)) {
      size_t n = v.sqltype == 496 ? 4 : 2;
      for (size_t k = 0; k < n && pos < size; k++) v.sqldata[k] = static_cast<char>(data[pos++]);
      continue;
    }
    if (pos >= size) continue;  // the blank-filled or empty default
    size_t len = data[pos++];
    if (len > static_cast<size_t>(v.capacity)) len = static_cast<size_t>(v.capacity);
    if (len > size - pos) len = size - pos;
    std::memcpy(v.sqldata, data + pos, len);
    pos += len;
    if (isFixed(v.sqltype)) {
      std::memset(v.sqldata + len, ' ', static_cast<size_t>(v.capacity) - len);
      v.sqllen = v.capacity;
    } else {
      v.sqllen = static_cast<int16_t>(len);
    }
  }
}

// A status of a run: 0, or a status the engine explains. Lost connections and statements the
// database refused are the engine's faults: it checks everything before it asks the database.
void checkStatus(int32_t st, const std::string &err) {
  if (st == 0 || st == HUBSQL_NO_MORE_ROWS) return;
  if (err.empty()) std::abort();
  if ((st >= HUBSQL_CONNECTION_LOST && st <= HUBSQL_CONNECTION_LAST) || st == HUBSQL_DATABASE_ERROR) {
    std::fprintf(stderr, "hubeng fuzz: status %d: %s\n", static_cast<int>(st), err.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  (void)demo();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t textLen = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  const uint8_t *rest = nul != nullptr ? nul + 1 : data + size;
  size_t restLen = static_cast<size_t>(data + size - rest);

  std::shared_ptr<const HubPlan> plan;
  std::string err;
  int32_t rc = HubEng_Compile(reinterpret_cast<const char *>(data), textLen, false, &plan, &err);
  if (rc != 0) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (plan->inputs.size() != static_cast<size_t>(plan->st.markerCount)) std::abort();
  if (plan->outputs.size() != plan->outputIndex.size()) std::abort();

  sqlda *in = HubEng_NewSqlda(plan->inputs);
  sqlda *out = HubEng_NewSqlda(plan->outputs);
  if (in == nullptr || out == nullptr) std::abort();
  HubActor actor;
  if (restLen > 0) {
    actor.validated = (rest[0] & 1) != 0;
    if ((rest[0] & 2) != 0) actor.user = "oper1";
    rest++;
    restLen--;
  }
  fillInputs(in, rest, restLen);
  const bool writes = plan->st.kind != HubStatement::Select || plan->runsCommand;
  // A plan is compiled once and run many times: two runs of a reading statement give the same rows.
  const bool twice = !writes && plan->table->role != HubTableRole::Clock;
  std::string firstRows;
  for (int pass = 0; pass < (twice ? 2 : 1); pass++) {
    HubRun run;
    std::string rerr;
    std::string rowsText;
    int32_t st = run.open(demo().db, plan, in, actor, &rerr);
    checkStatus(st, rerr);
    if (st == 0) {
      for (int n = 0; n < 1000; n++) {
        rerr.clear();
        st = run.fetch(out, &rerr);
        checkStatus(st, rerr);
        if (st != 0) break;
        for (int i = 0; i < out->sqld; i++) {
          const sqlvar &v = out->sqlvar[i];
          if (v.sqllen < 0 || v.sqllen > v.capacity) std::abort();
          const auto *d = reinterpret_cast<const unsigned char *>(v.sqldata);
          if (!isInt(v.sqltype) && !validUtf8(d, static_cast<size_t>(v.sqllen))) {
            std::fprintf(stderr, "hubeng fuzz: column %.*s is not UTF-8 text\n", v.namelen, v.name);
            std::abort();
          }
          rowsText.append(v.sqldata, static_cast<size_t>(v.sqllen));
          rowsText.push_back('\x01');
        }
        rowsText.push_back('\x02');
      }
      // The end stays the end.
      if (st == HUBSQL_NO_MORE_ROWS && run.fetch(out, &rerr) != HUBSQL_NO_MORE_ROWS) std::abort();
    }
    run.close();
    rowsText += "status " + std::to_string(st);
    if (pass == 0) firstRows = rowsText;
    else if (rowsText != firstRows) {
      std::fprintf(stderr, "hubeng fuzz: a second run of the plan gave other rows\n");
      std::abort();
    }
  }
  HubEng_FreeSqlda(in);
  HubEng_FreeSqlda(out);
  if (writes) restore();
  return 0;
}
