// SPDX-License-Identifier: MIT
// What the program is expected to say and write, for tests to compare
// against: its message lines, the fatal report, the exit status of each code,
// and WBMP fixtures with the screen images made from them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "imgstrip.h"

namespace expected {

using Bytes = std::vector<unsigned char>;

inline const std::string usage = "Usage: imgstrip input.wbmp output.scrn\r\n";
inline const std::string too_short = "Input file is too short!\r\n";
inline const std::string wrong_width =
    "Wrong x size!\r\nThis must be multiple of 8 (8,16,24,...) and no more than 240 pixels\r\n";
inline const std::string done = "Done...\r\n";

// The fatal report for code, found by the check at `where`.
inline std::string report(unsigned code, io::Location where)
{
    char text[128];
    std::snprintf(text, sizeof text, "Runtime error %u at 0x%08X\r\n  0x%08X\r\n  0x%08X\r\n\r\n", code, where,
                  where, static_cast<unsigned>(imgstrip::entry));
    return text;
}

// The exit status of each code the tests give or meet: its low 8 bits, or
// 255 when those are 0.
inline constexpr struct {
    unsigned code;
    int status;
} statuses[] = {
    {2, 2},     {3, 3},     {4, 4},     {5, 5},     {6, 6},       {8, 8},       {80, 80},   {87, 87},
    {100, 100}, {101, 101}, {112, 112}, {132, 132}, {150, 150},   {160, 160},   {161, 161}, {162, 162},
    {170, 170}, {206, 206}, {223, 223}, {232, 232}, {256, 255},   {300, 44},    {357, 101}, {512, 255},
    {1921, 129}, {65535, 255},
};

// The exit status listed for code; -1, a status no run ends with, for a code
// the list lacks, so that a comparison fails and the code is added.
inline int status_for(unsigned code)
{
    for (const auto& row : statuses)
        if (row.code == code) return row.status;
    return -1;
}

// A type 0 WBMP image narrower than 128 pixels: header, then rows of width/8 bytes.
inline Bytes wbmp(int width, int rows)
{
    Bytes image = {0, 0, static_cast<unsigned char>(width), static_cast<unsigned char>(rows)};
    for (int i = 0; i < width / 8 * rows; ++i) image.push_back(static_cast<unsigned char>(i * 37 + 11));
    return image;
}

// What a conversion of input writes: all but its first two bytes.
inline Bytes tail(const Bytes& input) { return Bytes(input.begin() + 2, input.end()); }

}  // namespace expected
