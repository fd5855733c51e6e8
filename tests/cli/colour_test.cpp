// Colour: on a pseudo-terminal the offset, the name and the matched bytes
// are coloured, in report lines and in dump rows, where colour stands in
// for the marker rows; NO_COLOR, TERM=dumb and a pipe turn it off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/dump_reference.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

// A pseudo-terminal pair in raw mode; `slave` is the terminal dapt sees.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave >= 0 && tcgetattr(slave, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return slave >= 0; }

  // What has reached the terminal (the writer has ended).
  std::string shown() const {
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char chunk[4096];
    for (ssize_t got = 0; (got = read(master, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }
};

const std::string RED = "\033[1;31m";
const std::string GREEN = "\033[32m";
const std::string MAGENTA = "\033[35m";
const std::string END = "\033[m";

TEST(Colour, OnATerminalUnlessTurnedOff) {
  TempDir dir;
  const std::string file = dir.write_file("s.bin", "..MZ..");
  const std::string plain = expected_dump("..MZ..", {{2, 2}}, 2);
  const std::string coloured = GREEN + "000002" + END + ": " + RED + "4D 5A" + END + " \n" + "  " +
                               GREEN + "000000" + END + "  2E 2E " + RED + "4D 5A" + END +
                               " 2E 2E" + std::string(33, ' ') + "|.." + RED + "MZ" + END + "..|\n";
  const struct {
    const char* what;
    std::vector<std::string> environment;
    bool colour;
  } cases[] = {
      {"a terminal", {"TERM=xterm-256color", "NO_COLOR"}, true},
      {"NO_COLOR empty", {"TERM=xterm", "NO_COLOR="}, true},
      {"TERM unset", {"TERM", "NO_COLOR"}, true},
      {"NO_COLOR set", {"TERM=xterm", "NO_COLOR=1"}, false},
      {"TERM=dumb", {"TERM=dumb", "NO_COLOR"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
    RunOptions options;
    options.stdout_fd = pty.slave;
    options.environment = c.environment;
    const RunOutcome run = run_dapt({"/C2", file, "4D5A"}, options);
    EXPECT_EQ(run.err, "DAPT: 1 occurrences found.\n");
    EXPECT_EQ(pty.shown(), c.colour ? coloured : plain);
  }
  // Never in JSON Lines.
  Pty json_pty;
  if (json_pty.ok()) {
    RunOptions options;
    options.stdout_fd = json_pty.slave;
    options.environment = {"TERM=xterm", "NO_COLOR"};
    (void)run_dapt({"/O", "/C2", file, "4D5A"}, options);
    const std::string shown = json_pty.shown();
    EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"before\":\"2E2E\""), std::string::npos) << shown;
  }
  // Into a pipe, never.
  RunOptions piped;
  piped.environment = {"TERM=xterm", "NO_COLOR"};
  EXPECT_EQ(run_dapt({"/C2", file, "4D5A"}, piped).out, plain);
}

// The many-files mode colours the name as well, and the lines without
// their escapes are the lines without colour, marker rows left out.
TEST(Colour, NamesAndLinesOfManyFiles) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
  TempDir dir;
  const std::string a = dir.write_file("a.bin", std::string(40, 'x') + "MZ" + std::string(30, 'y'));
  const std::string b = dir.write_file("b.bin", "MZMZ");
  RunOptions options;
  options.stdout_fd = pty.slave;
  options.environment = {"TERM=xterm", "NO_COLOR"};
  const RunOutcome run = run_dapt({"/S", "/J2", dir.path(), "4D5A"}, options);
  const std::string shown = pty.shown();
  EXPECT_EQ(shown.substr(0, MAGENTA.size() + a.size() + END.size() + 1), MAGENTA + a + END + ":");
  EXPECT_EQ(without_escapes(shown), a + ":" + report_line(40, "MZ") + b + ":" +
                                        report_line(0, "MZ") + b + ":" + report_line(2, "MZ"));
  EXPECT_NE(shown.find(RED + "4D 5A" + END), std::string::npos);

  Pty dump_pty;
  options.stdout_fd = dump_pty.slave;
  (void)run_dapt({"/S", "/J2", "/C8", dir.path(), "4D5A"}, options);
  std::string expected =
      expected_dump(std::string(40, 'x') + "MZ" + std::string(30, 'y'), {{40, 2}}, 8, a + ":") +
      expected_dump("MZMZ", {{0, 2}, {2, 2}}, 8, b + ":");
  std::string without_markers;
  for (std::size_t at = 0; at < expected.size();) {
    const std::size_t end = expected.find('\n', at) + 1;
    const std::string line = expected.substr(at, end - at);
    if (line.find("^^") == std::string::npos) without_markers += line;
    at = end;
  }
  EXPECT_EQ(without_escapes(dump_pty.shown()), without_markers);
}

// With /P the sequence's name is coloured as a file's name is, in the one
// file and among many; with /C colour marks the bytes in the rows; in a
// pipe or with NO_COLOR, never.
TEST(Colour, SetsOfSequences) {
  TempDir dir;
  const std::string file = dir.write_file("s.bin", "..MZ..");
  const std::string set = dir.write_file("set.txt", "mz: 4D5A\n");
  const std::string line =
      GREEN + "000002" + END + ": " + MAGENTA + "mz" + END + ": " + RED + "4D 5A" + END + " \n";
  const std::string row = "  " + GREEN + "000000" + END + "  2E 2E " + RED + "4D 5A" + END +
                          " 2E 2E" + std::string(33, ' ') + "|.." + RED + "MZ" + END + "..|\n";
  const std::string named = MAGENTA + file + END + ":";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string coloured;
  } cases[] = {
      {"one file", {"/P", file, set}, line},
      {"one file, /C", {"/P", "/C2", file, set}, line + row},
      {"many files", {"/P", "/S", dir.path() + "/s.bin", set}, named + line},
      {"many files, /C",
       {"/P", "/S", "/J2", "/C2", dir.path() + "/s.bin", set},
       named + line + row},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool turned_off : {false, true}) {
      Pty pty;
      if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal to be had";
      RunOptions options;
      options.stdout_fd = pty.slave;
      options.environment = {"TERM=xterm", turned_off ? "NO_COLOR=1" : "NO_COLOR"};
      const RunOutcome run = run_dapt(c.arguments, options);
      EXPECT_EQ(run.status, 0) << run.err;
      const std::string shown = pty.shown();
      if (turned_off) {
        EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
      } else {
        EXPECT_EQ(shown, c.coloured);
      }
    }
    RunOptions piped;
    piped.environment = {"TERM=xterm", "NO_COLOR"};
    EXPECT_EQ(run_dapt(c.arguments, piped).out.find('\033'), std::string::npos);
  }
}

