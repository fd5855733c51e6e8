// The texts of the run's diagnostics and summaries, each in one place.
// `diagnose` adds "DAPT: " before and "." after; a name is shown as given,
// terminal controls as "?".
#pragma once

#include <cinttypes>
#include <string_view>

namespace dapt::msg {

// The run cannot go on.
inline constexpr char TOO_LONG[] = "hex sequence longer than %d pairs";
inline constexpr char CANNOT_WRITE_OUTPUT[] = "cannot write output: %s";
inline constexpr char CANNOT_START_WORKERS[] = "cannot start %d workers";

// Warnings about what was typed.
inline constexpr char UNKNOWN_PARAMETER[] = "unknown parameter \"%s\" ignored";
// 2A and 3F are the ASCII codes of "*" and "?", the characters the wildcard pairs are written
// with, so these two byte values cannot be told from a wildcard.
inline constexpr char LITERAL_MARKER[] = "bytes 2A and 3F in a hex sequence act as wildcards";
inline constexpr char MATCHES_LIMITED[] = "matches limited to %zu bytes";
inline constexpr char GROUP_WITH_HEX_STRING[] = "/R has no effect with /X; jumps are written [n-m]";

// About one file (or the file argument): its name, and a reason from errno.
inline constexpr char FILE_NOT_FOUND[] = "file %s not found";
inline constexpr char CANNOT_OPEN_FILE[] = "cannot open file %s: %s";
inline constexpr char CANNOT_READ_FILE[] = "cannot read file %s: %s";
inline constexpr char CANNOT_READ_DIRECTORY[] = "cannot read directory %s: %s";
// This text and the next share their beginning; only the one ending in "skipped" tells the user
// that the file is passed over.
inline constexpr char INPUT_IS_OUTPUT[] = "input file %s is also the output";
inline constexpr char INPUT_IS_OUTPUT_SKIPPED[] = "input file %s is also the output; skipped";
inline constexpr char VANISHED[] = "%s vanished during the walk; skipped";
// With /H: links that lead nowhere or round a loop of links, or to a
// folder that is searched already.
inline constexpr char BROKEN_LINK[] = "link %s leads nowhere; skipped";
inline constexpr char LOOP_OF_LINKS[] = "link %s leads into a loop of links; skipped";
// A link a/b/up that leads back to a gets this text, as a contains the link; a link to a folder
// already searched elsewhere gets LINK_REPEAT.
inline constexpr char LINK_LOOP[] = "link %s leads to a folder it is in; skipped";
inline constexpr char LINK_REPEAT[] = "link %s leads to a folder searched already; skipped";
inline constexpr char FOLDER_REPEAT[] = "folder %s was searched already; skipped";
// A listed file that reads standard input once the list or the sequences
// have taken it.
inline constexpr char INPUT_HOLDS_LIST[] =
    "file %s is standard input, which the list is read from; it can be read only once";
inline constexpr char INPUT_HELD_SEQUENCES[] =
    "file %s is standard input, which the sequences were read from; it can be read only once";
// About a line of a /F list: its number, from 1.
inline constexpr char LIST_LINE_TOO_LONG[] = "list line %s is longer than 4096 bytes; skipped";
inline constexpr char LIST_LINE_WITH_NUL[] = "list line %s holds a NUL byte; skipped";

// About the arguments, as they are read.
inline constexpr char TAKEN_AS[] = "\"%s\" is taken as /%s%d";
inline constexpr char TAKEN_AS_OFFSET[] = "\"%s\" is taken as /%s%" PRIu64;
// Equal offsets belong here too: /B16 with /E16 leaves an empty range, since the end offset itself
// is not searched.
inline constexpr char EMPTY_RANGE[] =
    "/B%" PRIu64 " is not before /E%" PRIu64 "; no byte is searched";
inline constexpr char OPTION_AS_SEQUENCE[] =
    "\"%s\" is read as the hex sequence; options come before the file name";
inline constexpr char SEQUENCE_NAMES_FILE[] = "\"%s\" is read as the hex sequence but names a file";
// The second %s is a noun that has to read well after "a".
inline constexpr char NOT_A_SEQUENCE[] =
    "\"%s\" names a %s, not a hex sequence; /F or /S searches several files";
inline constexpr char ONE_IGNORED[] = "1 argument after the hex sequence is ignored";
inline constexpr char SOME_IGNORED[] = "%d arguments after the hex sequence are ignored";
inline constexpr char ONE_BAD_PAIR[] =
    "pair \"%s\" at character %zu is not hexadecimal and matches any byte";
// The last number leaves out the pair that is shown: with three bad pairs, the first is quoted and
// the count is 2.
inline constexpr char SOME_BAD_PAIRS[] =
    "pair \"%s\" at character %zu and %zu more are not hexadecimal and match any byte";
inline constexpr char UNPAIRED_LAST[] =
    "the last character \"%c\" of the hex sequence has no pair and is ignored";
// These 36 characters also begin HINT and CUT_HINT, so the three must be changed together. As a
// string_view it gives its length without the closing NUL.
inline constexpr std::string_view WITHOUT_SEPARATORS = "write the pairs without separators: ";
// "%.*s" takes an int length and then the pointer, so the text needs no NUL after it; a size_t
// length must be converted to int first.
inline constexpr char HINT[] = "write the pairs without separators: %.*s";
// The arguments are the shown length, the text, and the number of pairs left out: 16 pairs shown
// of 20 end in "... (4 more pairs)".
inline constexpr char CUT_HINT[] = "write the pairs without separators: %.*s... (%zu more pairs)";
inline constexpr char NO_PAIR[] = "the hex sequence holds no pair and matches nothing";
inline constexpr char NAMES_ONLY[] = "/L prints names only; %s changes nothing";
inline constexpr char COUNTS_ONLY[] = "/N prints counts only; %s changes nothing";
inline constexpr char NO_EFFECT_WITHOUT[] = "%s has no effect without %s";
inline constexpr char IS_DIRECTORY[] = "\"%s\" is a directory; /S searches the files under it";
inline constexpr char NAMES_NOTHING[] =
    "no file \"%s\" exists; a name at the root that names nothing is read as an option";
inline constexpr char IS_HEX_STRING[] = "\"%s\" is a hex string; /X reads it";
// The arguments joined read as one hex string: with /X, and without it.
// Too long for the message, or holding a quote or a control, it is not
// shown.
inline constexpr char IN_QUOTES[] = "write the hex string in quotes: '%s'";
inline constexpr char IN_QUOTES_AFTER_X[] = "write the hex string in quotes after /X: '%s'";
inline constexpr char IN_QUOTES_UNSHOWN[] = "write the hex string in quotes, as one argument";
inline constexpr char IN_QUOTES_AFTER_X_UNSHOWN[] =
    "write the hex string in quotes, as one argument after /X";

// Summaries: of the single file, then of many files.
inline constexpr char OCCURRENCES_FOUND[] = "%" PRIu64 " occurrences found";
inline constexpr char NOT_FOUND[] = "hex sequence not found";
inline constexpr char FILES_HOLD[] = "%" PRIu64 " of %" PRIu64 " files hold the hex sequence";
// The order is occurrences, files with a match, files searched. All three have the same type, so
// the compiler cannot notice two of them swapped.
inline constexpr char OCCURRENCES_IN_FILES[] =
    "%" PRIu64 " occurrences found in %" PRIu64 " of %" PRIu64 " files";
inline constexpr char NOT_FOUND_IN_FILES[] = "hex sequence not found in %" PRIu64 " files";

// A file of sequences (/P).
inline constexpr char SEQUENCE_FILE_NOT_FOUND[] = "sequence file %s not found";
inline constexpr char CANNOT_OPEN_SEQUENCE_FILE[] = "cannot open sequence file %s: %s";
inline constexpr char CANNOT_READ_SEQUENCE_FILE[] = "cannot read sequence file %s: %s";
inline constexpr char NO_SEQUENCE[] = "sequence file %s holds no sequence";
inline constexpr char BOTH_FROM_STDIN[] =
    "the sequences and the data cannot both come from standard input";
// It ends in a blank so that a message about the line can follow directly.
inline constexpr char LINE_PREFIX[] = "line %zu: ";
inline constexpr char SAME_STREAM_TWICE[] =
    "the sequences and the data cannot both come from %s; it can be read only once";
inline constexpr char SEQUENCE_LINE_TOO_LONG[] =
    "sequence file %s: line %zu is longer than 1 MiB; a line holds one sequence";
inline constexpr char SEQUENCE_LINE_WITH_NUL[] =
    "sequence file %s holds a NUL byte on line %zu: it is data, not a file of sequences";
// The limit comes before the line number, and both are size_t: a swap would compile and print a
// wrong line.
inline constexpr char TOO_MANY_SEQUENCES[] =
    "sequence file %s holds more than %zu sequences (line %zu)";
// The limit is given in MiB, not bytes: for 67108864 bytes the caller passes 64.
inline constexpr char FILTER_TOO_BIG[] =
    "sequence file %s: the literals of its sequences take more than %zu MiB";
inline constexpr char NO_MEMORY_FOR_SET[] =
    "sequence file %s: no memory for the search of its sequences";
inline constexpr char SEQUENCES_TOO_BIG[] =
    "sequence file %s: its sequences take more than %zu MiB (line %zu)";
// About one line of a sequence file, after "line N: ": the line's start
// as written, then what would make it a sequence.
inline constexpr char NOT_A_SEQUENCE_LINE[] = "\"%s\" is not a sequence; %s";
// This and the reasons after it, up to IN_BRACES, can fill the second %s of NOT_A_SEQUENCE_LINE.
// They start in lower case and have no full stop, because they finish a sentence that `diagnose`
// ends.
inline constexpr char NAME_ENDS[] = "a name ends with a colon and a blank";
inline constexpr char NAME_CHARACTERS[] =
    "a name holds only letters, digits, \"_\", \".\" and \"-\"";
inline constexpr char NAME_LENGTH[] = "a name has at most 64 characters";
inline constexpr char NAME_MISSING[] = "a name comes before the colon";
inline constexpr char ONE_NAME[] = "a line holds one name";
inline constexpr char IN_BRACES[] = "a hex string is written in { }";
inline constexpr char NAMES_NO_SEQUENCE[] = "\"%s\" names no sequence";
inline constexpr char BRACE_NOT_FIRST[] =
    "\"{\" starts a hex string only at the start of the sequence";
// Unlike ONE_BAD_PAIR, this does not say that the pair matches any byte, so the two texts are not
// interchangeable.
inline constexpr char LINE_BAD_PAIR[] =
    "pair \"%s\" at character %zu is not two hex digits, \"??\", \"**\" or \"=c\"";
// The byte must be passed as an unsigned value: where char is signed, a plain char holding E9
// would print as FFFFFFE9. Byte 9 prints as 09.
inline constexpr char LINE_BAD_BYTE[] = "byte %02X at character %zu is no part of a sequence";
inline constexpr char LINE_UNPAIRED[] =
    "\"%s\" is not a sequence; its last character \"%c\" has no pair";
inline constexpr char LINE_HINT[] =
    "\"%s\" is not a sequence; write the pairs without separators: %.*s";
// A warning that many lines would repeat: the first, how many more.
inline constexpr char ON_MORE_LINES[] = "line %zu and %zu more: %s";
inline constexpr char SET_OCCURRENCES_FOUND[] =
    "%" PRIu64 " occurrences of %" PRIu64 " of %" PRIu64 " sequences found";
inline constexpr char SET_NOT_FOUND[] = "none of %" PRIu64 " sequences found";
// Five counts of one type, in order: occurrences, sequences found, sequences in the set, files
// with a match, files searched.
inline constexpr char SET_OCCURRENCES_IN_FILES[] =
    "%" PRIu64 " occurrences of %" PRIu64 " of %" PRIu64 " sequences found in %" PRIu64
    " of %" PRIu64 " files";
inline constexpr char SET_NOT_FOUND_IN_FILES[] =
    "none of %" PRIu64 " sequences found in %" PRIu64 " files";

// A hex string (/X, or { } in a sequence file) refused: where, and why.
inline constexpr char HEX_NO_ERROR[] = "hex sequence: no error";
inline constexpr char HEX_STRAY[] =
    "hex sequence: \"%s\" at character %zu is not part of a hex string";
inline constexpr char HEX_HALF_BYTE[] = "hex sequence: \"%s\" at character %zu is half a byte";
inline constexpr char HEX_NOT_CLOSED[] = "hex sequence: \"%s\" at character %zu is not closed";
// The blank that ends the first piece is needed, as the two literals are joined with nothing
// between them.
inline constexpr char HEX_AFTER_CLOSE[] =
    "hex sequence: \"%s\" at character %zu follows the closing \"}\"; only blanks and comments "
    "may follow it";
inline constexpr char HEX_TEXT_NOT_CLOSED[] =
    "hex sequence: the text at character %zu is not closed";
inline constexpr char HEX_NO_OPENING[] =
    "hex sequence: \")\" at character %zu has no \"(\" before it";
inline constexpr char HEX_EMPTY_BRANCH[] =
    "hex sequence: \"%s\" at character %zu ends an empty alternative";
inline constexpr char HEX_BAD_JUMP[] =
    "hex sequence: jump at character %zu is not [n], [n-m], [n-] or [-]";
// Least, then most, both signed 64-bit, then the place as size_t: [8-4] at character 7 passes 8,
// 4, 7.
inline constexpr char HEX_JUMP_ORDER[] =
    "hex sequence: jump [%" PRId64 "-%" PRId64 "] at character %zu has its least above its most";
inline constexpr char HEX_NEGATION_ANY[] = "hex sequence: \"~??\" at character %zu matches no byte";
inline constexpr char HEX_NEGATION_ALONE[] =
    "hex sequence: \"~\" at character %zu is not followed by a byte";
inline constexpr char HEX_BAD_ESCAPE[] =
    "hex sequence: escape \"%s\" at character %zu is not known";
inline constexpr char HEX_FIRST_JUMP[] =
    "hex sequence: it may not begin with a jump (character %zu)";
inline constexpr char HEX_LAST_JUMP[] = "hex sequence: it may not end with a jump (character %zu)";
// The limit is an int and comes first; the place is a size_t.
inline constexpr char HEX_TOO_MANY_POSITIONS[] =
    "hex sequence: more than %d byte positions (character %zu)";
inline constexpr char HEX_TOO_MANY_JUMPS[] = "hex sequence: more than %d jumps (character %zu)";
inline constexpr char HEX_TOO_MANY_GROUPS[] =
    "hex sequence: more than %d groups of alternatives (character %zu)";
inline constexpr char HEX_EMPTY[] = "hex sequence: it holds nothing to match";
// Differs from HEX_EMPTY: here something is written, but its shortest match has no bytes, and such
// a match would fit at every offset.
inline constexpr char HEX_ZERO_LENGTH[] = "hex sequence: it can match zero bytes";
// "Every match" means that even the shortest one is over the limit; a string whose longest match
// alone exceeds it is not what this describes.
inline constexpr char HEX_TOO_LONG[] = "hex sequence: every match is longer than %" PRId64 " bytes";
inline constexpr char HEX_TOO_LONG_ALTERNATIVES[] =
    "hex sequence: every match is longer than %" PRId64
    " bytes (the alternatives at character %zu)";
// The %s names the part found at that character and stands between the limit and the place.
inline constexpr char HEX_TOO_LONG_AT[] =
    "hex sequence: every match is longer than %" PRId64 " bytes (%s at character %zu)";

}  // namespace dapt::msg
