// SPDX-License-Identifier: MIT
// The seam on Windows: the kernel32 file functions, opened without sharing.
#include <windows.h>

#include <algorithm>
#include <cstdint>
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

// A file's identity: its volume and its index there. FileIdInfo (Windows 8
// and later) answers also for a handle inherited without a name (a POSIX
// shell's redirection, under wine), though with volume 0 for it; older
// systems have only GetFileInformationByHandle. The newer call is looked up
// when needed, so that the program still starts where it is missing.
struct Identity {
    std::uint64_t volume = 0;
    unsigned char index[16] = {};
    bool newer = false;  // from FileIdInfo
};

bool identify(HANDLE file, Identity& identity)
{
    using Query = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFileInformationByHandleEx")));
    FILE_ID_INFO id;
    if (query != nullptr && query(file, FileIdInfo, &id, sizeof id)) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(identity.index, id.FileId.Identifier, sizeof identity.index);
        identity.newer = true;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    std::memcpy(identity.index, &index, sizeof index);
    return true;
}

// Whether two identities name one file; a volume of 0 is one not known.
bool same_file(const Identity& a, const Identity& b)
{
    return a.newer == b.newer && std::memcmp(a.index, b.index, sizeof a.index) == 0 &&
           (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}

// Whether an opened file is one the run's standard handles reach, whoever
// opened them: for the output any of the three (written, it would mix with
// the message lines, be read back or land among another program's
// messages), for the input standard output. Sharing keeps out a file that
// a Windows program opened, but a handle inherited from elsewhere may carry
// no share mode. Only files count: a console takes anything unharmed.
bool is_standard(HANDLE file, bool output)
{
    Identity opened;
    if (GetFileType(file) != FILE_TYPE_DISK || !identify(file, opened)) return false;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (!output && which != STD_OUTPUT_HANDLE) continue;
        const HANDLE standard = GetStdHandle(which);
        Identity other;
        if (valid(standard) && GetFileType(standard) == FILE_TYPE_DISK && identify(standard, other) &&
            same_file(opened, other))
            return true;
    }
    return false;
}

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
    // The output is opened without being cut (OPEN_ALWAYS) and cut only once
    // it passed the checks below, so that a refused output keeps its bytes.
    const bool output = how == Disposition::create_always;
    const HANDLE file = CreateFileA(g_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    output ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!valid(file)) return last_code();
    const bool existed = output && GetLastError() == ERROR_ALREADY_EXISTS;
    // A hidden or system file is refused as CREATE_ALWAYS with normal
    // attributes refuses it.
    BY_HANDLE_FILE_INFORMATION info;
    const bool hidden = existed && GetFileInformationByHandle(file, &info) &&
                        (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    Code code = 0;
    if (is_standard(file, output) || hidden) {
        code = io::from_windows_error(ERROR_ACCESS_DENIED);
    } else if (existed && GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file)) {
        code = last_code();
    }
    if (code != 0) {
        CloseHandle(file);
        return code;
    }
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
