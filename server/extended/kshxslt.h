// The style sheet seam of meta requests: a meta request that names a style sheet passes its
// collected output through WSQL_XSLT, which applies the named sheet of the file directory with
// the libxslt engine (platform/ksh_xslt: compiled sheets cached per file and compiled again when
// the file changes; sheets cannot write files, create folders or reach the network, and read files
// only inside the file directory).
#pragma once

class WSQL_XSLT {
 public:
  WSQL_XSLT();
  virtual ~WSQL_XSLT();
  WSQL_XSLT(const WSQL_XSLT &) = delete;
  WSQL_XSLT &operator=(const WSQL_XSLT &) = delete;

  // Process-wide set-up, called once by the server start. Returns 0.
  static int initOnce();

  // Transforms length bytes of text with the style sheet named stylesheet, a file of the file
  // directory (names that are absolute, hold "..", or resolve outside the folder are refused).
  // Returns 0 with *outText a new NUL-terminated text from the C allocator (the caller frees it)
  // of *outLength bytes; otherwise a non-zero code (10 no sheet name or a refused name, or the
  // engine's code) and *outText, *outLength untouched. Records no error.
  [[nodiscard]] int transformObject(const char *text, int length, const char *stylesheet, char **outText,
                                    int *outLength);
};
