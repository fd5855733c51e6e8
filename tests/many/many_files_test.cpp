// End to end: the many-files mode over a fixture tree that holds every kind
// of entry a walk meets, with exact standard output, standard error and
// status, and the same bytes whatever the number of workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pattern/compiled_pattern.hpp"
#include "support/json_line.hpp"
#include "support/reference_scan.hpp"
#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"

namespace dapt::testing {
namespace {

using namespace std::string_literals;

constexpr int DEEP_LEVELS = 25;  // of 200-byte names: deeper than PATH_MAX
const std::string LONG_NAME(200, 'd');

std::string line(const std::string& name, std::uint64_t offset) {
  return name + ":" + report_line(offset, "MZ");
}

// The tree, under the temporary directory T (written as "T" below):
//   a.bin            "xxMZ"
//   bad\xFF.bin      "MZ"            invalid UTF-8 in the name
//   co:lon           "MZMZ"
//   deep/d.../d.../z.bin  "MZ"       a chain longer than PATH_MAX
//   empty            ""
//   fifo, sock       a FIFO and a socket: skipped, never opened
//   link-dir, link-file, loop        symbolic links: not followed
//   new\nline        "MZ"            shown as new?line
//   sp ace.bin       "MZ"
//   sub/b.bin        10239 zeros, "MZ": the match straddles the refill
//   sub/deeper/c.bin "--MZ"
class ManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = dir_.path();
    const int root = ::open(t_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    write_at(root, "a.bin", "xxMZ");
    write_at(root, "bad\xFF.bin", "MZ");
    write_at(root, "co:lon", "MZMZ");
    write_at(root, "empty", "");
    write_at(root, "new\nline", "MZ");
    write_at(root, "sp ace.bin", "MZ");
    ASSERT_EQ(::mkdirat(root, "sub", 0755), 0);
    write_at(root, "sub/b.bin", std::string(10239, '\0') + "MZ");
    ASSERT_EQ(::mkdirat(root, "sub/deeper", 0755), 0);
    write_at(root, "sub/deeper/c.bin", "--MZ");
    ASSERT_EQ(::mkdirat(root, "deep", 0755), 0);
    const int deep = ::openat(root, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int bottom = make_chain(deep, LONG_NAME, DEEP_LEVELS);
    write_at(bottom, "z.bin", "MZ");
    ::close(bottom);
    ::close(deep);
    ASSERT_EQ(::mkfifoat(root, "fifo", 0644), 0);
    ASSERT_EQ(::symlinkat("sub", root, "link-dir"), 0);
    ASSERT_EQ(::symlinkat("a.bin", root, "link-file"), 0);
    ASSERT_EQ(::symlinkat("loop", root, "loop"), 0);
    ::close(root);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = t_ + "/sock";
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    deep_name_ = t_ + "/deep/" + deep_path(LONG_NAME, DEEP_LEVELS) + "z.bin";
  }
  void TearDown() override {
    const int root = ::open(t_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
      empty_directory(root);
      ::close(root);
    }
  }

  // Every file of the tree that holds the sequence, in walk order, with its
  // report lines.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> found() const {
    return {{t_ + "/a.bin", {2}},         {t_ + "/bad\xFF.bin", {0}},
            {t_ + "/co:lon", {0, 2}},     {deep_name_, {0}},
            {t_ + "/new?line", {0}},      {t_ + "/sp ace.bin", {0}},
            {t_ + "/sub/b.bin", {10239}}, {t_ + "/sub/deeper/c.bin", {2}}};
  }
  std::string all_lines() const {
    std::string out;
    for (const auto& [name, offsets] : found()) {
      for (const std::uint64_t offset : offsets) out += line(name, offset);
    }
    return out;
  }
  std::string all_names() const {
    std::string out;
    for (const auto& entry : found()) out += entry.first + "\n";
    return out;
  }

