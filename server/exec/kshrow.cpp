// Result rows and columns: matches the output columns with the catalog once per answer, then
// writes each fetched row straight into the response buffer. The row path allocates nothing per
// row: values are converted on the stack and appended in place.
#include "server/exec/kshrow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/kshesc.h"
#include "common/kshjson.h"
#include "common/kshrc.h"
#include "platform/ksh_trace.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshtab.h"
#include "server/hub/kshdsr.h"
#include "server/hub/kshnodesrc.h"
#include "server/exec/kshreq.h"
#include "server/request/kshhttp.h"
#include "server/hub/kshhub.h"

// Turns fetched hub rows into XML ROW elements or JSON objects in the server's response buffer.
// cacheAttributes runs first for each answer and fills columns_ with names, scales and
// enumerations. writeRowAs then reads columns_ by position for each row, sizes the worst case and
// writes through a RowOut cursor. RESULTS values in XML answers leave that cursor for
// writeResultColumn, which appends to the same buffer itself. The JSON functions at the end drive
// the whole sequence of open, fetch, write and close.
KSH_TRACE_UNIT("kshrow");

namespace {

// Limits the stack copy in writeRowAs, the trimmed text taken from a column and the per-column
// estimate of columnBound. Raising it enlarges the stack frame and the room reserved for wide
// columns.
constexpr size_t kValueMax = 5055;  // value working text: 5056 bytes with the terminator
constexpr size_t kTitleMax = 255;
constexpr size_t kNodeMax = 32;

const char kDtNumber[] = " dt=\"number\"";
// The JSON twin of a hub time stamp column: the attribute's name with this suffix.
const char kIsoSuffix[] = "_ISO8601";


// Works backwards from the end. For "AB" padded to 16, the last eight bytes are blank, so n drops
// to 8; the next word holds "AB" and stops the fast loop, and the byte loop ends at 2. An
// all-blank value gives 0. The memcpy keeps the eight-byte read valid at any alignment.
size_t trimmedLength(const char *data, size_t n) {
  // Fixed-width hub columns are mostly padding: skip it eight blanks at a time.
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, data + n - 8, 8);
    if (w != 0x2020202020202020ull) break;
    n -= 8;
  }
  while (n > 0 && data[n - 1] == ' ') --n;
  return n;
}

// Characters that make a text CDATA: " & ' < > and control characters but tab, LF, CR.
struct CDataTable {
  bool special[256];
  CDataTable() : special() {
    for (int c = 0; c < 0x20; ++c) special[c] = c != '\t' && c != '\n' && c != '\r';
    special[0x7F] = true;
    for (unsigned char c : {'"', '&', '\'', '<', '>'}) special[c] = true;
  }
};
const CDataTable kCData;

// Copies up to cap characters into out (terminated); returns the copied length.
size_t boundedCopy(char *out, size_t cap, const char *data, size_t n) {
  // The terminator goes at out[n], which may be out[cap], so the destination must have cap + 1
  // bytes. A longer value is cut without notice.
  if (n > cap) n = cap;
  memcpy(out, data, n);
  out[n] = '\0';
  return n;
}

}  // namespace

// Converts a 16-digit hub time stamp: three digits of years since 1900, two each for month, day,
// hour, minute and second, then three of milliseconds. "1240229134501250" gives 1900 + 124 = 2024
// and the text "2024-02-29T13:45:01.250". Any refusal returns 0 before out is touched, so callers
// can treat 0 as "no ISO form".
size_t WSQL_HubTimeToIso(const char *text, size_t n, char *out, size_t cap) {
  if (n != 16 || cap < 24) return 0;
  int d[16];
  for (size_t i = 0; i < 16; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    d[i] = text[i] - '0';
  }
  int year = 1900 + d[0] * 100 + d[1] * 10 + d[2];
  int month = d[3] * 10 + d[4], day = d[5] * 10 + d[6];
  int hour = d[7] * 10 + d[8], minute = d[9] * 10 + d[10], second = d[11] * 10 + d[12];
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59)
    return 0;
  // The day table allows 29 days in February for every year, so 29 February needs this second
  // test. It passes for 2000 but is refused for 1900, which is divisible by 100 and not by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return 0;
  // Written by hand: this runs once per time stamp of every JSON row.
  out[0] = static_cast<char>('0' + year / 1000);
  out[1] = static_cast<char>('0' + year / 100 % 10);
  out[2] = static_cast<char>('0' + year / 10 % 10);
  out[3] = static_cast<char>('0' + year % 10);
  const char pattern[] = "-MM-DDTHH:MM:SS.mmm";
  // The pattern has 19 characters and a terminator, filling out[4] to out[23]. The separators are
  // therefore in place already, and the loop below replaces only the letter pairs.
  memcpy(out + 4, pattern, sizeof pattern);
  const int pairs[5][2] = {{5, 3}, {8, 5}, {11, 7}, {14, 9}, {17, 11}};  // out position, text position
  for (const auto &pr : pairs) {
    out[pr[0]] = text[pr[1]];
    out[pr[0] + 1] = text[pr[1] + 1];
  }
  memcpy(out + 20, text + 13, 3);
  out[23] = '\0';
  return 23;
}

