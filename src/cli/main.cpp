/*
 * Prepares the process's descriptors, failure handling and signals, then exits with run_program's
 * result.
 */
#include "cli/run.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  dapt::platform::hold_standard_descriptors();
  dapt::platform::end_runtime_failures_quietly();
  dapt::platform::restore_default_signals();
  dapt::platform::exit_process(dapt::run_program(argc, argv));
}