  TempDir dir_;
  std::string t_;
  std::string deep_name_;
};

struct Expected {
  std::string out;
  std::string err;
  int status;
};

void expect_run(const std::vector<std::string>& arguments, const Expected& expected,
                const RunOptions& options = {}) {
  for (const char* workers : {"/J1", "/J8"}) {
    std::vector<std::string> with = {workers};
    with.insert(with.end(), arguments.begin(), arguments.end());
    SCOPED_TRACE(workers);
    const RunOutcome run = run_dapt(with, options);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.err);
    EXPECT_EQ(run.status, expected.status);
  }
}

TEST_F(ManyFiles, TreeWalk) {
  const struct {
    std::vector<std::string> arguments;
    Expected expected;
  } cases[] = {
      {{"/S", t_, "4D5A"}, {all_lines(), "DAPT: 9 occurrences found in 8 of 9 files.\n", 0}},
      {{"/s", t_, "4D5A"}, {all_lines(), "DAPT: 9 occurrences found in 8 of 9 files.\n", 0}},
      {{"/S", "/L", t_, "4D5A"}, {all_names(), "DAPT: 8 of 9 files hold the hex sequence.\n", 0}},
      {{"/S", t_, "DEADBEEF"}, {"", "DAPT: hex sequence not found in 9 files.\n", 0}},
      // A file as the root is the tree's only file; a link as the root is
      // followed.
      {{"/S", t_ + "/co:lon", "4D5A"},
       {line(t_ + "/co:lon", 0) + line(t_ + "/co:lon", 2),
        "DAPT: 2 occurrences found in 1 of 1 files.\n", 0}},
      {{"/S", t_ + "/link-dir", "4D5A"},
       {line(t_ + "/link-dir/b.bin", 10239) + line(t_ + "/link-dir/deeper/c.bin", 2),
        "DAPT: 2 occurrences found in 2 of 2 files.\n", 0}},
      {{"/S", t_ + "/missing", "4D5A"}, {"", "DAPT: file " + t_ + "/missing not found.\n", 1}},
      // Unknown forms of the new options are unknown parameters.
      {{"/S1", "/Lx", "/F00", t_ + "/a.bin", "4D5A"},
       {report_line(2, "MZ"),
        "DAPT: unknown parameter \"/S1\" ignored.\nDAPT: unknown parameter \"/Lx\" "
        "ignored.\nDAPT: unknown parameter \"/F00\" ignored.\nDAPT: 1 occurrences found.\n",
        0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[c.arguments.size() - 2]);
    expect_run(c.arguments, c.expected);
  }
}

TEST_F(ManyFiles, Lists) {
  const std::string names = t_ + "/a.bin\n" + t_ + "/missing\n" + t_ + "/sub\n" + t_ + "/x*y\n\n" +
                            t_ + "/co:lon";  // an empty line; no last newline
  const std::string list = dir_.write_file("list.txt", names);
  const std::string nul_list =
      dir_.write_file("list0.bin", t_ + "/new\nline"s + '\0' + t_ + "/sp ace.bin" + '\0');
  const std::string bad_read_list =
      dir_.write_file("list-mem.bin", "/proc/self/mem"s + '\0' + t_ + "/a.bin" + '\0');
  const std::string a = line(t_ + "/a.bin", 2);
  const std::string colon = line(t_ + "/co:lon", 0) + line(t_ + "/co:lon", 2);
  const std::string not_found = "DAPT: file " + t_ + "/missing not found.\nDAPT: file " + t_ +
                                "/sub not found.\nDAPT: file " + t_ + "/x*y not found.\n";
  const std::string walked_sub = line(t_ + "/sub/b.bin", 10239) + line(t_ + "/sub/deeper/c.bin", 2);
  RunOptions from_stdin;
  from_stdin.stdin_data = names;

  const struct {
    std::vector<std::string> arguments;
    Expected expected;
    RunOptions options;
  } cases[] = {
      {{"/F", list, "4D5A"},
       {a + colon, not_found + "DAPT: 3 occurrences found in 2 of 2 files.\n", 1},
       {}},
      {{"/F", "-", "4D5A"},
       {a + colon, not_found + "DAPT: 3 occurrences found in 2 of 2 files.\n", 1},
       from_stdin},
      // With /S a listed directory is walked.
      {{"/F", "/S", list, "4D5A"},
       {a + walked_sub + colon,
        "DAPT: file " + t_ + "/missing not found.\nDAPT: file " + t_ +
            "/x*y not found.\nDAPT: 5 occurrences found in 4 of 4 files.\n",
        1},
       {}},
      {{"/F0", nul_list, "4D5A"},
       {line(t_ + "/new?line", 0) + line(t_ + "/sp ace.bin", 0),
        "DAPT: 2 occurrences found in 2 of 2 files.\n", 0},
       {}},
      {{"/F0", "/L", nul_list, "4D5A"},
       {t_ + "/new?line\n" + t_ + "/sp ace.bin\n", "DAPT: 2 of 2 files hold the hex sequence.\n",
        0},
       {}},
      {{"/F", t_ + "/nolist", "4D5A"}, {"", "DAPT: file " + t_ + "/nolist not found.\n", 1}, {}},
      // A read that fails at once: reported at its place, the run goes on.
      {{"/F0", bad_read_list, "4D5A"},
       {a,
        "DAPT: cannot read file /proc/self/mem: Input/output error.\nDAPT: 1 occurrences "
        "found in 1 of 2 files.\n",
        1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[c.arguments.size() - 2]);
    expect_run(c.arguments, c.expected, c.options);
  }
}

// Standard output that is a file of the tree: that file is skipped with a
// warning, everything else is searched. A failed write stops the run.
TEST_F(ManyFiles, OutputFiles) {
  RunOptions into_tree;
  into_tree.stdout_path = t_ + "/sub/hits.txt";
  for (const char* workers : {"/J1", "/J8"}) {
    SCOPED_TRACE(workers);
    const RunOutcome run = run_dapt({workers, "/S", t_ + "/sub", "4D5A"}, into_tree);
    EXPECT_EQ(run.err, "DAPT: input file " + t_ +
                           "/sub/hits.txt is also the output; skipped.\nDAPT: 2 occurrences "
                           "found in 2 of 2 files.\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(t_ + "/sub/hits.txt"),
              line(t_ + "/sub/b.bin", 10239) + line(t_ + "/sub/deeper/c.bin", 2));
  }
  RunOptions full;
  full.stdout_path = "/dev/full";
  expect_run({"/S", t_, "4D5A"}, {"", "DAPT: cannot write output: No space left on device.\n", 1},
             full);
}

// A file or a folder that cannot be opened is reported at its place, the
// run goes on, and the status is 1: each on its own, so that neither hides
// the other's status.
TEST_F(ManyFiles, UnreadableEntries) {
  const std::string locked_file = t_ + "/sub/locked.bin";
  {
    const int fd = ::open(locked_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0000);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "MZ", 2), 2);
    ::close(fd);
  }
  ASSERT_EQ(::mkdir((t_ + "/sub/deeper/locked.dir").c_str(), 0000), 0);
  RunOptions options;
  if (::geteuid() == 0) {
    // Root reads anything: run as nobody, with a copy of the tool that
    // nobody may run.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop to";
    options.binary = copy_binary_to(t_);
    options.run_as_uid = static_cast<int>(nobody->pw_uid);
    options.run_as_gid = static_cast<int>(nobody->pw_gid);
    const RunOutcome probe = run_dapt({}, options);
    if (probe.status == 127) GTEST_SKIP() << "the user 'nobody' cannot run a copy in " << t_;
  }
  const std::string b = line(t_ + "/sub/b.bin", 10239);
  const std::string c = line(t_ + "/sub/deeper/c.bin", 2);
  const std::string cannot_open =
      "DAPT: cannot open file " + locked_file + ": Permission denied.\n";
  const std::string cannot_read =
      "DAPT: cannot read directory " + t_ + "/sub/deeper/locked.dir: Permission denied.\n";
  const std::string list = dir_.write_file("list", t_ + "/sub/b.bin\n" + locked_file + "\n");
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    Expected expected;
  } cases[] = {
      // sub/ holds the file, after sub/deeper/ with the folder.
      {"both",
       {"/S", t_ + "/sub", "4D5A"},
       {b + c, cannot_read + cannot_open + "DAPT: 2 occurrences found in 2 of 2 files.\n", 1}},
      {"the folder alone",
       {"/S", t_ + "/sub/deeper", "4D5A"},
       {c, cannot_read + "DAPT: 1 occurrences found in 1 of 1 files.\n", 1}},
      {"the file alone",
       {"/F", list, "4D5A"},
       {b, cannot_open + "DAPT: 1 occurrences found in 1 of 1 files.\n", 1}},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.what);
    expect_run(e.arguments, e.expected, options);
  }
}

