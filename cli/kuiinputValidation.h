// Validation of the command-line tool's arguments against the XML validation file written for
// each command: KUIFILEPATH/kui<command>Vld.xml. The file's document element holds one element per
// command (attribute Name; Arguments="N" when the command may be run without parameters); a
// command element holds one element per option, whose attribute values are the forms the option
// can be typed in, with Required ("Y" a value is needed, "O" optional), ValidationRegExp (one unit
// of the value; the value must be one or more units), Type ("String" or "Integer"), Length,
// Minimum, Maximum, MinimumOcc and MaximumOcc; and an element Implementation naming the
// command's implementation.
//
// A failure is answered with a message reference "NNNX@count@var1@...": a message number of
// kuicliErr.xml, the number of its variables and the variables, for displayMsg:
//   004E  command (validation file missing or empty)      022E  option (given twice)
//   002E  option (value missing)                          003E  argument (no option of the command)
//   001E  option, Type, ValidationRegExp (value does not match, or wrong length)
//   023E  option, Type, ValidationRegExp, Minimum, Maximum (integer out of range)
//   005E  (no argument where one was expected)
//
// Conventions of this C face: *result and *expression come from the C allocator (free); result
// buffers are at least 128 bytes and as long as their text needs. Command names are made of
// letters, digits, "_" and "-" only (the name becomes part of a file path); any other name is
// answered like a command without a validation file. One thread.
#pragma once

#include "platform/ksh_export.h"

#ifdef __cplusplus
class KSH_DOMNode;
extern "C" {
#else
typedef struct KSH_DOMNode KSH_DOMNode;
#endif

// argv[1] is the command (lower-cased in place); options start at argv[2]. *result receives the
// message reference on failure, or the implementation names ("first@second") on success (empty
// for login and logout). Returns 0 success, 1 validation error, 9 validation file missing,
// 8 validation file empty or unreadable as XML.
KSH_EXPORT int inputValidation(int argc, char **argv, char **result);

// 8 when the whole text matches expression with "+" appended, 9 otherwise (also for a null text
// or expression or an expression that does not compile).
KSH_EXPORT int validation(const char *text, const char *expression);

// The same test: 0 on a match, 9 otherwise.
KSH_EXPORT int stringExpMatching(const char *text, const char *expression);

// *expression receives a copy of the ValidationRegExp of option in the first command element of
// command's validation file. 0 found, 8 file empty, 9 otherwise.
KSH_EXPORT int validationFile(const char *command, const char *option, char **expression);

// Tests text against option's expression: with delimiters each piece between them (the text is
// not changed), stopping at the first mismatch, *count the number of pieces that matched; without,
// the whole text. Returns the last test's result (0 match, 9 mismatch) or validationFile's failure.
KSH_EXPORT int ValidationExp(const char *command, const char *option, const char *text, int *count,
                             const char *delimiters);

// *result receives the first two attribute values of commandElement's Implementation element
// other than Type, joined by "@" (one value alone; "" without the element). 0, or 1 when an
// attribute cannot be read or memory is short.
KSH_EXPORT int loadFunc(KSH_DOMNode *commandElement, char **result);

#ifdef __cplusplus
}
#endif
