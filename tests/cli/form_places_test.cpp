// Each output form gives the same text wherever its lines are written: to
// standard output in one pass, through a worker among many files, through
// the chunks of a file split between workers. A set's line longer than
// any buffer or area (a name of 70,000 characters) is written whole, with
// the name as written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_line.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// The longest name a report line shows; a longer one is cut there.
constexpr std::size_t MAX_SHOWN_NAME = 4096;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A file big enough to be split between workers (more than 8 MiB), with
// "MZ" at a few places, one on a chunk's edge.
std::string big_data() {
  std::string data(std::size_t{9} << 20, 'A');
  for (const std::size_t at :
       {std::size_t{100}, std::size_t{5} << 20, (std::size_t{1} << 22) - 1, data.size() - 2}) {
    data.replace(at, 2, "MZ");
  }
  return data;
}

struct Place {
  const char* label;
  std::vector<std::string> arguments;  // before the sequence file
  const char* shown_file;              // the file's name in a line, for /O
};

// The forms of a set's run, each in every place, with a set whose one line
// is a /X sequence of 70,000 characters: its text is its name. The output
// is the short-named set's with the name put in, cut where report lines
// cut it; JSON lines carry it whole. The status is 0, and the summary as
// for the short name.
TEST(FormPlaces, ALongSetLineIsWholeInEveryFormAndPlace) {
  const TempDir dir;
  const std::string small = dir.write_file("data.bin", "xxMZyy");
  mkdir((dir.path() + "/tree").c_str(), 0755);
  dir.write_file("tree/data.bin", "xxMZyy");
  const std::string big = dir.write_file("big.bin", big_data());
  mkdir((dir.path() + "/bigtree").c_str(), 0755);
  dir.write_file("bigtree/big.bin", big_data());
  const std::string long_name = "{ 4D" + std::string(70000, ' ') + "5A }";
  const std::string short_name = "{ 4D 5A }";
  const std::string long_set = dir.write_file("long.txt", long_name + "\n");
  const std::string short_set = dir.write_file("short.txt", short_name + "\n");
  const std::string shown = long_name.substr(0, MAX_SHOWN_NAME - 3) + "...";

  const std::vector<Place> places = {
      {"one pass", {small}, nullptr},
      {"many files", {"/S", dir.path() + "/tree"}, nullptr},
      {"split", {"/J4", big}, nullptr},
      {"split among many", {"/J4", "/S", dir.path() + "/bigtree"}, nullptr},
  };
  const std::vector<std::vector<std::string>> forms = {{"/O"}, {"/O", "/C4"}, {"/O", "/N"},
                                                       {},     {"/C4"},       {"/N"}};
  for (const Place& place : places) {
    for (const std::vector<std::string>& form : forms) {
      std::string label = std::string(place.label) + ":";
      for (const std::string& word : form) label += " " + word;
      auto with = [&](const std::string& set) {
        std::vector<std::string> arguments{"/P", "/X"};
        arguments.insert(arguments.end(), form.begin(), form.end());
        arguments.insert(arguments.end(), place.arguments.begin(), place.arguments.end());
        arguments.push_back(set);
        return run_dapt(arguments);
      };
      const RunOutcome expected = with(short_set);
      const RunOutcome got = with(long_set);
      ASSERT_EQ(expected.status, 0) << label << expected.err;
      EXPECT_EQ(got.status, 0) << label;
      EXPECT_EQ(got.err, expected.err) << label;
      const bool json = !form.empty() && form.front() == "/O";
      const std::string want = json ? replaced(expected.out, "\"sequence\":\"" + short_name + "\"",
                                               "\"sequence\":\"" + long_name + "\"")
                                    : replaced(expected.out, short_name, shown);
      EXPECT_TRUE(got.out == want)
          << label << ": " << got.out.size() << " bytes, not " << want.size();
      EXPECT_NE(want, expected.out) << label;
      if (!json) continue;
      // Each line a JSON object, the name as written.
      std::string_view text = got.out;
      while (!text.empty()) {
        const std::size_t end = text.find('\n');
        ASSERT_NE(end, std::string_view::npos) << label;
        const auto object = parse_json_object(text.substr(0, end));
        ASSERT_TRUE(object.has_value()) << label;
        if (json_string(*object, "type") != "summary") {
          EXPECT_EQ(json_string(*object, "sequence"), long_name) << label;
        }
        text.remove_prefix(end + 1);
      }
    }
  }
}

