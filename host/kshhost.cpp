// kshhost: the host process that embeds the web services server. It prepares its home folder
// (populated from the shipped data/ when parts are missing), turns its options into the server's
// settings, loads libkshsoap.so, registers its host context (the local server's descriptor and the
// host setting "VALIDATE"), runs kshstart on a thread of its own and kshstop on SIGINT or SIGTERM;
// SIGHUP opens the server's log files again (log rotation).
//
// Output: one line "kshhost: listening on http://ADDR:PORT" on standard output once the hub
// services of the start are published (the listener starts with the first of them), and READY=1
// to the service manager when it runs kshhost as a notifying service. Exit status 0 after a
// clean stop (requests in flight finish within KSH_STOP_WAIT); 1 with a one-line message on
// standard error when the server cannot start, does not stop in time, or a second SIGINT or
// SIGTERM ended it at once; 2 for bad options.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/ksh_settings.h"
#include "common/kshversion.h"
#include "server/core/kshstrt.h"

namespace {

// Blocks of this size and more (the buffers of answers with many rows) come straight from the
// system and go back to it when freed. Left to itself, glibc raises this threshold after the
// first such block is freed and keeps later ones in its per-thread heaps, where resident memory
// climbs with every request thread that once held a large answer and never comes down. Set
// only when MALLOC_MMAP_THRESHOLD_ does not choose it.
constexpr int kMmapThresholdBytes = 512 * 1024;
// Heaps shared by the threads that allocate. glibc makes up to eight per core, and each keeps the
// memory its threads once freed: with dozens of request and connection threads, resident memory
// then creeps up for many minutes as one heap after another reaches its peak. Set only when
// MALLOC_ARENA_MAX does not choose it.
constexpr int kMallocArenas = 4;

struct Options {
  std::string home = ".";
  std::string port;
  std::string bind;
  std::string parm = "START";
  std::string nex = "HUB_DEMO";
  std::string alias = "HUB_DEMO";
  std::string hubDb;
  std::string validate = "NO";
  std::string library;
  std::string data;
  std::string httpsCert;
  std::string httpsKey;
};

const char kUsage[] =
    "usage: kshhost [--home DIR] [--port N] [--bind ADDR] [--parm WORD] [--nex NAME] [--alias NAME]\n"
    "               [--hub-db URI] [--validate YES|NO] [--library PATH] [--data DIR]\n"
    "               [--https-cert PEM --https-key PEM] [--help] [--version]\n"
    "  --home DIR        working folder, populated from data/ when it lacks HTML/ or attrlib/ (.)\n"
    "  --port N          HTTP port, 0 for a free one (KSH_HTTP_PORT, 8089)\n"
    "  --bind ADDR       address to listen on (KSH_HTTP_BIND, 127.0.0.1)\n"
    "  --parm WORD       start parameter: START, test, anything else, or none (START)\n"
    "  --nex NAME        the local server's NEX name (HUB_DEMO)\n"
    "  --alias NAME      the local server's alias (HUB_DEMO)\n"
    "  --hub-db URI      the local hub's database, sqlite:PATH or postgresql://... (KSH_HUB_DB, sqlite:hub.db)\n"
    "  --validate WORD   the host setting VALIDATE, YES or NO (NO)\n"
    "  --library PATH    the server library (libkshsoap.so next to kshhost)\n"
    "  --data DIR        the shipped data folder (<kshhost>/../data)\n"
    "  --https-cert PEM  certificate (chain) of the TLS listener (KSH_HTTPS_CERT)\n"
    "  --https-key PEM   its private key (KSH_HTTPS_KEY); with both the listener speaks HTTPS,\n"
    "                    or beside the plain one on KSH_HTTPS_PORT\n";

// ---- Host state shared with the library's callbacks ----------------------------------------------

struct Host {
  Options opt;
  WSQL_LocalServer local{};
  std::mutex mu;
  bool listening = false;      // guarded by mu
  int listeners = 0;           // listening notices so far, guarded by mu
  std::string failure;         // guarded by mu
  pthread_t mainThread{};
};

Host gHost;

int hostGetLocalServer(void *h, uint64_t *handle, WSQL_LocalServer **ls) {
  auto *host = static_cast<Host *>(h);
  *handle = static_cast<uint64_t>(getpid());
  *ls = &host->local;
  return 0;
}

int hostTestSetting(void *h, const char *name, const char *value) {
  auto *host = static_cast<Host *>(h);
  if (name && value && std::strcmp(name, "VALIDATE") == 0 && strcasecmp(host->opt.validate.c_str(), value) == 0)
    return 0;
  return 1;
}

// Tells the service manager about a state change ("READY=1", "STOPPING=1") when it started kshhost
// as a notifying service (NOTIFY_SOCKET is set). sd_notify comes from libsystemd, loaded only then,
// so that kshhost runs on machines without it.
void notifyServiceManager(const char *state) {
  if (!KSH_SettingIsSet("NOTIFY_SOCKET")) return;
  using NotifyFn = int (*)(int, const char *);
  static NotifyFn notify = []() -> NotifyFn {
    void *lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "kshhost: NOTIFY_SOCKET is set but libsystemd.so.0 cannot be loaded\n");
      return nullptr;
    }
    return reinterpret_cast<NotifyFn>(::dlsym(lib, "sd_notify"));
  }();
  if (notify != nullptr) (void)notify(0, state);
}

