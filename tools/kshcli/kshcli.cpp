// kshcli: the monitoring command line. Validates its arguments against the command's validation
// file, shows every text from the message catalogs, asks the hub's web services server for data
// through the SOAP query client and prints the rows as tables. It uses only the exported
// command-line functions of libkshsoap.
//
//   kshcli [--server HOST:PORT] COMMAND [OPTIONS]      kshcli [COMMAND] --help
//
// Exit status: 0 success; 1 command or options not valid; 2 server cannot be reached or did not
// answer in time; 3 server refused the request or the login; 4 answer cannot be read; 5 product
// code, type name or affinity not known; 8 a catalog or validation file is empty or not valid;
// 9 a catalog or validation file is missing.
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

#include "cli/kuierrorproc.h"
#include "cli/kuiinputValidation.h"
#include "cli/kuioutputproc.h"
#include "cli/kuisoapquery.h"
#include "cli/kuisoapresponseparser.h"
#include "cli/kuiutils.h"

namespace {

enum ExitCode : int {
  EXIT_SUCCESS_ = 0,
  EXIT_USAGE = 1,
  EXIT_UNREACHABLE = 2,
  EXIT_REFUSED = 3,
  EXIT_BADANSWER = 4,
  EXIT_UNKNOWN = 5,
  EXIT_EMPTYFILE = 8,
  EXIT_MISSINGFILE = 9,
};

const char kErrors[] = "kuicliErr.xml";
const char kLogin[] = "kuiloginErr.xml";
const char kUsage[] = "kuicliUsg.xml";
const char kDefaultServer[] = "127.0.0.1:8089";

// Transport statuses of issueSoapRequest (see kuisoapquery.h).
enum : int { SOAP_NOCONNECT = 20, SOAP_TIMEOUT = 21, SOAP_HTTPERROR = 22, SOAP_TOOLARGE = 24 };

struct Command {
  const char *name;
  const char *usage;  // message of kuicliUsg.xml
};
const Command kCommands[] = {
    {"login", "002U"}, {"query", "003U"}, {"listsystems", "004U"}, {"producttype", "005U"}};

// The forms of every option, and the key its value is kept under.
struct OptionForm {
  const char *shortForm;
  const char *longForm;
  const char *key;
  bool takesValue;
};
const OptionForm kOptions[] = {
    {"-u", "--user", "user", true},          {"-t", "--table", "table", true},
    {"-q", "--sql", "sql", true},            {"-f", "--format", "format", true},
    {"-s", "--separator", "separator", true}, {"-m", "--max-rows", "max-rows", true},
    {"-c", "--code", "code", true},          {"-n", "--name", "name", true},
    {"-a", "--affinity", "affinity", true},  {"-l", "--list", "list", false},
};

using Options = std::map<std::string, std::string>;

struct FreeText {
  void operator()(char *p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;
struct DeleteArray {
  void operator()(char *p) const { delete[] p; }
};
using ArrayText = std::unique_ptr<char, DeleteArray>;

// Shows message msg of file with the given values.
void say(const char *msg, std::vector<std::string> values = {}, const char *file = kErrors) {
  std::vector<char *> vars;
  for (std::string &v : values) vars.push_back(v.data());
  (void)displayMsg(msg, vars.empty() ? nullptr : vars.data(), file, 1, static_cast<int>(vars.size()), 1);
}

// The text of message msg (for labels and values), or "" when it has none.
std::string label(const char *msg) {
  Text t(displayMsg(msg, nullptr, kErrors, 0, 0, 0));
  return t ? std::string(t.get()) : std::string();
}

// Shows a packed message reference "NNNX@count@var1@...". The last variable takes the rest of
// the text, so a value holding "@" stays whole.
void showReference(const char *ref) {
  std::string r = ref != nullptr ? ref : "";
  size_t at = r.find('@');
  std::string msg = r.substr(0, at);
  std::vector<std::string> vars;
  if (at != std::string::npos) {
    size_t next = r.find('@', at + 1);
    long count = std::strtol(r.substr(at + 1, next - at - 1).c_str(), nullptr, 10);
    size_t pos = next;
    for (long i = 0; i < count && pos != std::string::npos; ++i) {
      size_t end = i + 1 < count ? r.find('@', pos + 1) : std::string::npos;
      vars.push_back(r.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
      pos = end;
    }
  }
  if (msg.empty()) msg = "005E";
  say(msg.c_str(), vars);
}

// Escapes text for the XML of a request.
std::string xmlText(const std::string &text) {
  char *buf = new (std::nothrow) char[text.size() + 1];
  if (buf == nullptr) return std::string();
  std::memcpy(buf, text.c_str(), text.size() + 1);
  if (convertSpecialChars(&buf, 1) != 0) {
    delete[] buf;
    return std::string();
  }
  ArrayText out(buf);
  return std::string(out.get());
}

bool isCommand(const std::string &name, const Command **found) {
  for (const Command &c : kCommands)
    if (name == c.name) {
      *found = &c;
      return true;
    }
  return false;
}

// Makes KUIFILEPATH point at the shipped data when it is unset: data/cli next to the program's
// folder (build/kshcli finds data/cli of the source tree) or below it.
void defaultFilePath() {
  const char *set = std::getenv("KUIFILEPATH");
  if (set != nullptr && *set != '\0') return;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string &candidate : {dir + "/../data/cli", dir + "/data/cli"}) {
    if (access((candidate + "/en_US/kuicliErr.xml").c_str(), R_OK) == 0) {
      setenv("KUIFILEPATH", candidate.c_str(), 1);
      return;
    }
  }
}

// Host names, IPv4 addresses or bracketed IPv6 addresses, and a port from 1 to 65535.
bool parseServer(const std::string &server, std::string *host, std::string *port) {
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= server.size()) return false;
  std::string h = server.substr(0, colon), p = server.substr(colon + 1);
  if (p.size() > 5) return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long v = std::strtol(p.c_str(), nullptr, 10);
  if (v < 1 || v > 65535) return false;
  bool bracketed = h.size() > 2 && h.front() == '[' && h.back() == ']';
  for (size_t i = bracketed ? 1 : 0; i < (bracketed ? h.size() - 1 : h.size()); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    bool ok = std::isalnum(c) || c == '.' || c == '-' || (bracketed && c == ':');
    if (!ok) return false;
  }
  *host = h;
  *port = p;
  return true;
}

// The options of argv[2..] by key (validated before).
Options collectOptions(int argc, char **argv) {
  Options opts;
  for (int i = 2; i < argc; ++i) {
    for (const OptionForm &f : kOptions) {
      if (std::strcmp(argv[i], f.shortForm) != 0 && std::strcmp(argv[i], f.longForm) != 0) continue;
      if (f.takesValue && i + 1 < argc && argv[i + 1][0] != '-') {
        opts[f.key] = argv[++i];
      } else {
        opts[f.key] = "";
      }
      break;
    }
  }
  return opts;
}

// A password read without echo, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  ~Secret() { clear(); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  void read() {
    clear();
    text_ = getPassword(256);
  }
  char *get() const { return text_; }
  void clear() {
    if (text_ != nullptr) {
      explicit_bzero(text_, std::strlen(text_));
      std::free(text_);
      text_ = nullptr;
    }
  }

