// A run over a file of sequences (/P): the sequence file is read and every
// sequence compiled (with its warnings) before the data is looked up; then
// the one file or the many files are searched for all of them in one pass.
#pragma once

#include <span>

#include "cli/arguments.hpp"
#include "cli/many_files.hpp"
#include "cli/search_item.hpp"
#include "print/hex_dump.hpp"

namespace dapt {

// `after` holds the arguments after the hex_sequence argument. Returns how
// the run ended, for exit_status.
RunEnd run_sequence_set(const RunSettings& settings, const ManyFilesSettings& many,
                        const ShowSettings& show, std::span<char* const> after);

}  // namespace dapt