void hostListening(void *h, const char *address, int port) {
  auto *host = static_cast<Host *>(h);
  std::lock_guard<std::mutex> g(host->mu);
  // The main listener comes first: TLS when a certificate is set without KSH_HTTPS_PORT; a second
  // notice is the TLS listener beside it.
  const char *port2 = KSH_SettingText("KSH_HTTPS_PORT");
  const char *cert = KSH_SettingText("KSH_HTTPS_CERT");
  bool tlsOnly = cert != nullptr && *cert != '\0' && (port2 == nullptr || *port2 == '\0');
  bool tls = host->listeners++ > 0 || tlsOnly;
  std::printf("kshhost: listening on %s://%s:%d\n", tls ? "https" : "http", address, port);
  std::fflush(stdout);
  if (host->listening) return;
  host->listening = true;
  notifyServiceManager("READY=1");
}

void hostStartFailed(void *h, const char *message) {
  auto *host = static_cast<Host *>(h);
  std::lock_guard<std::mutex> g(host->mu);
  if (host->failure.empty()) host->failure = message ? message : "the server cannot serve";
}

// ---- Home folder ---------------------------------------------------------------------------------

bool isDirectory(const std::string &p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string binaryDirectory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The shipped data: --data, else PREFIX/share/kshsoap of an installed kshhost (PREFIX/bin), else
// data/ beside the build folder, else the source tree's.
std::string findDataDirectory(const Options &opt) {
  if (!opt.data.empty()) return opt.data;
  for (const char *rel : {"/../share/kshsoap", "/../data"}) {
    std::string candidate = binaryDirectory() + rel;
    if (isDirectory(candidate + "/html")) return candidate;
  }
#ifdef KSH_SOURCE_DIR
  if (isDirectory(std::string(KSH_SOURCE_DIR) + "/data")) return std::string(KSH_SOURCE_DIR) + "/data";
#endif
  return std::string();
}

// Creates path and its missing parents. Empty string or the reason it failed.
std::string makeDirectories(const std::string &path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return part + ": " + std::strerror(errno);
    if (at == std::string::npos) break;
  }
  if (!isDirectory(path)) return path + ": not a folder";
  return std::string();
}

// Copies the file from to to (mode 0644). Empty string or the reason it failed.
std::string copyFile(const std::string &from, const std::string &to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return from + ": " + std::strerror(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    std::string why = to + ": " + std::strerror(errno);
    ::close(in);
    return why;
  }
  char buf[65536];
  std::string why;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = from + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        why = to + ": " + std::strerror(errno);
        break;
      }
      off += w;
    }
    if (!why.empty()) break;
  }
  ::close(in);
  if (::close(out) != 0 && why.empty()) why = to + ": " + std::strerror(errno);
  return why;
}

