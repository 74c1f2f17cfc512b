// SPDX-License-Identifier: MIT
#include "io/console.h"

#include <cstddef>
#include <span>

#include "io/hand_over.h"
#include "io/os.h"

namespace io {
namespace {

struct LineWriter {
    unsigned char buffer[256];
    std::size_t fill = 0;
};

LineWriter g_lines;   // the run's messages
LineWriter g_report;  // the fatal report; the run's writer is empty at every check

// Writes the buffer out and empties it; any failure is 101. While a code
// is pending the buffer is only emptied: nothing is written then.
void write_out(LineWriter& writer)
{
    const std::span<const unsigned char> line(writer.buffer, writer.fill);
    writer.fill = 0;
    if (pending()) return;
    if (hand_over(os::standard_output(), line) != 0) fail(console_failed);
}

// A write-out that fails here leaves the rest of the text untaken.
void put(LineWriter& writer, std::string_view text)
{
    for (const char c : text) {
        if (writer.fill == sizeof writer.buffer) write_out(writer);
        if (pending()) return;
        writer.buffer[writer.fill++] = static_cast<unsigned char>(c);
    }
}

void put_line_end(LineWriter& writer)
{
    put(writer, "\r\n");
    write_out(writer);
}

// "0x" and eight upper-case hexadecimal digits.
void put_location(LineWriter& writer, Location location)
{
    char text[10] = {'0', 'x'};
    for (int i = 9; i >= 2; --i, location >>= 4) text[i] = "0123456789ABCDEF"[location & 0xF];
    put(writer, std::string_view(text, sizeof text));
}

void put_decimal(LineWriter& writer, Code code)
{
    char text[5];
    std::size_t start = sizeof text;
    do {
        text[--start] = static_cast<char>('0' + code % 10);
        code /= 10;
    } while (code != 0);
    put(writer, std::string_view(text + start, sizeof text - start));
}

}  // namespace

void write_text(std::string_view text) { put(g_lines, text); }

void end_line() { put_line_end(g_lines); }

void check(Location where, Location caller)
{
    const Code code = take_code();
    if (code == 0) return;

    put(g_report, "Runtime error ");
    put_decimal(g_report, code);
    put(g_report, " at ");
    put_location(g_report, where);
    put_line_end(g_report);
    put(g_report, "  ");
    put_location(g_report, where);
    put_line_end(g_report);
    put(g_report, "  ");
    put_location(g_report, caller);
    put_line_end(g_report);
    put_line_end(g_report);
    exit(exit_status(code));
}

void exit(int status) { os::exit(status); }

}  // namespace io
