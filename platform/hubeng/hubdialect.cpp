// Lexer and parser of the hub dialect (see hubdialect.h). The lexer produces one token at a time
// on demand; the parser is a plain recursive descent with a depth limit, so that any input, however
// hostile, ends in a tree or in a syntax error naming the offending place.
#include "platform/hubeng/hubdialect.h"

#include <cctype>
#include <cstring>

#include "platform/ksh_hubtypes.h"

namespace {

// End is the default kind, so next() can hand back a fresh Token when the text is used up. Bad
// carries its explanation, or the odd character itself, in the token's text, and fail() puts that
// into the message.
enum class Tok : uint8_t { End, Name, String, National, Number, Marker, Punct, Bad };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // names upper case; strings unquoted; punctuation as written
  size_t at = 0;     // offset in the text, for messages
};

// The parameter is unsigned char because the is... functions are undefined for negative values,
// which a plain char gives for bytes from 0x80 up. Digits are refused here and let in by
// isNameChar, so a name cannot begin with one.
bool isNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '$' || c == '#' || c == '@'; }
bool isNameChar(unsigned char c) { return isNameStart(c) || std::isdigit(c); }

class Lexer {
 public:
  // The lexer keeps a pointer to the text and copies nothing, so the text must outlive it.
  // Starting at pos lets one text be read statement by statement, with offsets in messages still
  // counted from the start of the whole text.
  Lexer(const char *text, size_t len, size_t pos, bool comments)
      : s_(text), len_(len), pos_(pos), comments_(comments) {}

  // After next() this is the offset just past the token returned. finish() and HubParseSchema()
  // rely on that to find where a statement ends.
  size_t pos() const { return pos_; }

  // Skips blanks (and comments when allowed); true when the end of the text follows.
  bool skipBlanks() {
    for (;;) {
      while (pos_ < len_ && std::isspace(static_cast<unsigned char>(s_[pos_]))) pos_++;
      // The comment scan stops at the newline, not past it, and the loop then starts over, so runs
      // of comment lines and blanks are skipped together. With comments off, the first '-' of "--"
      // reaches next() and comes back as Bad.
      if (comments_ && pos_ + 1 < len_ && s_[pos_] == '-' && s_[pos_ + 1] == '-') {
        while (pos_ < len_ && s_[pos_] != '\n') pos_++;
        continue;
      }
      return pos_ >= len_;
    }
  }

