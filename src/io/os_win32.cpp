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
// at most 32,767 UTF-16 units.
constexpr std::size_t line_capacity = 32767 + 1;
wchar_t g_line[line_capacity];
// Every token but the last takes at least two characters of the line.
constexpr std::size_t token_capacity = line_capacity / 2 + 1;
wchar_t* g_tokens[token_capacity];
std::size_t g_count = 0;
// Each token as the ANSI functions spell it, which the run prints in its
// messages: at most three bytes a unit (UTF-8 as the code page), and a zero.
char g_ansi[line_capacity * 3 + token_capacity];
char* g_arguments[token_capacity];
// The name an open hands to the system: the wide token with / turned into \,
// so that the argument itself, which a message prints, stays as received.
wchar_t g_name[line_capacity];

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

Code last_code() { return win32::code_for(GetLastError()); }

static_assert(win32::file_begin == FILE_BEGIN && win32::file_current == FILE_CURRENT && win32::file_end == FILE_END);
static_assert(win32::invalid_set_file_pointer == INVALID_SET_FILE_POINTER && win32::max_dword == MAXDWORD);
static_assert(win32::no_error == NO_ERROR && win32::error_handle_eof == ERROR_HANDLE_EOF &&
              win32::error_broken_pipe == ERROR_BROKEN_PIPE);
static_assert(win32::error_access_denied == ERROR_ACCESS_DENIED &&
              win32::error_already_exists == ERROR_ALREADY_EXISTS &&
              win32::error_filename_exced_range == ERROR_FILENAME_EXCED_RANGE);
static_assert(win32::file_type_disk == FILE_TYPE_DISK && win32::file_type_char == FILE_TYPE_CHAR &&
              win32::max_path == MAX_PATH);

std::int64_t time_of(FILETIME time)
{
    return static_cast<std::int64_t>(std::uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime);
}

// A file's identity (os_win32_rules.h). FileIdInfo (Windows 8 and later)
// answers also for a handle inherited without a name (a POSIX shell's
// redirection, under wine), though with volume 0 for it, where the older
// GetFileInformationByHandle fails; the newer calls are looked up when
// needed, so that the program still starts where they are missing.
bool identify(HANDLE file, win32::Identity& identity)
{
    using Query = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFileInformationByHandleEx")));
    FILE_ID_INFO id;
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (query != nullptr && query(file, FileIdInfo, &id, sizeof id) &&
        query(file, FileBasicInfo, &basic, sizeof basic) && query(file, FileStandardInfo, &standard, sizeof standard)) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(identity.index, id.FileId.Identifier, sizeof identity.index);
        identity.newer = true;
        identity.created = basic.CreationTime.QuadPart;
        identity.written = basic.LastWriteTime.QuadPart;
        identity.size = standard.EndOfFile.QuadPart;
        identity.links = standard.NumberOfLinks;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    std::memcpy(identity.index, &index, sizeof index);
    identity.created = time_of(info.ftCreationTime);
    identity.written = time_of(info.ftLastWriteTime);
    identity.size = static_cast<std::int64_t>(std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow);
    identity.links = info.nNumberOfLinks;
    return true;
}

// Whether an opened file is one the run's standard handles reach, whoever
// opened them: for the output any of the three (written, it would mix with
// the message lines, be read back or land among another program's
// messages), for the input standard output. Sharing keeps out a file that
// a Windows program opened, but a handle inherited from elsewhere may carry
// no share mode. Only files count: a console takes anything unharmed.
bool is_standard(HANDLE file, bool output)
{
    win32::Identity opened;
    if (GetFileType(file) != FILE_TYPE_DISK || !identify(file, opened)) return false;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (!output && which != STD_OUTPUT_HANDLE) continue;
        const HANDLE standard = GetStdHandle(which);
        win32::Identity other;
        if (valid(standard) && GetFileType(standard) == FILE_TYPE_DISK && identify(standard, other) &&
            win32::same_file(opened, other))
            return true;
    }
    return false;
}

