// Message display of the command-line tool. Every text the tool shows (usage, prompts, errors,
// confirmations) is a message of an XML message catalog kept per locale under the directory named
// by KUIFILEPATH: KUIFILEPATH/<locale>/<file>, falling back from the user's locale to its parent
// locale (fr for fr_FR) and then to en_US. A message's parts are printed one after another with
// the caller's values in place of its Variable elements, "<BR/>" and "<TAB/>" markup turned into
// line feeds and tabs, and the text converted to the terminal's code page.
//
// Conventions of this C face:
// - Strings returned by these functions come from the C allocator; the caller releases them with
//   free. Pointers into a parsed catalog (nodeIterator) are borrowed.
// - Ending the process: a catalog that cannot be found ends the process with exit code 9, one that
//   is empty or does not parse with exit code 8 (after a trace line; nothing is printed).
// - KUIFILEPATH unset: the current directory is used.
// - One thread: these functions keep process-wide state (the locale record, the rewritten
//   catalog) while they run; call them from the tool's one thread.
#pragma once

#include <stdint.h>

#include "platform/ksh_export.h"

#ifdef __cplusplus
class KSH_DOMNode;
extern "C" {
#else
typedef struct KSH_DOMNode KSH_DOMNode;
#endif

// Finds message number msgId (four characters such as "001E": the seventh to tenth characters of
// a Message ID) in catalog file (null or empty: "kuicliErr.xml"), with variableCount values in
// variables (may be null). display 1 prints it (and one more line feed when insertNewline is 1);
// display 0 prints nothing and returns the text of the message's last part with text, in the
// terminal's code page, in a new buffer of at least 2048 bytes (free). Null otherwise, also when
// the message does not exist.
KSH_EXPORT char *displayMsg(const char *msgId, char **variables, const char *file, int display,
                            int variableCount, int insertNewline);

// Where displayed messages (and the prompts, which are messages) are printed from now on:
// standard error when standardError is not 0, standard output (the default) otherwise.
KSH_EXPORT void setMessageStream(int standardError);

// Prints the message whose whole ID is msgId, then one line feed when it was found.
KSH_EXPORT void displayCliXmlMsg(const char *msgId, char **variables, const char *file, int variableCount);

// text with its Variable elements replaced by variables[index] (a blank when there is no such
// value); *counter counts the substitutions, across all parts of one message, up to variableCount.
// Returns a new string (free), or null for a null text or when memory is short.
KSH_EXPORT char *constructErrorXMLString(const char *text, int32_t *counter, char **variables,
                                         int variableCount);

// Replaces "<BR/>", "<br/>" by line feeds and "<TAB/>", "<tab/>" by tabs in text, in place, and
// sets *out to text. Returns 0, or 7 for a null text.
KSH_EXPORT int translateWhitsSpace(char *text, char **out);

// Converts text (UTF-8) to the terminal's code page. display 0: replaces *returned (released
// with free when not null) by a new buffer of at least 2048 bytes holding the converted text.
// Otherwise prints it, after one line feed when acrossMsg is 0 (the first part of a message) and
// after two for later parts. Returns 0, or 7 when memory is short.
KSH_EXPORT int printFinalMsg(const char *text, char **returned, int display, int acrossMsg);

// The node's character data (borrowed), or null for a null node or a node without data.
KSH_EXPORT const char *nodeIterator(KSH_DOMNode *node);

// The rewriting of a catalog text (UTF-8) before parsing: the texts of Copyright, MsgText and p
// elements become character data sections and the non-translatable markers disappear. *out
// receives a new UTF-8 text (free). Returns 0, 7 when memory is short.
KSH_EXPORT int fillWithCDATA(const char *catalogText, char **out);

#ifdef __cplusplus
}
#endif