  Token next() {
    Token t;
    skipBlanks();
    t.at = pos_;
    if (pos_ >= len_) return t;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // This test has to come before the one for names: otherwise N"abc" would be read as the name N
    // followed by an ordinary string. An N without a quote right behind it is still a name.
    if ((c == 'N' || c == 'n') && pos_ + 1 < len_ && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '\'')) {
      pos_++;
      return quoted(Tok::National, t.at);
    }
    if (isNameStart(c)) {
      // Names are folded to upper case while they are copied, which lets keywords and schema names
      // be compared by plain equality. Quoted texts do not pass here and keep their case.
      while (pos_ < len_ && isNameChar(static_cast<unsigned char>(s_[pos_]))) {
        t.text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s_[pos_]))));
        pos_++;
      }
      t.kind = Tok::Name;
      return t;
    }
    if (c == '"' || c == '\'') return quoted(Tok::String, t.at);
    // The dialect has no arithmetic, so a sign can belong to the number itself. "-5", ".5" and
    // "-.5" go to number(), while the dot in APPL.TABLE has a letter behind it and falls through
    // to punctuation.
    if (std::isdigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < len_ &&
                            (std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])) ||
                             (s_[pos_ + 1] == '.' && c != '.')))) {
      return number(t.at);
    }
    if (c == '?') {
      pos_++;
      t.kind = Tok::Marker;
      t.text = "?";
      return t;
    }
    // The two-character operators are tried first; the single-character test below would split
    // "<=" into "<" and "=".
    static const char *const kTwo[] = {"<>", "<=", ">="};
    for (const char *two : kTwo) {
      if (pos_ + 1 < len_ && s_[pos_] == two[0] && s_[pos_ + 1] == two[1]) {
        pos_ += 2;
        t.kind = Tok::Punct;
        t.text = two;
        return t;
      }
    }
    // strchr also finds the terminating NUL of its list, so a NUL character in the text would
    // count as punctuation without the second test.
    if (std::strchr("(),;=<>.*", c) != nullptr && c != '\0') {
      pos_++;
      t.kind = Tok::Punct;
      t.text.assign(1, static_cast<char>(c));
      return t;
    }
    // The unknown character is consumed as well, so a loop that keeps calling next() makes
    // progress to the end of the text.
    pos_++;
    t.kind = Tok::Bad;
    t.text.assign(1, static_cast<char>(c));
    return t;
  }

 private:
  // Entered with pos_ on the opening quote. Either quote character may open the string and the
  // same one must close it; the other kind is an ordinary character inside. 'it''s' gives it's.
  // For a national string, at is the offset of the N, so messages point to the start of the token.
  Token quoted(Tok kind, size_t at) {
    Token t;
    t.at = at;
    char q = s_[pos_++];
    for (;;) {
      if (pos_ >= len_) {
        t.kind = Tok::Bad;
        t.text = "unterminated string";
        return t;
      }
      char c = s_[pos_++];
      if (c == q) {
        if (pos_ < len_ && s_[pos_] == q) {
          t.text.push_back(q);
          pos_++;
          continue;
        }
        break;
      }
      t.text.push_back(c);
    }
    t.kind = kind;
    return t;
  }

  // Copies the number as written and converts nothing. A second dot ends it: "1.2.3" is read as
  // 1.2 and then .3. A sign and a dot without a digit, as in "-.", are reported as malformed.
  Token number(size_t at) {
    Token t;
    t.at = at;
    if (s_[pos_] == '-' || s_[pos_] == '+') t.text.push_back(s_[pos_++]);
    bool dot = false;
    bool digits = false;
    while (pos_ < len_) {
      char c = s_[pos_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      t.text.push_back(c);
      pos_++;
    }
    // A number glued to letters ("12AB") is not a number.
    if (!digits || (pos_ < len_ && isNameChar(static_cast<unsigned char>(s_[pos_])))) {
      t.kind = Tok::Bad;
      t.text = "malformed number";
      return t;
    }
    t.kind = Tok::Number;
    return t;
  }

  const char *s_;
  size_t len_;
  size_t pos_;
  bool comments_;
};

class Parser {
 public:
  // The first token is read at once, so the parser holds one token of look-ahead from the start
  // and atEnd() can be asked before statement().
  Parser(const char *text, size_t len, size_t pos, unsigned options)
      : lex_(text, len, pos, (options & HUBPARSE_LOADER) != 0), options_(options) {
    advance();
  }

  int32_t statement(HubStatement *st, std::string *err) {
    // The caller's string is remembered so that fail() can write to it from whatever depth the
    // parse has reached. The branches below test the keyword without consuming it; the method they
    // call steps over it.
    err_ = err;
    if (isName("SELECT")) return select(st);
    if (isName("INSERT")) return insert(st);
    if (isName("UPDATE")) return update(st);
    if (isName("DELETE")) return remove(st);
    return fail("a statement must begin with SELECT, INSERT, UPDATE or DELETE");
  }

  // After the statement: an optional ";". Returns the offset just past it.
  int32_t finish(size_t *end) {
    // The ";" is the current token and nothing behind it has been read yet, so the lexer stands
    // just past it. Calling acceptPunct() here would read into the next statement and spoil the
    // returned offset.
    if (isPunct(";")) {
      *end = lex_.pos();
      return 0;
    }
    if (tok_.kind != Tok::End) return fail("unexpected text after the statement");
    *end = lex_.pos();
    return 0;
  }

  bool atEnd() const { return tok_.kind == Tok::End; }
  int32_t failAt(const char *what) { return fail(what); }

  // Schema form: CREATE TABLE A.T (col type[(n)], ...) ;
  int32_t tableDef(HubTableDef *def, std::string *err) {
    err_ = err;
    if (!acceptName("CREATE") || !acceptName("TABLE")) return fail("expected CREATE TABLE");
    if (!qualifiedName(&def->appl, &def->table)) return fail("expected a table name APPL.TABLE");
    if (!acceptPunct("(")) return fail("expected (");
    for (;;) {
      HubColumnDef col;
      if (tok_.kind != Tok::Name) return fail("expected a column name");
      col.name = tok_.text;
      advance();
      if (tok_.kind != Tok::Name) return fail("expected a column type");
      // The type word and its size are taken as they come. buildSchema() in the engine decides
      // whether the type exists and whether a size, 0 when absent, suits it.
      col.type = tok_.text;
      advance();
      if (acceptPunct("(")) {
        if (tok_.kind != Tok::Number) return fail("expected a size");
        col.size = std::strtol(tok_.text.c_str(), nullptr, 10);
        advance();
        if (!acceptPunct(")")) return fail("expected )");
      }
      def->columns.push_back(std::move(col));
      if (acceptPunct(",")) continue;
      if (acceptPunct(")")) break;
      return fail("expected , or )");
    }
    if (!acceptPunct(";")) return fail("expected ;");
    return 0;
  }

