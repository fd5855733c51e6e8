// What the command line asks of a run, in one record: how the sequence is
// read, what is written for each match, which files are searched and how.
// The printers take their own small records from it (`form`,
// `show_settings`).
#pragma once

#include "print/hex_dump.hpp"
#include "print/output_form.hpp"
#include "walk/file_source.hpp"
#include "walk/glob.hpp"

namespace dapt {

inline constexpr int DEFAULT_MAX_GROUP = 5;
inline constexpr int MAX_GROUP_LIMIT = 200;

struct Settings {
  // The sequence.
  int max_group = DEFAULT_MAX_GROUP;
  bool max_group_given = false;  // /R was given
  bool hex_string = false;       // /X: the sequence is read in the hex-string form
  bool sequence_file = false;    // /P: the hex_sequence argument names a file of sequences
  // What is written.
  OutputForm form;           // /N, /Mn, /O, /Bn, /En, /An
  int context = NO_CONTEXT;  // /Cn: a hex dump of n bytes around each match
  bool colour = false;       // report lines coloured: for a terminal, never in JSON Lines
  bool test_status = false;  // /T: exit 0 when a match was reported, 1 when none, 2 on error
  bool names_only = false;   // /L, /L0
  bool nul_names = false;    // /L0: each name as it is, ended by a NUL
  // The files searched, and how.
  bool recurse = false;                            // /S
  walk::ListFormat list = walk::ListFormat::none;  // /F, /F0: the file argument names a list
  int workers = 0;                                 // /Jn; 0: one per processor this process may use
  bool follow_links = false;                       // /H: with /S, links in the tree are followed
  walk::GlobSet globs;                             // /G: the name filters, in command-line order
  // The arguments: the file (or root, or list) and the hex sequence (or /P's file).
  const char* file_name = nullptr;
  const char* pattern_text = nullptr;
};

// How the report lines are shown, as the printers take it.
inline ShowSettings show_settings(const Settings& settings) {
  return {settings.context, settings.colour};
}

}  // namespace dapt
