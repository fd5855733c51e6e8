// The walk with follow_links (/H) and with globs (/G), item by item: links
// to files and folders followed, every folder entered once whatever leads
// to it (loops, links to the root, repeats, broken links and loops of
// links each a warning in its place), and what the globs leave out never
// opened. Every walk runs with and without directory read-ahead and must
// give the same items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_calls.hpp"

#include "support/run_binary.hpp"
#include "support/tree_fixture.hpp"
#include "walk/file_source.hpp"
#include "walk/glob.hpp"

namespace dapt::testing {
namespace {

using walk::FileSource;
using walk::ItemKind;
using walk::ListFormat;
using walk::OpenStatus;
using walk::SourceItem;
using walk::SourceOptions;
using walk::StartStatus;

constexpr int READ_AHEAD_CHOICES[] = {0, 1, 3};

// The last component of every name opened relative to a directory, by the
// walk and its read-ahead threads alike.
std::mutex opened_lock;
std::vector<std::string> opened_names;

int counting_openat(int dir_fd, const char* path, int flags) {
  {
    const std::lock_guard lock(opened_lock);
    const char* slash = std::strrchr(path, '/');
    opened_names.emplace_back(slash == nullptr ? path : slash + 1);
  }
  return ::openat(dir_fd, path, flags);
}

class FollowLinks : public ::testing::Test {
 protected:
  // R, under the temporary directory, and a folder outside it:
  //   R/a/f.bin          "a/f"
  //   R/a/self -> .      a loop to the folder it is in
  //   R/a/twin -> ../b   b, reached first through the link
  //   R/a/up -> ..       a loop to the root
  //   R/b/g.bin          "b/g"
  //   R/c/back -> R      the root by its absolute name
  //   R/c/deep/h.bin     "h"
  //   R/dangling -> nowhere
  //   R/file-link -> a/f.bin
  //   R/outside -> O, R/outside2 -> O (O/o.bin "o"), R/ring1 <-> R/ring2
  //   R/z -> c/deep      a repeat of a folder searched by its own name
  void SetUp() override {
    root_ = dir_.path() + "/R";
    const std::string outside = dir_.path() + "/O";
    for (const std::string& d :
         {root_, root_ + "/a", root_ + "/b", root_ + "/c", root_ + "/c/deep", outside}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    }
    write(root_ + "/a/f.bin", "a/f");
    write(root_ + "/b/g.bin", "b/g");
    write(root_ + "/c/deep/h.bin", "h");
    write(outside + "/o.bin", "o");
    link(".", root_ + "/a/self");
    link("../b", root_ + "/a/twin");
    link("..", root_ + "/a/up");
    link(root_, root_ + "/c/back");
    link("nowhere", root_ + "/dangling");
    link("a/f.bin", root_ + "/file-link");
    link(outside, root_ + "/outside");
    link(outside, root_ + "/outside2");
    link("ring2", root_ + "/ring1");
    link("ring1", root_ + "/ring2");
    link("c/deep", root_ + "/z");
  }

