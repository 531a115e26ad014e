// The hub's SQL dialect: a lexer and a recursive-descent parser that turn one statement into a
// statement tree. Nothing here knows tables or backends; the hub engine checks the names of the
// tree against its schema and writes the backend's SQL from the tree, binding every literal and
// every input value as a parameter.
//
// Accepted:
//   SELECT cols|* FROM APPL.TABLE [AT ("n1", ...)] [HISTORY()] [WHERE pred] [;]
//   INSERT INTO APPL.TABLE [AT (...)] (cols) VALUES (vals) [;]
//   UPDATE APPL.TABLE [AT (...)] SET c = v, ... [WHERE pred] [;]
//   DELETE FROM APPL.TABLE [AT (...)] [WHERE pred] [;]
// pred: comparisons (= <> < > <= >= LIKE) of a column with a value, AND, OR, parentheses, and
// SYSTEM.PARMA(name, value, length), which is a setting and never a condition. Values: quoted
// strings ("..." or '...', a doubled quote standing for one), N"..." national strings, numbers,
// the input marker ?, and a bare word (the form the server writes for some unquoted literals).
// Names are case-insensitive and come back upper case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class HubValueKind : uint8_t { String, National, Number, Word, Marker };

struct HubValue {
  HubValueKind kind = HubValueKind::String;
  std::string text;  // the literal's characters (quotes removed, doubled quotes undone)
  int marker = -1;   // for Marker: 0-based position among the statement's markers
};

struct HubPred {
  enum Kind : uint8_t { Compare, And, Or, Parma } kind = Compare;
  // Compare
  std::string column;
  std::string op;  // "=", "<>", "<", ">", "<=", ">=", "LIKE"
  HubValue value;
  int16_t colType = 0;  // the column's hub type and capacity, filled in by the engine
  int16_t colCap = 0;
  // And / Or
  std::vector<std::unique_ptr<HubPred>> kids;
  // Parma
  std::string parmaName;
  std::string parmaValue;
};

struct HubStatement {
  enum Kind : uint8_t { Select, Insert, Update, Delete } kind = Select;
  std::string appl;   // upper case
  std::string table;  // upper case, without the application
  bool hasAt = false;
  std::vector<std::string> at;  // node names as written (case kept)
  bool history = false;
  bool star = false;
  std::vector<std::string> columns;  // SELECT list, INSERT column list or SET targets
  std::vector<HubValue> values;      // INSERT values or SET values, parallel to columns
  std::unique_ptr<HubPred> where;    // null without WHERE
  int markerCount = 0;
};

// Parser options. The loader of the demo hub may write history rows (INSERT ... HISTORY()) and
// may put "--" comments in its files; client statements never can.
enum : unsigned { HUBPARSE_LOADER = 1u };

enum : size_t {
  HUBPARSE_MAX_TEXT = 1u << 20,  // longest statement text accepted
  HUBPARSE_MAX_DEPTH = 64,       // nesting of parentheses in a predicate
  HUBPARSE_MAX_ITEMS = 1000,     // columns, values, markers, AT names, predicates
};

// Parses the statement that starts at text[*pos] (leading blanks and, for the loader, comments
// skipped). Returns 0 and fills out, with *pos just past the statement and its ";"; or
// HUBSQL_SYNTAX_ERROR with a message naming the offending place in *err. Never reads past len.
// With HUBPARSE_LOADER, an input that holds only blanks and comments returns 0 with *atEnd true.
[[nodiscard]] int32_t HubParse(const char *text, size_t len, size_t *pos, unsigned options, HubStatement *out,
                               std::string *err, bool *atEnd = nullptr);

// Parses exactly one statement (an optional ";" and blanks may follow, nothing else).
[[nodiscard]] int32_t HubParseOne(const char *text, size_t len, HubStatement *out, std::string *err);

// The hub's CREATE TABLE form of the schema file: CREATE TABLE APPL.TABLE (COL TYPE[(n)], ...);
// with TYPE one of CHAR, VARCHAR, INTEGER, SMALLINT, NCHAR, NVARCHAR.
struct HubColumnDef {
  std::string name;
  std::string type;  // upper case type word
  long size = 0;     // (n), 0 when absent
};
struct HubTableDef {
  std::string appl;
  std::string table;
  std::vector<HubColumnDef> columns;
};
// Parses a whole schema text ("--" comments allowed). 0, or HUBSQL_SYNTAX_ERROR with *err.
[[nodiscard]] int32_t HubParseSchema(const char *text, size_t len, std::vector<HubTableDef> *out, std::string *err);
