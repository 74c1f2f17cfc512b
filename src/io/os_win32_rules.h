// SPDX-License-Identifier: MIT
// The Windows seam's rules for measuring and reading a file, written over
// the few kernel32 calls they make. os_win32.cpp hands in the real calls;
// the tests hand in a scripted stand-in, so that every call can be made to
// fail on any platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/codes.h"

namespace os::win32 {

// The kernel32 values the rules use (os_win32.cpp checks them against windows.h).
inline constexpr std::uint32_t file_begin = 0;    // FILE_BEGIN
inline constexpr std::uint32_t file_current = 1;  // FILE_CURRENT
inline constexpr std::uint32_t file_end = 2;      // FILE_END
inline constexpr std::uint32_t invalid_set_file_pointer = 0xFFFFFFFF;
inline constexpr std::uint32_t no_error = 0;             // NO_ERROR
inline constexpr std::uint32_t error_handle_eof = 38;    // ERROR_HANDLE_EOF
inline constexpr std::uint32_t error_broken_pipe = 109;  // ERROR_BROKEN_PIPE
inline constexpr std::uint32_t max_dword = 0xFFFFFFFF;

// The calls on one open file, as kernel32 makes them.
class Calls {
public:
    // SetFilePointer: moves by the distance whose low word is `low` and whose
    // high word is *high, from the origin `method` names; returns the low word
    // of the new position and leaves its high word in *high, or returns
    // invalid_set_file_pointer, which is a failure only if the last error
    // says so.
    virtual std::uint32_t set_file_pointer(std::int32_t low, std::int32_t* high, std::uint32_t method) = 0;
    // ReadFile of at most count bytes; false on failure.
    virtual bool read_file(unsigned char* data, std::uint32_t count, std::uint32_t& done) = 0;
    virtual std::uint32_t get_last_error() = 0;
    virtual void set_last_error(std::uint32_t error) = 0;

protected:
    ~Calls() = default;
};

// Moves to distance from method's origin; sets reached only on success.
io::Code move(Calls& file, std::int64_t distance, std::uint32_t method, std::int64_t& reached);

// The length: the current position, the end, and the move back to the
// position, all three made whatever fails; the last failure is the code,
// and after a failed position query the move back goes to 0. Sets size only
// when nothing failed.
io::Code size(Calls& file, std::int64_t& size);

// One read of at most count bytes. A pipe whose writer has gone and a read
// at the end are the end of the file (0, done 0); any other failure gives
// its mapped code and done 0.
io::Code read(Calls& file, unsigned char* data, std::size_t count, std::size_t& done);

}  // namespace os::win32
