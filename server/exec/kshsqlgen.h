// SQL generation helpers (the generators themselves are members of WSQL_Request, written in
// kshsqlgen.cpp): the statement text that refuses instead of cutting, the checks that keep
// client text from changing what a statement does, and the default routing target.
#pragma once

#include <cstddef>
#include <string>

class WSQL_Hub;

// A statement being written into a buffer of WSQL_SQL_MAX + 1 bytes. A piece that would not fit
// is not written at all and marks the text as overflowed; every later piece is refused too.
class SqlText {
 public:
  explicit SqlText(char *buffer) : buf_(buffer) { buf_[0] = '\0'; }
  bool add(const char *s);
  bool add(const char *s, size_t n);
  bool addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes value between two quote characters; a quote character inside is doubled, so the
  // value always stays one literal.
  bool quoted(char quote, const char *value);
  bool fits(size_t n) const;
  bool overflow() const { return overflow_; }
  size_t length() const { return len_; }

 private:
  char *buf_;
  size_t len_ = 0;
  bool overflow_ = false;
};

// A name that may be written into a statement as it is: letters, digits and _ . $ # @ only.
bool WSQL_IsSqlName(const char *name);
// A number the hub reads as one: [+-]digits[.digits][e[+-]digits], or [+-]0x followed by hex
// digits.
bool WSQL_IsSqlNumber(const char *value);

// The target that stands for the hub itself in an all-targets AT clause: "*HUB", or the hub's
// node id when the server runs inside a hub that was started in START mode.
std::string WSQL_DefaultTarget(WSQL_Hub *hub);
