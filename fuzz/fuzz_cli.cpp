// Target for the command line: random argument lists through dapt::run_program in
// this process, with the system calls replaced so that output is captured
// and only a few fixed files can be reached.
//
// Input: an optional mode byte (F0h-FFh) choosing faults, then the arguments
// separated by NUL bytes. An argument that is one byte 01h-08h names one of
// the fixed files below. Checked on every run: the status is 0 or 1 (with
// /T: 2 for 1, and 0 exactly when a line was printed); every
// write to standard error is one line "DAPT: ... ." with a newline; the
// standard output is the banner and usage screen or report lines only; a
// status of 1 comes with a diagnostic, a failed write to standard output
// gives status 1, and a finished search reports as many occurrences as it
// printed lines; --version prints one line, "dapt " and the version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.hpp"
#include "fuzz_input.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"
#include "print/diagnostic.hpp"

namespace {

namespace platform = dapt::platform;

constexpr std::size_t MAX_ARGUMENTS = 300;

// The fixed files, by token byte.
enum Token : std::uint8_t {
  SMALL_FILE = 1,   // a few hundred bytes holding every byte value
  EMPTY_FILE = 2,   //
  REFILL_FILE = 3,  // longer than one scan buffer
  DIRECTORY = 4,    //
  MISSING = 5,      // a name that does not exist
  UNREADABLE = 6,   // exists; opening it fails with EACCES
  FAILING = 7,      // a read fails with EIO part-way through
  WILDCARD = 8,     // a name holding "*"
  TOKEN_COUNT = 9,
};

constexpr std::size_t FAIL_AFTER = 12000;  // bytes of FAILING read before EIO

struct Fixture {
  std::filesystem::path directory;
  std::string paths[TOKEN_COUNT];
  std::string contents[TOKEN_COUNT];
};

// Faults for one run, from the mode byte.
struct Faults {
  int stdout_mode = 0;  // 0 none, 1 EPIPE at once, 2 ENOSPC after 100 bytes, 3 short writes
  bool short_reads = false;
  bool interrupted_reads = false;
};

struct Capture {
  std::string out;
  std::vector<std::string> err;  // one entry per write call
  std::size_t out_accepted = 0;
  bool out_failed = false;
  bool stray_write = false;
  int opened = 0;  // token of the file opened, 0 for none
  int failing_fd = -1;
  std::size_t failing_read = 0;
  bool interrupt_next = false;
  Faults faults;
};

Fixture fixture;
Capture capture;

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz_cli: cannot create %s\n", path.c_str());
    std::abort();
  }
}

void remove_fixture() {
  std::error_code error;
  std::filesystem::remove_all(fixture.directory, error);
}

void make_fixture() {
  std::string templ = (std::filesystem::temp_directory_path() / "dapt-fuzz-cli-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("fuzz_cli: mkdtemp");
    std::abort();
  }
  fixture.directory = templ;
  const auto path = [&](const char* name) { return (fixture.directory / name).string(); };
  fixture.paths[SMALL_FILE] = path("small.bin");
  fixture.paths[EMPTY_FILE] = path("empty.bin");
  fixture.paths[REFILL_FILE] = path("refill.bin");
  fixture.paths[DIRECTORY] = fixture.directory.string();
  fixture.paths[MISSING] = path("missing.bin");
  fixture.paths[UNREADABLE] = path("unreadable.bin");
  fixture.paths[FAILING] = path("failing.bin");
  fixture.paths[WILDCARD] = path("small*.bin");

  std::string small = "MZ\x90";
  small += std::string("\0\0\0", 3);
  for (int b = 0; b < 256; ++b) small += static_cast<char>(b);
  small += "ABCDABCDAB*?=ZZ";
  std::string refill;
  for (std::size_t b = 0; refill.size() < 2 * 10240 + 777; ++b) {
    refill += small[b % small.size()];
    if (b % 1000 == 999) refill += "MZPE";
  }
  fixture.contents[SMALL_FILE] = small;
  fixture.contents[REFILL_FILE] = refill;
  fixture.contents[UNREADABLE] = small;
  fixture.contents[FAILING] = refill;
  for (const int token : {SMALL_FILE, EMPTY_FILE, REFILL_FILE, UNREADABLE, FAILING}) {
    write_file(fixture.paths[token], fixture.contents[token]);
  }
  (void)std::atexit(remove_fixture);
}