 private:
  char *text_ = nullptr;
};

struct Context {
  std::string host, port, address;
  Options opts;
  bool has(const char *key) const { return opts.count(key) != 0; }
  // The value of an option, "" when it was not given.
  std::string get(const char *key) const {
    auto it = opts.find(key);
    return it != opts.end() ? it->second : std::string();
  }
};

// Sends request (null: the default request with sql) as user with password. On success *answer
// holds the answer and the result is 0; otherwise the message is shown and the exit code
// returned. refusal is the message shown when the server refuses.
int ask(Context &ctx, const std::string &user, char *password, const char *sql, const std::string *request,
        Text *answer, const std::function<void(const std::string &)> &refusal) {
  std::string scheme = "http://";
  char *connection[6] = {scheme.data(), ctx.port.data(), ctx.host.data(), const_cast<char *>(user.c_str()),
                         password, nullptr};
  char *response = nullptr;
  int set = 0;
  int rc = issueSoapRequest(connection, sql, request != nullptr ? request->c_str() : nullptr, &response, &set);
  answer->reset(response);
  if (rc == SOAP_NOCONNECT) {
    say("006E", {ctx.address, "no server answers at this address"});
    return EXIT_UNREACHABLE;
  }
  if (rc == SOAP_TIMEOUT) {
    say("007E", {ctx.address});
    return EXIT_UNREACHABLE;
  }
  if (rc == SOAP_TOOLARGE) {
    // The server answered, with more than the client reads (KUI_SOAP_MAX_RESPONSE).
    say("009E");
    return EXIT_BADANSWER;
  }
  if (rc != 0 && rc != SOAP_HTTPERROR) {
    say("019E", {"status " + std::to_string(rc)});
    return EXIT_UNREACHABLE;
  }
  char *fault = nullptr;
  if (*answer && parseSoapFaultFromResponse(answer->get(), &fault) == 0) {
    Text f(fault);
    refusal(f.get());
    return EXIT_REFUSED;
  }
  if (rc == SOAP_HTTPERROR) {
    refusal("HTTP error");
    return EXIT_REFUSED;
  }
  if (!*answer) {
    say("009E");
    return EXIT_BADANSWER;
  }
  return EXIT_SUCCESS_;
}