// As a person sees it: dapt in a tmux window, the screen read back with
// its attributes. The text on the screen is the dump without marker rows,
// and the matched bytes are red.
TEST(Colour, AsATerminalShowsIt) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  const std::string file = dir.write_file("s.bin", "..MZ..");
  const std::string socket = dir.path() + "/tmux";
  const std::string tmux = "tmux -S " + socket + " -f /dev/null ";
  const std::string done = dir.path() + "/done";
  const std::string command = tmux + "new-session -d -x 120 -y 20 'env -u NO_COLOR TERM=xterm " +
                              dapt_binary() + " /C2 " + file + " 4D5A; touch " + done +
                              "; sleep 60'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  while (access(done.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto capture = [&](const std::string& flags) {
    std::string text;
    FILE* pipe = popen((tmux + "capture-pane -p " + flags + " -t 0").c_str(), "r");
    char chunk[4096];
    for (std::size_t got = 0; pipe != nullptr && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      text.append(chunk, got);
    }
    if (pipe != nullptr) pclose(pipe);
    return text;
  };
  const std::string screen = capture("");
  const std::string attributes = capture("-e");
  (void)std::system((tmux + "kill-server").c_str());
  EXPECT_EQ(screen.substr(0, screen.find("DAPT")),
            "000002: 4D 5A\n"
            "  000000  2E 2E 4D 5A 2E 2E" +
                std::string(33, ' ') + "|..MZ..|\n");
  // tmux writes bold and red as escapes of their own.
  EXPECT_NE(attributes.find("31m4D 5A"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("31mMZ"), std::string::npos) << attributes;
  EXPECT_NE(attributes.find("32m000002"), std::string::npos) << attributes;
}

}  // namespace
}  // namespace dapt::testing