bool WSQL_IsHubTimeColumn(const char *column) {
  if (column == nullptr) return false;
  static const char *const kNames[] = {"TIMESTAMP", "WRITETIME", "LCLTMSTMP", "GBLTMSTMP", "LSTDATE"};
  for (const char *name : kNames)
    if (strcasecmp(column, name) == 0) return true;
  size_t n = strlen(column);
  // Other names ending in TMSTMP in any case also count, provided at least one character comes
  // before the suffix.
  return n > 6 && strcasecmp(column + n - 6, "TMSTMP") == 0;
}

bool WSQL_IsXmlName(const char *text) {
  if (!text) return false;
  unsigned char c = static_cast<unsigned char>(*text);
  // An empty text fails here because its terminator is no letter. Only ASCII letters, digits and
  // three punctuation marks pass, so a name with a colon or a byte above 0x7F is refused.
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  for (const char *p = text + 1; *p; ++p) {
    c = static_cast<unsigned char>(*p);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  }
  return true;
}

bool WSQL_NeedsCData(const char *text, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  // Bytes from 0x80 up are not marked in the table, so text in national characters alone does not
  // ask for CDATA.
  for (size_t i = 0; i < n; ++i)
    if (kCData.special[p[i]]) return true;
  return false;
}

int WSQL_AppendCData(WSQL_ResponseBuffer *buffer, const char *text, size_t n) {
  int rc = buffer->append("<![CDATA[", 9);
  // start marks the first byte not yet written. Ordinary bytes are only passed over, and the
  // pending run goes out in one append when a byte needs treatment or the text ends.
  size_t start = 0;
  for (size_t i = 0; i < n && rc == 0; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool bad = (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    bool split = c == ']' && i + 2 < n && text[i + 1] == ']' && text[i + 2] == '>';
    if (!bad && !split) continue;
    rc |= buffer->append(text + start, i - start);
    if (bad) {
      rc |= buffer->append(" ", 1);
      start = i + 1;
    } else {
      // A "]]>" inside the text would end the section early, so it is divided between two
      // sections: "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>". The inserted piece already
      // contains all three characters, which is why start moves past them and i skips two.
      rc |= buffer->append("]]]]><![CDATA[>", 15);
      start = i + 3;
      i += 2;
    }
  }
  if (rc == 0 && start < n) rc |= buffer->append(text + start, n - start);
  rc |= buffer->append("]]>", 3);
  return rc ? 1 : 0;
}

// Rebuilds a value in which semicolons were replaced by terminators. The memory after value must
// hold at least cuts further terminated pieces, since nothing here can detect the end: "a", "b"
// and "c" in a row with cuts = 2 give "a;b;c". Null gives an empty string.
std::string WSQL_JoinCutValue(const char *value, int cuts) {
  std::string out = value ? value : "";
  const char *p = value;
  for (int i = 0; p && i < cuts; ++i) {
    p += strlen(p) + 1;
    out += ';';
    out += p;
  }
  return out;
}

// ---- WSQL_Request: columns and rows ----

WSQL_Column *WSQL_Request::unknownColumn() {
  // One object serves every request in the process, so callers must not change it or delete it.
  // cacheAttributes sets the hub's type only on real columns, before it falls back to this one.
  static WSQL_Column placeholder("UNKNOWN", "UNKNOWN", false);
  return &placeholder;
}

int WSQL_Request::getInt(const char *data, int length) {
  const unsigned char *d = reinterpret_cast<const unsigned char *>(data);
  // Assembles the bytes by shifts, so the result does not depend on the machine's byte order or on
  // alignment. The signed casts extend the sign: the two bytes FF FE give -2. The four-byte case
  // shifts unsigned values to keep the top byte out of a signed shift.
  switch (length) {
    case 1:
      return static_cast<signed char>(d[0]);
    case 2:
      return static_cast<int16_t>((d[0] << 8) | d[1]);
    case 4:
      return static_cast<int32_t>((static_cast<uint32_t>(d[0]) << 24) | (static_cast<uint32_t>(d[1]) << 16) |
                                  (static_cast<uint32_t>(d[2]) << 8) | d[3]);
    default:
      return 0;
  }
}

void WSQL_Request::cacheAttributes(const sqlda *out) {
  // Entries must stay in output order, because writeRowAs finds a column's entry by its index
  // alone. Clearing first drops the entries of an earlier answer, and a null descriptor leaves the
  // list empty.
  columns_.clear();
  if (!out) return;
  int n = out->sqld;
  columns_.reserve(n);
  for (int i = 0; i < n; ++i) {
    const sqlvar &v = out->sqlvar[i];
    char name[31];
    // The descriptor's name is counted, not terminated, so it is held to 30 characters and copied
    // before strchr can search it.
    int len = v.namelen < 0 ? 0 : (v.namelen > 30 ? 30 : v.namelen);
    memcpy(name, v.name, len);
    name[len] = '\0';
    // A qualified name such as "T.COL" is looked up as "COL"; only the part up to the first dot is
    // removed.
    const char *dot = strchr(name, '.');
    const char *col = dot ? dot + 1 : name;
    WSQL_Column *c = table_ ? table_->GetColumn(col) : nullptr;
    if (c) {
      // Shared catalog columns: written only when the hub reports a different type.
      if (c->GetType() != v.sqltype) c->SetType(v.sqltype);
    } else if (table_ && table_->dynamicAdd()) {
      c = new (std::nothrow) WSQL_Column(col, col, false);
      if (c) {
        c->SetType(v.sqltype);
        KSH_TRC(KSH_TRC_STEP, "Dynamically added column %s to table %s : type %d", col, table_->TableName(),
                static_cast<int>(v.sqltype));
        // Several requests may learn the same column of a shared table at once: the table keeps
        // one (c is then the column already there, or null when memory ran short).
        c = table_->AppendColumnIfAbsent(c);
      }
    }
    // Reached when the table is missing, when it does not take new columns, or when memory ran
    // short. The entry is still added under the placeholder's name, so the positions of the
    // columns behind it do not shift.
    if (!c) {
      KSH_TRC_ERR("Unable to find attr: %s", col);
      c = unknownColumn();
    }
    // attr points into the catalog column, so the column must outlive columns_. A column without
    // an attribute name is written under its column name.
    WSQL_RowColumn rc{c, c->AttrName() ? c->AttrName() : c->ColName(), 0, c->GetScale(),
                      strcmp(c->ColName(), "RESULTS") == 0, {}};
    rc.attrLen = strlen(rc.attr);
    rc.timestamp = WSQL_IsHubTimeColumn(c->ColName());
    // The JSON member names, escaped once per answer rather than once per row.
    KSH_JsonAppendString(&rc.jsonKey, rc.attr, rc.attrLen);
    rc.jsonKey += ':';
    if (rc.timestamp) {
      // The twin's key starts with the separating comma and ends with the opening quote of its
      // value: for attribute "Time" it is ,"Time_ISO8601":" and the row writer adds only the
      // converted time and a closing quote. A row without a valid time can then leave the twin out
      // entirely.
      rc.jsonTwinKey = ",";
      KSH_JsonAppendString(&rc.jsonTwinKey, (std::string(rc.attr, rc.attrLen) + kIsoSuffix).c_str());
      rc.jsonTwinKey += ":\"";
    }
    if (c->Enumerated()) {
      LinkedListIter it(c->Enums());
      while (WSQL_Enum *e = static_cast<WSQL_Enum *>(it.Next())) rc.enums.emplace_back(e->Vali(), e->Vale());
    }
    columns_.push_back(std::move(rc));
  }
}

namespace {

// The text of value through the column's enumerations (case-insensitive raw value), or value.
const char *enumerate(const WSQL_RowColumn &c, const char *value) {
  // The first match wins. Without a match the very pointer passed in is returned, and writeRowAs
  // compares pointers to tell a translated value from an untranslated one.
  for (const auto &e : c.enums)
    if (strcasecmp(e.first, value) == 0) return e.second;
  return value;
}

// Decimal text of v, with scale implied decimals ("%.*lf" of v / 10^scale for the scales an
// int can carry). Returns the length.
int formatScaled(char *out, size_t cap, int v, int scale) {
  // Scales 1 to 18 are done in integer arithmetic, without rounding; other nonzero scales go
  // through floating point. For v = -5 and scale 2, tmp receives '5', '0', '.', '0', '-' and is
  // read backwards as "-0.05".
  if (scale <= 0 || scale > 18) {
    if (scale == 0) return snprintf(out, cap, "%d", v);
    return snprintf(out, cap, "%.*lf", scale, v / pow(10.0, scale));
  }
  // Digits from the right: scale decimals, the point, then at least one integer digit.
  uint64_t a = v < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
  char tmp[48];
  int n = 0;
  for (int i = 0; i < scale; ++i) {
    tmp[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  }
  tmp[n++] = '.';
  do {
    tmp[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a);
  if (v < 0) tmp[n++] = '-';
  int len = 0;
  while (n && static_cast<size_t>(len) + 1 < cap) out[len++] = tmp[--n];
  out[len] = '\0';
  return len;
}

int formatInt(char *out, int v) {
  char tmp[16];
  int n = 0;
  // Negating as unsigned also works for the smallest int, whose magnitude does not fit in an int.
  // That value is the longest output, 11 characters, so out needs 12 bytes.
  uint32_t a = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a);
  int len = 0;
  if (v < 0) out[len++] = '-';
  while (n) out[len++] = tmp[--n];
  out[len] = '\0';
  return len;
}

}  // namespace

namespace {

// Writes a row straight into the response buffer: room for the row's worst case is made once,
// then the pieces are copied without further checks and the length is counted at the end. NUL
// bytes are dropped (XML cannot carry them), so the count is exact.
class RowOut {
 public:
  explicit RowOut(WSQL_ResponseBuffer *b) : b_(b) {}
  // Terminates and counts what was written when a caller leaves early. After an explicit commit
  // this does nothing, since p_ is null by then.
  ~RowOut() { commit(); }
  RowOut(const RowOut &) = delete;
  RowOut &operator=(const RowOut &) = delete;

  // need must cover everything written until the next commit, because the writing methods do not
  // check for space. One byte more is requested for the terminator. On failure p_ stays unset and
  // nothing may be written.
  int begin(size_t need) {
    if (b_->getBuffer() == nullptr || b_->freeSpace() < need + 1) {
      if (b_->reallocBuffer(need + 1) != 0 || b_->freeSpace() < need + 1) return 1;
    }
    // Taken only after a possible reallocation, which may move the buffer.
    p_ = b_->getBuffer() + b_->getLength();
    return 0;
  }
  void commit() {
    if (!p_) return;
    *p_ = '\0';
    // The buffer learns its new length only here. Until then its own length is out of date, so
    // nothing else may append to it while a row is being written.
    b_->recalc();
    p_ = nullptr;
  }
  // Text of our own (tags, names, numbers): copied as it is.
  int raw(const char *s, size_t n) {
    put(s, n);
    return 0;
  }
  // Data of the hub: NUL bytes dropped.
  int append(const char *s, size_t n) {
    if (memchr(s, '\0', n) == nullptr) {
      put(s, n);
      return 0;
    }
    for (size_t i = 0; i < n; ++i)
      if (s[i] != '\0') *p_++ = s[i];
    return 0;
  }
  int appendEscaped(const char *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      size_t len = 0;
      const char *rep = KSH_XmlEntity(static_cast<unsigned char>(s[i]), KSH_ESC_ALL | KSH_ESC_DROP_NUL, &len);
      if (rep == nullptr) *p_++ = s[i];
      else put(rep, len);
    }
    return 0;
  }
  // A JSON string: quoted, escaped, NUL bytes dropped, bytes that are not UTF-8 replaced.
  int jsonString(const char *s, size_t n) {
    *p_++ = '"';
    // The escaper writes straight at the cursor and returns the number of bytes it produced, so
    // the room reserved by begin must cover the expansion.
    p_ += KSH_JsonEscape(s, n, p_);
    *p_++ = '"';
    return 0;
  }
  // The CDATA form of WSQL_AppendCData, in place.
  int cdata(const char *s, size_t n) {
    put("<![CDATA[", 9);
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == ']' && i + 2 < n && s[i + 1] == ']' && s[i + 2] == '>') {
        // Three characters become 15 bytes, five for each, which stays within the six per
        // character that columnBound reserves.
        put("]]]]><![CDATA[>", 15);
        i += 2;
      } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        *p_++ = ' ';
      } else {
        *p_++ = static_cast<char>(c);
      }
    }
    put("]]>", 3);
    return 0;
  }

 private:
  void put(const char *s, size_t n) {
    memcpy(p_, s, n);
    p_ += n;
  }
  WSQL_ResponseBuffer *b_;
  char *p_ = nullptr;
};