// A QV_Get of table (and sql when given), with the user put in by the query client.
std::string getRequest(const std::string &table, const std::string &sql, const char *password) {
  std::string r = "<request><QV_Get><userid>&QIBUSER</userid><password>" +
                  xmlText(password != nullptr ? password : "") + "</password><table>" + xmlText(table) + "</table>";
  if (!sql.empty()) r += "<sql>" + xmlText(sql) + "</sql>";
  r += "</QV_Get></request>";
  return r;
}

// The rows of an answer: column names and values, row by row.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::string> values;
  int count = 0;
};

// 0, 5 no rows, or another status when the answer does not read.
int readRows(const char *answer, Rows *rows) {
  int columns = 0;
  char **names = nullptr;
  int rc = parseSoapResponseColumns(answer, &columns, &names);
  if (rc != 0) return rc;
  for (int i = 0; i < columns; ++i) {
    rows->names.push_back(names[i]);
    std::free(names[i]);
  }
  std::free(names);
  char **data = nullptr;
  rc = parseSoapResponseIntoArray(answer, &rows->count, columns, &data);
  if (rc != 0) return rc;
  for (int i = 0; i < rows->count * columns; ++i) {
    rows->values.push_back(data[i]);
    std::free(data[i]);
  }
  std::free(data);
  return 0;
}

// Prints texts as a table of columns columns (the first row being the header), or unpadded with
// separator.
void printTable(std::vector<std::string> &cells, int columns, char separator) {
  std::vector<char *> ptrs;
  for (std::string &c : cells) ptrs.push_back(c.data());
  char **data = ptrs.data();
  (void)outputResourceData(nullptr, columns, 0, separator, kErrors, &data, 1,
                           columns > 0 ? static_cast<int>(cells.size()) / columns : 0);
}

// The column separator given with the command (its first character), 0 for the default.
char separatorOf(const Context &ctx) {
  const std::string separator = ctx.get("separator");
  return separator.empty() ? 0 : separator[0];
}

// Asks for the rows of table (sql: the query sent with it, may be empty) as the user given.
// False when the command ends here with *exitCode: an error was shown, or the answer has no rows
// ("010I" shown, success). True with *rows filled otherwise.
bool queryRows(Context &ctx, const std::string &table, const std::string &sql, Rows *rows, int *exitCode) {
  Secret password;
  if (ctx.has("user")) password.read();
  std::string request = getRequest(table, sql, password.get());
  password.clear();
  Text answer;
  int rc = ask(ctx, ctx.get("user"), nullptr, nullptr, &request, &answer,
               [](const std::string &why) { say("008E", {why}); });
  explicit_bzero(request.data(), request.size());
  if (rc != 0) {
    *exitCode = rc;
    return false;
  }
  rc = readRows(answer.get(), rows);
  if (rc == 5) {
    say("010I");
    *exitCode = EXIT_SUCCESS_;
    return false;
  }
  if (rc != 0) {
    say("009E");
    *exitCode = EXIT_BADANSWER;
    return false;
  }
  return true;
}

int runQuery(Context &ctx) {
  const std::string table = ctx.get("table");
  if (table.empty()) {
    say("015E", {"-t"});
    return EXIT_USAGE;
  }
  std::string format = ctx.has("format") ? ctx.get("format") : "table";
  if (format != "table" && format != "list") {
    say("016E", {format, "-f", "table, list"});
    return EXIT_USAGE;
  }
  char separator = separatorOf(ctx);
  long maxRows = ctx.has("max-rows") ? std::strtol(ctx.get("max-rows").c_str(), nullptr, 10) : 0;
  Rows rows;
  int exitCode = EXIT_SUCCESS_;
  if (!queryRows(ctx, table, ctx.get("sql"), &rows, &exitCode)) return exitCode;
  const int columns = static_cast<int>(rows.names.size());
  int shown = rows.count;
  if (maxRows > 0 && maxRows < shown) shown = static_cast<int>(maxRows);
  if (format == "table") {
    std::vector<std::string> cells(rows.names);
    cells.insert(cells.end(), rows.values.begin(), rows.values.begin() + static_cast<long>(shown) * columns);
    printTable(cells, columns, separator);
  } else {
    for (int r = 0; r < shown; ++r) {
      std::vector<std::string> pairs;
      for (int c = 0; c < columns; ++c) {
        pairs.push_back(rows.names[c]);
        pairs.push_back(rows.values[static_cast<size_t>(r) * columns + c]);
      }
      std::vector<char *> ptrs;
      for (std::string &p : pairs) ptrs.push_back(p.data());
      char **data = ptrs.data();
      (void)outputResourceData(nullptr, 2, 0, separator, kErrors, &data, 0, columns);
    }
  }
  if (shown < rows.count) say("018I", {std::to_string(shown), std::to_string(rows.count)});
  return EXIT_SUCCESS_;
}

