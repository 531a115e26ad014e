// The attribute file parser.
#include "server/catalog/kshatrp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ksh_dir.h"
#include "platform/ksh_settings.h"
#include "platform/ksh_trace.h"
#include "common/kshlst.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshcvat.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshfold.h"
#include "server/catalog/kshtab.h"

KSH_TRACE_UNIT("kshatrp");

namespace {

// The keywords, each known by four characters, and their handlers, in look-up order.
struct ParseEntry {
  const char *keyword;
  int (WSQL_AttrParser::*handler)(char *value);
};

const ParseEntry _parseTable[] = {
    {"name", &WSQL_AttrParser::doAttribute}, {"colu", &WSQL_AttrParser::doColumn},
    {"tabl", &WSQL_AttrParser::doTable},     {"type", &WSQL_AttrParser::doType},
    {"appl", &WSQL_AttrParser::doApplication}, {"slng", &WSQL_AttrParser::doLength},
    {"entr", &WSQL_AttrParser::doEntry},     {"opgr", &WSQL_AttrParser::doOpGroup},
    {"vale", &WSQL_AttrParser::doVale},      {"vali", &WSQL_AttrParser::doVali},
    {"scal", &WSQL_AttrParser::doScale},     {nullptr, nullptr},
};

// The type numbers of the files and the hub type codes they stand for; 0 keeps the type.
struct TypeEntry {
  long number;
  int32_t code;
};

const TypeEntry kTypeTable[] = {
    {1, WSQL_COLTYPE_INTEGER}, {2, WSQL_COLTYPE_CHAR}, {3, WSQL_COLTYPE_CHAR},
    {4, WSQL_COLTYPE_INTEGER}, {5, WSQL_COLTYPE_CHAR}, {6, WSQL_COLTYPE_CHAR},
    {7, WSQL_COLTYPE_CHAR},    {8, WSQL_COLTYPE_CHAR}, {9, WSQL_COLTYPE_CHAR},
    {10, WSQL_COLTYPE_NCHAR},
};

// Applications whose entries survive faults: hidden entries (one fault) are kept as ordinary
// columns for these, and operation group 0 is no fault for the second list.
const char *const kKeepFaultyApps[] = {"O4SRV", "ZAB"};
const char *const kOpGroupZeroApps[] = {"O4SRV", "ZEW", "ZAB"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isTrimmed(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

template <size_t N>
bool inList(const char *const (&list)[N], const char *app) {
  for (const char *entry : list) {
    if (wsql_catalog::sameText(entry, app)) return true;
  }
  return false;
}

// A decimal number as the files write it: leading digits after an optional sign; anything else
// reads as 0. Values beyond the 32-bit range are held at its ends.
long decimal(const char *text) {
  errno = 0;
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return n;
}

// Copies at most size - 1 characters of text into a field of size bytes.
void copyField(char *field, size_t size, const char *text, size_t len) {
  if (len > size - 1) len = size - 1;
  memcpy(field, text, len);
  field[len] = '\0';
}

void copyField(char *field, size_t size, const char *text) { copyField(field, size, text, strlen(text)); }

bool contains(const char *name, const char *part) { return strstr(name, part) != nullptr; }

}  // namespace

WSQL_AttrParser::WSQL_AttrParser(WSQL_Catalog *catalog) : catalog_(catalog), useProcessCatalog_(catalog == nullptr) {
  enums_ = nullptr;
  pendingEnum_ = nullptr;
  clearCurrentItem();
}

WSQL_AttrParser::~WSQL_AttrParser() {
  clearCurrentItem();
  if (file_ != nullptr) (void)closeFile();
}

int WSQL_AttrParser::ensureCatalog() {
  if (catalog_ != nullptr) return 0;
  if (!useProcessCatalog_) return 7;
  if (WSQL_CatalogPtr == nullptr) WSQL_CatalogPtr = new (std::nothrow) WSQL_Catalog();
  catalog_ = WSQL_CatalogPtr;
  if (catalog_ == nullptr) {
    KSH_TRC_ERR("No memory for the attribute catalog");
    return 7;
  }
  return 0;
}

// ---- directory and files ---------------------------------------------------------------------

const char *WSQL_AttrParser::getDefaultEnv() {
  return KSH_SettingIsSet("QV_ATTRLIB") ? "QV_ATTRLIB" : "ATTRLIB";
}

const char *WSQL_AttrParser::getDefaultDir() {
  const char *dir = KSH_SettingText("QV_ATTRLIB");
  if (dir == nullptr) dir = KSH_SettingText("ATTRLIB");
  return dir != nullptr ? dir : ".";
}

const char *WSQL_AttrParser::getFullName(std::string &out, const char *dir, const char *file) {
  if (dir == nullptr) dir = getDefaultDir();
  out.assign(dir);
  out.push_back('/');
  out.append(file ? file : "");
  KSH_TRC(KSH_TRC_STEP, "Using %s as path to odi file", out.c_str());
  return out.c_str();
}

int WSQL_AttrParser::parseDir(const char *dir) {
  KSH_TRC_SCOPE("WSQL_AttrParser::parseDir");
  int rc = ensureCatalog();
  if (rc != 0) return flow.ret(rc);
  const char *envName = "";
  if (dir == nullptr) {
    envName = getDefaultEnv();
    dir = getDefaultDir();
  }
  KSH_TRC(KSH_TRC_DETAIL, "Read attr files in %s %s", envName, dir);

  KSH_Dir *listing = nullptr;
  rc = KSH_DirOpen(dir, &listing);
  if (rc != 0) {
    KSH_TRC_ERR("Unable to open directory %s, st=%d", dir, rc);
    return flow.ret(rc);
  }
  char name[KSH_DIR_NAME_MAX + 1];
  char path[4096];
  while (KSH_DirRead(listing, name, sizeof name) == 0) {
    trim(name, -1);
    if (!contains(name, "atr") && !contains(name, "ATR")) continue;
    if (KSH_DirPath(listing, path, sizeof path) == 0) trim(path, -1);
    else path[0] = '\0';
    rc = parseFile(path[0] != '\0' ? path : dir, name);
  }
  (void)KSH_DirClose(listing);
  return flow.ret(rc);
}

int WSQL_AttrParser::parseFile(const char *dir, const char *file) {
  KSH_TRC(KSH_TRC_STEP, "Reading %s", file ? file : "");
  int rc = ensureCatalog();
  if (rc != 0) return rc;
  std::string full;
  if (openFile(getFullName(full, dir, file)) != 0) return WSQL_ATTR_OPENFAIL;
  attributeFile_.assign(file ? file : "");
  rc = readLines();
  (void)closeFile();
  return rc;
}

int WSQL_AttrParser::parseText(const char *file, const char *data, size_t len) {
  int rc = ensureCatalog();
  if (rc != 0) return rc;
  attributeFile_.assign(file ? file : "");
  memData_ = data ? data : "";
  memLen_ = data ? len : 0;
  memPos_ = 0;
  rc = readLines();
  memData_ = nullptr;
  memLen_ = memPos_ = 0;
  return rc;
}

int WSQL_AttrParser::readLines() {
  clearCurrentItem();
  char line[WSQL_ATTR_LINE_SIZE];
  int rc = 0;
  while (getLine(line, sizeof line) == 0) {
    rc = parse(line);
    if (rc != 0) break;
  }
  (void)doPending();
  return rc;
}

int WSQL_AttrParser::openFile(const char *path) {
  if (file_ != nullptr) (void)closeFile();
  file_ = fopen(path, "r");
  if (file_ == nullptr) {
    KSH_TRC_ERR("Unable to open %s, errno=%d", path, errno);
    return WSQL_ATTR_OPENFAIL;
  }
  return 0;
}

int WSQL_AttrParser::getLine(char *buffer, int size) {
  if (buffer == nullptr || size < 2) return WSQL_ATTR_NOFILE;
  if (memData_ != nullptr) {
    if (memPos_ >= memLen_) return WSQL_ATTR_EOF;
    // Like fgets: up to size - 1 bytes, ending after a line feed.
    size_t room = static_cast<size_t>(size) - 1, n = 0;
    while (n < room && memPos_ < memLen_) {
      char c = memData_[memPos_++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    buffer[n] = '\0';
  } else {
    if (file_ == nullptr) return WSQL_ATTR_NOFILE;
    if (fgets(buffer, size, file_) == nullptr) return WSQL_ATTR_EOF;
  }
  size_t len = strlen(buffer);
  if (len > 0 && buffer[len - 1] == '\n') buffer[len - 1] = '\0';
  return 0;
}

int WSQL_AttrParser::closeFile() {
  if (file_ == nullptr) return WSQL_ATTR_NOFILE;
  fclose(file_);
  file_ = nullptr;
  return 0;
}

// ---- lines -----------------------------------------------------------------------------------

int WSQL_AttrParser::parse(char *line) {
  char *blank = line;
  while (*blank != '\0' && !isBlank(*blank)) ++blank;
  if (*blank == '\0') return 0;
  if (strlen(line) < 4) return 0;
  char *value = blank;
  while (isBlank(*value)) ++value;
  *blank = '\0';  // ends the keyword; the value starts after it

  char key[4] = {line[0], line[1], line[2], line[3]};
  for (int i = 1; i < 4; ++i) {
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
  }
  trim(value, -1);
  for (const ParseEntry *e = _parseTable; e->keyword != nullptr; ++e) {
    if (memcmp(e->keyword, key, 4) == 0) return (this->*(e->handler))(value);
  }
  return handleUnknownElement(line, value);
}

int WSQL_AttrParser::handleUnknownElement(const char *, const char *) { return 0; }

void WSQL_AttrParser::trim(char *text, int length) {
  if (text == nullptr) return;
  size_t len = strlen(text);
  if (length >= 0 && static_cast<size_t>(length) < len) len = static_cast<size_t>(length);
  size_t start = 0;
  while (start < len && isBlank(text[start])) ++start;
  size_t end = len;
  while (end > start && isTrimmed(text[end - 1])) --end;
  if (start > 0) memmove(text, text + start, end - start);
  text[end - start] = '\0';
}

void WSQL_AttrParser::toUpper(char *text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) *text = static_cast<char>(wsql_catalog::foldUpper(*text));
}

// ---- keyword handlers ------------------------------------------------------------------------

int WSQL_AttrParser::doAttribute(char *value) {
  trim(value, -1);
  char *attribute = value;
  char *dot = strchr(value, '.');
  if (dot != nullptr) {
    copyField(objectName_, sizeof objectName_, value, static_cast<size_t>(dot - value));
    attribute = dot + 1;
    if (strchr(attribute, '.') != nullptr) {
      if (errors_ < 1000000) ++errors_;
      KSH_TRC(KSH_TRC_DETAIL, "Invalid attribute - %s", attribute);
    }
  }
  (void)WSQL_ConvertAttr(attribute);
  copyField(attributeName_, sizeof attributeName_, attribute);
  return 0;
}

int WSQL_AttrParser::doColumn(char *value) {
  trim(value, -1);
  toUpper(value);
  copyField(columnName_, sizeof columnName_, value);
  return 0;
}

int WSQL_AttrParser::doTable(char *value) {
  trim(value, -1);
  toUpper(value);
  size_t len = 0;
  while (value[len] != '\0' && !isBlank(value[len])) ++len;
  copyField(tableName_, sizeof tableName_, value, len);
  return 0;
}

int WSQL_AttrParser::doType(char *value) {
  long number = decimal(value);
  if (number == 0) return 0;
  for (const TypeEntry &t : kTypeTable) {
    if (t.number == number) {
      type_ = t.code;
      return 0;
    }
  }
  KSH_TRC_ERR("Unknown column type %s.%s type=%s", application_, tableName_, value);
  return 0;
}

int WSQL_AttrParser::doLength(char *value) {
  length_ = static_cast<int32_t>(decimal(value));
  return 0;
}

int WSQL_AttrParser::doApplication(char *value) {
  trim(value, -1);
  toUpper(value);
  copyField(application_, sizeof application_, value);
  return 0;
}

int WSQL_AttrParser::doOpGroup(char *value) {
  if (decimal(value) == 0 && !inList(kOpGroupZeroApps, application_) && errors_ < 1000000) ++errors_;
  return 0;
}

int WSQL_AttrParser::doEntry(char *value) {
  (void)doPending();
  trim(value, -1);
  if (wsql_catalog::sameText(value, "ATTR")) return 0;
  // Faults only decide whether the entry is kept; the count is held well below overflow for
  // files that repeat entry lines without ever completing an entry.
  if (errors_ < 1000000) errors_ += wsql_catalog::sameText(value, "HIDDEN") ? 1 : 2;
  return 0;
}

int WSQL_AttrParser::doScale(char *value) {
  scale_ = static_cast<int32_t>(decimal(value));
  return 0;
}

// "vale" and "vali" lines come in twos, in either order: the first starts a pending pair, the
// second completes it. A pair that cannot be completed (the same half twice) is dropped.
int WSQL_AttrParser::doVale(char *value) { return enumHalf(value, true); }

int WSQL_AttrParser::doVali(char *value) { return enumHalf(value, false); }

int WSQL_AttrParser::enumHalf(char *value, bool vale) {
  trim(value, -1);
  if (pendingEnum_ == nullptr) {
    pendingEnum_ = new (std::nothrow) WSQL_Enum(vale ? value : nullptr, vale ? nullptr : value);
    return 0;
  }
  WSQL_Enum *pair = pendingEnum_;
  pendingEnum_ = nullptr;
  if ((vale ? pair->addVale(value) : pair->addVali(value)) != 0) {
    delete pair;
    return 0;
  }
  if (enums_ == nullptr) enums_ = new (std::nothrow) LinkedList(destroy_WSQL_Enum);
  if (enums_ == nullptr || enums_->AppendEntry(pair) != 0) delete pair;
  return 0;
}

// ---- entries ---------------------------------------------------------------------------------

int WSQL_AttrParser::doPending() {
  if (columnName_[0] == '\0' || attributeName_[0] == '\0') return WSQL_ATTR_EOF;
  if (errors_ > 0 && !(errors_ == 1 && inList(kKeepFaultyApps, application_))) {
    makeNewItem();
    return 0;
  }
  if (catalog_ == nullptr) {
    makeNewItem();
    return WSQL_ATTR_NOSTORE;
  }

  std::string qualified;
  qualified.reserve(sizeof application_ + sizeof tableName_);
  qualified.append(application_).push_back('.');
  qualified.append(tableName_);
  WSQL_Table *table = catalog_->GetTable(qualified.c_str());
  if (table == nullptr) {
    table = new (std::nothrow) WSQL_Table(qualified.c_str(), objectName_, attributeFile_.c_str());
    if (table == nullptr) {
      makeNewItem();
      return WSQL_ATTR_NOSTORE;
    }
    KSH_TRC(KSH_TRC_CATALOG, "Add table: %s[%s]", table->TableName(), table->ObjectName());
    if (catalog_->AddTable(table) != 0) {
      delete table;
      makeNewItem();
      return WSQL_ATTR_NOSTORE;
    }
  }

  WSQL_Column *column = new (std::nothrow) WSQL_Column(columnName_, attributeName_, false);
  if (column == nullptr) {
    makeNewItem();
    return WSQL_ATTR_NOSTORE;
  }
  column->SetType(type_);
  column->SetEnums(enums_);
  enums_ = nullptr;
  column->SetScale(scale_);
  int rc = table->AppendColumn(column);
  if (rc != 0) delete column;
  makeNewItem();
  return rc;
}

void WSQL_AttrParser::makeNewItem() {
  attributeName_[0] = '\0';
  columnName_[0] = '\0';
  // The offset is informational; it is held at the 32-bit range rather than wrapping.
  int64_t offset = static_cast<int64_t>(offset_) + length_;
  if (offset > INT32_MAX) offset = INT32_MAX;
  if (offset < INT32_MIN) offset = INT32_MIN;
  offset_ = static_cast<int32_t>(offset);
  length_ = 4;
  type_ = 0;
  errors_ = 0;
  scale_ = 0;
  delete enums_;
  enums_ = nullptr;
  delete pendingEnum_;
  pendingEnum_ = nullptr;
}

void WSQL_AttrParser::clearCurrentItem() {
  delete enums_;
  delete pendingEnum_;
  memset(application_, 0, sizeof application_);
  memset(objectName_, 0, sizeof objectName_);
  memset(attributeName_, 0, sizeof attributeName_);
  memset(tableName_, 0, sizeof tableName_);
  memset(columnName_, 0, sizeof columnName_);
  length_ = offset_ = type_ = errors_ = scale_ = 0;
  enums_ = nullptr;
  pendingEnum_ = nullptr;
}
