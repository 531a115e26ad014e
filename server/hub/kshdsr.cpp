// SQL access to a hub: login with the shared or a private path and its one re-connection, the
// statement's life (create, input values, open, fetch, close, drop) and the conversions of
// input values into the request's input description.
#include "server/hub/kshdsr.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksh_metrics.h"
#include "platform/ksh_trace.h"
#include "server/hub/kshhub.h"

KSH_TRACE_UNIT("kshdsr");

namespace {

const DS_HubSqlApi kRealApi = {
    HubSql_LookupHub,   HubSql_DestroyLookup,   HubSql_DefaultLogon,  HubSql_CreatePath,
    HubSql_DestroyPath, HubSql_GetPathAttributes, HubSql_SetPathAttributes, HubSql_PrepareStatement,
    HubSql_DestroyStatement, HubSql_CreateRequest, HubSql_GetInputSQLDA, HubSql_GetOutputSQLDA,
    HubSql_Open,        HubSql_Fetch,           HubSql_Close,         HubSql_DropRequest,
    HubSql_IsValid,
};

std::atomic<const DS_HubSqlApi *> gApi{&kRealApi};

inline const DS_HubSqlApi &api() { return *gApi.load(std::memory_order_acquire); }

// Path attributes read at the first shared path, and the ones written for national languages.
enum : int32_t {
  ATTR_VERSION = 100,
  ATTR_BUILD = 110,
  ATTR_LEVEL = 103,
  ATTR_111 = 111,
  ATTR_VALIDATE = 112,
  ATTR_108 = 108,
  ATTR_NLS_A = 11,
  ATTR_NLS_B = 12,
  ATTR_CODEPAGE = 9,
  ATTR_ENCODING = 10,
  CODEPAGE_UTF8 = 1208,
  ENCODING_VALUE = 0x03480001,
};

// The password is shown in trace lines as this fixed mask: nothing of it, not even its length.
const char kMask[] = "xxxxxxx";

int32_t attrValue(const HubSql_AttrList &list, int32_t id) {
  for (int32_t i = 0; i < list.count && i < HUBSQL_MAX_ATTRS; ++i)
    if (list.attr[i].id == id) return list.attr[i].value;
  return 0;
}

void setAttrs(HubSql_AttrList *list, std::initializer_list<int32_t> ids) {
  list->count = 0;
  for (int32_t id : ids) {
    list->attr[list->count].id = id;
    list->attr[list->count].value = 0;
    ++list->count;
  }
}

int32_t setNLSAttributes(HubSql_Handle path) {
  if (!api().isValid(path)) return HUBSQL_INVALID_HANDLE;
  HubSql_AttrList list{};
  list.count = 2;
  list.attr[0].id = ATTR_CODEPAGE;
  list.attr[0].value = CODEPAGE_UTF8;
  list.attr[1].id = ATTR_ENCODING;
  list.attr[1].value = ENCODING_VALUE;
  return api().setPathAttributes(path, &list);
}

void storeBigEndian(char *dst, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    dst[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// The whole text as a number in any base ("0x" hexadecimal, leading "0" octal); false when it is
// empty, has characters after the number or is out of range.
bool parseSigned(const std::string &s, long long *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool parseUnsigned(const std::string &s, unsigned long long *out) {
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool parseDouble(const std::string &s, double *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (errno == ERANGE || end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

bool isCharType(int16_t t) { return t == DS_TYPE_CHAR || t == DS_TYPE_NCHAR; }
bool isVarType(int16_t t) { return t == DS_TYPE_VARCHAR || t == DS_TYPE_NVARCHAR; }

}  // namespace

const DS_HubSqlApi *DS_GetHubSqlApi() { return &api(); }

void DS_SetHubSqlApi(const DS_HubSqlApi *table) {
  gApi.store(table ? table : &kRealApi, std::memory_order_release);
}

// ---- construction -----------------------------------------------------------------------------

DS_SQLRequest::DS_SQLRequest(WSQL_Hub *hub, const char *sqlText) : sqlText_(sqlText ? sqlText : ""), hub_(hub) {
  api().defaultLogon(&logon_);
  (void)cursorHandleRef_;
}

DS_SQLRequest::~DS_SQLRequest() {
  // An open request is closed first, so that the drop below is in its right state.
  if (state_ == Opened) (void)close();
  if (state_ == Created) (void)drop();
  if (api().isValid(statementHandle_)) api().destroyStatement(statementHandle_);
  statementHandle_ = HubSql_Handle{0, nullptr};
  if (state_ != Idle && useGlobal_ == 0) {
    int32_t st = api().isValid(pathHandle_) ? api().destroyPath(pathHandle_) : HUBSQL_INVALID_HANDLE;
    if (st != 0) report(st);
  }
}

DS_SQLTransaction::~DS_SQLTransaction() = default;
DS_SQLSelect::~DS_SQLSelect() = default;

int DS_SQLRequest::report(int status) {
  if (status != 0 && hub_ != nullptr) (void)hub_->setGlobalPathStatus(status);
  return status;
}

int DS_SQLRequest::setLogon(const char *userid, const char *password, const char *address) {
  const char *values[3] = {userid, password, address};
  for (const char *v : values)
    if (v && std::strlen(v) > static_cast<size_t>(LOGON_FIELD)) return -1;
  char *fields[3] = {logon_.userid, logon_.password, logon_.address};
  for (int i = 0; i < 3; ++i) {
    if (!values[i]) continue;
    std::memset(fields[i], 0, LOGON_FIELD);
    std::memcpy(fields[i], values[i], std::strlen(values[i]));
  }
  return 0;
}

// ---- login ------------------------------------------------------------------------------------

int DS_SQLRequest::login(int flags) {
  KSH_TRC_SCOPE("DS_SQLRequest::login");
  if (state_ != Idle || hub_ == nullptr) return flow.ret(-1);
  int status = 0;
  int retry = 1;
  while (retry == 1) {
    std::string serverPath;
    // Step 1: find the hub by name when its server path is not known (first use, or after the
    // hub dropped it for a lost connection).
    {
      WSQL_LockGuard guard(hub_->getLock());
      if (!hub_->hasServerPath()) {
        retry = 0;
        int32_t matches = 0;
        char node[256] = {0};
        char address[1024] = {0};
        HubSql_Handle lookup{0, nullptr};
        int32_t st = api().lookupHub(HUBSQL_LOOKUP_HUB, hub_->getNEXName(), &matches, node, sizeof node, address,
                                     sizeof address, &lookup);
        if (st == 0 && matches >= 1) {
          (void)hub_->setServerPath(address, node);
        } else {
          KSH_TRC_ERR("Error : lookup of hub %s failed; rc = %d (%d matches)", hub_->getNEXName(), st, matches);
          status = HUBSQL_HUB_NOT_FOUND;
        }
        if (api().isValid(lookup)) {
          int32_t dst = api().destroyLookup(lookup);
          if (dst != 0)
            KSH_TRC_ERR("Error : destruction of LbLookup failed for hub %s; rc = %d", hub_->getNEXName(), dst);
        }
      }
      // A copy: the hub may forget its server path as soon as its lock is released.
      serverPath = hub_->getServerPath();
    }

    // Step 2: the shared path (also made for a private request when the hub's attributes were
    // never read, since they decide where the request may run).
    if (status == 0 && (useGlobal_ == 1 || hub_->getValidate() == WSQL_VALIDATE_UNKNOWN)) status = sharedPathStep(flags, &retry, serverPath.c_str());

    // Step 3: the private path, outside the hub's lock. On a hub that validates users a private
    // path needs a user id: without one, the logon block could be no one's but the server's own,
    // and the server's own logon belongs to the shared path alone.
    if (status == 0 && useGlobal_ == 0 && hub_->getValidate() == WSQL_VALIDATE_USERS && logon_.userid[0] == '\0') {
      KSH_TRC_ERR("Private path to hub %s refused: no user id to log on with", hub_->getNEXName());
      status = HUBSQL_LOGON_REFUSED;
      retry = 0;
    }
    if (status == 0 && useGlobal_ == 0) status = privatePathStep(&retry, serverPath.c_str());

    // Step 4: at most one re-connection, and only when the hub gave up its server path.
    if (retry == 1) {
      if (HubSql_IsLostConnection(status) && !hub_->hasServerPath()) {
        KSH_TRC(KSH_TRC_DETAIL, "Attempting re-connect to hub %s for status %d", hub_->getNEXName(), status);
        status = 0;
      } else if (HubSql_IsLostConnection(status)) {
        retry = 0;
        KSH_TRC(KSH_TRC_STEP, "Abandon re-connect to hub %s for status %d", hub_->getNEXName(), status);
      } else {
        retry = 0;
        if (status != 0) KSH_TRC(KSH_TRC_STEP, "Abandon re-connect to hub %s for %d", hub_->getNEXName(), status);
      }
    }
  }
  return flow.ret(status);
}

int DS_SQLRequest::sharedPathStep(int flags, int *retry, const char *serverPath) {
  int status = 0;
  WSQL_Hub *hub = hub_;
  hub->getLock()->get();
  HubSql_Handle *global = hub->getGlobalPathHdl();
  if (hub->getGlobalState() != LoggedOn) {
    HubSql_Logon dflt{};
    api().defaultLogon(&dflt);
    // The path found in step 1: another request may have made the hub forget it since (a lost
    // connection), and the address is still the hub's.
    status = api().createPath(serverPath, &dflt, global);
    KSH_TRC(KSH_TRC_STEP, "Create global path handle, st=%x", status);
    if (status != 0) {
      *global = HubSql_Handle{0, nullptr};
      hub->getLock()->release();
      return report(status);
    }
  }
  hub->setGlobalState(LoggedOn);
  *retry = 0;
  if (hub->getValidate() == WSQL_VALIDATE_UNKNOWN) {
    // First shared path of this hub: learn its version, build, validation and languages.
    HubSql_AttrList first{};
    setAttrs(&first, {ATTR_VERSION, ATTR_BUILD, ATTR_LEVEL, ATTR_111});
    int32_t st1 = api().isValid(*global) ? api().getPathAttributes(*global, &first) : HUBSQL_INVALID_HANDLE;
    int32_t validateAttr = 2;
    bool secondRead = false;
    if (st1 == 0) {
      hub->setNEXVersion(attrValue(first, ATTR_VERSION));
      hub->setNEXBuild(attrValue(first, ATTR_BUILD));
      if (attrValue(first, ATTR_LEVEL) > 399) {
        HubSql_AttrList second{};
        setAttrs(&second, {ATTR_VALIDATE, ATTR_108, ATTR_NLS_A, ATTR_NLS_B});
        int32_t st2 = api().getPathAttributes(*global, &second);
        if (st2 == 0) {
          secondRead = true;
          validateAttr = attrValue(second, ATTR_VALIDATE);
          if (attrValue(first, ATTR_VERSION) > 350 && attrValue(first, ATTR_LEVEL) > 350 &&
              attrValue(second, ATTR_NLS_A) > 0 && attrValue(second, ATTR_NLS_B) > 0)
            hub->setHubIsNLS();
        }
      }
    }
    if (!secondRead) validateAttr = 2;
    hub->setValidate(validateAttr == 1 ? WSQL_VALIDATE_USERS : validateAttr == 0 ? WSQL_VALIDATE_NO : WSQL_VALIDATE_OTHER);
    KSH_TRC(KSH_TRC_STEP, "Initialize hub validate attribute =%d", hub->getValidate());
  }
  if (hub->isHubNLS()) {
    status = setNLSAttributes(*global);
  } else {
    status = HUBSQL_NOT_NLS;
  }
  if (useGlobal_ == 1 && (flags & 1) != 0 && hub->getValidate() > WSQL_VALIDATE_NO) useGlobal_ = 0;
  if (status == 0 && useGlobal_ == 1 && hub->getGlobalState() == LoggedOn) {
    pathHandle_ = *global;  // copied under the lock: the hub may drop it right after
    state_ = LoggedOn;
  }
  hub->getLock()->release();
  return status;
}

int DS_SQLRequest::privatePathStep(int *retry, const char *serverPath) {
  int32_t status = api().createPath(serverPath, &logon_, &pathHandle_);
  if (status == 0) {
    if (hub_->isHubNLS()) {
      status = setNLSAttributes(pathHandle_);
      KSH_TRC(KSH_TRC_STEP, "Create Path Logon '%.16s' '%s' '%.16s'\n", logon_.userid, kMask, logon_.address);
      *retry = 0;
      state_ = LoggedOn;
      if (status != 0) report(status);
    } else {
      // The path is of no use without national languages: release it rather than leak it.
      (void)api().destroyPath(pathHandle_);
      pathHandle_ = HubSql_Handle{0, nullptr};
      status = HUBSQL_NOT_NLS;
      *retry = 0;
      report(status);
    }
  } else {
    KSH_TRC_ERR("Create Path Error st=%d for '%.16s' '%s' '%.16s'\n", status, logon_.userid, kMask, logon_.address);
    pathHandle_ = HubSql_Handle{0, nullptr};
    report(status);
  }
  return status;
}

void DS_SQLRequest::releasePrivatePath() {
  if (useGlobal_ != 0) return;
  if (api().isValid(pathHandle_)) (void)api().destroyPath(pathHandle_);
  pathHandle_ = HubSql_Handle{0, nullptr};
  state_ = Idle;
}

// ---- the statement ----------------------------------------------------------------------------

int DS_SQLRequest::create(int kind, const HubSql_Exit *exit) {
  if (state_ != LoggedOn) return -1;
  KSH_TRC(KSH_TRC_DETAIL, "SQL: ~%s~\n", sqlText_);
  // A statement left from an earlier create (after a drop) is replaced, not leaked.
  if (api().isValid(statementHandle_)) api().destroyStatement(statementHandle_);
  statementHandle_ = HubSql_Handle{0, nullptr};
  int32_t st = api().isValid(pathHandle_) ? api().prepareStatement(pathHandle_, sqlText_, &statementHandle_)
                                          : HUBSQL_INVALID_HANDLE;
  if (st == 0)
    st = api().createRequest(pathHandle_, kind, exit, statementHandle_, &requestHandle_, cursorHandleRef_);
  if (st == 0) {
    inputSQLDA_ = nullptr;
    outputSQLDA_ = nullptr;
    st = api().getInputSQLDA(requestHandle_, &inputSQLDA_);
    if (st == 0) st = api().getOutputSQLDA(cursorHandle_, &outputSQLDA_);
    if (st == 0) {
      state_ = Created;
      return 0;
    }
    (void)api().dropRequest(requestHandle_);
    inputSQLDA_ = outputSQLDA_ = nullptr;
  }
  requestHandle_ = cursorHandle_ = HubSql_Handle{0, nullptr};
  KSH_MetricsHubStatement(st);  // a statement refused before it ran
  KSH_TRC_ERR("Error: unable to create request; rc = <%d>", st);
  report(st);
  releasePrivatePath();
  return st;
}

int DS_SQLRequest::open() {
  if (state_ != Created) return -1;
  int32_t st = api().isValid(requestHandle_) ? api().open(requestHandle_, inputSQLDA_) : HUBSQL_INVALID_HANDLE;
  KSH_MetricsHubStatement(st);
  if (st == 0) {
    state_ = Opened;
    return 0;
  }
  KSH_TRC_ERR("SQL <%s> open failed. %d", sqlText_, st);
  (void)drop();
  report(st);
  releasePrivatePath();
  return st;
}

int DS_SQLRequest::close() {
  if (state_ != Opened) return -1;
  int32_t st = api().isValid(requestHandle_) ? api().close(requestHandle_) : HUBSQL_INVALID_HANDLE;
  state_ = Created;
  return report(st);
}

int DS_SQLRequest::drop() {
  if (state_ != Created) return -1;
  int32_t st = api().isValid(requestHandle_) ? api().dropRequest(requestHandle_) : HUBSQL_INVALID_HANDLE;
  state_ = LoggedOn;
  requestHandle_ = cursorHandle_ = HubSql_Handle{0, nullptr};
  inputSQLDA_ = outputSQLDA_ = nullptr;  // they belonged to the request
  return report(st);
}

// ---- input values -----------------------------------------------------------------------------

sqlvar *DS_SQLRequest::cleanInputValue(int index) {
  if (state_ != Created || inputSQLDA_ == nullptr || index < 0 || index >= inputSQLDA_->sqln) return nullptr;
  sqlvar *v = &inputSQLDA_->sqlvar[index];
  if (v->sqltype == DS_TYPE_VARCHAR || v->sqldata == nullptr) return v;
  int n = v->sqllen < v->capacity ? v->sqllen : v->capacity;
  if (n > 0) std::memset(v->sqldata, isCharType(v->sqltype) ? ' ' : 0, static_cast<size_t>(n));
  return v;
}

int DS_SQLRequest::setInputValue(int index, int value) {
  if (state_ != Created || inputSQLDA_ == nullptr || index < 0 || index >= inputSQLDA_->sqln) return -1;
  sqlvar *v = &inputSQLDA_->sqlvar[index];
  if (v->sqltype != DS_TYPE_INTEGER || v->sqldata == nullptr || v->capacity < 4) return -1;
  storeBigEndian(v->sqldata, static_cast<uint32_t>(value), 4);
  v->sqllen = 4;
  return 0;
}

int DS_SQLRequest::setInputValue(int index, const void *data, int16_t length) {
  if (state_ != Created || inputSQLDA_ == nullptr || index < 0 || index >= inputSQLDA_->sqln) return -1;
  sqlvar *v = &inputSQLDA_->sqlvar[index];
  if (length < 0 || length > v->capacity || (length > 0 && (data == nullptr || v->sqldata == nullptr))) return -1;
  if (length > 0) std::memcpy(v->sqldata, data, static_cast<size_t>(length));
  v->sqllen = length;
  return 0;
}

int DS_SQLRequest::setInputValue(int index, const char *text, int16_t length) {
  if (state_ != Created || inputSQLDA_ == nullptr || index < 0 || index >= inputSQLDA_->sqln) return -1;
  if (text == nullptr) return -1;
  sqlvar *v = &inputSQLDA_->sqlvar[index];
  if (v->sqldata == nullptr || v->capacity < 0) return -1;
  const bool terminated = (length == -1);
  if (length < -1) return -1;
  size_t textLen = terminated ? std::strlen(text) : static_cast<size_t>(length);
  size_t cap = static_cast<size_t>(v->capacity);
  size_t copied = textLen < cap ? textLen : cap;
  const int16_t type = v->sqltype;

  if (isVarType(type)) {
    std::memcpy(v->sqldata, text, copied);
    v->sqllen = static_cast<int16_t>(copied);
    return 0;
  }
  if (isCharType(type)) {
    std::memcpy(v->sqldata, text, copied);
    // The rest of the value is blank, as cleanInputValue leaves it, also when the caller did
    // not clean the variable first: no characters of an earlier value survive.
    size_t cur = v->sqllen > 0 ? static_cast<size_t>(v->sqllen) : 0;
    if (cur > cap) cur = cap;
    if (cur > copied) std::memset(v->sqldata + copied, ' ', cur - copied);
    // The length stays, unless it is too short to hold the text just copied.
    if (cur < copied) v->sqllen = static_cast<int16_t>(copied);
    return 0;
  }
  const bool numeric = type == DS_TYPE_INTEGER || type == DS_TYPE_SMALLINT || type == DS_TYPE_USHORT ||
                       type == DS_TYPE_UINT || type == DS_TYPE_FLOAT || type == DS_TYPE_DOUBLE;
  if (numeric && !terminated) return -1;  // numbers are accepted only as terminated text
  std::string s(text, textLen);
  switch (type) {
    case DS_TYPE_INTEGER:
    case DS_TYPE_SMALLINT: {
      long long n = 0;
      int width = type == DS_TYPE_INTEGER ? 4 : 2;
      if (!parseSigned(s, &n) || cap < static_cast<size_t>(width)) return -1;
      storeBigEndian(v->sqldata, static_cast<uint32_t>(n), width);
      v->sqllen = static_cast<int16_t>(width);
      return 0;
    }
    case DS_TYPE_USHORT:
    case DS_TYPE_UINT: {
      unsigned long long n = 0;
      int width = type == DS_TYPE_UINT ? 4 : 2;
      if (!parseUnsigned(s, &n) || cap < static_cast<size_t>(width)) return -1;
      storeBigEndian(v->sqldata, static_cast<uint32_t>(n), width);
      v->sqllen = static_cast<int16_t>(width);
      return 0;
    }
    case DS_TYPE_FLOAT:
    case DS_TYPE_DOUBLE: {
      double d = 0;
      if (!parseDouble(s, &d) || cap < sizeof d) return -1;
      std::memcpy(v->sqldata, &d, sizeof d);
      v->sqllen = static_cast<int16_t>(sizeof d);
      return 0;
    }
    case DS_TYPE_BINARY:
      if (textLen > 2 && cap < 5 && cap != 3 && cap > 0 && (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))) {
        unsigned long long n = 0;
        if (!parseUnsigned(s, &n)) return -1;
        storeBigEndian(v->sqldata, static_cast<uint32_t>(n), static_cast<int>(cap));
        v->sqllen = static_cast<int16_t>(cap);
        return 0;
      }
      break;
    default:
      break;
  }
  // Type 460, 1008 without a hexadecimal text, and every other type: the characters.
  std::memcpy(v->sqldata, text, copied);
  v->sqllen = static_cast<int16_t>(copied);
  return 0;
}

// ---- rows -------------------------------------------------------------------------------------

int DS_SQLTransaction::executeTransaction() {
  int rc = open();  // a failure was handed to the hub by open
  if (rc == 0) rc = close();
  return rc;
}

int DS_SQLRequest::fetchRow() {
  if (state_ != Opened) return -1;
  int32_t st = api().isValid(cursorHandle_) ? api().fetch(cursorHandle_, outputSQLDA_) : HUBSQL_INVALID_HANDLE;
  return report(st);  // the end of the rows (514) changes nothing at the hub
}

int DS_SQLSelect::fetch() { return fetchRow(); }

int DS_SQLSelect::GetOutputValue(int column, void *buffer, size_t size, size_t *length) {
  sqlda *out = getOutputSQLDA();
  if (CurrentState() != Opened || out == nullptr || buffer == nullptr || column < 0 || column >= out->sqld) return -1;
  const sqlvar &v = out->sqlvar[column];
  if (v.sqllen < 0 || (v.sqllen > 0 && v.sqldata == nullptr)) return -1;
  size_t n = static_cast<size_t>(v.sqllen);
  if (n > size) return -1;
  if (n > 0) std::memcpy(buffer, v.sqldata, n);
  if (length) *length = n;
  return 0;
}

int DS_SQLSelect::GetOutputValue(int column, void *buffer) {
  sqlda *out = getOutputSQLDA();
  if (out == nullptr || column < 0 || column >= out->sqld) return -1;
  return GetOutputValue(column, buffer, static_cast<size_t>(out->sqlvar[column].sqllen > 0 ? out->sqlvar[column].sqllen : 0),
                        nullptr);
}