// The index of the first column whose name is one of candidates (letter case ignored), or dflt.
int columnOf(const std::vector<std::string> &names, std::initializer_list<const char *> candidates, int dflt) {
  for (size_t i = 0; i < names.size(); ++i)
    for (const char *c : candidates)
      if (strcasecmp(names[i].c_str(), c) == 0) return static_cast<int>(i);
  return dflt;
}

// The readable type name of a product code as the hub stores it ("KXX" or "XX"), else the code.
std::string productName(const std::string &code) {
  std::string two = code.size() == 3 && (code[0] == 'K' || code[0] == 'k') ? code.substr(1) : code;
  if (two.size() != 2) return code;
  ArrayText affinity(getProductAffinity(two.c_str()));
  if (!affinity) return code;
  ArrayText name(getTypeName(affinity.get()));
  return name ? std::string(name.get()) : code;
}

int runListSystems(Context &ctx) {
  char separator = separatorOf(ctx);
  Rows rows;
  int exitCode = EXIT_SUCCESS_;
  if (!queryRows(ctx, "O4SRV.INODESTS", "SELECT NODE, THRUNODE, O4ONLINE, PRODUCT FROM O4SRV.INODESTS", &rows,
                 &exitCode))
    return exitCode;
  const size_t columns = rows.names.size();
  int node = columnOf(rows.names, {"NODE", "Node_Name", "Name"}, 0);
  int thru = columnOf(rows.names, {"THRUNODE", "Thru_Node", "Reached_Through"}, 1);
  int online = columnOf(rows.names, {"O4ONLINE", "Online", "Status"}, 2);
  int product = columnOf(rows.names, {"PRODUCT", "Product_Code"}, 3);
  const std::string on = label("105I"), off = label("106I");
  std::vector<std::string> cells = {label("101I"), label("102I"), label("103I"), label("104I")};
  auto value = [&](int r, int c) -> std::string {
    return c >= 0 && static_cast<size_t>(c) < columns ? rows.values[static_cast<size_t>(r) * columns + c] : "";
  };
  for (int r = 0; r < rows.count; ++r) {
    std::string status = value(r, online);
    if (status == "Y" || status == "*ONLINE") status = on;
    else if (status == "N" || status == "*OFFLINE") status = off;
    cells.push_back(value(r, node));
    cells.push_back(value(r, thru));
    cells.push_back(status);
    cells.push_back(productName(value(r, product)));
  }
  printTable(cells, 4, separator);
  return EXIT_SUCCESS_;
}

// Prints one product as labelled lines.
void printProduct(const std::string &code, const std::string &name, const std::string &affinity) {
  std::string keys[3] = {"111I", "112I", "113I"};
  std::string values[3] = {code, name, affinity};
  char *k[3] = {keys[0].data(), keys[1].data(), keys[2].data()};
  char *v[3] = {values[0].data(), values[1].data(), values[2].data()};
  char **kp = k, **vp = v;
  (void)vOutputResourceData(&kp, kErrors, 1, 3, &vp, 0);
}

std::string codeOfAffinity(const char *affinity) {
  for (const KUI_ProductMapRow *row = productMap; row->affinity[0] != '\0'; ++row)
    if (std::strncmp(row->affinity, affinity, 32) == 0) return row->productCode;
  return "";
}

int runProductType(Context &ctx) {
  const Context &o = ctx;
  if (o.has("code")) {
    ArrayText affinity(getProductAffinity(o.get("code").c_str()));
    if (!affinity) {
      say("011E", {o.get("code")});
      return EXIT_UNKNOWN;
    }
    ArrayText name(getTypeName(affinity.get()));
    printProduct(codeOfAffinity(affinity.get()), name ? name.get() : "", affinity.get());
    return EXIT_SUCCESS_;
  }
  if (o.has("name")) {
    ArrayText affinity(getAffinityFromType(o.get("name").c_str()));
    if (!affinity) {
      say("012E", {o.get("name")});
      return EXIT_UNKNOWN;
    }
    printProduct(codeOfAffinity(affinity.get()), o.get("name"), affinity.get());
    return EXIT_SUCCESS_;
  }
  if (o.has("affinity")) {
    ArrayText name(getTypeName(o.get("affinity").c_str()));
    if (!name) {
      say("013E", {o.get("affinity")});
      return EXIT_UNKNOWN;
    }
    printProduct(codeOfAffinity(o.get("affinity").c_str()), name.get(), o.get("affinity"));
    return EXIT_SUCCESS_;
  }
  std::vector<std::string> cells = {label("111I"), label("112I"), label("113I")};
  for (const KUI_ProductMapRow *row = productMap; row->affinity[0] != '\0'; ++row) {
    ArrayText name(getTypeName(row->affinity));
    cells.push_back(row->productCode);
    cells.push_back(name ? name.get() : "");
    cells.push_back(row->affinity);
  }
  printTable(cells, 3, 0);
  return EXIT_SUCCESS_;
}

