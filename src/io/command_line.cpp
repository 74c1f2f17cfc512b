// SPDX-License-Identifier: MIT
#include "io/command_line.h"

namespace os {
namespace {

bool is_gap(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::size_t split_command_line(char* line, std::span<char*> tokens)
{
    std::size_t count = 0;
    char* at = line;
    for (;;) {
        while (is_gap(*at)) ++at;
        if (*at == '\0') return count;
        char* token = at;
        if (*at == '"' || *at == '\'') {
            const char quote = *at++;
            token = at;
            while (*at != '\0' && *at != quote) ++at;
        } else {
            while (*at != '\0' && !is_gap(*at)) ++at;
        }
        if (count < tokens.size()) tokens[count] = token;
        ++count;
        if (*at != '\0') *at++ = '\0';  // the closing quote or the gap
    }
}

}  // namespace os
