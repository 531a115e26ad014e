// kshcli: the monitoring command line. Validates its arguments against the command's validation
// file, shows every text from the message catalogs, asks the hub's web services server for data
// through the SOAP query client and prints the rows as tables. It uses only the exported
// command-line functions of libkshsoap.
//
//   kshcli [--server [https://]HOST:PORT] [--cacert FILE] [--insecure] [--password-file FILE]
//          COMMAND [OPTIONS]
//   kshcli [COMMAND] --help      kshcli --version
//
// With https:// the server's certificate is verified (against --cacert FILE, else the system's
// authorities); --insecure skips that and says so on standard error.
//
// Only data goes to standard output; every message, prompt and notice goes to standard error, so
// that the output of query -o csv or -o json can be piped on. The global options may also stand
// after the command, and every option may be written --option=value.
//
// Exit status: 0 success; 1 command or options not valid; 2 server cannot be reached or did not
// answer in time; 3 server refused the request or the login; 4 answer cannot be read; 5 product
// code, type name or affinity not known; 8 a catalog or validation file is empty or not valid;
// 9 a catalog or validation file is missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

#include "platform/ksh_settings.h"
#include "cli/kuierrorproc.h"
#include "cli/kuiinputValidation.h"
#include "cli/kuioutputproc.h"
#include "cli/kuisoapquery.h"
#include "cli/kuisoapresponseparser.h"
#include "cli/kuiutils.h"
#include "common/kshversion.h"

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
const size_t kPasswordMax = 255;  // the longest password, as at the terminal

// Transport statuses of issueSoapRequest (see kuisoapquery.h).
enum : int { SOAP_NOCONNECT = 20, SOAP_TIMEOUT = 21, SOAP_HTTPERROR = 22, SOAP_TOOLARGE = 24, SOAP_TLS = 25 };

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
    {"-o", "--output", "output", true},
};

// Options of kshcli itself, not of a command: they may stand before or after the command.
struct GlobalForm {
  const char *longForm;
  bool takesValue;
};
const GlobalForm kGlobals[] = {{"--server", true},  {"--password-file", true}, {"--version", false},
                               {"--cacert", true},  {"--insecure", false}};

// The output formats of the data commands.
const char *const kFormats[] = {"table", "list", "csv", "json"};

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

// Makes KUIFILEPATH point at the shipped data when it is unset: share/kshsoap/cli of the prefix an
// installed kshcli runs from (PREFIX/bin), data/cli next to the program's folder (build/kshcli
// finds data/cli of the source tree) or below it.
void defaultFilePath() {
  const char *set = KSH_SettingText("KUIFILEPATH");
  if (set != nullptr && *set != '\0') return;
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string &candidate : {dir + "/../share/kshsoap/cli", dir + "/../data/cli", dir + "/data/cli"}) {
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

// Closes a file descriptor when it goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) (void)close(fd_);
  }
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A password, read without echo or from a password file, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  ~Secret() { clear(); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  // The password from passwordFile when one is named, else typed at the terminal. 0, or the exit
  // code after the reason was shown: no terminal and no password file (nothing is read then, so
  // nothing is sent with an empty password), or a password file that cannot be used.
  int read(const std::string &passwordFile) {
    clear();
    if (!passwordFile.empty()) return readFile(passwordFile);
    if (isatty(STDIN_FILENO) == 0) {
      say("025E");
      return EXIT_USAGE;
    }
    text_ = getPassword(static_cast<int>(kPasswordMax) + 1);
    return text_ != nullptr ? 0 : EXIT_USAGE;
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
  // The first line of a regular file that only its owner may read or change, as a password file
  // of any other program. The mode is checked on the opened file, so that it is the file read.
  int readFile(const std::string &path) {
    FileHandle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      say("026E", {path, std::strerror(errno)});
      return EXIT_USAGE;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      say("026E", {path, "it is not a regular file"});
      return EXIT_USAGE;
    }
    if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
      say("027E", {path});
      return EXIT_USAGE;
    }
    char buf[kPasswordMax + 2];
    size_t n = 0;
    while (n < sizeof buf) {
      ssize_t got = ::read(fd.get(), buf + n, sizeof buf - n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        int e = errno;
        explicit_bzero(buf, sizeof buf);
        say("026E", {path, std::strerror(e)});
        return EXIT_USAGE;
      }
      if (got == 0) break;
      n += static_cast<size_t>(got);
    }
    size_t end = 0;
    while (end < n && buf[end] != '\n') ++end;
    bool tooLong = end > kPasswordMax || (end == n && n == sizeof buf);
    if (end > 0 && buf[end - 1] == '\r') --end;
    if (tooLong || std::memchr(buf, '\0', end) != nullptr) {
      explicit_bzero(buf, sizeof buf);
      say("026E", {path, tooLong ? "its first line is longer than 255 characters" : "it holds a NUL character"});
      return EXIT_USAGE;
    }
    text_ = static_cast<char *>(std::malloc(end + 1));
    if (text_ != nullptr) {
      std::memcpy(text_, buf, end);
      text_[end] = '\0';
    }
    explicit_bzero(buf, sizeof buf);
    return text_ != nullptr ? 0 : EXIT_USAGE;
  }

  char *text_ = nullptr;
};

