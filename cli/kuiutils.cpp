// Product lookups over the four constant tables, the interactive prompts of the tool and its
// small text routines. The table rows describe the products of this installation: they are data,
// kept together at the top of this file.
#include "cli/kuiutils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include <unistd.h>

#include "platform/ksh_settings.h"
#include "platform/ksh_term.h"
#include "platform/ksh_trace.h"
#include "common/kshesc.h"
#include "cli/kuierrorproc.h"

// Resolves affinities, type names and product codes to one another by linear scans of constant
// tables, asks the user questions on standard input, and rewrites caller strings. A lookup by
// affinity finds its row in map and carries the type code over to mapText; a lookup by name goes
// the opposite way, while product codes lead straight to an affinity through productMap. Scans
// stop at the row whose first string is empty, so that row must stay last. The prompts consume one
// shared input stream, so what one leaves unread the next one gets.
KSH_TRACE_UNIT("kuiutils");

// Product tables. Affinities: a position-coded product mask (34 characters), the fixed digits
// "0600", then the product family and a revision.
const KUI_MapRow map[] = {
    {"AFF_HUB_SERVER", "0100000000000000000000000000000000060000000", 12, 0},
    {"AFF_MANAGING_SERVER", "0010000000000000000000000000000000060000000", 35, 0},
    {"AFF_DEMO_SYSTEMS", "0001000000000000000000000000000000060000100", 58, 1},
    {"AFF_FILE_STORE", "0000100000000000000000000000000000060000200", 81, 2},
    {"AFF_NETWORK_WATCH", "0000010000000000000000000000000000060000300", 104, 3},
    {"AFF_DATA_QUERY", "0000001000000000000000000000000000060000400", 127, 4},
    {"AFF_WEB_TIER", "0000000100000000000000000000000000060000500", 150, 5},
    {"AFF_BATCH_SCHEDULER", "0000000010000000000000000000000000060000600", 173, 6},
    {"AFF_LOG_COLLECTOR", "0000000001000000000000000000000000060000700", 196, 7},
    {"AFF_CONTAINER_HOST", "0000000000100000000000000000000000060000800", 219, 8},
    {"AFF_HYPERVISOR_HOST", "0000000000010000000000000000000000060000800", 242, 8},
    {"AFF_STORAGE_ARRAY", "0000000000001000000000000000000000060000200", 265, 2},
    {"AFF_POWER_SUPPLY", "0000000000000100000000000000000000060000900", 288, 9},
    {"AFF_TEMPERATURE_SENSOR", "0000000000000010000000000000000000060000900", 311, 9},
    {"AFF_APPLICATION_POOL", "0000000000000001000000000000000000060000500", 334, 5},
    {"AFF_MAIL_SERVICE", "0000000000000000100000000000000000060001000", 357, 10},
    {"AFF_DIRECTORY_NAMES", "0000000000000000010000000000000000060001000", 380, 10},
    {"AFF_QUEUE_BROKER", "0000000000000000001000000000000000060001100", 403, 11},
    {"AFF_CACHE_SERVICE", "0000000000000000000100000000000000060001100", 426, 11},
    {"AFF_SYNC_AGENT", "0000000000000000000010000000000000060001200", 449, 12},
    {"AFF_UPTIME_PROBE", "0000000000000000000001000000000000060000300", 472, 3},
    {"AFF_PRINT_SPOOLER", "0000000000000000000000100000000000060001200", 495, 12},
    {"AFF_ALL_MANAGED", "0000000000000000000000010000000000060000000", 518, 0},
    {"AFF_SYSTEM_GROUP", "0000000000000000000000001000000000060000000", 541, 0},
    {"AFF_RETIRED_AGENT", "0000000000000000000000000100000000060001200", 564, 12},
    {"", "", 0, 0},
};

