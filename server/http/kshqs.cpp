// Query-string decoding, in place: the items of the writer point into its copy of the query
// string, so decoding never allocates.
#include "server/http/kshqs.h"

#include <cstdlib>
#include <cstring>

#include "server/request/kshhttp.h"

unsigned char x2c(const char *what) {
  // Characters above '@' count as their upper-case letter minus 55 ('A' gives 10).
  auto digit = [](char c) -> int {
    unsigned char u = static_cast<unsigned char>(c);
    if (u > '@') return (u & 0xDF) - 55;
    return u - '0';
  };
  int v = digit(what[0]) * 16 + digit(what[1]);
  return static_cast<unsigned char>(v & 0xFF);
}

void WSQL_UnescapeURL(char *text) {
  if (text == nullptr) return;
  char *out = text;
  for (char *in = text; *in != '\0'; ++in) {
    if (*in == '%' && in[1] != '\0' && in[2] != '\0') {
      *out++ = static_cast<char>(x2c(in + 1));
      in += 2;
    } else if (*in == '+') {
      *out++ = ' ';
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

int WSQL_ParseQueryString(char *text, WSQL_QueryItem *items, int max) {
  if (text == nullptr || items == nullptr) return 0;
  int count = 0;
  char *pos = text;
  while (count < max && pos != nullptr && *pos != '\0') {
    char *amp = std::strchr(pos, '&');
    char *next = nullptr;
    if (amp != nullptr) {
      *amp = '\0';
      next = amp + 1;
    }
    char *eq = std::strchr(pos, '=');
    items[count].name = pos;
    if (eq != nullptr) {
      *eq = '\0';
      items[count].value = eq + 1;
      WSQL_UnescapeURL(items[count].value);
    } else {
      items[count].value = pos + std::strlen(pos);  // the empty string
    }
    ++count;
    pos = next;
  }
  return count;
}

// The writer's own copy of the query string, decoded here so that the writer needs no decoder.
int WSQL_HttpServer::parseQueryString() {
  free(queryCopy_);
  queryCopy_ = nullptr;
  numQueryItems_ = 0;
  const char *q = getQueryString();
  if (q == nullptr) return 0;
  queryCopy_ = strdup(q);
  if (queryCopy_ == nullptr) return 0;
  numQueryItems_ = WSQL_ParseQueryString(queryCopy_, queryItems_, WSQL_MAX_QUERY_ITEMS);
  return numQueryItems_;
}