// Worst case of one column's element: tags, the number attribute, and a value of up to length
// characters (or an enumeration or number text) escaped at 6 bytes a character.
size_t columnBound(size_t attrLen, int length) {
  size_t v = length < 0 ? 0 : static_cast<size_t>(length);
  if (v > kValueMax) v = kValueMax;
  // The floor serves short columns whose written text is longer than the raw data, such as a
  // number or the name an enumeration gives it. A four-byte column with a seven-character name
  // reserves 14 + 32 + 576 + 24 = 646 bytes.
  if (v < 96) v = 96;
  return 2 * attrLen + 32 + 6 * v + 24;
}

}  // namespace

int WSQL_Request::writeRow(const sqlda *out) { return writeRowAs(out, false); }

int WSQL_Request::writeRowJson(const sqlda *out) { return writeRowAs(out, true); }

// One row in either form. The values are worked out once; only the syntax around them differs:
// XML elements named after the attributes (numbers marked dt="number"), or one JSON object whose
// numbers are JSON numbers and whose hub time stamps have an ISO 8601 twin.
int WSQL_Request::writeRowAs(const sqlda *out, bool json) {
  // Needs a request with a server; hub-cache requests have none and cannot use the row writers.
  WSQL_ResponseBuffer *wb = server_->getBuffer();
  if (!wb) return 1;
  const char *tname = table_ ? table_->TableName() : "";
  bool systables = strcmp(tname, "SYSTEM.SYSTABLES") == 0;
  bool inodests = table_ && table_->dynamicAdd() && strcasecmp(tname, "O4SRV.INODESTS") == 0;
  // The fixed 16 bytes hold the 13 of the ROW tags. Rows of SYSTEM.SYSTABLES also reserve space
  // for a fully escaped Title element.
  size_t bound = 16 + (systables ? 16 + 6 * kTitleMax : 0);
  for (int i = 0; i < out->sqld; ++i)
    bound += columnBound(static_cast<size_t>(i) < columns_.size() ? columns_[i].attrLen : 7,
                         out->sqlvar[i].sqllen < out->sqlvar[i].capacity ? out->sqlvar[i].sqllen
                                                                         : out->sqlvar[i].capacity) +
             (inodests ? 6 * kNodeMax : 0) +
             (json ? 12 * (static_cast<size_t>(i) < columns_.size() ? columns_[i].attrLen : 7) + 64 : 0);
  RowOut o(wb);
  RowOut *buf = &o;
  if (o.begin(bound) != 0) return 1;
  int rc = json ? buf->raw("{", 1) : buf->raw("<ROW>\n", 6);
  char title[kTitleMax + 1];
  size_t titleLen = 0;
  title[0] = '\0';
  bool titleFound = false;
  char nodeName[kNodeMax + 1];
  nodeName[0] = '\0';
  char value[kValueMax + 1];

  for (int i = 0; i < out->sqld && rc == 0; ++i) {
    sqlvar &v = const_cast<sqlvar &>(out->sqlvar[i]);
    // Stands in for output columns beyond the end of columns_. Its jsonKey is empty, which is why
    // the JSON branch below can also build a member name on the spot.
    static const WSQL_RowColumn kUnknown{unknownColumn(), "UNKNOWN", 7, 0, false, {}};
    const WSQL_RowColumn &rcol = static_cast<size_t>(i) < columns_.size() ? columns_[i] : kUnknown;
    WSQL_Column *col = rcol.column;
    const char *attr = rcol.attr;
    size_t attrLen = rcol.attrLen;
    int type = HubSql_BaseType(v.sqltype);
    if (json) {
      if (i > 0) rc |= buf->raw(",", 1);
      if (!rcol.jsonKey.empty()) {
        rc |= buf->raw(rcol.jsonKey.data(), rcol.jsonKey.size());
      } else {
        rc |= buf->jsonString(attr, attrLen);
        rc |= buf->raw(":", 1);
      }
    } else {
      rc |= buf->raw("<", 1);
      rc |= buf->raw(attr, attrLen);
      if (HubSql_IsIntegerType(type)) rc |= buf->raw(kDtNumber, sizeof(kDtNumber) - 1);
      rc |= buf->raw(">", 1);
    }
    // The text of a character value as written, for the time stamp twin.
    const char *written = nullptr;
    size_t writtenLen = 0;

    const char *data = v.sqldata ? v.sqldata : "";
    int len = v.sqllen < 0 ? 0 : v.sqllen;
    if (len > v.capacity) len = v.capacity < 0 ? 0 : v.capacity;  // never read past the data area

    if (json && parseResults_ && rcol.results) {
      // JSON carries the RESULTS text as it is: its expansion is the XML answer's own form.
      size_t n = trimmedLength(data, static_cast<size_t>(len) > kValueMax ? kValueMax : len);
      rc |= buf->jsonString(data, v.sqllen <= v.capacity ? n : 0);
    } else if (parseResults_ && rcol.results) {
      if (v.sqllen <= v.capacity) {
        // writeResultColumn appends to the response buffer itself and may make it move. The cursor
        // is therefore committed first, so that the length is right, and begun again afterwards,
        // so that it points behind the expansion.
        o.commit();
        (void)writeResultColumn(data, len);
        // The rest of the row: room for every column again.
        if (o.begin(bound) != 0) return 1;
      }
    } else if (type == HUBSQL_TYPE_INTEGER || type == HUBSQL_TYPE_SMALLINT) {
      int iv = getInt(data, len);
      // A scale takes precedence over enumerations: 1234 with scale 2 is written as 12.34 even
      // when the column has enumerated values.
      if (rcol.scale != 0) {
        int n = formatScaled(value, sizeof value, iv, rcol.scale);
        rc |= buf->raw(value, static_cast<size_t>(n));  // digits, sign and point only
      } else {
        int n = formatInt(value, iv);
        // In JSON a translated value is a quoted string, while a number without a match stays a
        // bare number, so one column can show both types. enumerate returns value itself when
        // nothing matched, and the pointer comparison relies on that.
        if (!rcol.enums.empty()) {
          const char *text = enumerate(rcol, value);
          if (!json) rc |= buf->appendEscaped(text, strlen(text));
          else if (text != value) rc |= buf->jsonString(text, strlen(text));  // the enumeration's name
          else rc |= buf->raw(value, static_cast<size_t>(n));
        } else {
          rc |= buf->raw(value, static_cast<size_t>(n));
        }
      }
    } else if (type == 1008) {
      // Up to four bytes are shown as lower-case hexadecimal without leading zeros: 00 1F gives
      // "1f", and that text is what the enumerations are matched against. getInt extends the sign,
      // so a single byte FF gives "ffffffff". Longer data is written as text.
      if (len > 4) {
        if (json) rc |= buf->jsonString(data, static_cast<size_t>(len));
        else rc |= buf->appendEscaped(data, static_cast<size_t>(len));
      } else {
        snprintf(value, sizeof value, "%x", static_cast<unsigned>(getInt(data, len)));
        const char *text = enumerate(rcol, value);
        if (json) rc |= buf->jsonString(text, strlen(text));
        else rc |= buf->appendEscaped(text, strlen(text));
      }
    } else if ((type == HUBSQL_TYPE_VARCHAR || type == HUBSQL_TYPE_NVARCHAR) && v.sqllen > v.capacity) {
      KSH_TRC(KSH_TRC_STEP, "Invalid Length - %d  Max Length - %d  New Length - 0", static_cast<int>(v.sqllen),
              static_cast<int>(v.capacity));
      // A length beyond the data area is treated as an empty value, and the descriptor itself is
      // changed, which explains the const_cast above. This branch has to come before the
      // national-character one, which would otherwise take such an NVARCHAR.
      v.sqllen = 0;
      if (json) rc |= buf->raw("\"\"", 2);
    } else if (type == HUBSQL_TYPE_NCHAR || type == HUBSQL_TYPE_NVARCHAR) {
      size_t n = trimmedLength(data, static_cast<size_t>(len) > kValueMax ? kValueMax : len);
      if (json) rc |= buf->jsonString(data, n);
      else if (WSQL_NeedsCData(data, n)) rc |= buf->cdata(data, n);
      else rc |= buf->append(data, n);
    } else {
      // Character data: trimmed, enumerated, then the table rules.
      size_t n = trimmedLength(data, static_cast<size_t>(len) > kValueMax ? kValueMax : len);
      const char *text = data;
      // enumerate and the look-ups need a terminated string, and hub data has none, so only these
      // cases pay for a copy. Other values are written directly from the fetch area.
      if (!rcol.enums.empty() || systables || inodests) {
        boundedCopy(value, kValueMax, data, n);
        text = value;
        if (!rcol.enums.empty()) {
          text = enumerate(rcol, value);
          n = strlen(text);
        }
      }
      if (systables) {
        const char *cn = col->ColName();
        // The title is assembled over two columns, so APPL_NAME has to come before TABL_NAME in
        // the output: "APP" leaves "APP.", and "TABLE1" completes "APP.TABLE1" for the catalog
        // look-up. The copy stops one character early to leave room for the dot.
        if (strcmp(cn, "APPL_NAME") == 0) {
          titleLen = boundedCopy(title, kTitleMax - 1, text, n);
          title[titleLen++] = '.';
          title[titleLen] = '\0';
        } else if (strcmp(cn, "TABL_NAME") == 0) {
          size_t add = n;
          if (titleLen + add > kTitleMax) add = kTitleMax - titleLen;
          memcpy(title + titleLen, text, add);
          titleLen += add;
          title[titleLen] = '\0';
          titleLen = trimmedLength(title, titleLen);
          title[titleLen] = '\0';
          WSQL_Catalog *cat = WSQL_CatalogPtr;
          WSQL_Table *t = cat ? cat->GetTable(title) : nullptr;
          if (t) {
            // The look-up key is overwritten by the table's object name, which becomes the row's
            // title. When the catalog has no such table, titleFound stays false and the row gets
            // no title.
            titleLen = boundedCopy(title, kTitleMax, t->ObjectName(), strlen(t->ObjectName()));
            titleFound = true;
          }
        }
      } else if (inodests) {
        const char *cn = col->ColName();
        if (strcmp(cn, "NODE") == 0) {
          boundedCopy(nodeName, kNodeMax, text, n);
        } else if (strcmp(cn, "THRUNODE") == 0 && hub_->getNodeID() != text) {
          // Looks up the node named in THRUNODE, not the row's own node, and shows that node's own
          // routing node instead. If THRUNODE is "B" and B is routed through "H", the row says
          // "H". An unknown node, an empty route or a node routed through itself leaves the value
          // as it was. nodeName serves the trace line only.
          WSQL_NodeInfo node;
          if (WSQL_GetNodeSource()->lookup(hub_, text, &node) && !node.thrunode.empty() &&
              node.thrunode != node.name) {
            KSH_TRC(KSH_TRC_STEP, "Changing thrunode of %s from %s to %s", nodeName, text, node.thrunode.c_str());
            n = boundedCopy(value, kValueMax, node.thrunode.c_str(), node.thrunode.size());
            text = value;
          }
        }
      }
      if (json) {
        rc |= buf->jsonString(text, n);
        // Set in the character branch alone, so a time stamp column that arrives as a number or as
        // national text gets no ISO twin.
        written = text;
        writtenLen = n;
      } else if (WSQL_NeedsCData(text, n)) {
        rc |= buf->cdata(text, n);
      } else {
        rc |= buf->append(text, n);
      }
    }
    if (!json) {
      rc |= buf->raw("</", 2);
      rc |= buf->raw(attr, attrLen);
      rc |= buf->raw(">\n", 2);
    } else if (rcol.timestamp && written != nullptr && !rcol.jsonTwinKey.empty()) {
      char iso[32];
      size_t isoLen = WSQL_HubTimeToIso(written, writtenLen, iso, sizeof iso);
      // Text that is not a valid 16-digit time, such as a blank one, gives length 0, and the
      // member is left out instead of being written empty.
      if (isoLen > 0) {
        rc |= buf->raw(rcol.jsonTwinKey.data(), rcol.jsonTwinKey.size());
        rc |= buf->raw(iso, isoLen);
        rc |= buf->raw("\"", 1);
      }
    }
  }
  if (titleFound) {
    if (json) {
      rc |= buf->raw(",\"Title\":", 9);
      rc |= buf->jsonString(title, titleLen);
    } else {
      rc |= buf->raw("<Title>", 7);
      rc |= buf->appendEscaped(title, titleLen);
      rc |= buf->raw("</Title>", 8);
    }
  }
  rc |= json ? buf->raw("}", 1) : buf->raw("</ROW>\n", 7);
  o.commit();
  return rc ? 1 : 0;
}

