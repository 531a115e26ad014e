// The row path in one process: a 10,000-row answer of KXX.DISK (the shipped catalog) written
// row by row into a response buffer, repeated; prints microseconds per answer, nanoseconds per
// row, the answer's size and the buffer's capacity and growth peak as multiples of it, and the
// process's peak resident memory growth over the first answer; then the same for the JSON form
// of the rows, and the JSON answer's time as a ratio of the XML one's (printed, not judged).
//
//   bench_get [ROWS] [ANSWERS]     (defaults 10000 and 50; QV_ATTRLIB defaults to data/attrlib)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/catalog/kshcat.h"
#include "server/exec/kshreq.h"
#include "server/request/kshrec.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

namespace {

// A writer that throws the answer away.
class NullWriter : public WSQL_HttpServer {
 public:
  const char *getRequestMethod() override { return "GET"; }
  const char *getQueryString() override { return ""; }
  const char *getPathInfo() override { return "/"; }
  const char *getPathTranslated() override { return "/"; }
  const char *getRequestClient() override { return "127.0.0.1"; }
  int writeHeaders(int, int, long, unsigned, int, const WSQL_SendHeader *) override { return 0; }
  int writeClient(const void *, size_t *) override { return 0; }
  int writeClientUTF8(const void *, size_t *) override { return 0; }
  int readClient(char **b, size_t *n) override {
    *b = nullptr;
    *n = 0;
    return 0;
  }
};

struct Col {
  const char *name;
  int16_t type;
  int16_t cap;
};

const Col kCols[] = {{"ORIGINNODE", 452, 32}, {"MOUNTPT", 452, 64}, {"TOTALMB", 496, 4}, {"FREEMB", 496, 4},
                     {"FREEPCT", 496, 4},     {"STATUS", 496, 4},   {"TIMESTAMP", 452, 16}};

void putInt(char *d, int v) {
  d[0] = static_cast<char>((v >> 24) & 0xFF);
  d[1] = static_cast<char>((v >> 16) & 0xFF);
  d[2] = static_cast<char>((v >> 8) & 0xFF);
  d[3] = static_cast<char>(v & 0xFF);
}

void putText(sqlvar &v, const char *text) {
  size_t n = strlen(text);
  memset(v.sqldata, ' ', v.capacity);
  memcpy(v.sqldata, text, n < static_cast<size_t>(v.capacity) ? n : v.capacity);
  v.sqllen = v.capacity;
}

long maxRssKb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  int rows = argc > 1 ? atoi(argv[1]) : 10000;
  int answers = argc > 2 ? atoi(argv[2]) : 50;
  setenv("QV_ATTRLIB", "data/attrlib", 0);
  if (!WSQL_GetCatalog() || !WSQL_CatalogPtr->GetTable("KXX.DISK")) {
    fprintf(stderr, "bench_get: no catalog with KXX.DISK (set QV_ATTRLIB)\n");
    return 1;
  }
  const int n = static_cast<int>(sizeof kCols / sizeof kCols[0]);
  std::vector<char> daMem(16 + 80 * n);
  sqlda *da = reinterpret_cast<sqlda *>(daMem.data());
  da->sqln = da->sqld = static_cast<int16_t>(n);
  std::vector<std::vector<char>> data(n);
  for (int i = 0; i < n; ++i) {
    sqlvar &v = da->sqlvar[i];
    v.sqltype = kCols[i].type;
    v.capacity = kCols[i].cap;
    data[i].assign(kCols[i].cap + 1, 0);
    v.sqldata = data[i].data();
    v.namelen = static_cast<int16_t>(strlen(kCols[i].name));
    memcpy(v.name, kCols[i].name, v.namelen);
  }
  WSQL_Hub hub("HUB_BENCH", "soap", "HUB_BENCH", nullptr);
  NullWriter writer;
  WSQL_Request_t rec;
  WSQL_ClearRequestRecord(&rec);
  rec.table = "KXX.DISK";
  WSQL_Request req(&hub, &writer);
  if (req.InitReq(&rec, "start") != 0) {
    fprintf(stderr, "bench_get: InitReq failed\n");
    return 1;
  }
  double usOf[2] = {0, 0};
  for (int form = 0; form < 2; ++form) {
  const bool json = form == 1;
  long rss0 = maxRssKb();
  size_t answer = 0, capacity = 0, growthPeak = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int a = 0; a < answers; ++a) {
    if (writer.setBuffer(0) != 0) return 1;
    WSQL_ResponseBuffer *buf = writer.getBuffer();
    size_t lastCap = buf->getMaxLength() + 1;
    size_t peak = lastCap;
    writer.append(json ? "{\"table\":\"KXX.DISK\",\"object\":\"Disk\",\"rows\":[" : "<DATA>\n");
    req.cacheAttributes(da);
    char node[32], mount[32];
    for (int r = 0; r < rows; ++r) {
      snprintf(node, sizeof node, "NODE%02d:KXX", 3 + r % 18);
      snprintf(mount, sizeof mount, "/mnt/vol%05d", r);
      putText(da->sqlvar[0], node);
      putText(da->sqlvar[1], mount);
      putInt(da->sqlvar[2].sqldata, 51200);
      da->sqlvar[2].sqllen = 4;
      putInt(da->sqlvar[3].sqldata, (r * 37) % 51200);
      da->sqlvar[3].sqllen = 4;
      putInt(da->sqlvar[4].sqldata, (r * 7) % 1000);
      da->sqlvar[4].sqllen = 4;
      putInt(da->sqlvar[5].sqldata, r % 3);
      da->sqlvar[5].sqllen = 4;
      putText(da->sqlvar[6], "1261222235500000");
      if (json && writer.append(r == 0 ? "\n" : ",\n") != 0) return 1;
      if ((json ? req.writeRowJson(da) : req.writeRow(da)) != 0) return 1;
      size_t cap = buf->getMaxLength() + 1;
      if (cap != lastCap) {
        // While the buffer grows, the old and the new storage live together.
        if (cap + lastCap > peak) peak = cap + lastCap;
        lastCap = cap;
      }
    }
    writer.append(json ? "\n]}\n" : "</DATA>");
    answer = buf->getLength();
    capacity = buf->getMaxLength() + 1;
    growthPeak = peak;
    if (a == 0) {
      long rss1 = maxRssKb();
      printf("%s first answer: peak resident growth %ld KB for an answer of %zu KB (%.2fx)\n", json ? "json" : "xml",
             rss1 - rss0, answer / 1024, (rss1 - rss0) * 1024.0 / static_cast<double>(answer));
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / answers;
  usOf[form] = us;
  printf("%s rows=%d answers=%d: %.0f us/answer, %.1f ns/row, answer %zu bytes, buffer %.2fx, growth peak %.2fx\n",
         json ? "json" : "xml", rows, answers, us, us * 1000.0 / rows, answer, capacity / static_cast<double>(answer),
         growthPeak / static_cast<double>(answer));
  }
  printf("json/xml throughput of the row path: %.2f\n", usOf[0] / usOf[1]);
  req.Done(0);
  return 0;
}
