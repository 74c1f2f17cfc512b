// SPDX-License-Identifier: MIT
#include "io/codes.h"

namespace io {
namespace {

Code g_pending = 0;

}  // namespace

Code pending() { return g_pending; }

Code take_code()
{
    const Code code = g_pending;
    g_pending = 0;
    return code;
}

void fail(Code code)
{
    // A later failure is dropped while one is pending, so the first cause stands until take_code()
    // clears it.
    if (g_pending == 0) g_pending = code;
}

int exit_status(Code code)
{
    // Code 256 gives 255 rather than the success status 0; 357 gives 101.
    const int low = code & 0xFF;
    return low != 0 ? low : 255;
}

}  // namespace io
