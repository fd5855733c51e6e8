// Standard input read by more than one use: a listed file that reads it
// once the list or the sequences have it is refused in its place, and a
// name of standard input left closed fails as "-" does. Standard output
// and error are one stream here, so the place of each message shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// Runs dapt through the shell with standard error joined to standard
// output, after `redirection` ("<&-" closes standard input).
RunOutcome run_joined(const std::vector<std::string>& arguments, const std::string& redirection,
                      RunOptions options = {}) {
  options.binary = "/bin/sh";
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1 " + redirection, dapt_binary()};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_dapt(shell, options);
}

// The arguments as typed, for a trace.
std::string typed(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) line += argument + " ";
  return line;
}

// The names, a line each.
std::string lines(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text.append(name).push_back('\n');
  return text;
}

std::string named(const std::string& name, const std::string& sequence = "") {
  return name + ":" +
         (sequence.empty() ? report_line(0, "MZ") : "000000: " + sequence + ": 4D 5A \n");
}

const std::string LIST_TAKEN =
    " is standard input, which the list is read from; it can be read only once.\n";
const std::string SEQUENCES_TAKEN =
    " is standard input, which the sequences were read from; it can be read only once.\n";

// A list or the sequences read from standard input (a pipe): every name of
// it in the list is refused where it stands, with the status of an error;
// the files around it are searched and counted.
TEST(StandardInputUses, ListedNameOfTakenInputIsRefusedInItsPlace) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  const std::string link = dir.path() + "/to-stdin";
  ASSERT_EQ(symlink("/dev/stdin", link.c_str()), 0);
  const std::string list_of_names =
      dir.write_file("names.txt", lines({data, "-", "/dev/stdin", "/proc/self/fd/0", link, data}));
  struct Case {
    std::vector<std::string> arguments;
    std::string stdin_data;
    std::string out;
  };
  const auto refused = [](const std::string& name, const std::string& why) {
    return "DAPT: file " + name + why;
  };
  const Case cases[] = {
      {{"/F", "-", "4D5A"},
       lines({"-", data}),
       refused("-", LIST_TAKEN) + named(data) + "DAPT: 1 occurrences found in 1 of 1 files.\n"},
      {{"/F", "-", "4D5A"},
       lines({data, "/dev/stdin", link, "/proc/self/fd/0", data}),
       named(data) + refused("/dev/stdin", LIST_TAKEN) + refused(link, LIST_TAKEN) +
           refused("/proc/self/fd/0", LIST_TAKEN) + named(data) +
           "DAPT: 2 occurrences found in 2 of 2 files.\n"},
      // The list named as /dev/stdin is standard input too.
      {{"/F", "/dev/stdin", "4D5A"},
       lines({"-", data}),
       refused("-", LIST_TAKEN) + named(data) + "DAPT: 1 occurrences found in 1 of 1 files.\n"},
      {{"/L", "/F", "-", "4D5A"},
       lines({"-", data}),
       refused("-", LIST_TAKEN) + data + "\nDAPT: 1 of 1 files hold the hex sequence.\n"},
      {{"/P", "/F", list_of_names, "-"},
       "4D5A\n",
       named(data, "4D5A") + refused("-", SEQUENCES_TAKEN) +
           refused("/dev/stdin", SEQUENCES_TAKEN) + refused("/proc/self/fd/0", SEQUENCES_TAKEN) +
           refused(link, SEQUENCES_TAKEN) + named(data, "4D5A") +
           "DAPT: 2 occurrences of 1 of 1 sequences found in 2 of 2 files.\n"},
      // Nothing but the refused name: none searched.
      {{"/P", "/F", dir.write_file("dash.txt", "-\n"), "-"},
       "4D5A\n",
       refused("-", SEQUENCES_TAKEN) + "DAPT: none of 1 sequences found in 0 files.\n"},
      {{"/O", "/F", "-", "4D5A"},
       "-\n",
       refused("-", LIST_TAKEN) +
           "{\"type\":\"summary\",\"occurrences\":0,\"files_with_matches\":0,\"files_searched\":0,"
           "\"errors\":1}\nDAPT: hex sequence not found in 0 files.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(typed(c.arguments) + "< " + c.stdin_data);
    RunOptions options;
    options.stdin_data = c.stdin_data;
    const RunOutcome run = run_joined(c.arguments, "", options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 1);
  }
}