struct Context {
  std::string scheme = "http://";
  std::string host, port, address;
  std::string passwordFile;  // --password-file or KSHCLI_PASSWORD_FILE; empty: the terminal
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
  std::string scheme = ctx.scheme;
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
  if (rc == SOAP_TLS) {
    say("006E", {ctx.address, "no TLS session: the handshake failed or the server's certificate is not trusted "
                              "(name its authority with --cacert FILE)"});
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
// False when the command ends here with *exitCode: an error was shown. True with *rows filled
// otherwise; an answer without rows leaves them empty.
bool queryRows(Context &ctx, const std::string &table, const std::string &sql, Rows *rows, int *exitCode) {
  Secret password;
  if (ctx.has("user")) {
    int rc = password.read(ctx.passwordFile);
    if (rc != 0) {
      *exitCode = rc;
      return false;
    }
  }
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
    *rows = Rows();
    return true;
  }
  if (rc != 0) {
    say("009E");
    *exitCode = EXIT_BADANSWER;
    return false;
  }
  return true;
}

// The output format of -o (or its older name -f): table unless given. 0, or the exit code after
// the message was shown.
int formatOf(const Context &ctx, std::string *format) {
  if (ctx.has("output") && ctx.has("format")) {
    say("022E", {"-o"});
    return EXIT_USAGE;
  }
  const char *option = ctx.has("format") ? "-f" : "-o";
  *format = ctx.has("output") ? ctx.get("output") : ctx.has("format") ? ctx.get("format") : "table";
  for (const char *f : kFormats)
    if (*format == f) return EXIT_SUCCESS_;
  say("016E", {*format, option, "table, list, csv, json"});
  return EXIT_USAGE;
}

// A CSV field (RFC 4180): quoted when it holds the separator, a quote or a line break, with its
// quotes doubled.
std::string csvField(const std::string &value, char separator) {
  if (value.find_first_of(std::string(1, separator) + "\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A JSON string; the answer's texts are UTF-8 already, so only quotes, backslashes and control
// characters need escapes.
std::string jsonString(const std::string &value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Prints cells in format: the first columns cells are the header, then rowCount rows follow.
// Only data is printed here, all of it on standard output.
void printCells(std::vector<std::string> &cells, int columns, int rowCount, const std::string &format,
                char separator) {
  if (format == "table") {
    cells.resize(static_cast<size_t>(rowCount + 1) * columns);
    printTable(cells, columns, separator);
    return;
  }
  auto cell = [&](int r, int c) -> const std::string & { return cells[static_cast<size_t>(r) * columns + c]; };
  if (format == "list") {
    for (int r = 1; r <= rowCount; ++r) {
      std::vector<std::string> pairs;
      for (int c = 0; c < columns; ++c) {
        pairs.push_back(cell(0, c));
        pairs.push_back(cell(r, c));
      }
      std::vector<char *> ptrs;
      for (std::string &p : pairs) ptrs.push_back(p.data());
      char **data = ptrs.data();
      (void)outputResourceData(nullptr, 2, 0, separator, kErrors, &data, 0, columns);
    }
    return;
  }
  std::string out;
  if (format == "csv") {
    const char sep = separator != 0 ? separator : ',';
    for (int r = 0; r <= rowCount; ++r) {
      for (int c = 0; c < columns; ++c) {
        if (c > 0) out += sep;
        out += csvField(cell(r, c), sep);
      }
      out += "\r\n";
    }
  } else {
    out = "[";
    for (int r = 1; r <= rowCount; ++r) {
      out += r > 1 ? ",\n {" : "\n {";
      for (int c = 0; c < columns; ++c) {
        if (c > 0) out += ", ";
        out += jsonString(cell(0, c)) + ": " + jsonString(cell(r, c));
      }
      out += "}";
    }
    out += rowCount > 0 ? "\n]\n" : "]\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// What a data command prints for an answer without rows: the notice, and for JSON the empty
// array, so that a script reads a document in every case.
void printNoRows(const std::string &format) {
  say("010I");
  if (format == "json") {
    std::fputs("[]\n", stdout);
    std::fflush(stdout);
  }
}

int runQuery(Context &ctx) {
  const std::string table = ctx.get("table");
  if (table.empty()) {
    say("015E", {"-t"});
    return EXIT_USAGE;
  }
  std::string format;
  int exitCode = formatOf(ctx, &format);
  if (exitCode != 0) return exitCode;
  char separator = separatorOf(ctx);
  long maxRows = ctx.has("max-rows") ? std::strtol(ctx.get("max-rows").c_str(), nullptr, 10) : 0;
  Rows rows;
  if (!queryRows(ctx, table, ctx.get("sql"), &rows, &exitCode)) return exitCode;
  if (rows.count == 0) {
    printNoRows(format);
    return EXIT_SUCCESS_;
  }
  const int columns = static_cast<int>(rows.names.size());
  int shown = rows.count;
  if (maxRows > 0 && maxRows < shown) shown = static_cast<int>(maxRows);
  std::vector<std::string> cells(rows.names);
  cells.insert(cells.end(), rows.values.begin(), rows.values.begin() + static_cast<long>(shown) * columns);
  printCells(cells, columns, shown, format, separator);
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
  std::string format;
  int exitCode = formatOf(ctx, &format);
  if (exitCode != 0) return exitCode;
  Rows rows;
  if (!queryRows(ctx, "O4SRV.INODESTS", "SELECT NODE, THRUNODE, O4ONLINE, PRODUCT FROM O4SRV.INODESTS", &rows,
                 &exitCode))
    return exitCode;
  if (rows.count == 0) {
    printNoRows(format);
    return EXIT_SUCCESS_;
  }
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
  printCells(cells, 4, rows.count, format, separator);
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
  int rc = 0;
  // Without a terminal or password file the command ends before it asks for anything.
  if (ctx.passwordFile.empty() && isatty(STDIN_FILENO) == 0) {
    say("025E");
    return EXIT_USAGE;
  }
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
  rc = password.read(ctx.passwordFile);
  if (rc != 0) return rc;
  Text answer;
  const std::string address = ctx.address;
  rc = ask(ctx, user, password.get(), "SELECT * FROM O4SRV.UTCTIME", nullptr, &answer,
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

// The usage text asked for goes to standard output (it is what was asked for); shown because the
// command line was wrong, it goes to standard error with the other messages.
void usage(const char *msg, bool asked) {
  if (asked) setMessageStream(0);
  say(msg, {}, kUsage);
  setMessageStream(1);
}

const OptionForm *optionOf(const std::string &word) {
  for (const OptionForm &f : kOptions)
    if (word == f.shortForm || word == f.longForm) return &f;
  return nullptr;
}

const GlobalForm *globalOf(const std::string &word) {
  for (const GlobalForm &g : kGlobals)
    if (word == g.longForm) return &g;
  return nullptr;
}

// kshcli's own options, taken out of the command line.
struct Globals {
  std::string server, passwordFile, caFile;
  bool haveServer = false, havePasswordFile = false, haveCaFile = false, version = false, insecure = false;
};

// Splits argv[1..] into kshcli's own options (*globals, wherever they stand) and the words the
// command's validation sees (*words, after the program name), with every --option=value of a
// known option written as two words. 0, or the exit code after the message was shown.
int splitCommandLine(int argc, char **argv, Globals *globals, std::vector<std::string> *words) {
  for (int k = 1; k < argc; ++k) {
    std::string word = argv[k], value;
    bool attached = false;
    size_t eq = word.find('=');
    if (word.rfind("--", 0) == 0 && eq != std::string::npos &&
        (globalOf(word.substr(0, eq)) != nullptr || optionOf(word.substr(0, eq)) != nullptr)) {
      value = word.substr(eq + 1);
      word.resize(eq);
      attached = true;
    }
    const OptionForm *option = optionOf(word);
    const GlobalForm *global = globalOf(word);
    if (attached && ((global != nullptr && !global->takesValue) || (option != nullptr && !option->takesValue))) {
      say("024E", {word});
      return EXIT_USAGE;
    }
    if (global == nullptr) {
      words->push_back(word);
      if (attached) {
        words->push_back(value);
      } else if (option != nullptr && option->takesValue && k + 1 < argc && argv[k + 1][0] != '-') {
        // A command option's value is never read as one of kshcli's own options.
        words->push_back(argv[++k]);
      }
      continue;
    }
    if (!global->takesValue) {
      (word == "--insecure" ? globals->insecure : globals->version) = true;
      continue;
    }
    if (!attached) {
      if (k + 1 >= argc) {
        say("002E", {word});
        return EXIT_USAGE;
      }
      value = argv[++k];
    }
    bool server = word == "--server", ca = word == "--cacert";
    bool &seen = server ? globals->haveServer : ca ? globals->haveCaFile : globals->havePasswordFile;
    if (seen) {
      say("022E", {word});
      return EXIT_USAGE;
    }
    seen = true;
    (server ? globals->server : ca ? globals->caFile : globals->passwordFile) = value;
  }
  return EXIT_SUCCESS_;
}

bool wantsHelp(int argc, char **argv, int from) {
  for (int i = from; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  // Trace lines stay out of the user's terminal unless asked for.
  if (!KSH_SettingIsSet("KSH_TRACE")) setenv("KSH_TRACE", "0", 1);
  defaultFilePath();
  const char *base = KSH_SettingText("KUIFILEPATH");
  std::string probe = std::string(base != nullptr ? base : ".") + "/en_US/kuicliErr.xml";
  if (access(probe.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "kshcli: the message catalogs are missing (%s); set KUIFILEPATH\n", probe.c_str());
    return EXIT_MISSINGFILE;
  }

  // Messages, prompts and notices go to standard error; standard output carries only data.
  setMessageStream(1);
  Context ctx;
  Globals globals;
  // The command line as the validation sees it: program, command, options.
  std::vector<std::string> words = {"kshcli"};
  int split = splitCommandLine(argc, argv, &globals, &words);
  if (split != 0) return split;
  if (globals.version) {
    std::printf("kshcli %s\n", KSH_VERSION_TEXT);
    return EXIT_SUCCESS_;
  }
  if (words.size() < 2 || words[1] == "--help" || words[1] == "-h") {
    usage("001U", words.size() >= 2);
    return words.size() < 2 ? EXIT_USAGE : EXIT_SUCCESS_;
  }
  const char *envServer = KSH_SettingText("KSHCLI_SERVER");
  std::string server = globals.haveServer                           ? globals.server
                       : envServer != nullptr && *envServer != '\0' ? envServer
                                                                    : kDefaultServer;
  for (const char *scheme : {"http://", "https://"}) {
    if (server.compare(0, std::strlen(scheme), scheme) == 0) {
      ctx.scheme = scheme;
      server = server.substr(std::strlen(scheme));
    }
  }
  if (globals.haveCaFile) setenv("KUI_SOAP_CAFILE", globals.caFile.c_str(), 1);
  if (globals.insecure) {
    setenv("KUI_SOAP_INSECURE", "1", 1);
    say("020W");
  }
  if (!parseServer(server, &ctx.host, &ctx.port)) {
    say("014E", {server});
    return EXIT_USAGE;
  }
  ctx.address = ctx.host + ":" + ctx.port;
  const char *envPasswordFile = KSH_SettingText("KSHCLI_PASSWORD_FILE");
  ctx.passwordFile = globals.havePasswordFile ? globals.passwordFile
                     : envPasswordFile != nullptr ? envPasswordFile
                                                  : "";
  if (globals.havePasswordFile && ctx.passwordFile.empty()) {
    say("002E", {"--password-file"});
    return EXIT_USAGE;
  }

  std::vector<char *> args;
  for (std::string &w : words) args.push_back(w.data());
  args.push_back(nullptr);
  const int n = static_cast<int>(words.size());

  const Command *command = nullptr;
  std::string lower;
  for (char c : words[1]) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!isCommand(lower, &command)) {
    if (wantsHelp(n, args.data(), 2)) {
      usage("001U", false);
      return EXIT_USAGE;
    }
    say("004E", {words[1]});
    return EXIT_USAGE;
  }
  if (wantsHelp(n, args.data(), 2)) {
    usage(command->usage, true);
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