// Row order matters for type codes that occur twice: getTypeName takes the first match, so 58
// reads as Demo Systems and the short form Demo has to stay further down. Retired Agent, with
// selectable 0, can be shown for an affinity but is not accepted as a name.
const KUI_MapTextRow mapText[] = {
    {"TXT_HUB_SERVER", 12, 3, 0, "Hub Monitoring Server"},
    {"TXT_MANAGING_SERVER", 35, 3, 0, "Managing Server"},
    {"TXT_DEMO_SYSTEMS", 58, 1, 0, "Demo Systems"},
    {"TXT_FILE_STORE", 81, 1, 0, "File Store"},
    {"TXT_NETWORK_WATCH", 104, 1, 0, "Network Watch"},
    {"TXT_DATA_QUERY", 127, 1, 0, "Data Query Engine"},
    {"TXT_WEB_TIER", 150, 1, 0, "Web Tier"},
    {"TXT_BATCH_SCHEDULER", 173, 2, 0, "Batch Scheduler"},
    {"TXT_LOG_COLLECTOR", 196, 1, 0, "Log Collector"},
    {"TXT_CONTAINER_HOST", 219, 1, 0, "Container Host"},
    {"TXT_HYPERVISOR_HOST", 242, 1, 0, "Hypervisor Host"},
    {"TXT_STORAGE_ARRAY", 265, 1, 0, "Storage Array"},
    {"TXT_POWER_SUPPLY", 288, 2, 0, "Power Supply Monitor"},
    {"TXT_TEMPERATURE_SENSOR", 311, 2, 0, "Temperature Sensor"},
    {"TXT_APPLICATION_POOL", 334, 1, 0, "Application Pool"},
    {"TXT_MAIL_SERVICE", 357, 1, 0, "Mail Service"},
    {"TXT_DIRECTORY_NAMES", 380, 1, 0, "Directory Names"},
    {"TXT_QUEUE_BROKER", 403, 1, 0, "Queue Broker"},
    {"TXT_CACHE_SERVICE", 426, 1, 0, "Cache Service"},
    {"TXT_SYNC_AGENT", 449, 2, 0, "Sync Agent"},
    {"TXT_UPTIME_PROBE", 472, 1, 0, "Uptime Probe"},
    {"TXT_PRINT_SPOOLER", 495, 1, 0, "Print Spooler"},
    {"TXT_ALL_MANAGED", 518, 1, 0, "All Managed Systems"},
    {"TXT_SYSTEM_GROUP", 541, 2, 0, "Managed System Group"},
    {"TXT_RETIRED_AGENT", 564, 0, 0, "Retired Agent"},
    {"TXT_DEMO_SYSTEMS_SHORT", 58, 1, 0, "Demo"},
    {"TXT_HUB_SERVER_SHORT", 12, 1, 0, "Hub"},
    {"TXT_WEB_TIER_OLD", 150, 0, 0, "Web Server Tier"},
    {"", 0, 0, 0, ""},
};

const KUI_MapMenuRow mapMenu[] = {
    {"MENU_HUB_SERVER", 1000, 0},
    {"MENU_MANAGING_SERVER", 1010, 0},
    {"MENU_DEMO_SYSTEMS", 1020, 0},
    {"MENU_FILE_STORE", 1030, 0},
    {"MENU_NETWORK_WATCH", 1040, 0},
    {"MENU_DATA_QUERY", 1050, 0},
    {"MENU_WEB_TIER", 1060, 0},
    {"MENU_BATCH_SCHEDULER", 1070, 0},
    {"MENU_LOG_COLLECTOR", 1080, 0},
    {"MENU_CONTAINER_HOST", 1090, 0},
    {"MENU_HYPERVISOR_HOST", 1100, 0},
    {"MENU_STORAGE_ARRAY", 1110, 0},
    {"MENU_POWER_SUPPLY", 1120, 0},
    {"MENU_TEMPERATURE_SENSOR", 1130, 0},
    {"MENU_APPLICATION_POOL", 1140, 0},
    {"MENU_MAIL_SERVICE", 1150, 0},
    {"MENU_DIRECTORY_NAMES", 1160, 0},
    {"MENU_QUEUE_BROKER", 1170, 0},
    {"MENU_CACHE_SERVICE", 1180, 0},
    {"MENU_SYNC_AGENT", 1190, 0},
    {"MENU_UPTIME_PROBE", 1200, 0},
    {"MENU_PRINT_SPOOLER", 1210, 0},
    {"MENU_ALL_MANAGED", 1220, 0},
    {"MENU_SYSTEM_GROUP", 1230, 0},
    {"MENU_RETIRED_AGENT", 1240, 0},
    {"MENU_DEMO_SYSTEMS_SHORT", 1021, 0},
    {"MENU_HUB_SERVER_SHORT", 1001, 0},
    {"MENU_WEB_TIER_OLD", 1061, 0},
    {"", 0, 0},
};