// Standard input on a named FIFO whose path the list it carries holds:
// that path is refused as "-" is (opened, it would wait for a writer that
// never comes).
TEST(StandardInputUses, ListedPathOfTheInputFifoIsRefused) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int input = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(input, 0);
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string list = lines({fifo, data});
  ASSERT_EQ(write(writer, list.data(), list.size()), static_cast<ssize_t>(list.size()));
  close(writer);
  ASSERT_EQ(fcntl(input, F_SETFL, 0), 0);
  RunOptions options;
  options.stdin_fd = input;
  const RunOutcome run = run_joined({"/F", "-", "4D5A"}, "", options);
  close(input);
  EXPECT_EQ(run.out, "DAPT: file " + fifo + LIST_TAKEN + named(data) +
                         "DAPT: 1 occurrences found in 1 of 1 files.\n");
  EXPECT_EQ(run.status, 1);
}

// Standard input used once is read as before: "-" or /dev/stdin listed
// when neither the list nor the sequences come from it; /dev/stdin listed
// when the list is standard input on a regular file, which it opens
// afresh; a file called "-" in a listed folder.
TEST(StandardInputUses, InputUsedOnceIsSearched) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  ASSERT_EQ(mkdir((dir.path() + "/tree").c_str(), 0755), 0);
  const std::string dash = dir.write_file("tree/-", "MZ");
  struct Case {
    std::vector<std::string> arguments;
    std::string stdin_data;
    std::string stdin_file;  // standard input instead of the data, when set
    std::string out;
  };
  const Case cases[] = {
      {{"/F", dir.write_file("a.txt", data + "\n-\n"), "4D5A"},
       "MZ",
       "",
       named(data) + named("-") + "DAPT: 2 occurrences found in 2 of 2 files.\n"},
      {{"/P", "/F", dir.write_file("b.txt", "/dev/stdin\n"), dir.write_file("s.txt", "4D5A\n")},
       "MZ",
       "",
       named("/dev/stdin", "4D5A") +
           "DAPT: 1 occurrences of 1 of 1 sequences found in 1 of 1 files.\n"},
      {{"/S", "/F", "-", "4D5A"},
       dir.path() + "/tree\n",
       "",
       named(dash) + "DAPT: 1 occurrences found in 1 of 1 files.\n"},
      {{"/F", "-", "4D5A"},
       "",
       dir.write_file("c.txt", data + "\n/dev/stdin\n"),
       named(data) + "DAPT: 1 occurrences found in 1 of 2 files.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(typed(c.arguments));
    RunOptions options;
    options.stdin_data = c.stdin_data;
    if (!c.stdin_file.empty()) options.stdin_fd = open(c.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    const RunOutcome run = run_joined(c.arguments, "", options);
    if (options.stdin_fd >= 0) close(options.stdin_fd);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, 0);
  }
}

// Standard input left closed: the tool holds /dev/null in its place, and a
// name of standard input fails to read as "-" does (a file that fails to
// read counts as searched), named as written, wherever it is read;
// /dev/null itself reads as empty.
TEST(StandardInputUses, NameOfClosedInputFailsAsDashDoes) {
  TempDir dir;
  const std::string data = dir.write_file("d.bin", "MZ");
  const std::string sequences = dir.write_file("s.txt", "4D5A\n");
  const auto unreadable = [](const std::string& name) {
    return "DAPT: cannot read file " + name + ": Bad file descriptor.\n";
  };
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  };
  std::vector<Case> cases;
  int lists = 0;
  for (const std::string name : {"-", "/dev/stdin", "/proc/self/fd/0", "/dev/fd/0"}) {
    const std::string list = "list" + std::to_string(++lists) + ".txt";
    cases.push_back({{name, "4D5A"}, unreadable(name), 1});
    cases.push_back({{"/X", name, "{4D 5A}"}, unreadable(name), 1});
    cases.push_back({{"/P", name, sequences}, unreadable(name), 1});
    cases.push_back({{"/P", data, name},
                     "DAPT: cannot read sequence file " + name + ": Bad file descriptor.\n",
                     1});
    cases.push_back(
        {{"/F", name, "4D5A"}, unreadable(name) + "DAPT: hex sequence not found in 0 files.\n", 1});
    cases.push_back({{"/F", dir.write_file(list, lines({data, name, data})), "4D5A"},
                     named(data) + unreadable(name) + named(data) +
                         "DAPT: 2 occurrences found in 2 of 3 files.\n",
                     1});
  }
  cases.push_back({{"/dev/null", "4D5A"}, "DAPT: hex sequence not found.\n", 0});
  cases.push_back(
      {{"/P", data, "/dev/null"}, "DAPT: sequence file /dev/null holds no sequence.\n", 1});
  cases.push_back({{"/F", dir.write_file("null.txt", "/dev/null\n" + data + "\n"), "4D5A"},
                   named(data) + "DAPT: 1 occurrences found in 1 of 2 files.\n",
                   0});
  for (const Case& c : cases) {
    SCOPED_TRACE(typed(c.arguments));
    const RunOutcome run = run_joined(c.arguments, "<&-");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace
}  // namespace dapt::testing
