// Query-string decoding and the file server's name checks on arbitrary input: no overrun, at
// most 20 items, every item inside the decoded text, and no accepted file name that could leave
// the file directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/http/kshfile.h"
#include "server/request/kshhttp.h"
#include "server/http/kshqs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);

  std::string q = input;
  q.push_back('\0');
  char *text = &q[0];
  WSQL_QueryItem items[WSQL_MAX_QUERY_ITEMS];
  int n = WSQL_ParseQueryString(text, items, WSQL_MAX_QUERY_ITEMS);
  if (n < 0 || n > static_cast<int>(WSQL_MAX_QUERY_ITEMS)) abort();
  for (int i = 0; i < n; ++i) {
    if (items[i].name < text || items[i].name > text + q.size()) abort();
    if (items[i].value < text || items[i].value > text + q.size()) abort();
    (void)strlen(items[i].value);
  }

  std::string path = std::string(input.c_str());  // a path info never holds a NUL byte
  std::string name;
  int rc = WSQL_FileServer::fileNameFromPath(path.c_str(), "soap", &name);
  if (rc == 0) {
    if (name.find("..") != std::string::npos) abort();
    if (!name.empty() && name[0] == '.') abort();
    if (name.find('\0') != std::string::npos) abort();
  }
  (void)WSQL_FileServer::determineMediaType(path.c_str());

  WSQL_ResponseBuffer b(16);
  if (b.appendEscaped(input.data(), input.size()) == 0) {
    if (memchr(b.getBuffer(), '<', b.getLength()) != nullptr) abort();
  }
  return 0;
}
