// SPDX-License-Identifier: MIT
// The process entry: prepares the process, takes the arguments, runs.
#include "imgstrip.h"
#include "io/os.h"

int main(int argc, char** argv) { imgstrip::run(os::start(argc, argv)); }