// The drifts between the places, each as the one pass behaves.
TEST(FormPlaces, ASplitFileBehavesAsTheOnePass) {
  const TempDir dir;
  const std::string big = dir.write_file("big.bin", big_data());
  const std::string set = dir.write_file("set.txt", "mz: 4D5A\naam: 41414D\n");
  const std::string hex_set = dir.write_file("hex.txt", "mz: { 4D 5A }\naam: { 41 41 [0-2] 4D }\n");
  // /L /O and /L0 /O: the JSON line of the first match, not the bare name
  // (/J1 searches in one pass).
  for (const std::vector<std::string>& form :
       std::vector<std::vector<std::string>>{{"/L", "/O", big, "4D5A"},
                                             {"/L0", "/O", big, "4D5A"},
                                             {"/L", "/O", "/N", big, "4D5A"},
                                             {"/L", "/O", "/C4", big, "4D5A"},
                                             {"/L", "/O", "/P", big, set}}) {
    std::vector<std::string> one{"/J1"};
    one.insert(one.end(), form.begin(), form.end());
    std::vector<std::string> split{"/J4"};
    split.insert(split.end(), form.begin(), form.end());
    const RunOutcome expected = run_dapt(one);
    const RunOutcome got = run_dapt(split);
    EXPECT_EQ(got.status, expected.status) << form[1];
    EXPECT_EQ(got.err, expected.err) << form[1];
    EXPECT_EQ(got.out, expected.out) << form[0] << " " << form[1];
    EXPECT_EQ(expected.out.rfind("{\"type\":\"match\"", 0), 0u) << expected.out;
  }
  // A failed write: "cannot write output", with or without a set.
  for (const std::vector<std::string>& form :
       std::vector<std::vector<std::string>>{{big, "4D5A"},
                                             {"/P", big, set},
                                             {"/P", "/O", big, set},
                                             {"/P", "/M5", big, set},
                                             {"/P", "/X", big, hex_set}}) {
    for (const char* workers : {"/J1", "/J4"}) {
      std::vector<std::string> arguments{workers};
      arguments.insert(arguments.end(), form.begin(), form.end());
      RunOptions options;
      options.stdout_path = "/dev/full";
      const RunOutcome got = run_dapt(arguments, options);
      EXPECT_EQ(got.status, 1) << form[0] << " " << workers;
      EXPECT_EQ(got.err, "DAPT: cannot write output: No space left on device.\n")
          << form[0] << " " << workers;
    }
  }
}

// A list where no file is found: the set's summary counts the files, as
// the plain run's does.
TEST(FormPlaces, ASetOverAListWithoutFilesCountsNoFiles) {
  const TempDir dir;
  const std::string list = dir.write_file("list.txt", dir.path() + "/missing\n");
  const std::string set = dir.write_file("set.txt", "4D5A\n");
  const RunOutcome plain = run_dapt({"/F", list, "4D5A"});
  const RunOutcome of_set = run_dapt({"/P", "/F", list, set});
  const std::string not_found = "DAPT: file " + dir.path() + "/missing not found.\n";
  EXPECT_EQ(plain.err, not_found + "DAPT: hex sequence not found in 0 files.\n");
  EXPECT_EQ(of_set.err, not_found + "DAPT: none of 1 sequences found in 0 files.\n");
  EXPECT_EQ(of_set.status, plain.status);
}

// Reads from `fd` until `text` holds `size` bytes or nothing comes for
// ten seconds.
void read_for_a_while(int fd, std::string& text, std::size_t size) {
  char chunk[4096];
  while (text.size() < size) {
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, size - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// On slow input a set's match with /C4 comes as soon as a single
// sequence's: its rows once the row of its last byte of context is in,
// its JSON line once that byte is.
TEST(FormPlaces, ASetsContextWaitsNoLongerThanASingleSequences) {
  const TempDir dir;
  const std::string set = dir.write_file("set.txt", "4D5A\n");
  const std::string data = std::string(40, 'x') + "MZ" + std::string(100, 'y');
  struct Case {
    std::vector<std::string> arguments;
    std::size_t fed;    // bytes given before the match is all out
    std::size_t lines;  // lines the match takes
  };
  const std::vector<Case> cases = {
      {{"/C4", "-", "4D5A"}, 48, 3},
      {{"/C4", "/P", "-", set}, 48, 3},
      {{"/C4", "/O", "-", "4D5A"}, 46, 1},
      {{"/C4", "/O", "/P", "-", set}, 46, 1},
  };
  for (const Case& c : cases) {
    RunOptions whole;
    whole.stdin_data = data;
    const std::string all = run_dapt(c.arguments, whole).out;
    std::size_t size = 0;
    for (std::size_t l = 0; l < c.lines; ++l) size = all.find('\n', size) + 1;
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    RunOptions options;
    options.stdin_fd = input[0];
    std::string early;
    options.after_start = [&](const StartedChild& child) {
      close(input[0]);
      if (write(input[1], data.data(), c.fed) == static_cast<ssize_t>(c.fed)) {
        read_for_a_while(child.stdout_fd, early, size);
        (void)!write(input[1], data.data() + c.fed, data.size() - c.fed);
      }
      close(input[1]);
    };
    const RunOutcome run = run_dapt(c.arguments, options);
    EXPECT_EQ(early, all.substr(0, size)) << c.arguments[1] << " " << c.arguments[2];
    EXPECT_EQ(early + run.out, all);
  }
}

}  // namespace
}  // namespace dapt::testing
