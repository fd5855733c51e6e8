// The run sequence: options, argument selection, target check, compile,
// open, scan, close, summary. Every path yields the exit status.
#pragma once

#include "cli/arguments.hpp"

namespace dapt {

// Flushes standard output. Returns `status`, or 1 after reporting
// "cannot write output" when a write to standard output has failed.
int finish_output(int status);

// Runs the tool on `argv[0..argc)` and returns the exit status.
int run(int argc, char** argv);

}  // namespace dapt
