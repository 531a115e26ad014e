// The process environment, read raw. Only the settings table (platform/ksh_settings.h) reads
// through these: every other unit reads a setting by its name in that table, where its default,
// range and documentation live.
#pragma once

#include <string>

// The value of setting name, or dflt when it is unset (an empty value counts as set).
// The returned pointer stays valid until the variable is changed; copy it when in doubt.
const char *KSH_GetEnv(const char *name, const char *dflt);

// The value as a string; dflt when unset.
std::string KSH_GetEnvString(const char *name, const char *dflt);

// The value parsed as a decimal (or 0x hexadecimal) integer; dflt when unset or not a number.
long KSH_GetEnvLong(const char *name, long dflt);
