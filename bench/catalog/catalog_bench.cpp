// Catalog benchmark: load a generated directory of attribute files, then look tables up by
// object name and columns by attribute name. Prints the figures.
//
//   bench_catalog [DIR] [FILES] [ENTRIES]   (defaults: a temp folder, 200 files, 20000 entries)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/catalog/kshatrp.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshtab.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr int kTablesPerFile = 2;

// File f holds tables B<f>T0 and B<f>T1 of application K<f%100>, entries spread evenly.
void generate(const std::string &dir, int files, int entries) {
  int perFile = entries / files;
  for (int f = 0; f < files; ++f) {
    std::string text = "appl K" + std::to_string(f % 100) + "\n";
    for (int e = 0; e < perFile; ++e) {
      int t = e * kTablesPerFile / perFile;
      std::string obj = "Object_" + std::to_string(f) + "_" + std::to_string(t);
      text += "entr ATTR\ntabl B" + std::to_string(f) + "T" + std::to_string(t) + "\nname " + obj + ".Attribute_" +
              std::to_string(e) + "\ncolu COL" + std::to_string(e) + "\ntype " + (e % 3 ? "1" : "2") +
              "\nslng 4\nopgr 1\n";
      if (e % 10 == 0) text += "vali 0\nvale Normal\nvali 1\nvale Warning\n";
      if (e % 7 == 0) text += "scal 1\n";
    }
    std::string path = dir + "/gen" + std::to_string(f) + ".atr";
    FILE *out = fopen(path.c_str(), "w");
    if (out == nullptr) {
      perror(path.c_str());
      exit(1);
    }
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    mkdir(dir.c_str(), 0755);
  } else {
    char tmpl[] = "/tmp/kshcatbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  int files = argc > 2 ? atoi(argv[2]) : 200;
  int entries = argc > 3 ? atoi(argv[3]) : 20000;
  if (files <= 0 || entries < files) return 2;
  generate(dir, files, entries);

  // Load: best of five, each into a fresh catalog.
  double best = 1e9;
  int tables = 0;
  for (int run = 0; run < 5; ++run) {
    WSQL_Catalog cat;
    WSQL_AttrParser parser(&cat);
    auto t0 = Clock::now();
    int rc = parser.parseDir(dir.c_str());
    auto t1 = Clock::now();
    if (rc != 0) {
      fprintf(stderr, "parseDir failed: %d\n", rc);
      return 1;
    }
    tables = cat.NumTables();
    if (seconds(t0, t1) < best) best = seconds(t0, t1);
  }
  printf("load: %d files, %d entries, %d tables in %.4f s (best of 5)\n", files, entries, tables, best);

  WSQL_Catalog cat;
  WSQL_AttrParser parser(&cat);
  if (parser.parseDir(dir.c_str()) != 0) return 1;
  int perFile = entries / files;

  // Look-ups by object name, in mixed case as clients send them.
  std::vector<std::string> objects;
  for (int f = 0; f < files; ++f) {
    for (int t = 0; t < kTablesPerFile; ++t) objects.push_back("OBJECT_" + std::to_string(f) + "_" + std::to_string(t));
  }
  const long kLookups = 2000000;
  long found = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < kLookups; ++i) found += cat.GetTableByObject(objects[i % objects.size()].c_str()) != nullptr;
  auto t1 = Clock::now();
  printf("by object: %.0f look-ups/s (%ld found of %ld)\n", kLookups / seconds(t0, t1), found, kLookups);

  // Look-ups by attribute name within the table (each table has perFile / 2 columns).
  std::vector<std::pair<WSQL_Table *, std::string>> attrs;
  for (int f = 0; f < files; ++f) {
    for (int e = 0; e < perFile; e += 7) {
      int t = e * kTablesPerFile / perFile;
      WSQL_Table *table = cat.GetTableByObject(("Object_" + std::to_string(f) + "_" + std::to_string(t)).c_str());
      attrs.emplace_back(table, "attribute_" + std::to_string(e));
    }
  }
  found = 0;
  t0 = Clock::now();
  for (long i = 0; i < kLookups; ++i) {
    auto &a = attrs[i % attrs.size()];
    found += a.first && a.first->GetAttr(a.second.c_str()) != nullptr;
  }
  t1 = Clock::now();
  printf("by attribute: %.0f look-ups/s (%ld found of %ld, %d columns a table)\n", kLookups / seconds(t0, t1),
         found, kLookups, perFile / kTablesPerFile);

  if (argc <= 1) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