  static void write(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  static void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

  std::string shown(const std::string& name) const {
    if (name.compare(0, root_.size(), root_) != 0) return name;
    std::string shown = "R";
    shown.append(name, root_.size());
    return shown;
  }

  static std::string labelled(std::string label, const std::string& name) {
    label += name;
    return label;
  }

  // A line per item: a message by its kind, a file by its name, and what it
  // holds when that is not its name below R.
  std::string describe(SourceItem& item) const {
    const std::string name = shown(walk::item_name(item));
    switch (item.kind) {
      case ItemKind::broken_link:
        return labelled("broken ", name);
      case ItemKind::loop_of_links:
        return labelled("circle ", name);
      case ItemKind::link_loop:
        return labelled("loop ", name);
      case ItemKind::link_repeat:
        return labelled("repeat ", name);
      case ItemKind::folder_repeat:
        return labelled("folder repeat ", name);
      case ItemKind::file:
        break;
      default:
        return labelled("message ", name) + ": " + std::strerror(item.error);
    }
    const walk::OpenResult opened = walk::open_item(item);
    walk::release_item(item);
    if (opened.status != OpenStatus::opened) return name + " (not opened)";
    char buffer[64];
    const ssize_t got = ::read(opened.fd, buffer, sizeof buffer);
    ::close(opened.fd);
    return name + " holds " + std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  std::vector<std::string> walk_items(SourceOptions options, int read_ahead) const {
    FileSource source;
    options.read_ahead_threads = read_ahead;
    std::vector<std::string> items;
    EXPECT_EQ(walk::start_source(source, options).status, StartStatus::ready);
    SourceItem item;
    while (walk::next_item(source, item)) items.push_back(describe(item));
    walk::close_source(source);
    return items;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(FollowLinks, EveryFolderOnceAndEveryLinkInItsPlace) {
  const std::vector<std::string> followed{
      "R/a/f.bin holds a/f",      "loop R/a/self",
      "R/a/twin/g.bin holds b/g", "loop R/a/up",
      "folder repeat R/b",        "loop R/c/back",
      "R/c/deep/h.bin holds h",   "broken R/dangling",
      "R/file-link holds a/f",    "R/outside/o.bin holds o",
      "repeat R/outside2",        "circle R/ring1",
      "circle R/ring2",           "repeat R/z",
  };
  const std::vector<std::string> not_followed{
      "R/a/f.bin holds a/f",
      "R/b/g.bin holds b/g",
      "R/c/deep/h.bin holds h",
  };
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    SCOPED_TRACE(read_ahead);
    SourceOptions options{root_.c_str(), true, ListFormat::none};
    EXPECT_EQ(walk_items(options, read_ahead), not_followed);
    options.follow_links = true;
    EXPECT_EQ(walk_items(options, read_ahead), followed);
  }
}

// The root may be a link itself; a link to it from inside is a loop, and
// a folder listed again (by any name) is not searched again.
TEST_F(FollowLinks, RootsAndLists) {
  const std::string x = dir_.path() + "/X";
  const std::string via = dir_.path() + "/via";
  ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
  write(x + "/x.bin", "x");
  link("../X", x + "/me");
  link(x, via);
  const std::string list = dir_.write_file("list", via + "\n" + x + "\n" + via + "/\n");
  for (const int read_ahead : READ_AHEAD_CHOICES) {
    SCOPED_TRACE(read_ahead);
    SourceOptions options{list.c_str(), true, ListFormat::lines};
    options.follow_links = true;
    EXPECT_EQ(walk_items(options, read_ahead),
              (std::vector<std::string>{"loop " + via + "/me", via + "/x.bin holds x",
                                        "folder repeat " + x, "folder repeat " + via + "/"}));
  }
}

// What the globs leave out is never handed out: the files are not opened,
// the folders not read.
TEST_F(FollowLinks, GlobsFilterTheWalkAndTheList) {
  struct Case {
    std::vector<std::string> globs;
    std::vector<std::string> items;
    std::vector<std::string> never_opened;
  };
  const std::vector<Case> cases{
      {{"*.bin"}, {"R/a/f.bin holds a/f", "R/b/g.bin holds b/g", "R/c/deep/h.bin holds h"}, {}},
      {{"*.bin", "!g.bin"}, {"R/a/f.bin holds a/f", "R/c/deep/h.bin holds h"}, {"g.bin"}},
      {{"!c/"}, {"R/a/f.bin holds a/f", "R/b/g.bin holds b/g"}, {"c", "deep", "h.bin"}},
      {{"c/**"}, {"R/c/deep/h.bin holds h"}, {"f.bin", "g.bin"}},
      {{"/a/*", "**/deep/*"}, {"R/a/f.bin holds a/f", "R/c/deep/h.bin holds h"}, {"g.bin"}},
      {{"!deep"}, {"R/a/f.bin holds a/f", "R/b/g.bin holds b/g"}, {"deep", "h.bin"}},
      {{"!*/deep"}, {"R/a/f.bin holds a/f", "R/b/g.bin holds b/g"}, {"deep", "h.bin"}},
  };
  platform::system_calls().openat = counting_openat;
  for (const Case& c : cases) {
    walk::GlobSet globs;
    for (const std::string& text : c.globs) {
      walk::Glob glob;
      ASSERT_EQ(walk::compile_glob(text, glob), walk::GlobError::none);
      walk::add_glob(globs, std::move(glob));
    }
    for (const int read_ahead : READ_AHEAD_CHOICES) {
      SCOPED_TRACE(::testing::PrintToString(c.globs) + " read-ahead " + std::to_string(read_ahead));
      SourceOptions options{root_.c_str(), true, ListFormat::none};
      options.globs = &globs;
      opened_names.clear();
      EXPECT_EQ(walk_items(options, read_ahead), c.items);
      const std::lock_guard lock(opened_lock);
      for (const std::string& name : c.never_opened) {
        EXPECT_EQ(std::count(opened_names.begin(), opened_names.end(), name), 0) << name;
      }
    }
  }
  platform::reset_system_calls();
  // A list: the names as listed (a leading "./" left out), a missing one
  // left out before it is looked up.
  walk::GlobSet globs;
  for (const char* text : {"*.bin", "!b/*", "!gone.bin"}) {
    walk::Glob glob;
    ASSERT_EQ(walk::compile_glob(text, glob), walk::GlobError::none);
    walk::add_glob(globs, std::move(glob));
  }
  const std::string list =
      dir_.write_file("list", "./a/f.bin\n././b/g.bin\nc/deep/h.bin\na/self\ngone.bin\n");
  const std::string cwd = root_;
  SourceOptions options{list.c_str(), false, ListFormat::lines};
  options.globs = &globs;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  const std::vector<std::string> items = walk_items(options, 0);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(items, (std::vector<std::string>{"./a/f.bin holds a/f", "c/deep/h.bin holds h"}));
}

}  // namespace
}  // namespace dapt::testing
