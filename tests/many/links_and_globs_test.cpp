// End to end, /H and /G: the links of a tree followed once per folder with
// every output form and any number of workers (the same bytes with /J1 and
// /J64, and under a limit of open files that makes the walk close and
// reopen folders it entered through links), and the name filters over
// nested folders and names with odd bytes, in a walk, a list and beside a
// big file that is split.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "search/big_file.hpp"
#include "support/run_binary.hpp"

namespace dapt::testing {
namespace {

std::string line(const std::string& name, std::uint64_t offset) {
  return name + ":" + report_line(offset, "MZ");
}

void write(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A tree R with loops, links to the root, a dangling link, a loop of links
// and one that leads into it, a link to a file and one to a folder outside
// it (O), reached twice:
//   R/a.bin "xxMZ"; R/d/up -> ..; R/d/root -> R (absolute); R/d/x.bin "MZ"
//   R/dangling -> nowhere; R/file -> a.bin; R/out -> O; R/out2 -> ../O
//   R/ring1 <-> R/ring2; R/to_ring -> ring1; O/o.bin "-MZ"
class LinksCli : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = dir_.path() + "/R";
    const std::string o = dir_.path() + "/O";
    make_dir(r_);
    make_dir(r_ + "/d");
    make_dir(o);
    write(r_ + "/a.bin", "xxMZ");
    write(r_ + "/d/x.bin", "MZ");
    write(o + "/o.bin", "-MZ");
    link("..", r_ + "/d/up");
    link(r_, r_ + "/d/root");
    link("nowhere", r_ + "/dangling");
    link("a.bin", r_ + "/file");
    link(o, r_ + "/out");
    link("../O", r_ + "/out2");
    link("ring2", r_ + "/ring1");
    link("ring1", r_ + "/ring2");
    link("ring1", r_ + "/to_ring");
  }

  std::string warnings() const {
    return "DAPT: link " + r_ + "/d/root leads to a folder it is in; skipped.\n" + "DAPT: link " +
           r_ + "/d/up leads to a folder it is in; skipped.\n" + "DAPT: link " + r_ +
           "/dangling leads nowhere; skipped.\n" + "DAPT: link " + r_ +
           "/out2 leads to a folder searched already; skipped.\n" + "DAPT: link " + r_ +
           "/ring1 leads into a loop of links; skipped.\n" + "DAPT: link " + r_ +
           "/ring2 leads into a loop of links; skipped.\n" + "DAPT: link " + r_ +
           "/to_ring leads into a loop of links; skipped.\n";
  }

  TempDir dir_;
  std::string r_;
};

TEST_F(LinksCli, EveryFormWithAnyNumberOfWorkers) {
  const std::string lines = line(r_ + "/a.bin", 2) + line(r_ + "/d/x.bin", 0) +
                            line(r_ + "/file", 2) + line(r_ + "/out/o.bin", 1);
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string summary;
  };
  const std::vector<Case> cases{
      {{}, lines, "DAPT: 4 occurrences found in 4 of 4 files.\n"},
      {{"/L"},
       r_ + "/a.bin\n" + r_ + "/d/x.bin\n" + r_ + "/file\n" + r_ + "/out/o.bin\n",
       "DAPT: 4 of 4 files hold the hex sequence.\n"},
      {{"/N"},
       r_ + "/a.bin:1\n" + r_ + "/d/x.bin:1\n" + r_ + "/file:1\n" + r_ + "/out/o.bin:1\n",
       "DAPT: 4 occurrences found in 4 of 4 files.\n"},
      {{"/M1", "/G!*.bin"}, line(r_ + "/file", 2), "DAPT: 1 occurrences found in 1 of 1 files.\n"},
  };
  for (const Case& c : cases) {
    std::string first;
    for (const char* workers : {"/J1", "/J4", "/J64"}) {
      std::vector<std::string> arguments{workers, "/S", "/H"};
      arguments.insert(arguments.end(), c.options.begin(), c.options.end());
      arguments.insert(arguments.end(), {r_, "4D5A"});
      SCOPED_TRACE(::testing::PrintToString(arguments));
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, warnings() + c.summary);
      EXPECT_EQ(run.status, 0);  // the warnings leave the status as it is
    }
  }
  // /O: the warnings are no errors; /C dumps through the links; /P a set.
  const RunOutcome json = run_dapt({"/J8", "/S", "/H", "/O", r_, "4D5A"});
  EXPECT_NE(json.out.find(R"({"type":"match","file":")" + r_ + R"(/out/o.bin","offset":1)"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("files_searched":4,"errors":0})"), std::string::npos) << json.out;
  const RunOutcome dump = run_dapt({"/J8", "/S", "/H", "/C1", r_, "4D5A"});
  EXPECT_NE(dump.out.find(line(r_ + "/out/o.bin", 1)), std::string::npos) << dump.out;
  EXPECT_EQ(dump.err, warnings() + "DAPT: 4 occurrences found in 4 of 4 files.\n");
  const std::string set = dir_.write_file("set", "mz: 4D5A\n");
  const RunOutcome sets = run_dapt({"/J8", "/S", "/H", "/P", r_, set});
  EXPECT_NE(sets.out.find(r_ + "/out/o.bin:000001: mz: 4D 5A "), std::string::npos) << sets.out;
  EXPECT_EQ(sets.status, 0);
}

