// Clean-up of attribute names, shared by the attribute file parser, the method defaults and the
// QV_Get set-up, so that names from files and from clients meet in one form.
#pragma once

// Rewrites name in place: drops every character that is not an ASCII letter, digit or "_",
// then drops leading characters until the first is a letter. The result is empty or starts with
// a letter. Returns 0 (also for null, which is left alone).
int WSQL_ConvertAttr(char *name);
