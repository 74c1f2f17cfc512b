// SPDX-License-Identifier: MIT
// The seam on Windows: the kernel32 file functions, opened without sharing.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "io/command_line.h"
#include "io/os.h"
#include "io/os_win32_rules.h"

namespace os {
namespace {

using io::Code;

HANDLE g_stdout = INVALID_HANDLE_VALUE;

// The command line, copied once and split in place. Windows hands a program
// at most 32,767 UTF-16 units, and GetCommandLineA gives each as at most
// three bytes, so the copy holds any command line whole.
constexpr std::size_t line_capacity = 32767 * 3 + 1;
char g_line[line_capacity];
// Every token but the last takes at least two characters of the line.
char* g_tokens[line_capacity / 2 + 1];
// The name an open hands to the system: its argument with / turned into \,
// so that the argument itself, which a message prints, stays as received.
char g_name[line_capacity];

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

Code last_code() { return io::from_windows_error(GetLastError()); }

static_assert(win32::file_begin == FILE_BEGIN && win32::file_current == FILE_CURRENT && win32::file_end == FILE_END);
static_assert(win32::invalid_set_file_pointer == INVALID_SET_FILE_POINTER && win32::max_dword == MAXDWORD);
static_assert(win32::no_error == NO_ERROR && win32::error_handle_eof == ERROR_HANDLE_EOF &&
              win32::error_broken_pipe == ERROR_BROKEN_PIPE);

// The calls the size and read rules (os_win32_rules.h) make, on one file.
class FileCalls final : public win32::Calls {
public:
    explicit FileCalls(HANDLE file) : file_(file) {}

    std::uint32_t set_file_pointer(std::int32_t low, std::int32_t* high, std::uint32_t method) override
    {
        LONG high_word = *high;
        const DWORD reached = SetFilePointer(file_, low, &high_word, method);
        *high = high_word;
        return reached;
    }
    bool read_file(unsigned char* data, std::uint32_t count, std::uint32_t& done) override
    {
        DWORD n = 0;
        const bool succeeded = ReadFile(file_, data, count, &n, nullptr) != 0;
        done = n;
        return succeeded;
    }
    std::uint32_t get_last_error() override { return GetLastError(); }
    void set_last_error(std::uint32_t error) override { SetLastError(error); }

private:
    HANDLE file_;
};

DWORD chunk(std::size_t count) { return static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD)); }

}  // namespace

std::span<char* const> start(int, char**)
{
    g_stdout = GetStdHandle(STD_OUTPUT_HANDLE);
    const char* line = GetCommandLineA();
    const std::size_t length = strnlen(line, line_capacity - 1);
    std::memcpy(g_line, line, length);
    g_line[length] = '\0';
    const std::size_t count = std::min(split_command_line(g_line, g_tokens), std::size(g_tokens));
    return count > 0 ? std::span<char* const>(g_tokens + 1, count - 1) : std::span<char* const>();
}

Handle standard_output() { return reinterpret_cast<Handle>(g_stdout); }

Code open(const char* path, Disposition how, Handle& handle)
{
    const std::size_t length = strnlen(path, line_capacity - 1);
    std::replace_copy(path, path + length, g_name, '/', '\\');
    g_name[length] = '\0';
    const HANDLE file = CreateFileA(g_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    how == Disposition::open_existing ? OPEN_EXISTING : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!valid(file)) return last_code();
    handle = reinterpret_cast<Handle>(file);
    return 0;
}

Code size(Handle handle, std::int64_t& size)
{
    FileCalls file(handle_of(handle));
    return win32::size(file, size);
}

Code read(Handle handle, unsigned char* data, std::size_t count, std::size_t& done)
{
    FileCalls file(handle_of(handle));
    return win32::read(file, data, count, done);
}

Code write(Handle handle, const unsigned char* data, std::size_t count, std::size_t& done)
{
    DWORD n = 0;
    done = 0;
    // Standard output may be missing: GetStdHandle gives no valid handle then.
    if (!valid(handle_of(handle))) return io::from_windows_error(ERROR_INVALID_HANDLE);
    if (!WriteFile(handle_of(handle), data, chunk(count), &n, nullptr)) return last_code();
    done = n;
    return 0;
}

Code close(Handle handle)
{
    const HANDLE file = handle_of(handle);
    if (GetFileType(file) == FILE_TYPE_CHAR) return 0;
    return CloseHandle(file) ? 0 : last_code();
}

void exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace os
