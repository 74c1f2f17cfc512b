// SPDX-License-Identifier: MIT
// The descriptors a process has open: a test compares them before and
// after, so that a descriptor the code under test leaves open shows by
// its number even above the lowest free one.
#pragma once

#include <fcntl.h>

#include <vector>

// The numbers of the open descriptors (a test's own stay far below 256).
inline std::vector<int> open_descriptors()
{
    std::vector<int> numbers;
    for (int fd = 0; fd < 256; ++fd)
        if (fcntl(fd, F_GETFD) != -1) numbers.push_back(fd);
    return numbers;
}