// Copies the tree under from into to (created). Empty string or the reason it failed.
std::string copyTree(const std::string &from, const std::string &to) {
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return to + ": " + std::strerror(errno);
  DIR *d = ::opendir(from.c_str());
  if (d == nullptr) return from + ": " + std::strerror(errno);
  std::string why;
  while (struct dirent *e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string src = from + "/" + name, dst = to + "/" + name;
    why = isDirectory(src) ? copyTree(src, dst) : copyFile(src, dst);
    if (!why.empty()) break;
  }
  ::closedir(d);
  return why;
}

// Populates what the home lacks: HTML/ from data/html, attrlib/ from data/attrlib. A part is
// copied under a temporary name and renamed into place, so an interrupted copy is redone.
std::string prepareHome(const Options &opt) {
  const struct {
    const char *part;
    const char *source;
  } parts[] = {{"HTML", "html"}, {"attrlib", "attrlib"}};
  std::string data;
  for (const auto &p : parts) {
    if (isDirectory(p.part)) continue;
    if (data.empty()) data = findDataDirectory(opt);
    if (data.empty()) return std::string("no data folder to populate ") + p.part + " from (use --data DIR)";
    std::string src = data + "/" + p.source;
    if (!isDirectory(src)) return "the data folder lacks " + src;
    std::string tmp = std::string(".") + p.part + ".partial";
    (void)std::system(("rm -rf '" + tmp + "'").c_str());
    std::string why = copyTree(src, tmp);
    if (why.empty() && ::rename(tmp.c_str(), p.part) != 0) why = std::string(p.part) + ": " + std::strerror(errno);
    if (!why.empty()) return "cannot populate " + std::string(p.part) + ": " + why;
  }
  return std::string();
}

// A sqlite: database that exists must be a readable SQLite file; one that does not exist is
// created by the hub engine. Empty string or the reason.
std::string checkHubDatabase(const std::string &uri) {
  if (uri.compare(0, 7, "sqlite:") != 0) return std::string();
  std::string path = uri.substr(7);
  if (path.compare(0, 2, "//") == 0) path = path.substr(2);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "database " + path + " is not a file";
  if (st.st_size == 0) return std::string();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "database " + path + " is unreadable: " + std::strerror(errno);
  char head[16] = {0};
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n != 16 || std::memcmp(head, "SQLite format 3", 16) != 0) return "database " + path + " is not a SQLite database";
  return std::string();
}

std::string absolute(const std::string &p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return std::string(cwd) + "/" + p;
}

// ---- Library -------------------------------------------------------------------------------------

struct Library {
  void *handle = nullptr;
  int (*start)(WSQL_Anchor *) = nullptr;
  int (*stop)(WSQL_Anchor *) = nullptr;
  void (*setHost)(const WSQL_HostContext *) = nullptr;
  int (*reopenLogs)() = nullptr;  // optional
};

std::string loadLibrary(const std::string &path, Library *lib) {
  lib->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    const char *e = ::dlerror();
    return "cannot load " + path + ": " + (e ? e : "unknown error");
  }
  lib->start = reinterpret_cast<int (*)(WSQL_Anchor *)>(::dlsym(lib->handle, "kshstart"));
  lib->stop = reinterpret_cast<int (*)(WSQL_Anchor *)>(::dlsym(lib->handle, "kshstop"));
  lib->setHost = reinterpret_cast<void (*)(const WSQL_HostContext *)>(::dlsym(lib->handle, "kshSetHostContext"));
  lib->reopenLogs = reinterpret_cast<int (*)()>(::dlsym(lib->handle, "kshReopenLogs"));
  if (!lib->start || !lib->stop || !lib->setHost) return path + " lacks the entries kshstart, kshstop, kshSetHostContext";
  return std::string();
}

// ---- Running -------------------------------------------------------------------------------------

