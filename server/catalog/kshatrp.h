// The attribute file parser: fills the catalog from the attribute files that describe the hub's
// tables. Each file is a list of entries of "keyword value" lines (application, table, object
// and attribute name, column, type, scale, enumerated values); the parser keeps the entry being
// read as its current item and turns it into a catalog column when the next entry begins or the
// file ends. It runs once per process under the catalog's once-control (WSQL_InitCatalog), and
// on its own catalog in tests and tools.
//
// Bad input never stops a scan: lines it cannot use are ignored, faulty entries are dropped,
// unreadable files are traced and skipped, and no field is written beyond its size (long values
// are cut to the field sizes below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class LinkedList;
class WSQL_Catalog;
class WSQL_Enum;

enum : size_t {
  WSQL_ATTR_LINE_SIZE = 1024,   // a line holds at most 1023 characters; longer ones come in pieces
  WSQL_ATTR_APPL_SIZE = 10,     // application: at most 9 characters
  WSQL_ATTR_TABLE_SIZE = 12,    // table and column names: at most 11 characters
  WSQL_ATTR_NAME_SIZE = 80,     // object and attribute names: at most 79 characters
};

// Result codes of the parser's operations.
enum : int {
  WSQL_ATTR_OK = 0,
  WSQL_ATTR_NOFILE = 2,      // no file open
  WSQL_ATTR_EOF = 5,         // end of file, or nothing pending
  WSQL_ATTR_NOSTORE = 7,     // the entry could not be stored (no memory)
  WSQL_ATTR_OPENFAIL = 8,    // the file could not be opened
};

class WSQL_AttrParser {
 public:
  // Fills catalog, or, when null, the process catalog WSQL_CatalogPtr (created on first use).
  explicit WSQL_AttrParser(WSQL_Catalog *catalog = nullptr);
  WSQL_AttrParser(const WSQL_AttrParser &) = delete;
  WSQL_AttrParser &operator=(const WSQL_AttrParser &) = delete;
  virtual ~WSQL_AttrParser();

  // Reads one file, dir/file (dir null: the default directory). Tables it creates record file
  // as their attribute file name. Returns 8 when the file cannot be opened, else 0; 7 when
  // there is no catalog (memory).
  virtual int parseFile(const char *dir, const char *file);
  // Reads every file of the directory (null: the default one) whose name contains "atr" or
  // "ATR", in ascending name order. Returns the status of the directory open (5 no such
  // directory, 6 unreadable), or of the last file parsed; a failing file does not stop the scan.
  virtual int parseDir(const char *dir);
  // Reads the text of one attribute file from memory, as parseFile would read it from disk;
  // file is the name recorded on new tables. Returns 0, or 7 when there is no catalog.
  int parseText(const char *file, const char *data, size_t len);

  // 0, or 8 when path cannot be opened for reading (traced).
  virtual int openFile(const char *path);
  // The next line into buffer (size bytes), its line feed removed: 0 with a line, 5 at the end,
  // 2 without an open file.
  virtual int getLine(char *buffer, int size);
  // 0, or 2 without an open file.
  virtual int closeFile();

  // "QV_ATTRLIB" when that variable is set, else "ATTRLIB".
  virtual const char *getDefaultEnv();
  // The value of QV_ATTRLIB, else of ATTRLIB, else ".".
  virtual const char *getDefaultDir();
  // Writes "dir/file" (dir null: the default directory) into out and returns out.c_str().
  virtual const char *getFullName(std::string &out, const char *dir, const char *file);

  // Handles one line (modified in place). Always 0 with the built-in handlers.
  virtual int parse(char *line);
  // Turns the current item into a catalog column. 5 when it lacks its column or attribute name
  // (nothing changes); 0 when stored or dropped as faulty; 2 or 7 when memory ran short.
  virtual int doPending();
  // Called for a line whose keyword is not known; does nothing and returns 0.
  virtual int handleUnknownElement(const char *keyword, const char *value);

  // Keyword handlers; each takes the trimmed value (modifiable) and returns 0.
  virtual int doEntry(char *value);
  virtual int doAttribute(char *value);
  virtual int doColumn(char *value);
  virtual int doTable(char *value);
  virtual int doType(char *value);
  virtual int doLength(char *value);
  virtual int doApplication(char *value);
  virtual int doOpGroup(char *value);
  virtual int doVale(char *value);
  virtual int doVali(char *value);
  virtual int doScale(char *value);

  // Drops leading blanks and trailing blanks, carriage returns and line feeds of the first
  // length characters of text (-1: the whole text), in place.
  static void trim(char *text, int length);
  static void toUpper(char *text);
  // Zeroes the whole current item (pending pairs are destroyed).
  void clearCurrentItem();
  // Ends the current entry: empties attribute and column name, adds length to offset, length
  // 4, type, errors and scale 0, destroys pending pairs. Application, object and table stay.
  void makeNewItem();

  WSQL_Catalog *catalog() const { return catalog_; }

 private:
  int ensureCatalog();
  int readLines();
  // One half of a "vale"/"vali" pair (vale: the vale half): starts a pending pair or completes it.
  int enumHalf(char *value, bool vale);

  std::string attributeFile_;   // name recorded on the tables this file creates
  FILE *file_ = nullptr;        // the open file, or null
  const char *memData_ = nullptr;  // in-memory source of parseText, or null
  size_t memLen_ = 0;
  size_t memPos_ = 0;
  WSQL_Catalog *catalog_ = nullptr;
  bool useProcessCatalog_ = false;

  // The current item.
  char application_[WSQL_ATTR_APPL_SIZE];
  char objectName_[WSQL_ATTR_NAME_SIZE];
  char attributeName_[WSQL_ATTR_NAME_SIZE];
  char tableName_[WSQL_ATTR_TABLE_SIZE];
  char columnName_[WSQL_ATTR_TABLE_SIZE];
  int32_t length_;
  int32_t offset_;
  int32_t type_;
  int32_t errors_;
  int32_t scale_;
  LinkedList *enums_;        // completed pairs, owned until handed to a column
  WSQL_Enum *pendingEnum_;   // a pair of which one half has been read
};