 private:
  // The current token is replaced here and nowhere else. Callers that need its text must copy it
  // before they advance.
  void advance() { tok_ = lex_.next(); }
  bool isName(const char *kw) const { return tok_.kind == Tok::Name && tok_.text == kw; }
  bool isPunct(const char *p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  // The token is consumed only when it matches, so a caller can try one alternative after another
  // and still report the token that fitted none.
  bool acceptName(const char *kw) {
    if (!isName(kw)) return false;
    advance();
    return true;
  }
  bool acceptPunct(const char *p) {
    if (!isPunct(p)) return false;
    advance();
    return true;
  }

  int32_t fail(const char *what) {
    // The first message wins, since an outer rule could only describe the same failure less
    // exactly. This needs the string to be empty when the parse starts, which HubParse() and
    // HubParseSchema() see to. For strings, national strings and markers the message gives the
    // offset alone.
    if (err_ && err_->empty()) {
      *err_ = what;
      *err_ += " at offset " + std::to_string(tok_.at);
      if (tok_.kind == Tok::Bad) {
        *err_ += " (" + tok_.text + ")";
      } else if (tok_.kind == Tok::End) {
        *err_ += " (end of statement)";
      } else if (tok_.kind == Tok::Name || tok_.kind == Tok::Punct || tok_.kind == Tok::Number) {
        *err_ += " (near '" + tok_.text.substr(0, 32) + "')";
      }
    }
    return HUBSQL_SYNTAX_ERROR;
  }

  bool qualifiedName(std::string *appl, std::string *table) {
    // Returns false without a message of its own. The token that did not fit stays current, so the
    // caller's fail() names the right offset.
    if (tok_.kind != Tok::Name) return false;
    *appl = tok_.text;
    advance();
    if (!acceptPunct(".")) return false;
    if (tok_.kind != Tok::Name) return false;
    *table = tok_.text;
    advance();
    return true;
  }

  // n is the number of items already held, so the 1000th is accepted and the 1001st refused.
  bool roomFor(size_t n) { return n < HUBPARSE_MAX_ITEMS; }

  int32_t tableAndAt(HubStatement *st) {
    if (!qualifiedName(&st->appl, &st->table)) return fail("expected a table name APPL.TABLE");
    if (isName("AT")) {
      advance();
      st->hasAt = true;
      if (!acceptPunct("(")) return fail("expected ( after AT");
      // A quoted name is demanded before the closing parenthesis is considered, so AT () is an
      // error. A parsed statement with hasAt set therefore has at least one node, which lets the
      // engine take the first one without a test.
      for (;;) {
        if (tok_.kind != Tok::String) return fail("expected a quoted node name in AT");
        if (!roomFor(st->at.size())) return fail("too many nodes in AT");
        st->at.push_back(tok_.text);
        advance();
        if (acceptPunct(",")) continue;
        if (acceptPunct(")")) break;
        return fail("expected , or ) in AT");
      }
    }
    return 0;
  }

  int32_t historyClause(HubStatement *st) {
    // Without the keyword the token stays untouched and the next clause can look at it; where()
    // treats its own keyword the same way.
    if (!isName("HISTORY")) return 0;
    advance();
    if (!acceptPunct("(") || !acceptPunct(")")) return fail("expected HISTORY()");
    st->history = true;
    return 0;
  }

  // allowWord is false for INSERT, whose texts must be quoted, and true for comparisons and SET.
  // AND and OR are refused as bare words, so a comparison that lacks its value is reported there
  // and does not swallow the connective.
  int32_t value(HubStatement *st, HubValue *v, bool allowWord) {
    switch (tok_.kind) {
      case Tok::String:
        v->kind = HubValueKind::String;
        break;
      case Tok::National:
        v->kind = HubValueKind::National;
        break;
      case Tok::Number:
        v->kind = HubValueKind::Number;
        break;
      case Tok::Marker:
        if (!roomFor(static_cast<size_t>(st->markerCount))) return fail("too many input markers");
        v->kind = HubValueKind::Marker;
        // Markers are numbered in the order of the text: A = ? AND B = ? gives 0 and 1 and leaves
        // markerCount at 2. The engine sizes its list of inputs by that count.
        v->marker = st->markerCount++;
        break;
      case Tok::Name:
        if (!allowWord || isName("AND") || isName("OR")) return fail("expected a value");
        v->kind = HubValueKind::Word;
        break;
      default:
        return fail("expected a value");
    }
    v->text = tok_.text;
    advance();
    return 0;
  }

  int32_t where(HubStatement *st) {
    if (!isName("WHERE")) return 0;
    advance();
    int32_t rc = orExpr(st, &st->where, 0);
    return rc;
  }

  // OR binds weaker than AND because its operands are whole andExpr() results: a OR b AND c
  // becomes Or[a, And[b, c]]. Repeated ORs share one node, and a lone operand is handed up without
  // a node around it.
  int32_t orExpr(HubStatement *st, std::unique_ptr<HubPred> *out, size_t depth) {
    std::unique_ptr<HubPred> left;
    int32_t rc = andExpr(st, &left, depth);
    if (rc != 0) return rc;
    if (!isName("OR")) {
      *out = std::move(left);
      return 0;
    }
    auto node = std::make_unique<HubPred>();
    node->kind = HubPred::Or;
    node->kids.push_back(std::move(left));
    while (acceptName("OR")) {
      // preds_ counts the ANDs and ORs of the whole statement, nested ones included. It is raised
      // before the test, so 999 connectives pass and the next one is refused.
      if (!roomFor(++preds_)) return fail("too many predicates");
      std::unique_ptr<HubPred> right;
      rc = andExpr(st, &right, depth);
      if (rc != 0) return rc;
      node->kids.push_back(std::move(right));
    }
    *out = std::move(node);
    return 0;
  }

  // Works as orExpr() does, one level tighter: its operands come from primary(), which is a
  // comparison, a setting or a predicate in parentheses.
  int32_t andExpr(HubStatement *st, std::unique_ptr<HubPred> *out, size_t depth) {
    std::unique_ptr<HubPred> left;
    int32_t rc = primary(st, &left, depth);
    if (rc != 0) return rc;
    if (!isName("AND")) {
      *out = std::move(left);
      return 0;
    }
    auto node = std::make_unique<HubPred>();
    node->kind = HubPred::And;
    node->kids.push_back(std::move(left));
    while (acceptName("AND")) {
      if (!roomFor(++preds_)) return fail("too many predicates");
      std::unique_ptr<HubPred> right;
      rc = primary(st, &right, depth);
      if (rc != 0) return rc;
      node->kids.push_back(std::move(right));
    }
    *out = std::move(node);
    return 0;
  }

  int32_t primary(HubStatement *st, std::unique_ptr<HubPred> *out, size_t depth) {
    if (acceptPunct("(")) {
      // Parentheses are the one way the predicate rules call themselves, so this test bounds the
      // recursion, and with it the stack used by later walks over the tree. The outermost pair is
      // parsed at depth 0; 63 nested pairs pass and the 64th is refused.
      if (depth + 1 >= HUBPARSE_MAX_DEPTH) return fail("predicate nested too deeply");
      // Parentheses leave no node of their own. The grouping survives in the shape of the tree.
      int32_t rc = orExpr(st, out, depth + 1);
      if (rc != 0) return rc;
      if (!acceptPunct(")")) return fail("expected )");
      return 0;
    }
    if (tok_.kind != Tok::Name) return fail("expected a column name or SYSTEM.PARMA");
    std::string name = tok_.text;
    advance();
    auto node = std::make_unique<HubPred>();
    // SYSTEM gets its special meaning from the dot behind it; without one it is read as an
    // ordinary column name.
    if (name == "SYSTEM" && isPunct(".")) {
      advance();
      if (!acceptName("PARMA")) return fail("expected SYSTEM.PARMA");
      if (!acceptPunct("(")) return fail("expected ( after SYSTEM.PARMA");
      HubValue n, v, l;
      int32_t rc = parmaArg(&n);
      if (rc != 0) return rc;
      if (!acceptPunct(",")) return fail("expected , in SYSTEM.PARMA");
      rc = parmaArg(&v);
      if (rc != 0) return rc;
      if (!acceptPunct(",")) return fail("expected , in SYSTEM.PARMA");
      if (tok_.kind != Tok::Number || tok_.text.find('.') != std::string::npos) {
        return fail("expected the value's length in SYSTEM.PARMA");
      }
      // strtol stops at the largest long on overflow, which then just keeps the whole value. For
      // the value ABCDEF a length of 3 keeps ABC, and a length of 9 keeps ABCDEF.
      long length = std::strtol(tok_.text.c_str(), nullptr, 10);
      advance();
      if (!acceptPunct(")")) return fail("expected ) after SYSTEM.PARMA");
      if (length < 0) return fail("negative length in SYSTEM.PARMA");
      node->kind = HubPred::Parma;
      node->parmaName = n.text;
      // The length tells how much of the value counts; a longer length keeps the whole value.
      node->parmaValue =
          static_cast<size_t>(length) < v.text.size() ? v.text.substr(0, static_cast<size_t>(length)) : v.text;
      *out = std::move(node);
      return 0;
    }
    node->kind = HubPred::Compare;
    node->column = name;
    // The lexer has already joined the two-character operators into one token, so the order of
    // this list does not matter.
    static const char *const kOps[] = {"=", "<>", "<=", ">=", "<", ">"};
    bool found = false;
    for (const char *op : kOps) {
      if (isPunct(op)) {
        node->op = op;
        found = true;
        break;
      }
    }
    if (!found && isName("LIKE")) {
      node->op = "LIKE";
      found = true;
    }
    if (!found) return fail("expected a comparison operator");
    advance();
    int32_t rc = value(st, &node->value, true);
    if (rc != 0) return rc;
    *out = std::move(node);
    return 0;
  }

  // An input marker is refused: a setting is read from the tree when the statement is compiled,
  // before input values exist.
  int32_t parmaArg(HubValue *v) {
    if (tok_.kind != Tok::String && tok_.kind != Tok::National && tok_.kind != Tok::Name &&
        tok_.kind != Tok::Number) {
      return fail("expected a quoted text in SYSTEM.PARMA");
    }
    v->text = tok_.text;
    advance();
    return 0;
  }

  // Needs at least one name and stops at the first token that is not a comma, leaving that token
  // for the caller to judge.
  int32_t columnList(std::vector<std::string> *cols) {
    for (;;) {
      if (tok_.kind != Tok::Name) return fail("expected a column name");
      if (!roomFor(cols->size())) return fail("too many columns");
      cols->push_back(tok_.text);
      advance();
      if (!acceptPunct(",")) return 0;
    }
  }

  int32_t select(HubStatement *st) {
    st->kind = HubStatement::Select;
    advance();
    if (acceptPunct("*")) {
      st->star = true;
    } else {
      int32_t rc = columnList(&st->columns);
      if (rc != 0) return rc;
    }
    if (!acceptName("FROM")) return fail("expected FROM");
    int32_t rc = tableAndAt(st);
    if (rc == 0) rc = historyClause(st);
    if (rc == 0) rc = where(st);
    return rc;
  }

  int32_t insert(HubStatement *st) {
    st->kind = HubStatement::Insert;
    advance();
    if (!acceptName("INTO")) return fail("expected INTO");
    int32_t rc = tableAndAt(st);
    if (rc != 0) return rc;
    // Without the loader option HISTORY is not looked for, so a client that writes it gets the
    // error about the missing column list.
    if ((options_ & HUBPARSE_LOADER) != 0) {
      rc = historyClause(st);
      if (rc != 0) return rc;
    }
    if (!acceptPunct("(")) return fail("expected ( before the column list");
    rc = columnList(&st->columns);
    if (rc != 0) return rc;
    if (!acceptPunct(")")) return fail("expected ) after the column list");
    if (!acceptName("VALUES")) return fail("expected VALUES");
    if (!acceptPunct("(")) return fail("expected ( after VALUES");
    for (;;) {
      HubValue v;
      if (!roomFor(st->values.size())) return fail("too many values");
      rc = value(st, &v, false);
      if (rc != 0) return rc;
      st->values.push_back(std::move(v));
      if (acceptPunct(",")) continue;
      if (acceptPunct(")")) break;
      return fail("expected , or ) in VALUES");
    }
    // Later code walks columns and values with one index, so unequal lists must not leave the
    // parser.
    if (st->values.size() != st->columns.size()) return fail("the number of values differs from the columns");
    return 0;
  }

  int32_t update(HubStatement *st) {
    st->kind = HubStatement::Update;
    advance();
    int32_t rc = tableAndAt(st);
    if (rc != 0) return rc;
    if (!acceptName("SET")) return fail("expected SET");
    for (;;) {
      if (tok_.kind != Tok::Name) return fail("expected a column name in SET");
      if (!roomFor(st->columns.size())) return fail("too many assignments");
      // Name and value are pushed in the same round, which keeps the two lists parallel without a
      // count check at the end.
      st->columns.push_back(tok_.text);
      advance();
      if (!acceptPunct("=")) return fail("expected = in SET");
      HubValue v;
      rc = value(st, &v, true);
      if (rc != 0) return rc;
      st->values.push_back(std::move(v));
      if (!acceptPunct(",")) break;
    }
    return where(st);
  }

  int32_t remove(HubStatement *st) {
    st->kind = HubStatement::Delete;
    advance();
    if (!acceptName("FROM")) return fail("expected FROM");
    int32_t rc = tableAndAt(st);
    if (rc == 0) rc = where(st);
    return rc;
  }

  // lex_ and options_ are set up in this order before the constructor's body runs, and tok_ exists
  // by then too, as its call of advance() needs.
  Lexer lex_;
  unsigned options_;
  Token tok_;
  std::string *err_ = nullptr;
  size_t preds_ = 0;
};

}  // namespace