// The token of a fixed file's path, 0 for any other path.
int token_of(const char* path) {
  for (int t = 1; t < TOKEN_COUNT; ++t) {
    if (fixture.paths[t] == path) return t;
  }
  return 0;
}

bool reachable(const char* path) {
  return token_of(path) != 0;
}

// The replacement system calls. Only the fixed files can be looked up or
// opened, so a random argument never reaches a real file, device or FIFO;
// standard input (the file name "-") is an empty pipe.
int fake_stat(const char* path, struct stat* info) {
  if (!reachable(path)) {
    errno = ENOENT;
    return -1;
  }
  return ::stat(path, info);
}

int fake_open(const char* path, int flags) {
  if (!reachable(path)) {
    errno = ENOENT;
    return -1;
  }
  if (fixture.paths[UNREADABLE] == path) {
    errno = EACCES;
    return -1;
  }
  const int fd = ::open(path, flags);
  if (fd >= 0) capture.opened = token_of(path);
  if (fd >= 0 && fixture.paths[FAILING] == path) {
    capture.failing_fd = fd;
    capture.failing_read = 0;
  }
  return fd;
}

int fake_fstat(int fd, struct stat* info) {
  if (fd <= STDERR_FILENO) {
    *info = {};
    info->st_mode = S_IFIFO | 0600;
    info->st_ino = static_cast<ino_t>(fd) + 1;
    return 0;
  }
  return ::fstat(fd, info);
}

int fake_isatty(int /*fd*/) {
  errno = ENOTTY;
  return 0;
}

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  if (fd == STDIN_FILENO) return 0;
  if (capture.faults.interrupted_reads) {
    capture.interrupt_next = !capture.interrupt_next;
    if (capture.interrupt_next) {
      errno = EINTR;
      return -1;
    }
  }
  if (capture.faults.short_reads) count = std::min<std::size_t>(count, 13);
  if (fd == capture.failing_fd) {
    if (capture.failing_read >= FAIL_AFTER) {
      errno = EIO;
      return -1;
    }
    count = std::min(count, FAIL_AFTER - capture.failing_read);
  }
  const ssize_t got = ::read(fd, buffer, count);
  if (fd == capture.failing_fd && got > 0) capture.failing_read += static_cast<std::size_t>(got);
  return got;
}

ssize_t fake_write(int fd, const void* buffer, std::size_t count) {
  const auto* text = static_cast<const char*>(buffer);
  if (fd == STDERR_FILENO) {
    capture.err.emplace_back(text, count);
    return static_cast<ssize_t>(count);
  }
  if (fd != STDOUT_FILENO) {
    capture.stray_write = true;
    errno = EBADF;
    return -1;
  }
  switch (capture.faults.stdout_mode) {
    case 1:
      capture.out_failed = true;
      errno = EPIPE;
      return -1;
    case 2:
      if (capture.out_accepted >= 100) {
        capture.out_failed = true;
        errno = ENOSPC;
        return -1;
      }
      count = std::min(count, 100 - capture.out_accepted);
      break;
    case 3:
      count = std::min<std::size_t>(count, 7);
      break;
    default:
      break;
  }
  capture.out.append(text, count);
  capture.out_accepted += count;
  return static_cast<ssize_t>(count);
}

int fake_close(int fd) {
  if (fd == capture.failing_fd) capture.failing_fd = -1;
  return ::close(fd);
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& arguments, int status) {
  std::fprintf(stderr, "fuzz_cli: %s (status %d)\narguments:", what, status);
  for (const auto& argument : arguments) {
    std::fprintf(stderr, " [");
    for (const char c : argument) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", byte);
      }
    }
    std::fprintf(stderr, "]");
  }
  std::fprintf(stderr, "\nstderr:\n");
  for (const auto& line : capture.err) std::fprintf(stderr, "  %s", line.c_str());
  remove_fixture();  // abort skips the atexit handler
  std::abort();
}

