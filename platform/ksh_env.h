// Environment settings with built-in defaults. Every setting of the server and of the
// command-line face is read through these, so that the defaults live next to the name.
#pragma once

#include <string>

// The value of setting name, or dflt when it is unset (an empty value counts as set).
// The returned pointer stays valid until the variable is changed; copy it when in doubt.
const char *KSH_GetEnv(const char *name, const char *dflt);

// The value as a string; dflt when unset.
std::string KSH_GetEnvString(const char *name, const char *dflt);

// The value parsed as a decimal (or 0x hexadecimal) integer; dflt when unset or not a number.
long KSH_GetEnvLong(const char *name, long dflt);
