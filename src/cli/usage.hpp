// The banner and the usage screen.
#pragma once

#include <optional>

namespace dapt {

// Prints the banner: title with name, version and year, the maker's notice,
// an empty line.
void show_banner();

// The usage gate. `count` is an argument count, program name included.
// Count 1: banner and usage screen (the seven lines of the single-file form,
// then the command as typed and the options by group, each group with an
// example); count 2: usage screen alone; in both
// cases the exit status to end with is returned (0, or 1 when standard
// output failed). Count 3 or more: prints nothing, returns no status.
std::optional<int> show_usage_and_exit(int count);

// Prints "dapt VERSION" and returns the exit status to end with (0, or 1
// when standard output failed).
int show_version();

}  // namespace dapt
