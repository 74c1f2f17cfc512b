// SPDX-License-Identifier: MIT
// The conversion run: a WBMP image (type 0) in, a screen image file out.
#pragma once

#include <span>

#include "io/console.h"

namespace imgstrip {

// Where each check sits, for the fatal report. `entry` is the point the run
// returns to in the process entry, the report's caller line.
inline constexpr io::Location entry = 0x00401000;
inline constexpr io::Location at_usage_line = 0x00401010;
inline constexpr io::Location at_input_line = 0x00401020;
inline constexpr io::Location at_size = 0x00401030;
inline constexpr io::Location at_short_line = 0x00401040;
inline constexpr io::Location at_output_line = 0x00401050;
inline constexpr io::Location at_header_read_1 = 0x00401060;
inline constexpr io::Location at_header_read_2 = 0x00401070;
inline constexpr io::Location at_header_read_3 = 0x00401080;
inline constexpr io::Location at_width_line_1 = 0x00401090;
inline constexpr io::Location at_width_line_2 = 0x004010A0;
inline constexpr io::Location at_width_write = 0x004010B0;
inline constexpr io::Location at_end_test = 0x004010C0;
inline constexpr io::Location at_copy_read = 0x004010D0;
inline constexpr io::Location at_copy_write = 0x004010E0;
inline constexpr io::Location at_input_close = 0x004010F0;
inline constexpr io::Location at_output_close = 0x00401100;
inline constexpr io::Location at_done_line = 0x00401110;

// Converts args[0] into args[1] and ends the process with the run's exit
// status; it never returns. The arguments are zero-terminated strings that
// outlive the run.
[[noreturn]] void run(std::span<char* const> args);

}  // namespace imgstrip
