// Fuzz target of the command line's reading of server answers, in the order kshcli reads them:
// the fault text first, then the column names of the first row, the rows sized by them, one
// child value, and the rows printed as a table and as a list (into /dev/null). Every road must
// end in strings or a status: a fault text only on success, names and rows that agree with each
// other, and printing that reads only the cells it was given.
//
// Input: one byte of options (separator, rows shown), then the answer text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/kuioutputproc.h"
#include "cli/kuisoapresponseparser.h"

namespace {

void freeAll(char **array, size_t n) {
  for (size_t i = 0; i < n; ++i) std::free(array[i]);
  std::free(array);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::getenv("KSH_TRACE") == nullptr) setenv("KSH_TRACE", "0", 1);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const char separators[4] = {0, ',', ';', '\t'};
  const char separator = separators[options & 3];
  const int maxRows = options >> 2;  // 0: every row
  std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *text = answer.c_str();

  char *fault = nullptr;
  int rc = parseSoapFaultFromResponse(text, &fault);
  if ((rc == 0) != (fault != nullptr)) std::abort();
  std::free(fault);

  int columns = -1;
  char **names = nullptr;
  rc = parseSoapResponseColumns(text, &columns, &names);
  if (rc != 0) {
    if (names != nullptr) std::abort();
    return 0;
  }
  if (columns < 0 || names == nullptr) std::abort();
  std::vector<std::string> cells;
  for (int i = 0; i < columns; ++i) {
    if (names[i] == nullptr) std::abort();
    cells.push_back(names[i]);
  }
  const std::string first = columns > 0 ? names[0] : "";
  freeAll(names, static_cast<size_t>(columns));

  // The same answer has rows: reading them cannot fail where the names were read.
  int rows = -1;
  char **array = nullptr;
  rc = parseSoapResponseIntoArray(text, &rows, columns, &array);
  if (rc != 0 || rows < 1 || array == nullptr) std::abort();
  const size_t total = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  std::vector<std::string> values;
  for (size_t i = 0; i < total; ++i) {
    if (array[i] == nullptr) std::abort();
    size_t n = std::strlen(array[i]);
    if (n > 0 && (array[i][n - 1] == ' ' || array[i][n - 1] == '\t')) std::abort();  // trimmed
    values.push_back(array[i]);
  }
  freeAll(array, total);

  char *value = nullptr;
  if (!first.empty() && parseChildValueFromSoapResponse("DATA", first.c_str(), text, &value) == 0)
    std::free(value);

  // Printed as kshcli prints: a table of the header and the rows shown, then a list of pairs.
  int shown = rows;
  if (maxRows > 0 && maxRows < shown) shown = maxRows;
  cells.insert(cells.end(), values.begin(), values.begin() + static_cast<long>(shown) * columns);
  std::vector<char *> ptrs;
  for (std::string &c : cells) ptrs.push_back(c.data());
  char **table = ptrs.data();
  (void)outputResourceData(nullptr, columns, 0, separator, "kuicliErr.xml", &table, 1,
                           columns > 0 ? static_cast<int>(cells.size()) / columns : 0);
  for (int r = 0; r < shown && columns > 0; ++r) {
    std::vector<char *> pairs;
    for (int c = 0; c < columns; ++c) {
      pairs.push_back(cells[static_cast<size_t>(c)].data());
      pairs.push_back(cells[static_cast<size_t>(columns) * (r + 1) + c].data());
    }
    char **list = pairs.data();
    (void)outputResourceData(nullptr, 2, 0, separator, "kuicliErr.xml", &list, 0, columns);
  }
  return 0;
}
