// SPDX-License-Identifier: MIT
#include "io/os_win32_rules.h"

#include <algorithm>
#include <cstring>

namespace os::win32 {

io::Code code_for(std::uint32_t error)
{
    if (error >= 19 && error <= 31) return static_cast<io::Code>(error + 131);
    if (error == 32) return 5;
    const auto code = static_cast<io::Code>(error);
    return code != 0 ? code : io::general_failure;
}

io::Code open(Calls& file, std::size_t name_units, bool output)
{
    if (name_units > max_path) return code_for(error_filename_exced_range);
    if (!file.create_file(output)) return code_for(file.get_last_error());
    const bool existed = output && file.get_last_error() == error_already_exists;
    io::Code code = 0;
    if (file.reached_by_standard_handle(output) || (existed && file.hidden_or_system())) {
        code = code_for(error_access_denied);
    } else if (existed && file.get_file_type() == file_type_disk && !file.set_end_of_file()) {
        code = code_for(file.get_last_error());
    }
    if (code != 0) file.close_handle();
    return code;
}

io::Code close(Calls& file)
{
    if (file.get_file_type() == file_type_char) return 0;
    return file.close_handle() ? 0 : code_for(file.get_last_error());
}

bool same_file(const Identity& a, const Identity& b)
{
    if (a.newer != b.newer || std::memcmp(a.index, b.index, sizeof a.index) != 0) return false;
    if (a.volume != 0 && b.volume != 0) return a.volume == b.volume;
    // Where a volume is unknown (0), the same index alone does not make one
    // file: two file systems may each have a file of this index. The same
    // times, size and link count must back it. (The final path would not
    // do: wine has none for an inherited handle, and a hard link has its own.)
    return a.created == b.created && a.written == b.written && a.size == b.size && a.links == b.links;
}

io::Code move(Calls& file, std::int64_t distance, std::uint32_t method, std::int64_t& reached)
{
    auto high = static_cast<std::int32_t>(distance >> 32);
    // invalid_set_file_pointer is also the low word of a legitimate position
    // (4 GiB - 1, 8 GiB - 1, ...), and a call that succeeds leaves the last
    // error as it was: so it is cleared first, and only an error the call set
    // itself tells a failure.
    file.set_last_error(no_error);
    const std::uint32_t low =
        file.set_file_pointer(static_cast<std::int32_t>(static_cast<std::uint32_t>(distance)), &high, method);
    if (low == invalid_set_file_pointer) {
        if (const std::uint32_t error = file.get_last_error(); error != no_error) return code_for(error);
    }
    reached = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
    return 0;
}

io::Code size(Calls& file, std::int64_t& size)
{
    io::Code code = 0;
    std::int64_t here = 0;
    if (const io::Code failed = move(file, 0, file_current, here)) {
        code = failed;
        here = 0;
    }
    std::int64_t end = 0;
    if (const io::Code failed = move(file, 0, file_end, end)) code = failed;
    std::int64_t back = 0;
    if (const io::Code failed = move(file, here, file_begin, back)) code = failed;
    if (code == 0) size = end;
    return code;
}

io::Code read(Calls& file, unsigned char* data, std::size_t count, std::size_t& done)
{
    std::uint32_t n = 0;
    done = 0;
    if (!file.read_file(data, static_cast<std::uint32_t>(std::min<std::size_t>(count, max_dword)), n)) {
        const std::uint32_t error = file.get_last_error();
        if (error == error_broken_pipe || error == error_handle_eof) return 0;
        return code_for(error);
    }
    done = n;
    return 0;
}

}  // namespace os::win32
