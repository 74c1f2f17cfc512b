// SPDX-License-Identifier: MIT
// Guards a test case that must not block: the test process dies at the
// alarm, 20 seconds on.
#pragma once

#include <unistd.h>

struct NoHang {
    NoHang() { alarm(20); }
    ~NoHang() { alarm(0); }
};