int32_t HubParse(const char *text, size_t len, size_t *pos, unsigned options, HubStatement *out, std::string *err,
                 bool *atEnd) {
  if (atEnd) *atEnd = false;
  if (text == nullptr || len > HUBPARSE_MAX_TEXT) {
    if (err) *err = "statement text missing or longer than the limit";
    return HUBSQL_SYNTAX_ERROR;
  }
  // The lexer works by length and would take a NUL inside quotes as an ordinary character, so it
  // is ruled out before parsing starts.
  if (std::memchr(text + *pos, '\0', len - *pos) != nullptr) {
    if (err) *err = "statement text holds a NUL character";
    return HUBSQL_SYNTAX_ERROR;
  }
  Parser p(text, len, *pos, options);
  // An empty rest counts as success only for callers that pass atEnd. For the others it goes on to
  // statement() and fails there as a missing keyword.
  if (p.atEnd() && atEnd != nullptr) {
    *atEnd = true;
    *pos = len;
    return 0;
  }
  *out = HubStatement();
  // The parser gets a string in either case, and it is cleared because fail() writes only into an
  // empty one. On a syntax error *pos keeps its old value, since finish() sets it on success
  // alone.
  std::string local;
  std::string *e = err ? err : &local;
  e->clear();
  int32_t rc = p.statement(out, e);
  if (rc == 0) rc = p.finish(pos);
  return rc;
}