int WSQL_Request::writeResultColumn(const char *data, int length) {
  // Expands "table.column=value;" items, with "~" between rows and an optional "*PREDICATE=...;"
  // in front. "T.A=1;T.B=2;~T.A=3;" becomes one TABLE for T with two ROW elements. A length of 0
  // or 1 holds no text and writes nothing.
  if (length <= 1) return 0;
  WSQL_ResponseBuffer *buf = server_->getBuffer();
  if (!buf) return 1;
  // The value ends one byte before its length.
  int mem = 0;  // memory shortage while appending
  std::string text(data, static_cast<size_t>(length - 1));
  const char *p = text.c_str();
  const char *end = p + text.size();
  if (strncmp(p, "*PREDICATE", 10) == 0) {
    // The predicate ends at the first semicolon. Without one there is no telling where the rows
    // begin, so the value is refused before anything is appended.
    const char *semi = static_cast<const char *>(memchr(p, ';', end - p));
    if (!semi) {
      KSH_TRC_ERR("*PREDICATE missing \";\", unknown predicate format. status %d", 6);
      return KSH_FAILED;
    }
    const char *eq = static_cast<const char *>(memchr(p, '=', semi - p));
    if (eq) {
      mem |= buf->append("<PREDICATE>", 11);
      mem |= buf->appendEscaped(eq + 1, semi - eq - 1);
      mem |= buf->append("</PREDICATE>\n", 13);
    }
    p = semi + 1;
  }
  WSQL_Catalog *cat = WSQL_CatalogPtr;
  WSQL_Table *open = nullptr;
  int rc = 0;
  while (p < end && rc == 0) {
    const char *rowEnd = static_cast<const char *>(memchr(p, '~', end - p));
    if (!rowEnd) rowEnd = end;
    // The first row's opening tag is written together with its TABLE element further down, once
    // the first item has named the table. Only later rows open here.
    if (open) mem |= buf->append("<ROW>\n", 6);
    const char *q = p;
    while (q < rowEnd && rc == 0) {
      // Every item needs its own semicolon, including the last of a row. The search stops at the
      // row's end, so an unfinished item cannot run into the next row.
      const char *itemEnd = static_cast<const char *>(memchr(q, ';', rowEnd - q));
      if (!itemEnd) {
        KSH_TRC_ERR("Column missing \";\". status %d", 6);
        rc = KSH_FAILED;
        break;
      }
      // The first "=" ends the name, so the value may contain more of them. The dot is then
      // searched only in front of it, and dots in the value do no harm.
      const char *eq = static_cast<const char *>(memchr(q, '=', itemEnd - q));
      if (!eq) {
        KSH_TRC_ERR("Unknown column found missing \"=\": %.*s status %d", static_cast<int>(itemEnd - q), q, 6);
        rc = KSH_FAILED;
        break;
      }
      const char *dot = static_cast<const char *>(memchr(q, '.', eq - q));
      if (!dot) {
        KSH_TRC_ERR("Unqualified column name %.*s in result. status %d", static_cast<int>(eq - q), q, 6);
        rc = KSH_FAILED;
        break;
      }
      std::string tpart(q, dot - q);
      std::string cpart(dot + 1, eq - dot - 1);
      // A different table name, even in the middle of a row, closes the open elements and starts a
      // new TABLE. If the catalog lacks the new table, open becomes null, the item is skipped and
      // the next item tries its own table.
      if (!open || tpart != open->UnqualifiedTableName()) {
        if (open) {
          KSH_TRC_ERR("%s not equal to %s[%s]", tpart.c_str(), open->UnqualifiedTableName(), open->TableName());
          mem |= buf->append("</ROW>\n</DATA>\n</TABLE>\n");
        }
        open = cat ? cat->GetUnqualifiedTable(tpart.c_str()) : nullptr;
        if (!open) {
          KSH_TRC_ERR("No table %s found in attr files.", tpart.c_str());
          q = itemEnd + 1;
          continue;
        }
        mem |= buf->append("<TABLE name=\"");
        mem |= buf->append(open->TableName());
        mem |= buf->append("\">\n<OBJECT>");
        mem |= buf->append(open->ObjectName());
        mem |= buf->append("</OBJECT>\n<DATA>\n<ROW>\n");
      }
      WSQL_Column *c = open->GetColumn(cpart.c_str());
      // A column the catalog does not know is dropped from the row without an error.
      if (c) {
        const char *an = c->AttrName() ? c->AttrName() : c->ColName();
        mem |= buf->append("<", 1);
        mem |= buf->append(an);
        mem |= buf->append(">", 1);
        mem |= buf->appendEscaped(eq + 1, itemEnd - eq - 1);
        mem |= buf->append("</", 2);
        mem |= buf->append(an);
        mem |= buf->append(">", 1);
      }
      q = itemEnd + 1;
    }
    if (open) mem |= buf->append("</ROW>\n", 7);
    p = rowEnd < end ? rowEnd + 1 : end;
  }
  // Also runs after a format error. The row was closed just above and the table is closed here, so
  // the part already appended stays well formed although the result is KSH_FAILED.
  if (open) mem |= buf->append("</DATA>\n</TABLE>\n");
  if (mem) KSH_TRC_ERR("Out of memory expanding RESULTS");
  return rc;
}

