// Target for the many-files mode: a random tree (or a list naming parts of
// it) searched through dapt::run_program in this process with a random number of
// workers. The output must be the same, line for line and in the same order
// on standard output and standard error, as the run with one worker, and as
// the single-file runs of the same files in walk order, each line led by the
// file's name, with the messages at their places and the summary at the end.
//
// Input: a mode byte (tree, list of lines, list of NUL-ended names, list
// with /S; /L, which shows each name that holds the sequence once; and a
// name filter of /G globs, whose files and folders are told by hand), the
// workers, a /R value and the hex sequence, then the tree: for
// each entry its kind, name and contents. Faults come through the
// system-call seam: an entry whose name starts with "u" cannot be opened
// (EACCES, a file or a folder), a file may fail with EIO after some bytes,
// and one file is slow (each read waits) in the run with several workers.
// With /L no read fails: a search that stops at the first match does not
// reach a failure that its single-file run reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/run.hpp"
#include "fuzz_input.hpp"
#include "platform/output.hpp"
#include "platform/system_calls.hpp"

namespace {

namespace platform = dapt::platform;

constexpr std::size_t NO_FAULT = SIZE_MAX;
constexpr int MAX_ENTRIES = 40;
constexpr int MAX_DEPTH = 4;

struct Node {
  std::string name;
  bool directory = false;
  std::vector<Node> children;  // sorted by name
  std::string contents;
  std::size_t fail_after = NO_FAULT;  // bytes read before EIO
  bool slow = false;
};

// What the replaced read knows about a file of the tree, by inode.
struct FileFault {
  std::size_t fail_after = NO_FAULT;
  bool slow = false;
};

// One line written to standard output (1) or standard error (2).
struct Event {
  int fd;
  std::string line;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Capture {
  std::mutex lock;
  std::string partial[3];
  std::vector<Event> events;
};

std::filesystem::path base;
std::map<ino_t, FileFault> faults;  // read-only while a run is going
std::atomic<bool> slow_reads{false};
Capture capture;

void remove_base() {
  std::error_code error;
  std::filesystem::remove_all(base, error);
}

bool denied(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  return name[0] == 'u';
}

int fake_open(const char* path, int flags) {
  if (denied(path)) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags);
}

int fake_openat(int dir_fd, const char* path, int flags) {
  if (denied(path)) {
    errno = EACCES;
    return -1;
  }
  return ::openat(dir_fd, path, flags);
}

// Each open file's bytes read so far, for the faults that depend on it.
std::mutex read_lock;
std::map<int, std::size_t> bytes_read;

ssize_t fake_read(int fd, void* buffer, std::size_t count) {
  if (fd == STDIN_FILENO) return 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return ::read(fd, buffer, count);
  const auto fault = faults.find(info.st_ino);
  if (fault == faults.end()) return ::read(fd, buffer, count);
  if (fault->second.slow && slow_reads.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fault->second.fail_after == NO_FAULT) return ::read(fd, buffer, count);
  std::lock_guard<std::mutex> hold(read_lock);
  std::size_t& done = bytes_read[fd];
  if (done >= fault->second.fail_after) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = ::read(fd, buffer, std::min(count, fault->second.fail_after - done));
  if (got > 0) done += static_cast<std::size_t>(got);
  return got;
}

int fake_close(int fd) {
  {
    std::lock_guard<std::mutex> hold(read_lock);
    bytes_read.erase(fd);
  }
  return ::close(fd);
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

ssize_t fake_write(int fd, const void* buffer, std::size_t count) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> hold(capture.lock);
  std::string& partial = capture.partial[fd];
  partial.append(static_cast<const char*>(buffer), count);
  std::size_t start = 0;
  for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
    capture.events.push_back({fd, partial.substr(start, end + 1 - start)});
  }
  partial.erase(0, start);
  return static_cast<ssize_t>(count);
}