// /H needs /S; with /F alone the listed names are opened through links
// anyway. The root itself may be a link.
TEST_F(LinksCli, WithoutATreeItChangesNothing) {
  const std::string a = r_ + "/a.bin";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"/H", a, "4D5A"}, {"/H", "/L", r_ + "/file", "4D5A"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const RunOutcome run = run_dapt(arguments);
    EXPECT_EQ(run.err.substr(0, 39), "DAPT: /H has no effect without /S.\nDAPT");
    EXPECT_EQ(run.status, 0);
  }
  const std::string via = dir_.path() + "/via";
  link(dir_.path() + "/O", via);
  const RunOutcome run = run_dapt({"/S", "/H", via, "4D5A"});
  EXPECT_EQ(run.out, line(via + "/o.bin", 1));
  EXPECT_EQ(run.err, "DAPT: 1 occurrences found in 1 of 1 files.\n");
}

// A link to a deep folder with two folders at every level, searched by 16
// workers within 40 open files: the walk closes the folders it holds and
// opens them again, through the link, by name or from below.
TEST_F(LinksCli, LinkedFoldersReopenedUnderATightLimit) {
  const std::string deep = dir_.path() + "/deep";
  make_dir(deep);
  std::string level = deep;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    make_dir(level + "/a");
    make_dir(level + "/b");
    write(level + "/b/f", "MZ");
    names.push_back(level + "/b/f");
    level += "/a";
  }
  const std::string tree = dir_.path() + "/T";
  make_dir(tree);
  link(deep, tree + "/into");
  link(deep + "/a/a", tree + "/later");  // reached before: a repeat
  std::string expected;
  // "a" before "b": the deepest file first.
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    expected += line(tree + "/into" + name->substr(deep.size()), 0);
  }
  const std::string summary = "DAPT: link " + tree +
                              "/later leads to a folder searched already; skipped.\n"
                              "DAPT: 40 occurrences found in 40 of 40 files.\n";
  RunOptions limited;
  limited.open_file_limit = 40;
  for (const char* workers : {"/J1", "/J16"}) {
    for (const RunOptions& options : {RunOptions{}, limited}) {
      SCOPED_TRACE(std::string(workers) + " limit " + std::to_string(options.open_file_limit));
      const RunOutcome run = run_dapt({workers, "/S", "/H", tree, "4D5A"}, options);
      EXPECT_EQ(run.out, expected);
      EXPECT_EQ(run.err, summary);
      EXPECT_EQ(run.status, 0);
    }
  }
}

// Nested folders, names with odd bytes (a newline, an invalid UTF-8 byte,
// glob characters of their own), and a big file that is split.
class GlobsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = dir_.path();
    for (const char* d : {"/src", "/src/gen", "/src/lib", "/doc", "/build", "/build/src"}) {
      make_dir(t_ + d);
    }
    for (const char* f :
         {"/src/a.c", "/src/a.h", "/src/gen/g.c", "/src/lib/l.c", "/doc/d.txt", "/build/a.o",
          "/build/src/b.c", "/top.c", "/new\nline.c", "/bad\xFF.c", "/star*.c", "/[x].c"}) {
      write(t_ + f, "MZ");
    }
    std::string big(BIG_FILE_MIN + 4096, '\0');
    big.replace(big.size() - 2, 2, "MZ");
    write(t_ + "/src/big.bin", big);
  }

  std::string file(const std::string& name) const { return t_ + "/" + name; }
  std::string hit(const std::string& name, std::uint64_t offset = 0) const {
    return line(file(name), offset);
  }

  TempDir dir_;
  std::string t_;
};

