// SPDX-License-Identifier: MIT
// The Windows seam's rules for opening, measuring, reading and closing a
// file, and for telling whether two handles reach one file, written over the
// few kernel32 calls they make. os_win32.cpp hands in the real calls;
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
inline constexpr std::uint32_t error_access_denied = 5;              // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t error_already_exists = 183;           // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t error_filename_exced_range = 206;     // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t file_type_disk = 1;                   // FILE_TYPE_DISK
inline constexpr std::uint32_t file_type_char = 2;                   // FILE_TYPE_CHAR
inline constexpr std::size_t max_path = 260;                         // MAX_PATH
inline constexpr std::uint32_t max_dword = 0xFFFFFFFF;

// The code for a Windows error number: 19..31 become 150..162, the sharing
// violation 32 becomes access denied 5, the rest keep their low 16 bits. A
// number that would give 0 gives general_failure instead, so a failure is
// never taken for success.
io::Code code_for(std::uint32_t error);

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
    // CreateFileW of the file's name for reading and writing, without
    // sharing, with normal attributes: OPEN_ALWAYS for an output, else
    // OPEN_EXISTING. False when it gives no handle.
    virtual bool create_file(bool output) = 0;
    virtual std::uint32_t get_file_type() = 0;
    // Whether the file is hidden or a system file; false when its
    // attributes cannot be had.
    virtual bool hidden_or_system() = 0;
    // Whether one of the run's standard handles reaches the opened file
    // (same_file below): any of the three for an output, standard output
    // for an input.
    virtual bool reached_by_standard_handle(bool output) = 0;
    virtual bool set_end_of_file() = 0;
    virtual bool close_handle() = 0;

protected:
    ~Calls() = default;
};

// Opens the file, whose name is name_units UTF-16 units long, as the
// output or as the input. A name longer than MAX_PATH is refused (206)
// without a call, as the ANSI file functions refuse it. The output is
// opened without being cut, and cut only once it passed the checks: a file
// a standard handle reaches is refused (5), and so is an existing hidden or
// system file, as CREATE_ALWAYS with normal attributes refuses it; an
// existing disk file is then cut to length 0. On a refusal or a failing cut
// the handle is closed again.
io::Code open(Calls& file, std::size_t name_units, bool output);

// Releases the file; a character device (a console) is left open.
io::Code close(Calls& file);

// What the seam learns of an open file to tell whether two handles reach
// the same one.
struct Identity {
    std::uint64_t volume = 0;       // the volume's serial number; 0: not known
    unsigned char index[16] = {};   // the file's index on its volume
    bool newer = false;             // index from FileIdInfo, not the older 64-bit query
    // Compared where a volume is not known.
    std::int64_t created = 0;       // creation time
    std::int64_t written = 0;       // last write time
    std::int64_t size = 0;
    std::uint32_t links = 0;
};

// Whether two identities name one file: the same kind of index and the same
// index, and the same volume; where a volume is not known (wine gives 0 for
// a handle inherited without a name, and for files on a file system that is
// none of its drives), the same times, size and number of links instead.
bool same_file(const Identity& a, const Identity& b);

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
