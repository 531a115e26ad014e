// Result codes shared by the whole server: the names live in platform/ksh_rc.h, so that the
// platform layers use them too; the code above includes them from here.
#pragma once

#include "platform/ksh_rc.h"