struct Outcome {
  std::vector<Event> events;
  int status;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run_captured(std::vector<std::string> arguments) {
  {
    std::lock_guard<std::mutex> hold(capture.lock);
    capture.events.clear();
    for (std::string& partial : capture.partial) partial.clear();
  }
  platform::output_reset();
  platform::SystemCalls& calls = platform::system_calls();
  calls.open = fake_open;
  calls.openat = fake_openat;
  calls.read = fake_read;
  calls.write = fake_write;
  calls.close = fake_close;
  calls.fstat = fake_fstat;
  calls.isatty = fake_isatty;
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int status = dapt::run_program(static_cast<int>(arguments.size()), argv.data());
  platform::reset_system_calls();
  platform::output_reset();
  std::lock_guard<std::mutex> hold(capture.lock);
  Outcome outcome{capture.events, status};
  // A partial last line counts as a line of its own.
  for (int fd = 1; fd <= 2; ++fd) {
    if (!capture.partial[fd].empty()) outcome.events.push_back({fd, capture.partial[fd]});
  }
  return outcome;
}

// --- The case ----------------------------------------------------------

// Bytes of names: never "u" first (that marks an unreadable entry), no "/",
// no NUL, no control characters, a few bytes past ASCII.
constexpr std::string_view NAME_BYTES = "abcdefMZ019 -.:_=\xC3\xA9\xFF";
// Bytes of contents, chosen from the sequence's own alphabet so that
// matches are frequent.
constexpr std::string_view CONTENT_BYTES{
    "MZ\x00\xFF"
    "A",
    5};
const char* const PAIRS[] = {"4D", "5A", "00", "FF", "41", "??",
                             "**", "=M", "=Z", "Mz", "3F", "2A"};

std::string contents_of(dapt::fuzz::FuzzInput& input) {
  const std::uint8_t code = input.byte();
  std::size_t size = code % 48;
  if (code >= 0xF0) size = 10240 - 8 + code % 16;  // around one buffer
  if (code >= 0xFC) size = 2 * 10240 + code % 4;   // past two
  std::uint32_t state = input.byte() | static_cast<std::uint32_t>(input.byte()) << 8;
  const std::size_t alphabet = 2 + input.byte() % (CONTENT_BYTES.size() - 1);
  std::string contents(size, '\0');
  for (char& c : contents) {
    state = state * 1103515245 + 12345;
    c = CONTENT_BYTES[(state >> 16) % alphabet];
  }
  return contents;
}

void grow(Node& directory, int depth, dapt::fuzz::FuzzInput& input, int& budget, bool& slow_taken) {
  const int count = input.byte() % 7;
  for (int k = 0; k < count && budget > 0; ++k) {
    --budget;
    const std::uint8_t kind = input.byte();
    Node node;
    node.directory = depth < MAX_DEPTH && (kind & 7) == 0;
    if ((kind & 0x38) == 0x38) node.name = "u";
    const int length = 1 + input.byte() % 6;
    for (int c = 0; c < length; ++c) node.name += NAME_BYTES[input.byte() % NAME_BYTES.size()];
    if (node.name == "." || node.name == "..") continue;
    bool taken = false;
    for (const Node& other : directory.children) taken = taken || other.name == node.name;
    if (taken) continue;
    if (node.directory) {
      grow(node, depth + 1, input, budget, slow_taken);
    } else {
      node.contents = contents_of(input);
      if ((kind & 0xC0) == 0xC0) node.fail_after = static_cast<std::size_t>(input.byte()) * 97;
      if ((kind & 0xC0) == 0x40 && !slow_taken) node.slow = slow_taken = true;
    }
    directory.children.push_back(std::move(node));
  }
  std::sort(directory.children.begin(), directory.children.end(),
            [](const Node& a, const Node& b) { return a.name < b.name; });
}

void clear_read_faults(Node& directory) {
  for (Node& node : directory.children) {
    node.fail_after = NO_FAULT;
    clear_read_faults(node);
  }
}

void write_tree(const Node& directory, const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    std::perror("fuzz_many: mkdir");
    std::abort();
  }
  for (const Node& node : directory.children) {
    const std::string below = path + "/" + node.name;
    if (node.directory) {
      write_tree(node, below);
      continue;
    }
    const int fd = ::open(below.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, node.contents.data(), node.contents.size()) !=
                      static_cast<ssize_t>(node.contents.size())) {
      std::perror("fuzz_many: write");
      std::abort();
    }
    struct stat info {};
    (void)::fstat(fd, &info);
    ::close(fd);
    if (node.fail_after != NO_FAULT || node.slow)
      faults[info.st_ino] = {node.fail_after, node.slow};
  }
}

// Every entry of the tree with its path, directories included, in walk order.
void list_entries(const Node& directory, const std::string& path,
                  std::vector<std::pair<std::string, const Node*>>& out) {
  for (const Node& node : directory.children) {
    out.emplace_back(path + "/" + node.name, &node);
    if (node.directory) list_entries(node, path + "/" + node.name, out);
  }
}

// --- The expected output, from single-file runs --------------------------

struct Expected {
  bool names_only = false;  // /L
  std::vector<Event> events;
  std::uint64_t searched = 0;
  std::uint64_t matched = 0;
  std::uint64_t occurrences = 0;
  bool failed = false;
};

