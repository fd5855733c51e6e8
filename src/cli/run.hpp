// The run sequence: options, argument selection, target check, compile,
// open, scan, close, summary. Every path yields the exit status.
#pragma once

#include "cli/arguments.hpp"
#include "cli/search_item.hpp"

namespace dapt {

// The exit status, decided here for every run: flushes standard output,
// then 1 after reporting "cannot write output" when a write to it has
// failed, 1 when the run failed, 0 otherwise.
int exit_status(const RunEnd& end);

// The exit status of /T, from the one exit_status gives for `end`: 2 after
// an error (status 1, or a run that failed), else 0 when a match was
// reported and 1 when none was.
int test_exit_status(int status, const RunEnd& end);

// Runs the tool on `argv[0..argc)` and returns the exit status.
int run_program(int argc, char** argv);

}  // namespace dapt