// The rows of map for all managed systems, system groups and retired agents have no product code
// here, so getProductAffinity cannot yield their affinities.
const KUI_ProductMapRow productMap[] = {
    {"0100000000000000000000000000000000060000000", "KEM"},
    {"0010000000000000000000000000000000060000000", "KSM"},
    {"0001000000000000000000000000000000060000100", "KXX"},
    {"0000100000000000000000000000000000060000200", "KFS"},
    {"0000010000000000000000000000000000060000300", "KNW"},
    {"0000001000000000000000000000000000060000400", "KDQ"},
    {"0000000100000000000000000000000000060000500", "KWB"},
    {"0000000010000000000000000000000000060000600", "KBT"},
    {"0000000001000000000000000000000000060000700", "KLG"},
    {"0000000000100000000000000000000000060000800", "KCT"},
    {"0000000000010000000000000000000000060000800", "KHV"},
    {"0000000000001000000000000000000000060000200", "KST"},
    {"0000000000000100000000000000000000060000900", "KPW"},
    {"0000000000000010000000000000000000060000900", "KTM"},
    {"0000000000000001000000000000000000060000500", "KAP"},
    {"0000000000000000100000000000000000060001000", "KMS"},
    {"0000000000000000010000000000000000060001000", "KDN"},
    {"0000000000000000001000000000000000060001100", "KQU"},
    {"0000000000000000000100000000000000060001100", "KCH"},
    {"0000000000000000000010000000000000060001200", "KSY"},
    {"0000000000000000000001000000000000060000300", "KUP"},
    {"0000000000000000000000100000000000060001200", "KPR"},
    {"", ""},
};

