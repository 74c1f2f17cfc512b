// SPDX-License-Identifier: MIT
// Splitting a command line given as one string, as Windows hands it over:
// the Windows seam's part of start(), platform-neutral so that it is tested
// everywhere.
#pragma once

#include <cstddef>
#include <span>

namespace os {

// Splits the zero-terminated line in place into its tokens, the program's
// name first, and returns how many there are. The first tokens.size() of
// them are stored in tokens, each a zero-terminated string inside line: the
// gap or closing quote that ends a token is overwritten with a zero.
// - blanks, tabs and carriage returns before a token are skipped (a line
//   feed is an ordinary character);
// - a token that opens with " or ' runs to the next quote of the same kind,
//   or to the end; the quotes are dropped, and the character right after the
//   closing quote starts the next token;
// - any other token runs to the next blank, tab or carriage return;
// - there is no escape character; "" and '' give an empty token.
// Every token but the last takes at least two characters of the line.
// Made for char and wchar_t lines: the rules look only at characters below
// 128, so a wide line splits as its narrow spelling would.
template <typename Char>
std::size_t split_command_line(Char* line, std::span<Char*> tokens);

}  // namespace os
