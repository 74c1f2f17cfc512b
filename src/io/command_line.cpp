// SPDX-License-Identifier: MIT
#include "io/command_line.h"

namespace os {
namespace {

template <typename Char>
bool is_gap(Char c)
{
    return c == Char{' '} || c == Char{'\t'} || c == Char{'\r'};
}

}  // namespace

template <typename Char>
std::size_t split_command_line(Char* line, std::span<Char*> tokens)
{
    std::size_t count = 0;
    Char* at = line;
    for (;;) {
        while (is_gap(*at)) ++at;
        if (*at == Char{}) return count;
        Char* token = at;
        if (*at == Char{'"'} || *at == Char{'\''}) {
            const Char quote = *at++;
            // A quoted token starts after its quote; an unclosed quote runs it to the line's end.
            token = at;
            while (*at != Char{} && *at != quote) ++at;
        } else {
            while (*at != Char{} && !is_gap(*at)) ++at;
        }
        // Tokens beyond the span are counted but not stored, so a count above tokens.size() shows
        // more room was needed.
        if (count < tokens.size()) tokens[count] = token;
        ++count;
        // For "ab cd" the gap at offset 2 becomes zero and scanning resumes at 3, so each ended
        // token costs at least two characters.
        if (*at != Char{}) *at++ = Char{};  // the closing quote or the gap
    }
}

template std::size_t split_command_line(char* line, std::span<char*> tokens);
template std::size_t split_command_line(wchar_t* line, std::span<wchar_t*> tokens);

}  // namespace os
