// SPDX-License-Identifier: MIT
// The command-line splitter against arbitrary lines: it never fails, every
// token but the last costs at least two characters of the line, quoting its
// tokens back by its own rules splits into the same tokens, and the line
// widened character by character splits into the same tokens widened.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "io/command_line.h"
#include "fuzz_check.h"

namespace {

// Appends token as the splitter reads it back: bare when it can be, else in
// quotes of a kind it does not contain. A token holding both kinds of quote
// has no spelling; false then.
bool append_quoted(std::string& line, const std::string& token)
{
    if (!line.empty()) line += ' ';
    const bool has_gap = token.find_first_of(" \t\r") != std::string::npos;
    if (!token.empty() && !has_gap && token[0] != '"' && token[0] != '\'') {
        line += token;
    } else if (token.find('"') == std::string::npos) {
        line += '"' + token + '"';
    } else if (token.find('\'') == std::string::npos) {
        line += '\'' + token + '\'';
    } else {
        return false;
    }
    return true;
}

// Splits a copy of line, with room for every token.
template <typename Char>
std::vector<std::basic_string<Char>> split(std::basic_string<Char> line)
{
    std::vector<Char*> room(line.size() / 2 + 1);
    const std::size_t count = os::split_command_line(line.data(), std::span(room));
    FUZZ_CHECK(count <= room.size());
    return {room.begin(), room.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Each byte as the wide character of the same value (0 to 255).
std::wstring widen(const std::string& text)
{
    std::wstring wide;
    for (const char c : text) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A command line is a zero-terminated string: it ends at the first zero.
    const std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const std::vector<std::string> tokens = split(line);

    std::vector<std::wstring> widened;
    for (const std::string& token : tokens) widened.push_back(widen(token));
    FUZZ_CHECK(split(widen(line)) == widened);

    // An opening quote or a first non-gap character starts each token.
    FUZZ_CHECK(tokens.size() <= line.size());
    std::size_t characters = 0;
    for (const std::string& token : tokens) characters += token.size();
    FUZZ_CHECK(characters <= line.size());

    std::string requoted;
    for (const std::string& token : tokens)
        if (!append_quoted(requoted, token)) return 0;
    FUZZ_CHECK(split(requoted) == tokens);
    return 0;
}