// The pattern's own warnings: what a single-file run over an empty file
// says before its summary.
std::vector<Event> pattern_warnings(const std::vector<std::string>& options,
                                    const std::string& pattern) {
  const std::string empty = (base / "empty").string();
  const int fd = ::open(empty.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(fd);
  std::vector<std::string> arguments{"dapt"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {empty, pattern});
  Outcome outcome = run_captured(arguments);
  ::unlink(empty.c_str());
  if (outcome.status != 0 || outcome.events.empty()) return {};
  outcome.events.pop_back();  // the summary
  return outcome.events;
}

// One file, searched alone: its lines led by its name, its messages, and
// its part of the summary.
void expect_file(const std::string& name, const std::vector<std::string>& options,
                 const std::string& pattern, const std::vector<Event>& warnings,
                 Expected& expected) {
  std::vector<std::string> arguments{"dapt"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {name, pattern});
  Outcome alone = run_captured(arguments);
  std::vector<Event>& events = alone.events;
  // Its warnings about the pattern come once at the start of the run.
  std::size_t first = 0;
  while (first < warnings.size() && first < events.size() && events[first] == warnings[first]) {
    ++first;
  }
  if (first != warnings.size()) first = 0;
  if (alone.status == 0 && !events.empty()) events.pop_back();  // its summary
  bool opened = true;
  std::uint64_t lines = 0;
  for (std::size_t e = first; e < events.size(); ++e) {
    Event event = events[e];
    if (event.fd == STDOUT_FILENO) {
      event.line = name + ":" + event.line;
      ++lines;
      if (expected.names_only) {
        if (lines == 1) expected.events.push_back({STDOUT_FILENO, name + "\n"});
        continue;
      }
    } else {
      expected.failed = true;
      if (event.line.starts_with("DAPT: cannot open file ") ||
          event.line.starts_with("DAPT: file ")) {
        opened = false;
      }
    }
    expected.events.push_back(std::move(event));
  }
  if (opened) ++expected.searched;
  if (lines != 0) ++expected.matched;
  expected.occurrences += lines;
}

// Name filters (/G) the run may take, each with what it keeps, told from
// the base name by hand: the files searched, and the folders entered.
struct NameFilter {
  std::vector<std::string> globs;
  bool (*keeps_file)(std::string_view name);
  bool (*enters)(std::string_view name);
};
const NameFilter NAME_FILTERS[] = {
    {{}, [](std::string_view) { return true; }, [](std::string_view) { return true; }},
    {{"/G*a*"},
     [](std::string_view name) { return name.find('a') != std::string_view::npos; },
     [](std::string_view) { return true; }},
    {{"/G!*a*"},
     [](std::string_view name) { return name.find('a') == std::string_view::npos; },
     [](std::string_view name) { return name.find('a') == std::string_view::npos; }},
    {{"/G!u*/"},
     [](std::string_view) { return true; },
     [](std::string_view name) { return !name.starts_with('u'); }},
    {{"/G*", "/G!?"},
     [](std::string_view name) { return name.size() != 1; },
     [](std::string_view name) { return name.size() != 1; }},
    {{"/G[!M]*.{b,Z}", "/G**/M*"},
     [](std::string_view name) {
       const bool first =
           !name.empty() && name[0] != 'M' && (name.ends_with(".b") || name.ends_with(".Z"));
       return first || name.starts_with('M');
     },
     [](std::string_view) { return true; }},
};
const NameFilter* name_filter = &NAME_FILTERS[0];

void expect_tree(const Node& directory, const std::string& path,
                 const std::vector<std::string>& options, const std::string& pattern,
                 const std::vector<Event>& warnings, Expected& expected) {
  for (const Node& node : directory.children) {
    const std::string below = path + "/" + node.name;
    if (!node.directory) {
      if (name_filter->keeps_file(node.name)) {
        expect_file(below, options, pattern, warnings, expected);
      }
    } else if (!name_filter->enters(node.name)) {
      continue;
    } else if (node.name.starts_with("u")) {
      expected.events.push_back(
          {STDERR_FILENO, "DAPT: cannot read directory " + below + ": Permission denied.\n"});
      expected.failed = true;
    } else {
      expect_tree(node, below, options, pattern, warnings, expected);
    }
  }
}

std::string summary(const Expected& expected) {
  char line[160];
  if (expected.names_only) {
    std::snprintf(line, sizeof line, "DAPT: %llu of %llu files hold the hex sequence.\n",
                  static_cast<unsigned long long>(expected.matched),
                  static_cast<unsigned long long>(expected.searched));
  } else if (expected.matched != 0) {
    std::snprintf(line, sizeof line, "DAPT: %llu occurrences found in %llu of %llu files.\n",
                  static_cast<unsigned long long>(expected.occurrences),
                  static_cast<unsigned long long>(expected.matched),
                  static_cast<unsigned long long>(expected.searched));
  } else {
    std::snprintf(line, sizeof line, "DAPT: hex sequence not found in %llu files.\n",
                  static_cast<unsigned long long>(expected.searched));
  }
  return line;
}

void print_events(const char* what, const Outcome& outcome) {
  std::fprintf(stderr, "%s (status %d):\n", what, outcome.status);
  for (const Event& event : outcome.events) {
    std::fprintf(stderr, "  %d| ", event.fd);
    for (const char c : event.line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F) {
        std::fputc(c, stderr);
      } else if (c != '\n') {
        std::fprintf(stderr, "\\x%02X", byte);
      }
    }
    std::fputc('\n', stderr);
  }
}