namespace {

const char kLoginCatalog[] = "kuiloginErr.xml";
const char kUsageCatalog[] = "kuisitUsg.xml";
const int kPasswordMax = 255;

char isUserAuthorized = 0;

// Copies the terminating NUL along and gives null, not an exception, when memory runs out. The
// block must go to delete[], unlike the strdup results further down.
char *arrayCopy(const char *text) {
  size_t n = std::strlen(text);
  char *copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Reads the rest of the current input line, so that a cut answer does not feed the next prompt.
void discardLine() {
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

// The entity form of the XML special characters; quote is what a double quote becomes.
std::string escapeWith(const char *text, const char *quote) {
  std::string out;
  const char *from = text;
  for (const char *p = text; *p != '\0'; ++p) {
    // The text is cut at its double quotes: the pieces between go through the XML escaper, and
    // quote is appended raw, as its own ampersand must not be escaped again. With quote set to two
    // double quotes, a"b<c becomes a""b&lt;c.
    if (*p != '"') continue;
    KSH_XmlEscapeAppend(&out, from, static_cast<size_t>(p - from), KSH_ESC_APOS);
    out += quote;
    from = p + 1;
  }
  KSH_XmlEscapeAppend(&out, from, strlen(from), KSH_ESC_APOS);
  return out;
}

int replaceArrayText(char **text, const std::string &value) {
  // The old buffer is released only once the copy exists, so a failure leaves *text as it was.
  char *copy = arrayCopy(value.c_str());
  if (copy == nullptr) return 7;
  delete[] *text;
  *text = copy;
  return 0;
}

}  // namespace

// Joins two tables on the type code: an affinity starting 0001 and zeros up to character 32 finds
// code 58 in map, and the first mapText row with 58 gives Demo Systems. Characters after the 32nd
// have no influence, and a shorter affinity matches nothing.
char *getTypeName(const char *affinity) {
  if (affinity == nullptr) {
    KSH_TRC_ERR("Affinity provided is null.");
    return nullptr;
  }
  const KUI_MapRow *row = map;
  for (; row->identifier[0] != '\0'; ++row)
    if (std::strncmp(row->affinity, affinity, KUI_AFFINITY_COMPARE) == 0) break;
  if (row->identifier[0] == '\0') {
    KSH_TRC_ERR("Affinity[%s] is not valid.", affinity);
    return nullptr;
  }
  for (const KUI_MapTextRow *t = mapText; t->identifier[0] != '\0'; ++t)
    if (t->typeCode == row->typeCode) return arrayCopy(t->typeName);
  return nullptr;
}

char *getAffinityFromType(const char *typeName) {
  if (typeName == nullptr) {
    KSH_TRC_ERR("Type Name provided is null.");
    return nullptr;
  }
  const KUI_MapTextRow *t = mapText;
  // Demo and Demo Systems both lead to code 58 and so to the same affinity; Web Server Tier is
  // refused because its row has selectable 0.
  for (; t->identifier[0] != '\0'; ++t)
    if (t->selectable != 0 && std::strcmp(t->typeName, typeName) == 0) break;
  if (t->identifier[0] == '\0') {
    KSH_TRC_ERR("Type Name [%s] is not valid.", typeName);
    return nullptr;
  }
  for (const KUI_MapRow *row = map; row->identifier[0] != '\0'; ++row)
    if (row->typeCode == t->typeCode) return arrayCopy(row->affinity);
  return nullptr;
}

char *getProductAffinity(const char *code) {
  if (code == nullptr) {
    KSH_TRC_ERR("Product Code provided is null.");
    return nullptr;
  }
  // Zero-filled, so the built code is terminated whatever the input length. The K is put in front
  // here: nw becomes KNW, whereas a caller passing KNW gets KKN, which is in no row.
  char product[4] = {'K', 0, 0, 0};
  product[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(code[0])));
  if (code[0] != '\0') product[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(code[1])));
  for (const KUI_ProductMapRow *row = productMap; row->affinity[0] != '\0'; ++row)
    if (std::strcmp(row->productCode, product) == 0) return arrayCopy(row->affinity);
  KSH_TRC_ERR("Product Code [%s] is not valid.", product);
  return nullptr;
}

char getUserReq(const char *text, const char *file, const char *msgId) {
  char *vars[1] = {const_cast<char *>(text != nullptr ? text : "")};
  (void)displayMsg(msgId, vars, file, 1, 1, 0);
  char answer[16];
  for (;;) {
    // End of input counts as a refusal; without this return the loop would ask forever.
    if (std::scanf("%15s", answer) != 1) return 'n';
    // The whole word has to be one letter, so yes is turned down and asked again. The width 15
    // leaves room for the NUL in answer.
    if (std::strcmp(answer, "Y") == 0 || std::strcmp(answer, "y") == 0 || std::strcmp(answer, "N") == 0 ||
        std::strcmp(answer, "n") == 0)
      return answer[0];
    (void)displayMsg("027U", nullptr, kUsageCatalog, 1, 0, 0);
  }
}

char *getUserName(int size, int allowEmpty) {
  // Keeps size - 1 at 1 or more; a zero or negative size would otherwise turn into a huge limit in
  // the unsigned comparison below.
  if (size < 2) size = 2;
  std::string name;
  for (;;) {
    (void)displayMsg("004I", nullptr, kLoginCatalog, 1, 0, 0);
    name.clear();
    bool ended = false;
    for (;;) {
      int c = std::getchar();
      if (c == EOF) {
        ended = true;
        break;
      }
      if (c == 13) {
        // Input that is no terminal may end its lines with CR LF.
        if (!isatty(0)) {
          // The line feed of a CR LF pair is swallowed, since the next prompt would take it for an
          // empty line; any other character is put back.
          int next = std::getchar();
          if (next != '\n' && next != EOF) std::ungetc(next, stdin);
        }
        break;
      }
      if (c == 10) break;
      if (c == 8) {
        if (!name.empty()) name.pop_back();
        continue;
      }
      name.push_back(static_cast<char>(c));
      // At the limit the name is complete and the rest of the line, line feed included, is thrown
      // away: with size 9 that happens at the eighth character.
      if (name.size() >= static_cast<size_t>(size - 1)) {
        discardLine();
        break;
      }
    }
    // ended stops the repetition even for an empty name, because no further input can come.
    if (!name.empty() || allowEmpty != 0 || ended) break;
    (void)displayMsg("033U", nullptr, kUsageCatalog, 1, 0, 0);
  }
  return strdup(name.c_str());
}