// Counts, a limit and JSON lines over the tree: the same bytes with one
// worker or eight, every JSON line valid, every name recovered exactly.
TEST_F(ManyFiles, CountsLimitsAndJson) {
  std::string counts;
  std::string firsts;
  for (const auto& [name, offsets] : found()) {
    counts += name + ":" + std::to_string(offsets.size()) + "\n";
    firsts += line(name, offsets[0]);
  }
  const std::string all_found = "DAPT: 9 occurrences found in 8 of 9 files.\n";
  expect_run({"/S", "/N", t_, "4D5A"}, {counts, all_found, 0});
  expect_run({"/S", "/M1", t_, "4D5A"},
             {firsts, "DAPT: 8 occurrences found in 8 of 9 files.\n", 0});
  expect_run({"/S", "/M2", t_, "4D5A"}, {all_lines(), all_found, 0});
  std::string ones;
  for (const auto& entry : found()) ones += entry.first + ":1\n";
  expect_run({"/S", "/N", "/M1", t_, "4D5A"},
             {ones, "DAPT: 8 occurrences found in 8 of 9 files.\n", 0});
  // /L prints names, and says that /N and /M change nothing then.
  expect_run({"/S", "/L", "/N", "/M5", t_, "4D5A"},
             {all_names(),
              "DAPT: /L prints names only; /N or /M changes nothing.\nDAPT: 8 of 9 files hold "
              "the hex sequence.\n",
              0});
  // A file whose read fails has its count (here none) before its message.
  const std::string list =
      dir_.write_file("list-mem.bin", "/proc/self/mem"s + '\0' + t_ + "/co:lon" + '\0');
  expect_run({"/F0", "/N", list, "4D5A"},
             {t_ + "/co:lon:2\n",
              "DAPT: cannot read file /proc/self/mem: Input/output error.\nDAPT: 2 occurrences "
              "found in 1 of 2 files.\n",
              1});
  expect_run({"/F0", "/O", "/N", list, "4D5A"},
             {R"({"type":"count","file":")" + t_ +
                  R"(/co:lon","count":2})"
                  "\n"
                  R"({"type":"summary","occurrences":2,"files_with_matches":1,"files_searched":2,)"
                  R"("errors":1})"
                  "\n",
              "DAPT: cannot read file /proc/self/mem: Input/output error.\nDAPT: 2 occurrences "
              "found in 1 of 2 files.\n",
              1});
}

