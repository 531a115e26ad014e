// The version of the server library and its programs (kshhost, kshcli, kshsql print it for
// --version). One place, so that every program states the same number.
#pragma once

#define KSH_VERSION_TEXT "1.4.0"
