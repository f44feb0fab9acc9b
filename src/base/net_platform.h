// The platform's socket layer (internal to base), for the portable files above it.
#pragma once

#ifdef _WIN32
#include "base/net_dial_win.h"
#else
#include "base/net_dial_posix.h"
#endif
