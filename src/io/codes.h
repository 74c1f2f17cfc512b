// SPDX-License-Identifier: MIT
// Failure codes: the numbers a failed operation leaves pending, the pending
// code itself, and how a code becomes an exit status.
#pragma once

#include <cstdint>

namespace io {

using Code = std::uint16_t;

inline constexpr Code read_failed = 100;     // a read that obtained no byte
inline constexpr Code console_failed = 101;  // a write to standard output that failed
inline constexpr Code write_fault = 160;     // a write that stored nothing (Windows 29, mapped)
inline constexpr Code read_fault = 161;      // a read the device could not make (Windows 30, mapped)
inline constexpr Code general_failure = 162; // a failure the system gave no usable number for (Windows 31, mapped)

// The pending code: one for the whole process, 0 when nothing failed. While
// it is not 0, every file and console operation does nothing at all.
Code pending();
// Returns the pending code and clears it.
Code take_code();
// Leaves code pending unless one already is: the first failure counts.
void fail(Code code);

// The exit status for a code: its low 8 bits, or 255 when those are 0.
int exit_status(Code code);

}  // namespace io