int32_t HubParseOne(const char *text, size_t len, HubStatement *out, std::string *err) {
  size_t pos = 0;
  int32_t rc = HubParse(text, len, &pos, 0, out, err);
  if (rc != 0) return rc;
  // Text behind a statement without ";" has already been refused by finish(). What this loop
  // catches is text behind the ";", such as a second statement.
  for (; pos < len; pos++) {
    if (!std::isspace(static_cast<unsigned char>(text[pos]))) {
      if (err) *err = "unexpected text after the statement at offset " + std::to_string(pos);
      return HUBSQL_SYNTAX_ERROR;
    }
  }
  return 0;
}

int32_t HubParseSchema(const char *text, size_t len, std::vector<HubTableDef> *out, std::string *err) {
  size_t pos = 0;
  out->clear();
  for (;;) {
    // A separate lexer looks ahead to tell the end of the schema from another definition, without
    // disturbing pos, from which the parser and the second scan below both start.
    Lexer probe(text, len, pos, true);
    if (probe.skipBlanks()) return 0;
    Parser p(text, len, pos, HUBPARSE_LOADER);
    HubTableDef def;
    std::string e;
    int32_t rc = p.tableDef(&def, &e);
    if (rc != 0) {
      if (err) *err = e;
      return rc;
    }
    // The parser read one token beyond the ";": find the end by re-lexing up to the ";".
    Lexer scan(text, len, pos, true);
    for (;;) {
      // Going by tokens and not by raw characters means that a ";" inside a comment does not end
      // the definition early.
      Token t = scan.next();
      if (t.kind == Tok::End) return HUBSQL_SYNTAX_ERROR;
      if (t.kind == Tok::Punct && t.text == ";") break;
    }
    pos = scan.pos();
    out->push_back(std::move(def));
  }
}
