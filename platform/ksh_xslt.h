// Our layer over libxml2 and libxslt: the process-wide set-up of the style sheet engine. The
// transform itself is not offered yet (WSQL_XSLT reports every transform as failed).
#pragma once

// Initialises the XML and XSLT libraries once per process (later calls do nothing). 0 always.
int KSH_XsltInitOnce();

// The libraries' version text, for trace lines.
const char *KSH_XsltVersion();
