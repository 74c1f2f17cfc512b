// SPDX-License-Identifier: MIT
#include "io/command_line.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Tokens = std::vector<std::string>;
using WideTokens = std::vector<std::wstring>;

// Splits a copy of line, with room for every token.
template <typename Char>
std::vector<std::basic_string<Char>> split(std::basic_string<Char> line)
{
    std::vector<Char*> room(line.size() / 2 + 1);
    const std::size_t count = os::split_command_line(line.data(), std::span(room));
    EXPECT_LE(count, room.size()) << "more tokens than a line of this length can hold";
    return {room.begin(), room.begin() + static_cast<std::ptrdiff_t>(std::min(count, room.size()))};
}

Tokens split(const std::string& line) { return split<char>(line); }

std::wstring widen(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CommandLine, SplitsByTheQuotingRules)
{
    // command line, tokens (the program's name first)
    const struct {
        std::string line;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {" \t\r ", {}},
        {"imgstrip", {"imgstrip"}},
        {"imgstrip a.wbmp b.scrn", {"imgstrip", "a.wbmp", "b.scrn"}},
        {"  imgstrip\t a  \r b  ", {"imgstrip", "a", "b"}},
        {"p a\nb", {"p", "a\nb"}},                              // a line feed is ordinary
        {"\"C:\\Program Files\\imgstrip.exe\" x", {"C:\\Program Files\\imgstrip.exe", "x"}},
        {"p \"in put.wbmp\" 'out put.scrn'", {"p", "in put.wbmp", "out put.scrn"}},
        {"p \"it's\" 'say \"hi\"'", {"p", "it's", "say \"hi\""}},  // the other quote is ordinary
        {"p \"a\"b", {"p", "a", "b"}},                          // a closing quote ends the token
        {"p 'a''b'", {"p", "a", "b"}},
        {"p a\"b c'd", {"p", "a\"b", "c'd"}},                   // quotes inside a plain token
        {"p \"open to the end", {"p", "open to the end"}},
        {"p 'open", {"p", "open"}},
        {"p \"\" ''", {"p", "", ""}},                           // empty quotes count
        {"p \"", {"p", ""}},
        {"p a\\\"b\" c", {"p", "a\\\"b\"", "c"}},               // no escape character
        {"p \"a\\\" b", {"p", "a\\", "b"}},
        {"p \"\t\r\"", {"p", "\t\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.line), c.tokens);
        WideTokens wide;
        for (const std::string& token : c.tokens) wide.push_back(widen(token));
        EXPECT_EQ(split(widen(c.line)), wide) << "a wide line splits as its narrow spelling";
    }
}

// In a wide line only the characters themselves count: typographic quotes,
// and characters whose low byte is a quote or a blank, are ordinary.
TEST(CommandLine, WideCharactersAreOrdinary)
{
    // command line, tokens (the program's name first)
    const struct {
        std::wstring line;
        WideTokens tokens;
    } cases[] = {
        {L"p \u65E5\u672C.wbmp out.scrn", {L"p", L"\u65E5\u672C.wbmp", L"out.scrn"}},
        {L"p \u201Ca b\u201D", {L"p", L"\u201Ca", L"b\u201D"}},
        {L"p \u0122a b\u0122 \u0120c\u0109d", {L"p", L"\u0122a", L"b\u0122", L"\u0120c\u0109d"}},
        {L"p '\u0127x' \u010D", {L"p", L"\u0127x", L"\u010D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(split(c.line), c.tokens);
    }
}

TEST(CommandLine, KeepsLongAndManyArgumentsWhole)
{
    const std::string path(1000, 'x');
    EXPECT_EQ(split("p " + path), (Tokens{"p", path}));

    std::string line = "p";
    for (int i = 0; i < 300; ++i) line += " a";
    EXPECT_EQ(split(line).size(), 301u);
}

TEST(CommandLine, CountsTokensBeyondTheRoomGiven)
{
    std::string line = "p 'a b' c \"\"";
    char* room[2] = {};
    EXPECT_EQ(os::split_command_line(line.data(), std::span<char*>(room)), 4u);
    EXPECT_STREQ(room[0], "p");
    EXPECT_STREQ(room[1], "a b");
}

}  // namespace
