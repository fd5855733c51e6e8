// The one front-to-back scan of a file with the output of a given form,
// into a string: the reference a split file's output is held to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pattern/hex_string.hpp"
#include "print/hex_dump.hpp"
#include "print/output_form.hpp"
#include "scan/scan_file.hpp"
#include "scan/scan_plan.hpp"

namespace dapt::testing {

// An output form: /N, /O, /Mn and /Cn as the run would take them.
struct FormCase {
  OutputForm form;
  int context = NO_CONTEXT;
};

// "/N /O /M5 /C3" for the options of `form`.
std::string form_label(const FormCase& form);

struct OnePassOutcome {
  std::string text;
  std::uint64_t count = 0;  // the matches reported
  ScanStatus status = ScanStatus::done;
  int error = 0;
};

// Scans `fd` from its start with `plan` (or /X's block pass with `hex`) and
// formats what the form shows of the matches (JSON lines about `file`),
// as the tool does for one file: at most the limit's matches, and the
// last wanted match found ends the search as done.
OnePassOutcome one_pass(int fd, const ScanPlan& plan, const HexString* hex, const FormCase& form,
                        std::string_view file);

}  // namespace dapt::testing
