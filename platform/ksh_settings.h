// The settings table. Every setting of the server, the host and the command line (an environment
// variable with a built-in default) is one record here: its name, its kind (the parser), its
// default, the range a number must lie in, and one line of documentation. Every setting is read
// through this table (the README's settings table and `kshhost --help` are checked against it
// by tests), so a default lives in one place.
//
// Threads: any thread may read; the table itself is constant. Values are read from the process
// environment at each call, so a host that changes a variable is seen at the next read.
#pragma once

#include <cstddef>
#include <string>

enum KSH_SettingKind : int {
  KSH_SETTING_TEXT = 1,    // any text
  KSH_SETTING_NUMBER = 2,  // a decimal (or 0x hexadecimal) integer; anything else reads as unset
};

enum : unsigned {
  KSH_SETTING_SYSTEM = 0x1,  // a variable of the system (the locale), read but not documented as ours
};

struct KSH_Setting {
  const char *name;
  KSH_SettingKind kind;
  const char *text;  // the default of a text setting; null: unset
  long number;       // the default of a number setting
  long min, max;     // the range of a number setting; a number outside it reads as the default
  unsigned flags;    // KSH_SETTING_*
  const char *doc;   // one line: what the setting does
};

// The record of a setting, or null for a name the table does not hold.
const KSH_Setting *KSH_FindSetting(const char *name);
// The whole table, *count records, in the order of the documentation.
const KSH_Setting *KSH_SettingTable(size_t *count);

// Whether the variable is set (an empty value counts as set).
bool KSH_SettingIsSet(const char *name);
// A text setting's value, else its default (null when the default is unset or the name unknown).
// The pointer stays valid until the variable changes; copy it when in doubt.
const char *KSH_SettingText(const char *name);
// The same as a string ("" for null).
std::string KSH_SettingString(const char *name);

// A number setting: value is the set number when it parses and lies in the range, else the
// default. refused tells that a number was set but lay outside the range (given holds it), so
// that the caller can trace what it does instead. An unknown name gives 0.
struct KSH_Number {
  long value;
  bool refused;
  long given;
};
KSH_Number KSH_SettingNumber(const char *name);
// KSH_SettingNumber(name).value.
long KSH_SettingLong(const char *name);