char *getPassword(int size) {
  // The echo goes off before the prompt appears, so that nothing typed after the prompt shows.
  KSH_EchoOff echoOff(0);
  if (!echoOff.active()) return strdup("");
  (void)displayMsg("005I", nullptr, kLoginCatalog, 1, 0, 0);
  char line[kPasswordMax + 2];
  std::string password;
  if (std::fgets(line, sizeof line - 1, stdin) != nullptr) {
    size_t n = std::strlen(line);
    // Noted before the line end is stripped, because afterwards a line cut by the buffer looks
    // like a complete one.
    bool whole = n > 0 && line[n - 1] == '\n';
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (!whole && n >= static_cast<size_t>(kPasswordMax)) discardLine();
    // A size of 0 or less sets no limit of its own; a size of 9 keeps the first eight characters.
    if (size > 0 && n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    password.assign(line, n);
  }
  char *result = strdup(password.c_str());
  // Both working copies are wiped after strdup has taken its own; explicit_bzero is used as the
  // compiler may drop a plain memset on memory that is not read again.
  explicit_bzero(line, sizeof line);
  explicit_bzero(password.data(), password.size());
  return result;
}

void setUserAuthorization(char flag) { isUserAuthorized = flag; }

char getUserAuthorization(void) { return isUserAuthorized; }

int ToLower(const char *text, char **result) {
  if (result == nullptr) return 7;
  *result = nullptr;
  if (text == nullptr) return 7;
  char *copy = strdup(text);
  if (copy == nullptr) return 7;
  for (char *p = copy; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  *result = copy;
  return 0;
}

void trimTheString(char **text) {
  if (text == nullptr || *text == nullptr) return;
  // Only the pointer moves, the characters stay put. A caller that must free the buffer needs to
  // keep its original address, as *text may afterwards point into the middle. Text of nothing but
  // white space ends up as an empty string at the old terminator.
  char *p = *text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  size_t n = std::strlen(p);
  while (n > 0 && std::isspace(static_cast<unsigned char>(p[n - 1]))) p[--n] = '\0';
  *text = p;
}

int convertSpecialChars(char **text, int quoteMode) {
  if (text == nullptr || *text == nullptr) return 7;
  // Any quoteMode other than 1 doubles the entity. The result is not recognised as escaped on a
  // second call: & becomes &amp; and then &amp;amp;.
  return replaceArrayText(text, escapeWith(*text, quoteMode == 1 ? "&quot;" : "&quot;&quot;"));
}

int escapeDoubleQuotes(char **text) {
  if (text == nullptr || *text == nullptr) return 7;
  return replaceArrayText(text, escapeWith(*text, "\"\""));
}

std::string KUI_FilePath() {
  const char *p = KSH_SettingText("KUIFILEPATH");
  if (p == nullptr || *p == '\0') {
    KSH_TRC(KSH_TRC_STEP, "KUIFILEPATH is not set, using the current directory");
    return ".";
  }
  return p;
}

bool KUI_ReadFile(const std::string &path, std::string *text) {
  text->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, not the bad bit of in, so it counts as read and gives
  // an empty text.
  ss << in.rdbuf();
  if (in.bad()) return false;
  *text = ss.str();
  // compare copes with texts shorter than three bytes: it looks at what is there and reports a
  // difference.
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) text->erase(0, 3);
  return true;
}

std::string KUI_XmlEscape(const std::string &text) { return KSH_XmlEscape(text, KSH_ESC_ALL); }