// The calls the rules (os_win32_rules.h) make, on one file: given by its
// handle, or by its name until create_file() opens it.
class FileCalls final : public win32::Calls {
public:
    explicit FileCalls(HANDLE file) : file_(file) {}
    explicit FileCalls(const wchar_t* name) : name_(name) {}

    [[nodiscard]] HANDLE handle() const { return file_; }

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
    bool create_file(bool output) override
    {
        file_ = CreateFileW(name_, GENERIC_READ | GENERIC_WRITE, 0, nullptr, output ? OPEN_ALWAYS : OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        return valid(file_);
    }
    std::uint32_t get_file_type() override { return GetFileType(file_); }
    bool hidden_or_system() override
    {
        BY_HANDLE_FILE_INFORMATION info;
        return GetFileInformationByHandle(file_, &info) &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    }
    bool reached_by_standard_handle(bool output) override { return is_standard(file_, output); }
    bool set_end_of_file() override { return SetEndOfFile(file_) != 0; }
    bool close_handle() override { return CloseHandle(file_) != 0; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    const wchar_t* name_ = nullptr;
};

// Puts into g_name the name to hand to the system for path, with / turned
// into \, and returns its length in UTF-16 units. It is the command-line
// token the run was handed as path, which keeps every character the code
// page cannot spell; any other path is converted from the code page, as the
// ANSI functions convert it.
std::size_t system_name(const char* path)
{
    const wchar_t* token = nullptr;
    for (std::size_t i = 1; i < g_count; ++i)
        if (g_arguments[i] == path) token = g_tokens[i];
    std::size_t length = 0;
    if (token != nullptr) {
        length = wcsnlen(token, line_capacity - 1);
        std::copy(token, token + length, g_name);
    } else if (const int made = MultiByteToWideChar(CP_ACP, 0, path, -1, g_name, line_capacity); made > 0) {
        length = static_cast<std::size_t>(made) - 1;
    }
    g_name[length] = L'\0';
    std::replace(g_name, g_name + length, L'/', L'\\');
    return length;
}

DWORD chunk(std::size_t count) { return static_cast<DWORD>(std::min<std::size_t>(count, MAXDWORD)); }

}  // namespace

std::span<char* const> start(int, char**)
{
    g_stdout = GetStdHandle(STD_OUTPUT_HANDLE);
    const wchar_t* line = GetCommandLineW();
    const std::size_t length = wcsnlen(line, line_capacity - 1);
    std::copy(line, line + length, g_line);
    g_line[length] = L'\0';
    g_count = std::min(split_command_line(g_line, std::span<wchar_t*>(g_tokens)), token_capacity);
    // g_ansi holds three bytes for each unit of the line, and a zero for
    // each token: the room every conversion asks for.
    char* at = g_ansi;
    for (std::size_t i = 1; i < g_count; ++i) {
        const int room = static_cast<int>(std::end(g_ansi) - at);
        int made = WideCharToMultiByte(CP_ACP, 0, g_tokens[i], -1, at, room, nullptr, nullptr);
        if (made == 0) {
            *at = '\0';
            made = 1;
        }
        g_arguments[i] = at;
        at += made;
    }
    return g_count > 0 ? std::span<char* const>(g_arguments + 1, g_count - 1) : std::span<char* const>();
}

Handle standard_output() { return reinterpret_cast<Handle>(g_stdout); }

Code open(const char* path, Disposition how, Handle& handle)
{
    const std::size_t length = system_name(path);
    FileCalls file(g_name);
    if (const Code code = win32::open(file, length, how == Disposition::create_always)) return code;
    handle = reinterpret_cast<Handle>(file.handle());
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
    if (!valid(handle_of(handle))) return win32::code_for(ERROR_INVALID_HANDLE);
    if (!WriteFile(handle_of(handle), data, chunk(count), &n, nullptr)) return last_code();
    done = n;
    return 0;
}

Code close(Handle handle)
{
    FileCalls file(handle_of(handle));
    return win32::close(file);
}

void exit(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace os
