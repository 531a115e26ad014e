// Our layer over libxml2 and libxslt: the style sheet engine of meta requests.
//
// Compiled style sheets are cached per file (by resolved path) and compiled again when the file's
// modification time, size or inode changes; a sheet in use by one transform stays alive while
// another request replaces it in the cache. Sheets are shared between threads (a compiled sheet
// is only read by a transform).
//
// Security: a style sheet and every transform run with preferences that forbid writing files,
// creating folders and reading or writing over the network; every file a sheet reads (imports,
// includes, document(), external entities of the documents involved) must lie inside the root
// folder given to KSH_XsltTransform, else the read is refused and the transform fails. Documents
// are parsed without network access and without substituting external entities.
#pragma once

#include <cstddef>

enum : int {
  KSH_XSLT_OK = 0,
  KSH_XSLT_NOSHEET = 11,    // the style sheet cannot be read or compiled
  KSH_XSLT_BADINPUT = 12,   // the document to transform is not well-formed XML
  KSH_XSLT_FAILED = 13,     // the transform stopped with an error, or a refused access
  KSH_XSLT_NOMEM = 7,
};

// Initialises the XML and XSLT libraries once per process (later calls do nothing) and installs
// the guarded document loader. 0 always.
int KSH_XsltInitOnce();

// The libraries' version text, for trace lines.
const char *KSH_XsltVersion();

// Transforms length bytes of text with the style sheet file sheetPath (absolute and already
// checked to lie inside root). root: the folder every read of the sheet must stay in. On 0 *out
// is a new NUL-terminated text from the C allocator (release with free) of *outLength bytes; on
// any other result *out is null and *outLength 0, and *why (when not null) points at a short
// static text. Any thread.
[[nodiscard]] int KSH_XsltTransform(const char *root, const char *sheetPath, const char *text, size_t length,
                                    char **out, size_t *outLength, const char **why = nullptr);

// Number of compiled sheets in the cache, and the number of compilations since the start (tests
// use both to see the cache at work).
size_t KSH_XsltCacheSize();
unsigned long KSH_XsltCompileCount();