int run_captured(std::vector<std::string> arguments, const Faults& faults) {
  capture = Capture{};
  capture.faults = faults;
  platform::output_reset();
  platform::SystemCalls& calls = platform::system_calls();
  calls.stat = fake_stat;
  calls.open = fake_open;
  calls.read = fake_read;
  calls.write = fake_write;
  calls.close = fake_close;
  calls.fstat = fake_fstat;
  calls.isatty = fake_isatty;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = dapt::run_program(static_cast<int>(arguments.size()), argv.data());

  platform::reset_system_calls();
  platform::output_reset();
  if (capture.failing_fd >= 0) ::close(capture.failing_fd);
  return status;
}

// The banner and usage screen, as the tool prints them with no arguments.
const std::string& usage_screen() {
  static const std::string screen = [] {
    (void)run_captured({"dapt"}, Faults{});
    return capture.out;
  }();
  return screen;
}

// What --version prints, taken once without faults: "dapt " and a
// version of digits and dots.
const std::string& version_line() {
  static const std::string line = [] {
    (void)run_captured({"dapt", "--version"}, Faults{});
    std::string out = capture.out;
    const std::string_view version = std::string_view(out).substr(5);
    if (!out.starts_with("dapt ") || !out.ends_with('\n') || version.size() < 2 ||
        version.find_first_not_of("0123456789.\n") != std::string_view::npos) {
      std::fprintf(stderr, "fuzz_cli: --version printed [%s]\n", out.c_str());
      std::abort();
    }
    return out;
  }();
  return line;
}

bool is_hex_upper(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

// A report line: "OFFSET: " with 6 to 16 hex digits, then "XX " for each
// byte, at least one. True when `line` is one whose offset is at or past
// `next` (matches never overlap) and whose bytes are the file's bytes
// there; `next` moves past the match.
bool is_report_line(std::string_view line, std::string_view file, std::uint64_t& next) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon < 6 || colon > 16) return false;
  std::uint64_t offset = 0;
  for (std::size_t c = 0; c < colon; ++c) {
    if (!is_hex_upper(line[c])) return false;
    offset = offset * 16 + static_cast<std::uint64_t>(hex_value(line[c]));
  }
  std::string_view bytes = line.substr(colon + 1);
  if (bytes.size() < 4 || bytes[0] != ' ') return false;
  bytes.remove_prefix(1);
  if (bytes.size() % 3 != 0) return false;
  const std::uint64_t count = bytes.size() / 3;
  if (offset < next || offset + count > file.size()) return false;
  for (std::size_t b = 0; b < bytes.size(); b += 3) {
    if (!is_hex_upper(bytes[b]) || !is_hex_upper(bytes[b + 1]) || bytes[b + 2] != ' ') {
      return false;
    }
    const int value = hex_value(bytes[b]) * 16 + hex_value(bytes[b + 1]);
    if (static_cast<unsigned char>(file[offset + b / 3]) != value) return false;
  }
  next = offset + count;
  return true;
}

// Counts the report lines of a search over `file`; -1 if a complete line is
// not a true one.
long count_report_lines(std::string_view out, std::string_view file) {
  long lines = 0;
  std::uint64_t next = 0;
  for (std::size_t end; (end = out.find('\n')) != std::string_view::npos;) {
    if (!is_report_line(out.substr(0, end), file, next)) return -1;
    ++lines;
    out.remove_prefix(end + 1);
  }
  return lines;
}