int runLogin(Context &ctx) {
  std::string user = ctx.get("user");
  if (!ctx.has("user")) {
    Text typed(getUserName(64, 0));
    user = typed ? typed.get() : "";
  }
  if (user.empty()) {
    say("003E", {}, kLogin);
    return EXIT_USAGE;
  }
  Secret password;
  password.read();
  Text answer;
  const std::string address = ctx.address;
  int rc = ask(ctx, user, password.get(), "SELECT * FROM O4SRV.UTCTIME", nullptr, &answer,
               [&](const std::string &why) { say("002E", {address, user, why}, kLogin); });
  password.clear();
  if (rc != 0) return rc;
  setUserAuthorization(1);
  say("001I", {user, address}, kLogin);
  return EXIT_SUCCESS_;
}

struct Implementation {
  const char *name;
  int (*run)(Context &);
};
const Implementation kImplementations[] = {
    {"query", runQuery}, {"listsystems", runListSystems}, {"producttype", runProductType}};

bool wantsHelp(int argc, char **argv, int from) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  // Trace lines stay out of the user's terminal unless asked for.
  if (std::getenv("KSH_TRACE") == nullptr) setenv("KSH_TRACE", "0", 1);
  defaultFilePath();
  const char *base = std::getenv("KUIFILEPATH");
  std::string probe = std::string(base != nullptr ? base : ".") + "/en_US/kuicliErr.xml";
  if (access(probe.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "kshcli: the message catalogs are missing (%s); set KUIFILEPATH\n", probe.c_str());
    return EXIT_MISSINGFILE;
  }

  Context ctx;
  std::string server = kDefaultServer;
  int i = 1;
  while (i < argc && std::strcmp(argv[i], "--server") == 0) {
    if (i + 1 >= argc) {
      say("002E", {"--server"});
      return EXIT_USAGE;
    }
    server = argv[i + 1];
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
    say("001U", {}, kUsage);
    return i >= argc ? EXIT_USAGE : EXIT_SUCCESS_;
  }
  if (!parseServer(server, &ctx.host, &ctx.port)) {
    say("014E", {server});
    return EXIT_USAGE;
  }
  ctx.address = ctx.host + ":" + ctx.port;

  // The command line as the validation sees it: program, command, options.
  std::vector<std::string> words = {"kshcli"};
  for (int k = i; k < argc; ++k) words.push_back(argv[k]);
  std::vector<char *> args;
  for (std::string &w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const int n = static_cast<int>(words.size());

  const Command *command = nullptr;
  std::string lower;
  for (char c : words[1]) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!isCommand(lower, &command)) {
    if (wantsHelp(n, args.data(), 2)) {
      say("001U", {}, kUsage);
      return EXIT_USAGE;
    }
    say("004E", {words[1]});
    return EXIT_USAGE;
  }
  if (wantsHelp(n, args.data(), 2)) {
    say(command->usage, {}, kUsage);
    return EXIT_SUCCESS_;
  }

  char *result = nullptr;
  int rc = inputValidation(n, args.data(), &result);
  Text resultText(result);
  if (rc == 9 || rc == 8) {
    say("017E", {lower});
    return rc == 9 ? EXIT_MISSINGFILE : EXIT_EMPTYFILE;
  }
  if (rc != 0) {
    showReference(resultText.get());
    return EXIT_USAGE;
  }
  ctx.opts = collectOptions(n, args.data());
  if (lower == "login") return runLogin(ctx);
  // The implementation the validation file names: "library@function".
  std::string impl = resultText ? resultText.get() : "";
  std::string function = impl.substr(impl.find('@') == std::string::npos ? 0 : impl.find('@') + 1);
  for (const Implementation &e : kImplementations)
    if (function == e.name) return e.run(ctx);
  say("017E", {lower});
  return EXIT_EMPTYFILE;
}