[[noreturn]] void fail(const char* what, const std::vector<std::string>& arguments,
                       const Outcome& got, const Outcome& want) {
  std::fprintf(stderr, "fuzz_many: %s\narguments:", what);
  for (const std::string& argument : arguments) std::fprintf(stderr, " [%s]", argument.c_str());
  std::fputc('\n', stderr);
  print_events("got", got);
  print_events("expected", want);
  remove_base();  // abort skips the atexit handler
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "dapt-fuzz-many-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
      std::perror("fuzz_many: mkdtemp");
      std::abort();
    }
    base = templ;
    (void)std::atexit(remove_base);
    return true;
  }();
  (void)ready;

  dapt::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode_byte = input.byte();
  const int mode = mode_byte % 4;  // tree, /F, /F0, /F with /S
  const bool names_only = (mode_byte & 0x10) != 0;
  const int workers = 2 + input.byte() % 7;
  std::vector<std::string> options;
  const std::uint8_t group = input.byte();
  if (group < 0x80) options.push_back("/R" + std::to_string(group % 8 == 7 ? 200 : group % 8));
  std::string pattern;
  const int pairs = 1 + input.byte() % 6;
  for (int p = 0; p < pairs; ++p) pattern += PAIRS[input.byte() % std::size(PAIRS)];

  Node root;
  int budget = MAX_ENTRIES;
  bool slow_taken = false;
  faults.clear();
  grow(root, 1, input, budget, slow_taken);
  if (names_only) clear_read_faults(root);
  const std::string root_path = (base / "t").string();
  std::error_code error;
  std::filesystem::remove_all(root_path, error);
  write_tree(root, root_path);

  const std::vector<Event> warnings = pattern_warnings(options, pattern);
  Expected expected;
  expected.names_only = names_only;
  expected.events = warnings;
  std::vector<std::string> many = options;
  if (names_only) many.push_back("/L");
  // Bits 5-7 of the mode byte: the name filter, if any.
  name_filter = &NAME_FILTERS[(mode_byte >> 5) % std::size(NAME_FILTERS)];
  many.insert(many.end(), name_filter->globs.begin(), name_filter->globs.end());
  if (mode == 0) {
    many.push_back("/S");
    many.push_back(root_path);
    expect_tree(root, root_path, options, pattern, warnings, expected);
  } else {
    std::vector<std::pair<std::string, const Node*>> entries;
    list_entries(root, root_path, entries);
    std::string list;
    const int count = input.byte() % 12;
    for (int k = 0; k < count; ++k) {
      const std::uint8_t pick = input.byte();
      std::string name = root_path + "/missing" + std::to_string(pick % 3);
      const Node* node = nullptr;
      if (pick >= 32 && !entries.empty()) std::tie(name, node) = entries[pick % entries.size()];
      if (node != nullptr && node->directory && mode != 3) continue;  // /S walks listed folders
      list += name;
      list += mode == 2 ? '\0' : '\n';
      if (node != nullptr && node->directory) {
        if (node->name.starts_with("u")) {
          expected.events.push_back(
              {STDERR_FILENO, "DAPT: cannot read directory " + name + ": Permission denied.\n"});
          expected.failed = true;
        } else {
          expect_tree(*node, name, options, pattern, warnings, expected);
        }
      } else {
        const std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
        if (name_filter->keeps_file(base)) expect_file(name, options, pattern, warnings, expected);
      }
    }
    const std::string list_path = (base / "list").string();
    const int fd = ::open(list_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
      std::perror("fuzz_many: list");
      std::abort();
    }
    ::close(fd);
    many.push_back(mode == 2 ? "/F0" : "/F");
    if (mode == 3) many.push_back("/S");
    many.push_back(list_path);
  }
  expected.events.push_back({STDERR_FILENO, summary(expected)});
  const Outcome want{expected.events, expected.failed ? 1 : 0};

  std::vector<std::string> arguments{"dapt", "/J1"};
  arguments.insert(arguments.end(), many.begin(), many.end());
  arguments.push_back(pattern);
  const Outcome one = run_captured(arguments);
  if (!(one == want)) fail("/J1 differs from the single-file runs", arguments, one, want);
  arguments[1] = "/J" + std::to_string(workers);
  slow_reads.store(true);
  const Outcome several = run_captured(arguments);
  slow_reads.store(false);
  if (!(several == one))
    fail("the run with several workers differs from /J1", arguments, several, one);
  return 0;
}