void check_run(const std::vector<std::string>& arguments, int status, bool test_status) {
  // /T: 0 a match, 1 none, 2 an error; checked against the plain status.
  const int given = status;
  if (test_status) {
    if (status < 0 || status > 2) fail("/T gave a status other than 0, 1 and 2", arguments, status);
    const bool usage =
        !capture.out.empty() && usage_screen().find(capture.out) != std::string::npos;
    status = status == 2 && !(usage && !capture.out_failed) ? 1 : 0;
  }
  if (status != 0 && status != 1) fail("status is neither 0 nor 1", arguments, status);
  if (capture.stray_write) fail("wrote to a descriptor other than 1 and 2", arguments, status);
  for (const auto& line : capture.err) {
    constexpr std::string_view PREFIX = "DAPT: ";
    if (line.size() < PREFIX.size() + 2 || !line.starts_with(PREFIX) || !line.ends_with(".\n")) {
      fail("a diagnostic is not one line \"DAPT: ... .\"", arguments, status);
    }
    if (line.size() > PREFIX.size() + dapt::MESSAGE_CAPACITY + 1) {
      fail("a diagnostic is longer than the message area", arguments, status);
    }
  }
  if (status == 1 && capture.err.empty()) fail("status 1 without a diagnostic", arguments, status);
  if (capture.out_failed && status != 1) {
    fail("a failed write to standard output ended with status 0", arguments, status);
  }

  // The banner and usage screen, or the part of it a failing output took.
  const bool usage = !capture.out.empty() && usage_screen().find(capture.out) != std::string::npos;
  if (usage) return;
  if (arguments.size() == 2 && arguments[1] == "--version") {
    const std::string& version = version_line();
    if (!version.starts_with(capture.out) || (status == 0 && capture.out != version)) {
      fail("--version printed something other than its line", arguments, status);
    }
    if (!capture.err.empty() && status == 0)
      fail("--version wrote a diagnostic", arguments, status);
    return;
  }
  const long lines = count_report_lines(capture.out, fixture.contents[capture.opened]);
  if (lines < 0) {
    fail("standard output holds a line that is no true report line", arguments, status);
  }
  if (status != 0 || capture.out_failed || capture.faults.stdout_mode == 2) return;
  const std::string& summary = capture.err.empty() ? std::string() : capture.err.back();
  if (lines == 0 && !capture.out.empty()) fail("output ends in a partial line", arguments, status);
  const std::string expected = lines == 0
                                   ? std::string("DAPT: hex sequence not found.\n")
                                   : "DAPT: " + std::to_string(lines) + " occurrences found.\n";
  if (summary != expected) fail("the summary does not count the lines printed", arguments, status);
  if (test_status && (given == 0) != (lines != 0)) {
    fail("/T does not tell whether a match was reported", arguments, given);
  }
}

// The oracle knows the single-file run only (the many-files mode, with its
// threads and directory walks, has end-to-end tests of its own): the options
// that switch to it become unknown parameters. Option reading ends before the
// first argument that does not begin with "/" (sooner where one names an
// entry on disk, which such an option never is).
// Returns whether /T is among the options.
bool keep_to_one_file(std::vector<std::string>& arguments) {
  bool test_status = false;
  bool in_options = true;
  for (std::size_t k = 1; k < arguments.size() && arguments[k].starts_with('/'); ++k) {
    std::string upper = arguments[k];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A path (a further "/", not a glob) is the file argument: options end.
    if (upper.find('/', 1) != std::string::npos && !upper.starts_with("/G")) in_options = false;
    test_status = test_status || (in_options && upper == "/T");
    if (upper == "/S" || upper == "/F" || upper == "/F0" || upper == "/L" || upper == "/L0") {
      arguments[k][1] = '#';
    }
    // The output forms, context rows and sets (/C, /M, /N, /O, /P and their
    // values) print what this oracle does not read. /X alone prints report
    // lines as any plain run does, and is kept for its refusals and hints.
    if (upper.size() >= 2 && std::string_view("CMNOPX").find(upper[1]) != std::string_view::npos &&
        upper != "/X") {
      arguments[k][1] = '#';
    }
  }
  return test_status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    make_fixture();
    (void)usage_screen();
    (void)version_line();
    return true;
  }();
  (void)ready;

  dapt::fuzz::FuzzInput input(data, size);
  Faults faults;
  if (size > 0 && data[0] >= 0xF0) {
    const int mode = input.byte() & 0x0F;
    faults.stdout_mode = mode & 3;
    faults.short_reads = (mode & 4) != 0;
    faults.interrupted_reads = (mode & 8) != 0;
  }
  const std::span<const std::uint8_t> rest = input.rest();
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());

  std::vector<std::string> arguments{"dapt"};
  if (!text.empty()) {
    for (std::size_t start = 0; arguments.size() < MAX_ARGUMENTS;) {
      const std::size_t end = std::min(text.find('\0', start), text.size());
      std::string argument(text.substr(start, end - start));
      if (argument.size() == 1 && argument[0] > 0 && argument[0] < TOKEN_COUNT) {
        argument = fixture.paths[static_cast<unsigned char>(argument[0])];
      }
      arguments.push_back(std::move(argument));
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  const bool test_status = keep_to_one_file(arguments);
  const int status = run_captured(arguments, faults);
  check_run(arguments, status, test_status);
  return 0;
}