struct ServerRun {
  Library *lib;
  WSQL_Anchor *anchor;
};

std::atomic<bool> gServerEnded{false};

void *serverThread(void *arg) {
  auto *run = static_cast<ServerRun *>(arg);
  (void)run->lib->start(run->anchor);
  // Wake the main thread: the server has ended (stopped, or never started).
  gServerEnded.store(true);
  ::pthread_kill(gHost.mainThread, SIGUSR1);
  return nullptr;
}

// Stops the server off the main thread, which stays free to take a second signal.
void *stopperThread(void *arg) {
  auto *run = static_cast<ServerRun *>(arg);
  (void)run->lib->stop(run->anchor);
  // kshstop has waited for the main thread already. A signal that came before the server thread
  // was inside kshstart found nothing to stop: stop once more, now that it runs.
  for (int i = 0; i < 200 && !gServerEnded.load(); ++i) ::usleep(10000);
  if (!gServerEnded.load()) (void)run->lib->stop(run->anchor);
  return nullptr;
}

// Seconds the server may take to stop: KSH_STOP_WAIT (as the server reads it) for the requests
// in flight, as much for kshstop's wait for the main thread, and a margin.
int stopBoundSeconds() {
  const char *v = KSH_SettingText("KSH_STOP_WAIT");
  long s = v ? std::strtol(v, nullptr, 10) : 120;
  if (s < 0 || s > 24L * 3600) s = 120;
  return static_cast<int>(2 * s) + 15;
}

