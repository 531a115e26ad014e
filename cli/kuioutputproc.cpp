// Tabular output: widths from the longest text of each column, headers from the catalogs.
#include "cli/kuioutputproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksh_icu.h"
#include "platform/ksh_locale.h"
#include "platform/ksh_trace.h"
#include "cli/kuierrorproc.h"

// Prints flat arrays of strings to stdout, measuring first and writing second so that fields can
// be aligned. outputResourceData hands its data to printTable or printKeyValues, which look for
// nulls that rule out printing while they measure. vOutputResourceData measures only its labels up
// front and meets its values as it prints them. The code page is looked up once per call by
// countCodepage and passed on to chars and printPadded. Catalog texts are held in Text, so early
// returns free them too, while the data strings stay with the caller.
KSH_TRACE_UNIT("kuioutputproc");

namespace {

// The deleter is free, so a Text may only take over memory of the C allocator, here the result of
// displayMsg or a strdup copy.
struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The code page that texts are counted in: the terminal's.
std::string countCodepage() {
  KSH_Locale loc;
  // When the process locale cannot be read, counting goes on in the default code page instead of
  // failing the output.
  int cp = KSH_GetProcessLocale(&loc) == 0 ? loc.codepage : KSH_CP_DEFAULT;
  return KSH_CodepageName(cp);
}

size_t chars(const char *text, const std::string &cp) {
  // strlen supplies bytes and the result is characters: in UTF-8 a word of three letters, one of
  // them two bytes long, is 4 bytes but counts as 3.
  return text == nullptr ? 0 : KSH_IcuCharCount(text, std::strlen(text), cp.c_str());
}

// Prints text filled with blanks to width characters.
void printPadded(const char *text, size_t width, const std::string &cp) {
  std::fputs(text, stdout);
  // The count starts at the text's own length, so "hub" in a width of 7 gets four blanks; a text
  // as wide as the column or wider gets none and is not cut.
  for (size_t n = chars(text, cp); n < width; ++n) std::fputc(' ', stdout);
}

Text headerText(const char *key, const char *catalogFile) {
  return Text(displayMsg(key, nullptr, catalogFile, 0, 0, 1));
}

int printTable(char **keys, int columns, int showHeader, char separator, const char *catalogFile, char **data,
               int rows) {
  const std::string cp = countCodepage();
  const bool padded = separator == 0;
  const char sep = padded ? ' ' : separator;
  std::vector<size_t> width(static_cast<size_t>(columns), 0);
  std::vector<Text> headers(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    if (showHeader) {
      if (keys == nullptr || keys[c] == nullptr) {
        KSH_TRC_ERR("ERROR - header key [%d] is NULL", c);
        KSH_TRC_ERR("numColumns = [%d] rowCount = [%d]", columns, rows);
        // One missing header drops the header line for the whole table. The loop still goes on,
        // because the cells of this and the later columns have yet to be measured and checked.
        showHeader = 0;
      } else {
        headers[c] = headerText(keys[c], catalogFile);
        if (!headers[c]) {
          KSH_TRC_ERR("ERROR - displayMsg returned a NULL header message for header element [%d]", c);
          KSH_TRC_ERR("numColumns = [%d] rowCount = [%d]", columns, rows);
          showHeader = 0;
        } else {
          width[c] = chars(headers[c].get(), cp);
        }
      }
    }
    // This scan matters for unpadded output too, although the widths go unused there: it finds a
    // null cell before anything is printed, and printLine later passes the cells on without a
    // check.
    for (int r = 0; r < rows; ++r) {
      const char *v = data[r * columns + c];
      if (v == nullptr) {
        KSH_TRC_ERR("ERROR - NULL resource value for array element [%d]", r * columns + c);
        return 0;
      }
      size_t n = chars(v, cp);
      // With the header "Name" and the cells "hub" and "server1" the width starts at 4, stays 4
      // and ends at 7.
      if (n > width[c]) width[c] = n;
    }
  }
  // textOf maps a column number to its text, so the header and the data rows share the same
  // padding and separators. The separator stands only between columns, but the last column is
  // padded as well, so a padded line can end in blanks.
  auto printLine = [&](auto textOf) {
    for (int c = 0; c < columns; ++c) {
      if (padded)
        printPadded(textOf(c), width[c], cp);
      else
        std::fputs(textOf(c), stdout);
      if (c + 1 < columns) std::fputc(sep, stdout);
    }
    std::fputc('\n', stdout);
  };
  if (showHeader) printLine([&](int c) { return static_cast<const char *>(headers[c].get()); });
  for (int r = 0; r < rows; ++r) printLine([&](int c) { return static_cast<const char *>(data[r * columns + c]); });
  std::fflush(stdout);
  return 0;
}

int printKeyValues(char separator, char **data, int rows) {
  const std::string cp = countCodepage();
  const bool padded = separator == 0;
  const char sep = padded ? ':' : separator;
  KSH_TRC(KSH_TRC_STEP, "Number of rows returned in outputProc %d", rows);
  KSH_TRC(KSH_TRC_STEP, "Number of column returned in outputProc %d", 2);
  size_t width = 0;
  // Keys sit at the even indexes and each value directly behind its key. This pass must finish
  // before the first line is printed, so that a null key leaves no partial list behind.
  for (int r = 0; r < rows; ++r) {
    const char *key = data[r * 2];
    if (key == nullptr) {
      KSH_TRC_ERR("ERROR - NULL resource value for array element [%d]", r * 2);
      return 0;
    }
    size_t n = chars(key, cp);
    if (n > width) width = n;
  }
  KSH_TRC(KSH_TRC_STEP, "OUT Number of Tabs returned in outputProc %zu", width);
  for (int r = 0; r < rows; ++r) {
    // Unlike a null key, a null value does not stop the list; its line shows the key and separator
    // with nothing after them.
    const char *value = data[r * 2 + 1] != nullptr ? data[r * 2 + 1] : "";
    if (padded) {
      // With the keys "Host" and "Port number" the width is 11, so "Host" is followed by seven
      // blanks before the colon.
      printPadded(data[r * 2], width, cp);
      std::printf("%c%c", sep, ' ');
    } else {
      std::printf("%s%c", data[r * 2], sep);
    }
    std::printf("%s\n", value);
  }
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int outputResourceData(char ***headerKeys, int columnCount, int showHeader, char separator, const char *catalogFile,
                       char ***data, int layout, int rowCount) {
  KSH_TRC_ENTRY("outputResourceData");
  // Negative counts have to stop here, because printTable casts columns to size_t for its vectors,
  // where -1 would become a huge size. A rowCount of 0 passes: a table can then still print its
  // header line, and a list its closing empty line.
  if (data == nullptr || *data == nullptr || rowCount < 0 || columnCount < 0) {
    if (rowCount > 0) KSH_TRC_ERR("ERROR - no resource data for %d rows", rowCount);
    return 0;
  }
  int rc = layout == 1 ? printTable(headerKeys != nullptr ? *headerKeys : nullptr, columnCount, showHeader,
                                    separator, catalogFile, *data, rowCount)
                       : printKeyValues(separator, *data, rowCount);
  KSH_TRC_EXIT("outputResourceData", rc);
  return rc;
}

int vOutputResourceData(char ***headerKeys, const char *catalogFile, int entryCount, int linesPerEntry,
                        char ***data, char separator) {
  KSH_TRC_ENTRY("vOutputResourceData");
  const std::string cp = countCodepage();
  char **keys = headerKeys != nullptr ? *headerKeys : nullptr;
  char **values = data != nullptr ? *data : nullptr;
  // This check must come before the cast to size_t that sizes labels.
  if (linesPerEntry < 0 || entryCount < 0) return 1;
  std::vector<Text> labels(static_cast<size_t>(linesPerEntry));
  size_t width = 0;
  for (int l = 0; l < linesPerEntry; ++l) {
    if (keys == nullptr || keys[l] == nullptr) {
      KSH_TRC_ERR("ERROR - header key [%d] is NULL", l);
      KSH_TRC_ERR("numEntries = [%d] rowsPerEntry = [%d]", entryCount, linesPerEntry);
      return 1;
    }
    labels[l] = headerText(keys[l], catalogFile);
    if (!labels[l]) {
      KSH_TRC_ERR("ERROR - displayMsg returned a NULL header message for header element [%d]", l);
      // A text missing from the catalog becomes an empty label and the output goes on, whereas
      // printTable gives up its header line in that case. A missing key above ends the call before
      // anything is printed.
      labels[l] = Text(strdup(""));
      if (!labels[l]) return 1;
    }
    size_t n = chars(labels[l].get(), cp);
    if (n > width) width = n;
  }
  const bool padded = separator == 0;
  const char sep = padded ? ':' : separator;
  int rc = 0;
  for (int e = 0; e < entryCount && rc == 0; ++e) {
    for (int l = 0; l < linesPerEntry; ++l) {
      const char *v = values != nullptr ? values[e * linesPerEntry + l] : nullptr;
      if (v == nullptr) {
        KSH_TRC_ERR("NULL resource value for array element [%d]", e * linesPerEntry + l);
        rc = 1;
        break;
      }
      if (padded) {
        printPadded(labels[l].get(), width, cp);
        std::printf("%c%c%s\n", sep, ' ', v);
      } else {
        std::printf("%s%c%s\n", labels[l].get(), sep, v);
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  KSH_TRC_EXIT("vOutputResourceData", rc);
  return rc;
}
