// Argument validation of the command-line tool against the command's validation file.
#include "cli/kuiinputValidation.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ksh_icu.h"
#include "platform/ksh_trace.h"
#include "common/kshxml.h"
#include "cli/kuiutils.h"

// Checks a command line against an XML file that describes the command's options, and answers with
// a return code plus a result string. On success that string names what implements the command; on
// failure it is a message number with its values, joined by "@". inputValidation loads the file,
// finds the command's element, lets walkOptions step through the words after the command, and has
// loadFunc build the success string. The other exported functions check single texts against an
// option's regular expression, and the option walk uses validation as well.
KSH_TRACE_UNIT("kuiinputValidation");

namespace {

const size_t kResultBuffer = 128;  // the least size of a result buffer

// Codes of loadFile and inputValidation. validation uses 8 and 9 differently: there 8 means that
// the text matched and 9 that it did not.
enum : int { VALID_OK = 0, VALID_ERROR = 1, VALID_EMPTY = 8, VALID_MISSING = 9 };

// Attributes with a fixed meaning; every other attribute value of an option is a typed form.
const char *const kOptionAttributes[] = {"Required",   "ValidationRegExp", "Type",      "Length",
                                         "Minimum",    "Maximum",          "MinimumOcc", "MaximumOcc"};

// The pointers are stored as getAttribute returns them, without a copy; null means the option
// lacks that attribute.
struct Option {
  const char *required = nullptr;
  const char *expression = nullptr;
  const char *type = nullptr;
  const char *length = nullptr;
  const char *minimum = nullptr;
  const char *maximum = nullptr;
  const char *minimumOcc = nullptr;
  const char *maximumOcc = nullptr;
};

// The buffer is zeroed, so the copied text is terminated. It has 128 bytes for texts up to 127
// characters and grows beyond that. Returns null when memory is short; the buffer comes from
// calloc, so it is released with free.
char *newResult(const std::string &text) {
  size_t size = text.size() + 1 > kResultBuffer ? text.size() + 1 : kResultBuffer;
  char *buf = static_cast<char *>(std::calloc(size, 1));
  if (buf != nullptr) std::memcpy(buf, text.data(), text.size());
  return buf;
}

// Builds number, count and values: "002E" with the one value "-u" gives "002E@1@-u". A null value
// becomes an empty field and still counts, so the positions of the others do not shift.
std::string reference(const char *msg, std::initializer_list<const char *> vars) {
  std::string r = msg;
  r += "@" + std::to_string(vars.size());
  for (const char *v : vars) r += std::string("@") + (v != nullptr ? v : "");
  return r;
}

// The name becomes part of a file name in loadFile, so slashes, dots and blanks are refused, as
// are an empty name and one longer than 64 characters.
bool safeCommandName(const char *name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > 64) return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-') return false;
  return true;
}