// The names as they are: found() shows a control as "?".
std::string real_name(std::string name) {
  const std::size_t shown = name.find("new?line");
  if (shown != std::string::npos) name[shown + 3] = '\n';
  return name;
}

TEST_F(ManyFiles, JsonLinesOverTheTree) {
  const auto name_of = [](const JsonObject& o) {
    return o.contains("file") ? json_string(o, "file")
                              : decode_base64(json_string(o, "file_base64")).value_or("<bad>");
  };
  struct Summary {
    std::uint64_t occurrences, files_with_matches, files_searched, errors;
  };
  const struct {
    std::vector<std::string> options;
    std::string type;
    bool first_only;
    Summary summary;
    std::string err;
  } cases[] = {
      {{"/S", "/O"}, "match", false, {9, 8, 9, 0}, "DAPT: 9 occurrences found in 8 of 9 files.\n"},
      {{"/S", "/O", "/N"},
       "count",
       false,
       {9, 8, 9, 0},
       "DAPT: 9 occurrences found in 8 of 9 files.\n"},
      {{"/S", "/O", "/M1"},
       "match",
       true,
       {8, 8, 9, 0},
       "DAPT: 8 occurrences found in 8 of 9 files.\n"},
      // /L names a file at its first match: with /O that match is its line.
      {{"/S", "/L", "/O"},
       "match",
       true,
       {8, 8, 9, 0},
       "DAPT: 8 of 9 files hold the hex sequence.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
    std::string first_out;
    for (const char* workers : {"/J1", "/J8"}) {
      std::vector<std::string> arguments = c.options;
      arguments.insert(arguments.begin(), workers);
      arguments.push_back(t_);
      arguments.push_back("4D5A");
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(run.err, c.err);
      EXPECT_EQ(run.status, 0);
      if (first_out.empty()) first_out = run.out;
      EXPECT_EQ(run.out, first_out) << workers;
    }
    // Line by line: the files and offsets of the report lines.
    std::vector<JsonObject> objects;
    std::size_t start = 0;
    for (std::size_t end; (end = first_out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::optional<JsonObject> o = parse_json_object(first_out.substr(start, end - start));
      ASSERT_TRUE(o.has_value()) << first_out.substr(start, end - start);
      objects.push_back(*o);
    }
    EXPECT_EQ(start, first_out.size());
    std::size_t k = 0;
    for (const auto& [name, offsets] : found()) {
      const std::size_t wanted = c.type == "count" || c.first_only ? 1 : offsets.size();
      for (std::size_t m = 0; m < wanted; ++m, ++k) {
        ASSERT_LT(k, objects.size());
        const JsonObject& o = objects[k];
        EXPECT_EQ(json_string(o, "type"), c.type);
        EXPECT_EQ(name_of(o), real_name(name));
        if (c.type == "count") {
          EXPECT_EQ(json_number(o, "count"), offsets.size());
        } else {
          EXPECT_EQ(json_number(o, "offset"), offsets[m]);
          EXPECT_EQ(json_string(o, "bytes"), "4D5A");
        }
      }
    }
    ASSERT_EQ(objects.size(), k + 1);
    const JsonObject& summary = objects.back();
    EXPECT_EQ(json_string(summary, "type"), "summary");
    EXPECT_EQ(json_number(summary, "occurrences"), c.summary.occurrences);
    EXPECT_EQ(json_number(summary, "files_with_matches"), c.summary.files_with_matches);
    EXPECT_EQ(json_number(summary, "files_searched"), c.summary.files_searched);
    EXPECT_EQ(json_number(summary, "errors"), c.summary.errors);
  }
}

// Every worker scans with the run's one plan and its own cursors: files of
// repetitive data (where the stretch cursors of grouped patterns and long
// heads move most), of sizes that cross buffer refills, searched by eight
// workers, give each file's own matches under its own name, as the
// reference scan finds them.
TEST(ManyFilesScan, EveryWorkerScansWithItsOwnCursors) {
  TempDir dir;
  std::mt19937 random(4242);
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < 48; ++f) {
    std::string data(random() % 30000, '\0');
    for (char& c : data) c = static_cast<char>('A' + random() % (f % 2 == 0 ? 2 : 3));
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", f);
    files.emplace_back(dir.write_file(name, data), data);
  }
  for (const char* text :
       {"41**42**43", "41??42**4242**41", "4142434142434142434142**43", "**43", "4142**"}) {
    CompiledPattern pattern;
    compile_pattern(text, pattern);
    std::string want;
    for (const auto& [path, data] : files) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
      for (const FoundMatch& match : plain_scan(pattern, 20, {bytes, data.size()})) {
        want += path + ":" + report_line(match.offset, data.substr(match.offset, match.length));
      }
    }
    SCOPED_TRACE(text);
    ASSERT_FALSE(want.empty());
    const RunOutcome run = run_dapt({"/J8", "/R20", "/S", dir.path(), text});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == want) << "the output differs from the reference scan";
  }
}

}  // namespace
}  // namespace dapt::testing
