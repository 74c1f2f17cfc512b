// SPDX-License-Identifier: MIT
// Which checks of the run report a failing seam call, by the call's kind:
// the checks that follow a call of that kind, in the order a run reaches
// them. The fault sweep and the conversion fuzz target both judge a fatal
// report by this one table.
//
// When every transfer moves all it is asked, a run's first call of a kind
// comes before the first of its checks and every later call before the last
// one; shorter transfers add calls before the checks between (the second and
// third header reads). An open has no row: the run takes an open's code
// itself and says its message line.
#pragma once

#include <vector>

#include "fake_os.h"
#include "imgstrip.h"

namespace expected {

struct Reporters {
    fake::Call call;
    std::vector<io::Location> checks;
};

inline const std::vector<Reporters> reporters = {
    {fake::Call::size, {imgstrip::at_size, imgstrip::at_end_test}},
    {fake::Call::read,
     {imgstrip::at_header_read_1, imgstrip::at_header_read_2, imgstrip::at_header_read_3, imgstrip::at_copy_read}},
    {fake::Call::write, {imgstrip::at_width_write, imgstrip::at_copy_write}},
    // The input's check never reports: nothing of a file only read is lost
    // at its close.
    {fake::Call::close, {imgstrip::at_input_close, imgstrip::at_output_close}},
    {fake::Call::console_write,
     {imgstrip::at_usage_line, imgstrip::at_input_line, imgstrip::at_short_line, imgstrip::at_output_line,
      imgstrip::at_width_line_1, imgstrip::at_width_line_2, imgstrip::at_done_line}},
};

// The checks after a call of this kind; none for an open.
inline std::vector<io::Location> checks_after(fake::Call call)
{
    for (const Reporters& row : reporters)
        if (row.call == call) return row.checks;
    return {};
}

}  // namespace expected