TEST_F(GlobsCli, WhatEachSetOfGlobsSearches) {
  const std::uint64_t big_at = BIG_FILE_MIN + 4096 - 2;
  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> files;  // the shown names, in the walk's order
  };
  const std::vector<Case> cases{
      {{"/G*.c"},
       {"[x].c", "bad\xFF.c", "build/src/b.c", "new?line.c", "src/a.c", "src/gen/g.c",
        "src/lib/l.c", "star*.c", "top.c"}},
      {{"/G*.c", "/G!build/"},
       {"[x].c", "bad\xFF.c", "new?line.c", "src/a.c", "src/gen/g.c", "src/lib/l.c", "star*.c",
        "top.c"}},
      {{"/Gsrc/*"}, {"src/a.c", "src/a.h", "src/big.bin"}},
      {{"/Gsrc/**", "/G!gen"}, {"src/a.c", "src/a.h", "src/big.bin", "src/lib/l.c"}},
      {{"/G**/src/*.c"}, {"build/src/b.c", "src/a.c"}},
      {{"/G\\[x].c", "/Gstar\\*.c"}, {"[x].c", "star*.c"}},
      {{"/Gbad\xFF*"}, {"bad\xFF.c"}},
      {{"/Gnew\n*"}, {"new?line.c"}},
      {{"/G*.{h,txt,bin}"}, {"doc/d.txt", "src/a.h", "src/big.bin"}},
      {{"/G!*.c", "/G!*.o", "/G!*.h"}, {"doc/d.txt", "src/big.bin"}},
      {{"/G!*.bin", "/G*.bin"}, {"src/big.bin"}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (const std::string& name : c.files) {
      expected += name == "src/big.bin" ? hit(name, big_at) : hit(name);
    }
    for (const char* workers : {"/J1", "/J8"}) {
      std::vector<std::string> arguments{workers, "/S"};
      arguments.insert(arguments.end(), c.globs.begin(), c.globs.end());
      arguments.insert(arguments.end(), {t_, "4D5A"});
      SCOPED_TRACE(::testing::PrintToString(arguments));
      const RunOutcome run = run_dapt(arguments);
      EXPECT_EQ(run.out, expected);
      const std::string count = std::to_string(c.files.size());
      std::string summary = "DAPT: " + count;
      summary += " occurrences found in " + count;
      summary += " of " + count;
      summary += " files.\n";
      EXPECT_EQ(run.err, summary);
      EXPECT_EQ(run.status, 0);
    }
  }
}

// The other forms; a list matched by its names; how /G is read.
TEST_F(GlobsCli, FormsListsAndReading) {
  const std::vector<std::string> g{"/Gsrc/*.c", "/G!**/gen/**"};
  auto with = [&g](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin() + 1, g.begin(), g.end());
    return arguments;
  };
  EXPECT_EQ(run_dapt(with({"/S", "/L", t_, "4D5A"})).out, file("src/a.c") + "\n");
  EXPECT_EQ(run_dapt(with({"/S", "/N", t_, "4D5A"})).out, file("src/a.c") + ":1\n");
  const RunOutcome json = run_dapt(with({"/S", "/O", t_, "4D5A"}));
  EXPECT_NE(json.out.find(R"("files_searched":1,"errors":0})"), std::string::npos) << json.out;
  const RunOutcome dump = run_dapt(with({"/S", "/C0", t_, "4D5A"}));
  EXPECT_EQ(dump.out.substr(0, hit("src/a.c").size()), hit("src/a.c"));
  const std::string set = dir_.write_file("set", "mz: 4D5A\n");
  EXPECT_EQ(run_dapt(with({"/S", "/P", t_, set})).out, file("src/a.c") + ":000000: mz: 4D 5A \n");

  // A list: each name as listed, relative to the working directory.
  RunOptions here;
  here.working_directory = t_;
  here.stdin_data = "./src/a.c\nsrc/gen/g.c\ntop.c\nmissing.c\n";
  const RunOutcome listed = run_dapt({"/F", "/Gsrc/*", "/G!missing*", "-", "4D5A"}, here);
  EXPECT_EQ(listed.out, "./src/a.c:" + report_line(0, "MZ"));
  EXPECT_EQ(listed.err, "DAPT: 1 occurrences found in 1 of 1 files.\n");
  // With /S a listed folder is walked whatever its name.
  here.stdin_data += "src/lib\n";
  const RunOutcome walked = run_dapt({"/F", "/S", "/G*.c", "-", "4D5A"}, here);
  EXPECT_EQ(walked.out,
            "./src/a.c:" + report_line(0, "MZ") + "src/gen/g.c:" + report_line(0, "MZ") +
                "top.c:" + report_line(0, "MZ") + "src/lib/l.c:" + report_line(0, "MZ"));
  EXPECT_EQ(walked.status, 1);  // missing.c is not left out: not found

  // Forms refused or ignored.
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string top = file("top.c");
  const std::vector<Case> cases{
      {{"/G*.c", top, "4D5A"},
       "DAPT: /G has no effect without /S or /F.\nDAPT: 1 occurrences found.\n"},
      {{"/G", "/S", "/Gtop.c", t_, "4D5A"},
       "DAPT: unknown parameter \"/G\" ignored.\nDAPT: 1 occurrences found in 1 of 1 files.\n"},
      {{"/G[ab", "/G{a", "/G!", "/S", "/gtop.c", t_, "4D5A"},
       "DAPT: unknown parameter \"/G[ab\" ignored.\nDAPT: unknown parameter \"/G{a\" "
       "ignored.\nDAPT: unknown parameter \"/G!\" ignored.\nDAPT: 1 occurrences found in 1 of 1 "
       "files.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const RunOutcome run = run_dapt(c.arguments);
    EXPECT_EQ(run.out, c.arguments.size() == 3 ? report_line(0, "MZ") : hit("top.c"));
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace dapt::testing
