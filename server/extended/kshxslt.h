// The style sheet seam of meta requests: a meta request that names a style sheet passes its
// collected output through WSQL_XSLT. No transformation engine sits behind it: the process-wide
// set-up succeeds and every transform reports failure without output, so the request keeps its
// untransformed output and adds its failure marker.
#pragma once

class WSQL_XSLT {
 public:
  WSQL_XSLT();
  virtual ~WSQL_XSLT();

  // Process-wide set-up, called once by the server start. Returns 0.
  static int initOnce();

  // Transforms length bytes of text with the style sheet named stylesheet. Returns 10 (no
  // engine) and leaves outText and outLength untouched.
  int transformObject(const char *text, int length, const char *stylesheet, char **outText, int *outLength);
};
