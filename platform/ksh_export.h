// Marks the entries and data the library exports. The library is built with hidden visibility,
// so only declarations carrying KSH_EXPORT appear in its dynamic symbol table.
#pragma once

#define KSH_EXPORT __attribute__((visibility("default")))