// ---- JSON answers ----

int WSQL_Request::appendJsonTableStart(bool withHandle) {
  std::string head = "{\"table\":";
  KSH_JsonAppendString(&head, table_ ? table_->TableName() : "");
  head += ",\"object\":";
  KSH_JsonAppendString(&head, table_ ? table_->ObjectName() : "");
  if (withHandle) head += ",\"handle\":" + std::to_string(handle_);
  // Leaves the object and its rows array open. The caller must append "]}" after the last row.
  head += ",\"rows\":[";
  return server_->append(head.c_str());
}

int WSQL_Request::fetchRowsJson() {
  int rows = 0;
  int rc = 0;
  // Remembered before fetching, since the state may change on the way. A statement that was not
  // open on entry is neither closed here nor reported as a failed fetch.
  bool wasOpen = request_->CurrentState() == DS_SQLRequest::Opened;
  for (;;) {
    rc = request_->fetch();
    if (rc != 0) break;
    const sqlda *out = request_->getOutputSQLDA();
    // Done on the first row, so an answer without rows never touches the catalog columns.
    if (rows == 0) cacheAttributes(out);
    // The separator goes before each row, so no comma follows the last one. If memory runs short,
    // rc is still 0, and the fetch error below is not recorded on top of the memory error.
    if (server_->append(rows == 0 ? "\n" : ",\n") != 0 || writeRowJson(out) != 0) {
      server_->setRequestMemoryError();
      break;
    }
    ++rows;
  }
  if (wasOpen && rc != HUBSQL_NO_MORE_ROWS && rc != 0 && !server_->isRequestErrorSet()) {
    char msg[64];
    snprintf(msg, sizeof msg, "Unable to fetch rows (%d)", rc);
    KSH_TRC_ERR("%s %s after %d rows", msg, table_ ? table_->TableName() : "", rows);
    server_->setRequestError(false, msg, nullptr, rc);
  }
  if (wasOpen) request_->close();
  if (rows > 0) (void)server_->append("\n");
  // The result does not tell whether the rows ended early; that is recorded on the server object.
  return 0;
}

int WSQL_Request::writeJsonAnswer() {
  KSH_TRC_ENTRY("WSQL_Request::writeJsonAnswer");
  appendJsonTableStart(false);
  int status = 0;
  // A statement that is already open is used as it stands. Without a statement the answer is an
  // empty rows array.
  if (request_ && request_->CurrentState() != DS_SQLRequest::Opened) status = request_->open();
  if (status != 0) {
    char msg[64];
    snprintf(msg, sizeof msg, "Unable to open request (%d)", status);
    KSH_TRC_ERR("%s %s", msg, table_ ? table_->TableName() : "");
    server_->setRequestError(false, msg, nullptr, status);
  } else if (request_) {
    fetchRowsJson();
  }
  // Appended after a failed open or fetch as well, so that the brackets opened by
  // appendJsonTableStart are closed before the answer is sent.
  server_->append("]}\n");
  (void)server_->writeJsonResponse();
  KSH_TRC_EXIT("WSQL_Request::writeJsonAnswer", 0);
  return KSH_OK;
}