std::string lowerCase(const char *text) {
  std::string s = text != nullptr ? text : "";
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads and parses command's validation file. VALID_OK, VALID_MISSING or VALID_EMPTY.
int loadFile(const std::string &command, KSH_XML *doc) {
  if (!safeCommandName(command.c_str())) {
    KSH_TRC_ERR("[%s] is no valid command name prints INVALID_COMMAND", command.c_str());
    return VALID_MISSING;
  }
  // For the command "login" this is the file kuiloginVld.xml directly in the KUI_FilePath
  // directory, with no locale in the path.
  std::string path = KUI_FilePath() + "/kui" + command + "Vld.xml";
  std::string text;
  if (!KUI_ReadFile(path, &text)) {
    KSH_TRC_ERR("[%s] validate XML file not found prints INVALID_COMMAND", path.c_str());
    return VALID_MISSING;
  }
  if (text.empty()) {
    KSH_TRC_ERR("[%s] validation xml file contains no data prints INVALID COMMAND", path.c_str());
    return VALID_EMPTY;
  }
  if (doc->parseMessage(text.data(), text.size()) != 0 || doc->getRoot() == nullptr) {
    KSH_TRC_ERR("[%s] validation xml file does not parse: %s", path.c_str(),
                doc->getParseError() != nullptr ? doc->getParseError() : "");
    return VALID_EMPTY;
  }
  return VALID_OK;
}

bool isOptionAttribute(const char *name) {
  for (const char *a : kOptionAttributes)
    if (std::strcmp(a, name) == 0) return true;
  return false;
}

// The option element whose typed forms include arg, or null.
KSH_DOMNode *findOption(KSH_DOMNode *command, const char *arg) {
  for (KSH_DOMNode *o = command->getFirstChild(); o != nullptr; o = o->getNextSibling()) {
    // The values of Implementation name what runs the command; without this test a typed word
    // equal to one of them would pass as an option.
    if (std::strcmp(o->getName(), "Implementation") == 0) continue;
    // An attribute outside the fixed list holds a way to type the option, whatever its name. An
    // element with Required="Y" and two more attributes "-u" and "--user" is found by either word,
    // but not by "Y".
    for (const KSH_XMLAttribute *a = o->getFirstAttribute(); a != nullptr; a = a->next())
      if (!isOptionAttribute(a->getName()) && std::strcmp(a->getValue(), arg) == 0) return o;
  }
  return nullptr;
}

Option readOption(KSH_DOMNode *o) {
  Option opt;
  opt.required = o->getAttribute("Required");
  opt.expression = o->getAttribute("ValidationRegExp");
  opt.type = o->getAttribute("Type");
  opt.length = o->getAttribute("Length");
  opt.minimum = o->getAttribute("Minimum");
  opt.maximum = o->getAttribute("Maximum");
  opt.minimumOcc = o->getAttribute("MinimumOcc");
  opt.maximumOcc = o->getAttribute("MaximumOcc");
  return opt;
}

bool is(const char *value, const char *expected) { return value != nullptr && std::strcmp(value, expected) == 0; }

bool parseLong(const char *text, long long *out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like an
  // error. The whole text must be a decimal number: "12x" is refused, and out is left alone then.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// Number of characters of a UTF-8 text.
size_t utf8Length(const char *text) {
  size_t n = 0;
  for (const char *p = text; *p != '\0'; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
  return n;
}

bool matches(const char *value, const char *expression) {
  // An option without an expression accepts any value.
  return expression == nullptr || validation(value, expression) == 8;
}

// Checks the options of command from argv[2] on. VALID_OK, or VALID_ERROR with *ref set.
int walkOptions(KSH_DOMNode *command, bool withoutParameters, int argc, char **argv, std::string *ref) {
  // With no words after the command the loop does not run, so the outcome rests on this value: a
  // command marked Arguments="N" passes, and another one ends in 005E.
  bool matched = withoutParameters;
  std::set<std::string> used;
  int p = 2;
  while (p < argc) {
    const char *arg = argv[p] != nullptr ? argv[p] : "";
    KSH_DOMNode *o = findOption(command, arg);
    if (o == nullptr) {
      matched = false;
      break;
    }
    // The element name is recorded, not the typed word, so giving the same option once in a short
    // and once in a long form is a repetition too.
    if (!used.insert(o->getName()).second) {
      KSH_TRC_ERR("Invalid Argument - Option [%s] is repeating and position [%d]", arg, p);
      *ref = reference("022E", {arg});
      return VALID_ERROR;
    }
    matched = true;
    Option opt = readOption(o);
    const char *next = p + 1 < argc ? argv[p + 1] : nullptr;
    // A word that starts with "-" is taken for the next option, so a value such as "-5" does not
    // count as one here.
    const bool valueFollows = next != nullptr && next[0] != '-';
    // "O" means that the value may be left out: the option can stand last, or the next option may
    // follow at once. A value that is given must still match the expression.
    if (is(opt.required, "O")) {
      if (next == nullptr || next[0] == '\0') {
        // Also skips an empty word after the option. If the option was the last word, p ends one
        // past argc, which is why the final test uses >= and not ==.
        p += 2;
      } else if (next[0] == '-') {
        p += 1;  // the next word is the next option
      } else {
        if (!matches(next, opt.expression)) {
          KSH_TRC_ERR("Invalid Argument");
          *ref = reference("001E", {arg, opt.type, opt.expression});
          return VALID_ERROR;
        }
        p += 2;
      }
    } else if (is(opt.required, "Y") && valueFollows) {
      if (is(opt.type, "String")) {
        long long minOcc = 0, maxOcc = 0;
        if (parseLong(opt.minimumOcc, &minOcc) && parseLong(opt.maximumOcc, &maxOcc)) {
          // With MinimumOcc 1 and MaximumOcc 3 there is room for three values. They are taken
          // until a word starts with "-" or the words run out; a fourth value would be looked up
          // as an option next.
          long long room = maxOcc - minOcc + 1;
          int q = p + 1;
          for (long long taken = 0; taken < room && q < argc && argv[q][0] != '-'; ++taken, ++q) {
            if (!matches(argv[q], opt.expression)) {
              KSH_TRC_ERR("Invalid Argument");
              *ref = reference("001E", {arg, opt.type, opt.expression});
              return VALID_ERROR;
            }
          }
          p = q;
        } else {
          KSH_TRC(KSH_TRC_STEP, "Pattren Matching [%s]", next);
          long long length = 0;
          // Length is an exact number of characters, not bytes, and is ignored when it is missing
          // or not a number.
          bool lengthWrong = opt.length != nullptr && parseLong(opt.length, &length) &&
                             static_cast<long long>(utf8Length(next)) != length;
          if (!matches(next, opt.expression) || lengthWrong) {
            KSH_TRC_ERR("Invalid Argument");
            *ref = reference("001E", {arg, opt.type, opt.expression});
            return VALID_ERROR;
          }
          p += 2;
        }
      } else if (is(opt.type, "Integer")) {
        long long value = 0;
        if (!matches(next, opt.expression) || !parseLong(next, &value)) {
          KSH_TRC_ERR("Invalid Argument");
          *ref = reference("001E", {arg, opt.type, opt.expression});
          return VALID_ERROR;
        }
        long long lo = 0, hi = 0;
        // Both limits are inclusive, and the range is checked only when both are numbers; one
        // limit alone has no effect.
        if (parseLong(opt.minimum, &lo) && parseLong(opt.maximum, &hi) && (value < lo || value > hi)) {
          KSH_TRC_ERR("Invalid Argument - value [%s] of [%s] is out of range", next, arg);
          *ref = reference("023E", {arg, opt.type, opt.expression, opt.minimum, opt.maximum});
          return VALID_ERROR;
        }
        p += 2;
      } else {
        // A value of another type is taken unchecked rather than mistaken for a repeated option.
        p += 2;
      }
    } else if (is(opt.required, "Y")) {
      KSH_TRC_ERR("Missing Parameter");
      *ref = reference("002E", {arg});
      return VALID_ERROR;
    } else {
      // Any other value of Required, or none, marks an option without a value, so only the option
      // itself is consumed.
      p += 1;
    }
  }
  // p is still below argc only when the loop stopped at an unknown word, which 003E then names.
  if (matched && p >= argc) return VALID_OK;
  if (p < argc && argv[p] != nullptr) {
    *ref = reference("003E", {argv[p]});
  } else {
    KSH_TRC_ERR("Invalid Option");
    *ref = "005E";
  }
  return VALID_ERROR;
}

}  // namespace

// On a failure *result holds the message reference, on success the text made by loadFunc. It can
// be null when memory is short, and stays untouched only when result itself is null.
int inputValidation(int argc, char **argv, char **result) {
  KSH_TRC_ENTRY("inputValidation");
  if (result == nullptr) return VALID_ERROR;
  *result = nullptr;
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    KSH_TRC_ERR("Invalid Option");
    *result = newResult("005E");
    return VALID_ERROR;
  }
  // Changes the caller's argv[1] itself. The Name attributes are compared with this lower-case
  // word, so a Name containing capitals is not found.
  for (char *c = argv[1]; *c != '\0'; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  const char *command = argv[1];
  KSH_XML doc;
  int rc = loadFile(command, &doc);
  // The code keeps a missing file (9) apart from an empty or unparsable one (8), but the reference
  // is 004E for both.
  if (rc != VALID_OK) {
    *result = newResult(reference("004E", {command}));
    KSH_TRC_EXIT("inputValidation", rc);
    return rc;
  }
  std::string ref;
  rc = VALID_ERROR;
  KSH_DOMNode *commandElement = nullptr;
  for (KSH_DOMNode *c = doc.getRoot()->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
    if (!is(c->getAttribute("Name"), command)) continue;
    commandElement = c;
    bool withoutParameters = is(c->getAttribute("Arguments"), "N");
    if (withoutParameters) KSH_TRC(KSH_TRC_STEP, "command - without parmeters ...ok...Success");
    rc = walkOptions(c, withoutParameters, argc, argv, &ref);
    break;
  }
  // The file was read but has no element for this command. rc is still VALID_ERROR, so only the
  // reference remains to be chosen.
  if (commandElement == nullptr) {
    if (argc > 2 && argv[2] != nullptr) {
      ref = reference("003E", {argv[2]});
    } else {
      KSH_TRC_ERR("Invalid Option");
      ref = "005E";
    }
  }
  if (rc != VALID_OK) {
    *result = newResult(ref);
    KSH_TRC_EXIT("inputValidation", rc);
    return rc;
  }
  KSH_TRC(KSH_TRC_STEP, "Input Validation is success");
  // These two commands get an empty result, and their Implementation element is not consulted.
  if (std::strcmp(command, "login") == 0 || std::strcmp(command, "logout") == 0) {
    *result = newResult("");
  } else if (loadFunc(commandElement, result) != 0) {
    rc = VALID_ERROR;
  }
  KSH_TRC_EXIT("inputValidation", rc);
  return rc;
}

// The added "+" applies to the last item of the expression: "[a-z]" accepts "abc", and
// "[A-Z][0-9]" accepts "A123" but not "A1B2". Null arguments and an expression that cannot be
// evaluated give 9, the same as no match.
int validation(const char *text, const char *expression) {
  if (text == nullptr || expression == nullptr) return 9;
  bool matched = false;
  if (KSH_IcuMatchWhole(text, std::string(expression) + "+", &matched) != KSH_ICU_OK) return 9;
  return matched ? 8 : 9;
}

// Turns the result of validation into the usual form, 0 for a match and 9 otherwise.
int stringExpMatching(const char *text, const char *expression) {
  if (validation(text, expression) == 8) return 0;
  KSH_TRC(KSH_TRC_STEP, "String [%s] does not match regular expression[%s] .", text ? text : "",
          expression ? expression : "");
  return 9;
}

// Searches the root's first child without comparing its Name, and option is the name of the child
// element, not a word the user types. A missing expression gives 9 here, whereas the option walk
// accepts any value then. The caller frees *expression; the codes 8 and 9 of loadFile are passed
// on.
int validationFile(const char *command, const char *option, char **expression) {
  if (expression == nullptr) return 9;
  *expression = nullptr;
  if (command == nullptr || option == nullptr) return 9;
  KSH_XML doc;
  int rc = loadFile(lowerCase(command), &doc);
  if (rc != VALID_OK) return rc;
  KSH_DOMNode *first = doc.getRoot()->getFirstChild();
  KSH_DOMNode *o = first != nullptr ? first->findChild(option) : nullptr;
  const char *exp = o != nullptr ? o->getAttribute("ValidationRegExp") : nullptr;
  if (exp == nullptr) return 9;
  *expression = strdup(exp);
  return *expression != nullptr ? 0 : 9;
}

int ValidationExp(const char *command, const char *option, const char *text, int *count, const char *delimiters) {
  char *expression = nullptr;
  int rc = validationFile(command, option, &expression);
  if (rc != 0) return rc;
  // Reset only once the expression is found; after an earlier failure *count keeps its old value.
  // Without delimiters it stays 0 even when the text matches.
  if (count != nullptr) *count = 0;
  if (delimiters == nullptr) {
    rc = stringExpMatching(text, expression);
  } else {
    // strtok_r writes into the text it splits, so it works on a copy. It skips empty pieces:
    // "a,,b" split at "," gives two, and a text without pieces returns 0.
    std::string copy = text != nullptr ? text : "";
    char *save = nullptr;
    rc = 0;
    for (char *piece = strtok_r(copy.data(), delimiters, &save); piece != nullptr;
         piece = strtok_r(nullptr, delimiters, &save)) {
      rc = stringExpMatching(piece, expression);
      // The count then tells how many pieces matched before the first bad one: "a,b,9" against
      // "[a-z]" gives 2 and returns 9.
      if (rc != 0) break;
      if (count != nullptr) ++*count;
    }
  }
  std::free(expression);
  return rc;
}

// Joins the values of the first two attributes of Implementation other than Type: Type="x",
// First="A", Second="B" gives "A@B". Without an Implementation element the result is an empty
// string and still a success.
int loadFunc(KSH_DOMNode *commandElement, char **result) {
  if (result == nullptr) return 1;
  *result = nullptr;
  std::vector<std::string> names;
  KSH_DOMNode *impl = commandElement != nullptr ? commandElement->findChild("Implementation") : nullptr;
  if (impl != nullptr) {
    for (const KSH_XMLAttribute *a = impl->getFirstAttribute(); a != nullptr && names.size() < 2; a = a->next()) {
      if (a->getName() == nullptr || a->getValue() == nullptr) return 1;
      if (std::strcmp(a->getName(), "Type") != 0) names.push_back(a->getValue());
    }
  }
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? "@" : "") + names[i];
  *result = newResult(joined);
  return *result != nullptr ? 0 : 1;
}