bool parseOptions(int argc, char **argv, Options *opt) {
  enum { O_HOME = 1, O_PORT, O_BIND, O_PARM, O_NEX, O_ALIAS, O_HUBDB, O_VALIDATE, O_LIBRARY, O_DATA, O_CERT, O_KEY, O_HELP,
         O_VERSION };
  static const struct option longOpts[] = {
      {"home", required_argument, nullptr, O_HOME},     {"port", required_argument, nullptr, O_PORT},
      {"bind", required_argument, nullptr, O_BIND},     {"parm", required_argument, nullptr, O_PARM},
      {"nex", required_argument, nullptr, O_NEX},       {"alias", required_argument, nullptr, O_ALIAS},
      {"hub-db", required_argument, nullptr, O_HUBDB},  {"validate", required_argument, nullptr, O_VALIDATE},
      {"library", required_argument, nullptr, O_LIBRARY}, {"data", required_argument, nullptr, O_DATA},
      {"https-cert", required_argument, nullptr, O_CERT}, {"https-key", required_argument, nullptr, O_KEY},
      {"help", no_argument, nullptr, O_HELP},           {"version", no_argument, nullptr, O_VERSION},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = ::getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
    switch (c) {
      case O_HOME: opt->home = optarg; break;
      case O_PORT: opt->port = optarg; break;
      case O_BIND: opt->bind = optarg; break;
      case O_PARM: opt->parm = optarg; break;
      case O_NEX: opt->nex = optarg; break;
      case O_ALIAS: opt->alias = optarg; break;
      case O_HUBDB: opt->hubDb = optarg; break;
      case O_VALIDATE: opt->validate = optarg; break;
      case O_LIBRARY: opt->library = optarg; break;
      case O_DATA: opt->data = optarg; break;
      case O_CERT: opt->httpsCert = optarg; break;
      case O_KEY: opt->httpsKey = optarg; break;
      case O_HELP:
        std::fputs(kUsage, stdout);
        std::exit(0);
      case O_VERSION:
        std::printf("kshhost %s\n", KSH_VERSION_TEXT);
        std::exit(0);
      default: return false;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "kshhost: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  char *end = nullptr;
  if (!opt->port.empty()) {
    long p = std::strtol(opt->port.c_str(), &end, 10);
    if (*end != '\0' || p < 0 || p > 65535) {
      std::fprintf(stderr, "kshhost: --port %s is not a port number\n", opt->port.c_str());
      return false;
    }
  }
  if (opt->nex.empty() || opt->nex.size() >= WSQL_LOCAL_NAME_MAX || opt->alias.empty() ||
      opt->alias.size() >= WSQL_LOCAL_NAME_MAX) {
    std::fprintf(stderr, "kshhost: --nex and --alias need 1 to %d characters\n", WSQL_LOCAL_NAME_MAX - 1);
    return false;
  }
  if (opt->parm.size() >= sizeof(WSQL_Anchor::parm)) {
    std::fprintf(stderr, "kshhost: --parm is longer than %zu characters\n", sizeof(WSQL_Anchor::parm) - 1);
    return false;
  }
  return true;
}

// Sets name to value when given, else to dflt unless the environment already has it.
// Sets the setting from its option, or (when the option is not given and the variable unset) to
// the default of the settings table, so that the library and kshhost's own checks see one value.
void setSetting(const char *name, const std::string &value) {
  if (!value.empty()) {
    ::setenv(name, value.c_str(), 1);
    return;
  }
  const KSH_Setting *s = KSH_FindSetting(name);
  if (s == nullptr) return;
  if (s->kind == KSH_SETTING_NUMBER)
    ::setenv(name, std::to_string(s->number).c_str(), 0);
  else if (s->text != nullptr)
    ::setenv(name, s->text, 0);
}

int fail(const std::string &message) {
  std::fprintf(stderr, "kshhost: %s\n", message.c_str());
  return 1;
}

// Joins the server thread, waiting at most seconds. True when it ended.
bool joinWithin(pthread_t t, int seconds) {
  struct timespec deadline;
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return ::pthread_timedjoin_np(t, nullptr, &deadline) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (!KSH_SettingIsSet("MALLOC_MMAP_THRESHOLD_")) (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  if (!KSH_SettingIsSet("MALLOC_ARENA_MAX")) (void)::mallopt(M_ARENA_MAX, kMallocArenas);
  // The signals are taken by sigwait below, from the very start: a stop asked for while the home
  // is prepared is served once the server runs. Every thread the library starts inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  gHost.mainThread = ::pthread_self();

  Options &opt = gHost.opt;
  if (!parseOptions(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (opt.library.empty()) {
    // Beside kshhost in the build folder, PREFIX/lib for an installed one.
    opt.library = binaryDirectory() + "/libkshsoap.so";
    std::string installed = binaryDirectory() + "/../lib/libkshsoap.so";
    if (::access(opt.library.c_str(), F_OK) != 0 && ::access(installed.c_str(), F_OK) == 0) opt.library = installed;
  }
  opt.library = absolute(opt.library);
  if (!opt.data.empty()) opt.data = absolute(opt.data);
  // Files named on the command line are taken from here, not from the home.
  if (!opt.httpsCert.empty()) ::setenv("KSH_HTTPS_CERT", absolute(opt.httpsCert).c_str(), 1);
  if (!opt.httpsKey.empty()) ::setenv("KSH_HTTPS_KEY", absolute(opt.httpsKey).c_str(), 1);
  std::string why;

  why = makeDirectories(opt.home);
  if (!why.empty()) return fail(why);
  if (::chdir(opt.home.c_str()) != 0) return fail("cannot change into " + opt.home + ": " + std::strerror(errno));
  why = prepareHome(opt);
  if (!why.empty()) return fail(why);

  setSetting("KSH_HTTP_PORT", opt.port);
  setSetting("KSH_HTTP_BIND", opt.bind);
  setSetting("KSH_HUB_DB", opt.hubDb);
  ::setenv("KSH_HUB_VALIDATE", strcasecmp(opt.validate.c_str(), "YES") == 0 ? "YES" : "NO", 1);
  // The hub SQL client answers look-ups of the host's own hub by this name (re-connection).
  ::setenv("KSH_NEX_NAME", opt.nex.c_str(), 1);
  if (!KSH_SettingIsSet("QV_ATTRLIB") && !KSH_SettingIsSet("ATTRLIB"))
    ::setenv("ATTRLIB", absolute("attrlib").c_str(), 1);
  // The demo hub's schema and seed come with the shipped data (an installed kshhost has no
  // source tree to fall back on).
  if (!KSH_SettingIsSet("KSH_HUB_DATA")) {
    std::string data = findDataDirectory(opt);
    if (!data.empty() && isDirectory(data + "/hub")) ::setenv("KSH_HUB_DATA", absolute(data + "/hub").c_str(), 1);
  }
  why = checkHubDatabase(KSH_SettingIsSet("KSH_HUB_DB") ? KSH_SettingText("KSH_HUB_DB") : nullptr);
  if (!why.empty()) return fail(why);

  Library lib;
  why = loadLibrary(opt.library, &lib);
  if (!why.empty()) return fail(why);

  WSQL_LocalServer &ls = gHost.local;
  std::snprintf(ls.nexName, sizeof ls.nexName, "%s", opt.nex.c_str());
  ls.nexNameLength = static_cast<uint32_t>(opt.nex.size());
  std::snprintf(ls.alias, sizeof ls.alias, "%s", opt.alias.c_str());
  ls.version = 400;
  ls.build = 1;
  ls.features = 0x110;  // national-language support
  ls.flags = 0;         // this host is the hub

  WSQL_HostContext ctx{&gHost, hostGetLocalServer, hostTestSetting, hostListening, hostStartFailed};
  lib.setHost(&ctx);

  static WSQL_Anchor anchor{};
  if (strcasecmp(opt.parm.c_str(), "none") != 0) {
    anchor.parmPresent = 1;
    std::snprintf(anchor.parm, sizeof anchor.parm, "%s", opt.parm.c_str());
  }


  ServerRun run{&lib, &anchor};
  pthread_t server;
  int rc = ::pthread_create(&server, nullptr, serverThread, &run);
  if (rc != 0) return fail(std::string("cannot start the server thread: ") + std::strerror(rc));

  int sig = 0;
  for (;;) {
    ::sigwait(&set, &sig);
    if (sig != SIGHUP) break;
    // Log rotation: the log files are opened again by their paths.
    if (lib.reopenLogs != nullptr) (void)lib.reopenLogs();
  }
  if (sig == SIGUSR1) {
    // The server ended by itself: it could not start or had nothing to serve.
    ::pthread_join(server, nullptr);
    std::string failure;
    {
      std::lock_guard<std::mutex> g(gHost.mu);
      failure = gHost.failure;
    }
    if (failure.empty())
      failure = "the server ended without serving (start parameter '" + opt.parm + "'; see the trace)";
    return fail(failure);
  }

  // The stop: requests in flight finish (up to KSH_STOP_WAIT) on the stopper's watch, while this
  // thread waits for the server's end; a second SIGINT or SIGTERM ends the process at once, and a
  // server that has not ended within the bound is stuck.
  notifyServiceManager("STOPPING=1");
  pthread_t stopper;
  rc = ::pthread_create(&stopper, nullptr, stopperThread, &run);
  if (rc != 0) return fail(std::string("cannot start the stopping thread: ") + std::strerror(rc));
  struct timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += stopBoundSeconds();
  for (;;) {
    struct timespec now, left;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    sig = left.tv_sec < 0 ? -1 : ::sigtimedwait(&set, nullptr, &left);
    if (sig < 0 && errno == EINTR) continue;
    if (sig == SIGHUP) {
      if (lib.reopenLogs != nullptr) (void)lib.reopenLogs();
      continue;
    }
    if (sig == SIGUSR1) break;
    std::fprintf(stderr, sig < 0 ? "kshhost: the server did not stop in time\n"
                                 : "kshhost: stopped at once on a second signal\n");
    std::fflush(stderr);
    ::_exit(1);
  }
  ::pthread_join(server, nullptr);
  if (!joinWithin(stopper, 15)) {
    std::fprintf(stderr, "kshhost: the server did not stop in time\n");
    std::fflush(stderr);
    ::_exit(1);
  }
  return 0;
}
