#include "walk/file_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/system_calls.hpp"
#include "walk/descriptor_budget.hpp"
#include "walk/read_ahead.hpp"

namespace dapt::walk {
namespace {

// Descriptors the table is grown to hold before any thread starts.
constexpr int RESERVED_DESCRIPTORS = 4096;

using platform::EntryKind;
using platform::EntryLookup;

// Looks a name up as the single file of a plain run is: "-" is standard
// input, a name with a wildcard character does not exist; links are
// followed.
EntryLookup look_up(const char* name) {
  if (std::strcmp(name, "-") == 0) return {EntryKind::other, 0};
  return platform::lookup_user_name(name);
}

// The ancestor of `node` (or itself) at `depth`, in steps logarithmic in
// the distance.
const DirectoryNode* ancestor_at(const DirectoryNode* node, std::size_t depth) {
  while (node->depth > depth) node = node->jump->depth >= depth ? node->jump : node->parent.get();
  return node;
}

// The path below its root of the directory `node` ("" for a root).
std::string path_below_root(const DirectoryNode& node) {
  const DirectoryNode& root = *ancestor_at(&node, 0);
  const std::size_t skip = root.path_length + (root.ends_with_slash ? 0 : 1);
  std::string path(node.depth == 0 ? 0 : node.path_length - skip, '\0');
  std::size_t at = path.size();
  for (const DirectoryNode* n = &node; n->depth > 0; n = n->parent.get()) {
    at -= n->name.size();
    std::memcpy(path.data() + at, n->name.data(), n->name.size());
    if (at > 0) path[--at] = '/';
  }
  return path;
}

// Sets `source.glob_path` to the path below the root of `folder`: from the
// one it holds, when that is its parent or below it, as it is from one
// entry to the next; from the names up to the root otherwise.
void follow_folder(FileSource& source, const detail::DirectoryKey& folder) {
  const detail::DirectoryKey& last = source.glob_folder;
  if (last == folder) return;
  std::string& path = source.glob_path;
  if (last && folder->parent == last) {
    if (!path.empty()) path.push_back('/');
    path.append(folder->name);
  } else if (last && folder->depth == 0) {
    path.clear();
  } else if (last && folder->depth < last->depth &&
             ancestor_at(last.get(), folder->depth) == folder.get()) {
    const DirectoryNode& root = *ancestor_at(folder.get(), 0);
    path.resize(folder->path_length - root.path_length - (root.ends_with_slash ? 0 : 1));
  } else {
    path = path_below_root(*folder);
  }
  source.glob_folder = folder;
}

// Whether the globs leave out the entry `name` of `folder`.
bool leaves_out(FileSource& source, const detail::DirectoryKey& folder, std::string_view name,
                bool directory) {
  const GlobSet& globs = *source.options.globs;
  if (!globs.any_path) return glob_leaves_out(globs, name, name, directory);
  follow_folder(source, folder);
  std::string& path = source.glob_path;
  const std::size_t kept = path.size();
  if (!path.empty()) path.push_back('/');
  path.append(name);
  const bool out = glob_leaves_out(globs, path, name, directory);
  path.resize(kept);
  return out;
}

bool has_globs(const FileSource& source) {
  return source.options.globs != nullptr && !source.options.globs->globs.empty();
}

// A listed name for the globs: as written, but for a leading "./".
bool leaves_out_listed(const FileSource& source, std::string_view listed) {
  while (listed.starts_with("./")) {
    listed.remove_prefix(2);
    while (listed.starts_with('/')) listed.remove_prefix(1);
  }
  const std::size_t slash = listed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? listed : listed.substr(slash + 1);
  return glob_leaves_out(*source.options.globs, listed, name, false);
}

enum class Seen { no, loop, repeat };

// Whether the walk has entered the directory `id` before (follow_links):
// as one it is in now, below the root, down to `depth`, or elsewhere.
Seen seen_before(const FileSource& source, const detail::Identity& id, std::size_t depth) {
  if (!source.visited.contains(id)) return Seen::no;
  const std::size_t in = std::min(depth + 1, source.chain.size());
  const bool loop =
      std::find(source.chain.begin(), source.chain.begin() + static_cast<std::ptrdiff_t>(in), id) !=
      source.chain.begin() + static_cast<std::ptrdiff_t>(in);
  return loop ? Seen::loop : Seen::repeat;
}

// Notes the directory open on `fd`, entered at `depth` (follow_links);
// what it was seen as before, if it was.
Seen note_directory(FileSource& source, int fd, std::size_t depth) {
  struct stat info {};
  if (platform::system_calls().fstat(fd, &info) != 0) return Seen::no;
  const detail::Identity id{info.st_dev, info.st_ino};
  const Seen seen = depth == 0 ? (source.visited.contains(id) ? Seen::repeat : Seen::no)
                               : seen_before(source, id, depth - 1);
  if (seen != Seen::no) return seen;
  source.visited.insert(id);
  source.chain.resize(depth + 1);
  source.chain[depth] = id;
  return Seen::no;
}

std::string_view entry_name(const detail::Level& level, const detail::Entry& entry) {
  return std::string_view(level.listing.names).substr(entry.offset, entry.length);
}

void set_message(SourceItem& item, ItemKind kind, const detail::DirectoryKey& folder,
                 std::string_view entry, int error) {
  item.kind = kind;
  item.folder = folder;
  item.entry.assign(entry);
  item.error = error;
  item.directory.reset();
  item.follow = false;
}

// Takes a descriptor for a directory the walk opens. When the budget is
// spent, the shallowest open level is closed (reopened when the walk comes
// back to it; the directory the walk reads from is held by the caller),
// and with none left to close the walk waits for queued files to give
// theirs back. False once the waits are abandoned.
bool take_descriptor(FileSource& source) {
  while (!detail::try_take_descriptor()) {
    bool closed = false;
    while (!closed && source.first_open < source.levels.size()) {
      detail::Level& level = source.levels[source.first_open++];
      if (!level.listing.directory) continue;
      struct stat info {};
      if (platform::system_calls().fstat(level.listing.directory->fd, &info) == 0) {
        level.device = info.st_dev;
        level.inode = info.st_ino;
      }
      level.listing.directory.reset();
      closed = true;
    }
    if (!closed && !detail::wait_for_descriptor()) return false;
  }
  return true;
}

// Opens and reads the directory `name` under `parent_fd` within the
// budget. False once the waits are abandoned.
bool read_within_budget(FileSource& source, int parent_fd, const char* name,
                        detail::Listing& listing, bool follow = false) {
  for (;;) {
    if (!take_descriptor(source)) return false;
    listing = detail::Listing{};
    detail::read_directory_at(parent_fd, name, source.entry_buffer, listing, follow);
    if (listing.opened || (listing.error != EMFILE && listing.error != ENFILE)) return true;
    // The budget was too generous (descriptors the process got elsewhere).
    if (!detail::shrink_descriptor_budget()) return true;
  }
}

void leave_level(FileSource& source) {
  detail::Level& top = source.levels.back();
  source.below = std::move(top.listing.directory);
  source.below_depth = top.node->depth;
  source.levels.pop_back();
  source.first_open = std::min(source.first_open, source.levels.size());
}

bool is_gone(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// Opens the directory `steps` levels above the one open on `fd`.
int open_above(int fd, std::size_t steps) {
  constexpr std::size_t STEPS_AT_ONCE = 1000;  // "../" each: well within PATH_MAX
  int at = fd;
  while (steps > 0) {
    const std::size_t now = std::min(steps, STEPS_AT_ONCE);
    std::string up;
    for (std::size_t s = 0; s < now; ++s) up += "../";
    const int next = platform::openat_retrying(at, up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    if (at != fd) platform::close_file(at);
    if (next < 0) {
      errno = error;
      return -1;
    }
    at = next;
    steps -= now;
  }
  return at;
}

// Opens the directory of `node` by its names from the root down, links not
// followed below the root unless `follow`.
int open_along_path(const DirectoryNode& node, bool follow) {
  std::vector<const DirectoryNode*> chain;
  for (const DirectoryNode* n = &node; n != nullptr; n = n->parent.get()) {
    chain.push_back(n);
  }
  int fd = platform::open_retrying(chain.back()->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto n = chain.rbegin() + 1; n != chain.rend() && fd >= 0; ++n) {
    const int next = platform::openat_retrying(
        fd, (*n)->name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    const int error = errno;
    platform::close_file(fd);
    errno = error;
    fd = next;
  }
  return fd;
}

bool is_level_directory(int fd, const detail::Level& level) {
  struct stat info {};
  return platform::system_calls().fstat(fd, &info) == 0 && info.st_dev == level.device &&
         info.st_ino == level.inode;
}

enum class Reopened { yes, message, abandoned };

// Reopens the deepest level, closed for want of descriptors: from the
// directory the walk just left, or by its names when that is not the same
// directory any more. A level that cannot be found again is dropped, with
// its message in `item`.
Reopened reopen_top(FileSource& source, SourceItem& item) {
  if (!take_descriptor(source)) return Reopened::abandoned;
  detail::Level& top = source.levels.back();
  if (source.below && source.below_depth == top.node->depth) {
    // The walk tried a folder in it and did not go down: still open.
    detail::give_back_descriptor();
    top.listing.directory = std::move(source.below);
    source.first_open = source.levels.size() - 1;
    return Reopened::yes;
  }
  int fd = -1;
  if (source.below && source.below_depth > top.node->depth) {
    fd = open_above(source.below->fd, source.below_depth - top.node->depth);
    if (fd >= 0 && !is_level_directory(fd, top)) {
      platform::close_file(fd);
      fd = -1;
    }
  }
  int error = 0;
  if (fd < 0) {
    fd = open_along_path(*top.node, source.options.follow_links);
    error = fd < 0 ? errno : 0;
    if (fd >= 0 && !is_level_directory(fd, top)) {
      platform::close_file(fd);
      fd = -1;
      error = ENOENT;  // another directory in its place
    }
  }
  if (fd < 0) {
    detail::give_back_descriptor();
    set_message(item, is_gone(error) ? ItemKind::vanished : ItemKind::cannot_read_directory,
                top.node, {}, error);
    leave_level(source);
    return Reopened::message;
  }
  top.listing.directory =
      std::make_shared<const OpenDirectory>(fd, platform::short_reads_end_files(fd));
  source.first_open = source.levels.size() - 1;
  return Reopened::yes;
}

// Makes the directory `key` the deepest level, or sets `item` to the
// message for it; returns whether it did that. A directory that failed to
// open because it is gone is the `vanished` warning; one that is no longer
// a directory (a file, a link) is skipped: neither.
bool enter_listing(FileSource& source, detail::Listing& listing, detail::DirectoryKey& key,
                   SourceItem& item) {
  if (listing.directory) {
    detail::Level& level = source.levels.emplace_back();
    level.listing = std::move(listing);
    level.node = std::move(key);
    return false;
  }
  if (!listing.opened && listing.error == ENOENT) {
    set_message(item, ItemKind::vanished, key, {}, 0);
    return true;
  }
  if (listing.opened || (listing.error != ENOTDIR && listing.error != ELOOP)) {
    set_message(item, ItemKind::cannot_read_directory, key, {}, listing.error);
    return true;
  }
  return false;
}

// Starts a walk at the directory `root` (links followed). Returns whether
// `item` holds a message.
bool enter_root(FileSource& source, std::string_view root, SourceItem& item) {
  detail::DirectoryKey key = detail::make_root_node(root, source.roots_entered++);
  int fd = -1;
  for (;;) {
    if (!take_descriptor(source)) return false;
    fd = platform::open_retrying(key->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    const int error = errno;
    detail::give_back_descriptor();
    if ((error != EMFILE && error != ENFILE) || !detail::shrink_descriptor_budget()) {
      set_message(item, ItemKind::cannot_read_directory, key, {}, error);
      return true;
    }
  }
  if (source.options.follow_links) {
    source.chain.clear();
    if (note_directory(source, fd, 0) != Seen::no) {
      platform::close_file(fd);
      detail::give_back_descriptor();
      set_message(item, ItemKind::folder_repeat, key, {}, 0);
      return true;
    }
  }
  detail::Listing listing;
  detail::read_open_directory(fd, source.entry_buffer, listing);
  if (source.read_ahead && listing.directory) {
    detail::offer_subdirectories(*source.read_ahead, key, listing);
  }
  return enter_listing(source, listing, key, item);
}

unsigned char type_of(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;  // followed with follow_links, else skipped
  return DT_UNKNOWN;                 // anything else is skipped
}

// A link's target, looked up (follow_links). False when `item` holds the
// message for it instead.
bool look_through_link(const detail::Level& top, std::string_view name, struct stat& info,
                       SourceItem& item) {
  const int fd = top.listing.directory->fd;
  if (platform::system_calls().fstatat(fd, name.data(), &info, 0) == 0) return true;
  int error = errno;
  struct stat link {};
  if (error == ENOENT &&
      platform::system_calls().fstatat(fd, name.data(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
    set_message(item, ItemKind::vanished, top.node, name, 0);  // the link itself is gone
    return false;
  }
  // Leads to nothing, or into a loop of links.
  if (error == ENOENT || error == ELOOP) {
    set_message(item, error == ENOENT ? ItemKind::broken_link : ItemKind::loop_of_links, top.node,
                name, 0);
    return false;
  }
  set_message(item, ItemKind::cannot_open_file, top.node, name, error);
  return false;
}

// Ends the walk at once: its waits were abandoned.
bool abandon_walk(FileSource& source) {
  source.levels.clear();
  source.first_open = 0;
  source.below.reset();
  return false;
}

// The next item of the walk in progress; false when it is over.
bool next_walked(FileSource& source, SourceItem& item) {
  while (!source.levels.empty()) {
    if (!source.levels.back().listing.directory) {
      const Reopened reopened = reopen_top(source, item);
      if (reopened == Reopened::abandoned) return abandon_walk(source);
      if (reopened == Reopened::message) return true;
    }
    source.below.reset();
    detail::Level& top = source.levels.back();
    if (top.next == top.listing.entries.size()) {
      leave_level(source);
      continue;
    }
    const detail::Entry entry = top.listing.entries[top.next++];
    const std::string_view name = entry_name(top, entry);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (platform::system_calls().fstatat(top.listing.directory->fd, name.data(), &info,
                                           AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        set_message(item, error == ENOENT ? ItemKind::vanished : ItemKind::cannot_open_file,
                    top.node, name, error);
        return true;
      }
      type = type_of(info.st_mode);
    }
    const bool link = type == DT_LNK && source.options.follow_links;
    struct stat target {};
    if (link) {
      if (!look_through_link(top, name, target, item)) {
        // Said only of a name the globs would search as a file or walk as a folder.
        if (has_globs(source) && leaves_out(source, top.node, name, false) &&
            leaves_out(source, top.node, name, true)) {
          continue;
        }
        return true;
      }
      type = type_of(target.st_mode);
    }
    if (type == DT_REG) {
      if (has_globs(source) && leaves_out(source, top.node, name, false)) continue;
      item.kind = ItemKind::file;
      item.folder = top.node;
      item.entry.assign(name);
      item.error = 0;
      item.directory = top.listing.directory;
      item.follow = link;
      return true;
    }
    if (type != DT_DIR) continue;  // links, FIFOs, sockets, devices
    if (has_globs(source) && source.options.globs->any_exclude &&
        leaves_out(source, top.node, name, true)) {
      continue;
    }
    if (link) {
      // Known by the link's target before it is opened.
      const Seen seen = seen_before(source, {target.st_dev, target.st_ino}, top.node->depth);
      if (seen != Seen::no) {
        set_message(item, seen == Seen::loop ? ItemKind::link_loop : ItemKind::link_repeat,
                    top.node, name, 0);
        return true;
      }
    }

    // A level whose last entry this is has nothing more to give: close it
    // before going down, so a chain of single folders holds one descriptor.
    const std::shared_ptr<const OpenDirectory> parent = top.listing.directory;
    detail::DirectoryKey key = detail::make_child_node(top.node, top.next - 1, name);
    if (top.next == top.listing.entries.size()) {
      source.levels.pop_back();  // `top` and `name` end here
      source.first_open = std::min(source.first_open, source.levels.size());
    }
    detail::Listing listing;
    // A link is never read ahead.
    if (link || !source.read_ahead || !detail::take_listing(*source.read_ahead, key, listing)) {
      if (!read_within_budget(source, parent->fd, key->name.c_str(), listing, link)) {
        return abandon_walk(source);
      }
      if (source.read_ahead && listing.directory) {
        detail::offer_subdirectories(*source.read_ahead, key, listing);
      }
    }
    const std::size_t parent_depth = key->depth - 1;
    if (source.options.follow_links && listing.directory) {
      const Seen seen = note_directory(source, listing.directory->fd, key->depth);
      if (seen != Seen::no) {
        listing = detail::Listing{};
        source.below = parent;
        source.below_depth = parent_depth;
        const ItemKind kind = !link                ? ItemKind::folder_repeat
                              : seen == Seen::loop ? ItemKind::link_loop
                                                   : ItemKind::link_repeat;
        set_message(item, kind, key, {}, 0);
        return true;
      }
    }
    const bool entered = listing.directory != nullptr;
    const bool message = enter_listing(source, listing, key, item);
    // Not entered: the level above is reopened from the parent if need be.
    if (!entered) {
      source.below = parent;
      source.below_depth = parent_depth;
    }
    if (message) return true;
  }
  source.below.reset();
  return false;
}

enum class ListLine {
  name,     // `item.entry` holds it
  message,  // `item` holds it
  empty,    // an empty line: skipped
  end,      // the list is over
};

// Takes the line read, now ended (`ended`: by its end byte, not by the end
// of the list), into `item`.
ListLine take_line(FileSource& source, bool ended, SourceItem& item) {
  std::string& line = source.line;
  // A CR right before the LF is part of the line end (lists written with CR LF).
  if (ended && source.options.list == ListFormat::lines && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  ListLine taken = ListLine::name;
  if (line.empty()) {
    taken = ListLine::empty;
  } else if (line.size() > MAX_LIST_LINE) {
    set_message(item, ItemKind::list_line_too_long, nullptr, std::to_string(source.line_number), 0);
    taken = ListLine::message;
  } else {
    item.entry.assign(line);
  }
  line.clear();
  return taken;
}

// Reads the list up to the end of the next line that is not empty, and
// sets `item` to its name or its message. A line too long or with a NUL
// byte gets its message as soon as that shows and the rest of it is
// skipped, so memory stays fixed whatever the list holds.
ListLine next_list_line(FileSource& source, SourceItem& item) {
  const bool lines = source.options.list == ListFormat::lines;
  const std::uint8_t end = lines ? '\n' : '\0';
  for (;;) {
    if (source.block_start == source.block_end) {
      if (!source.list_done) {
        const platform::ReadResult got = platform::read_some(source.list_fd, source.block);
        if (got.error != 0) {
          set_message(item, ItemKind::cannot_read_file, nullptr, source.options.name, got.error);
          source.list_done = true;
          source.line.clear();
          source.line_started = source.skipping_line = false;
          return ListLine::message;
        }
        source.block_start = 0;
        source.block_end = got.count;
        source.list_done = got.count == 0;
        continue;
      }
      // The last line, without its end.
      const bool pending = source.line_started && !source.skipping_line;
      source.line_started = source.skipping_line = false;
      const ListLine last = pending ? take_line(source, false, item) : ListLine::end;
      return last == ListLine::empty ? ListLine::end : last;
    }
    const std::uint8_t* begin = source.block.data() + source.block_start;
    const std::uint8_t* stop = source.block.data() + source.block_end;
    const std::uint8_t* found = std::find(begin, stop, end);
    const auto piece = static_cast<std::size_t>(found - begin);
    source.block_start += piece + (found != stop ? 1 : 0);
    if (!source.line_started) {
      source.line_started = true;
      ++source.line_number;
    }
    if (!source.skipping_line) {
      ItemKind fault = ItemKind::file;
      if (lines && std::find(begin, found, std::uint8_t{0}) != found) {
        fault = ItemKind::list_line_with_nul;
      } else {
        // One byte more than the longest line, and a CR that may end it.
        const std::size_t keep = std::min(piece, MAX_LIST_LINE + 2 - source.line.size());
        source.line.append(reinterpret_cast<const char*>(begin), keep);
        if (source.line.size() > MAX_LIST_LINE + 1) fault = ItemKind::list_line_too_long;
      }
      if (fault != ItemKind::file) {
        set_message(item, fault, nullptr, std::to_string(source.line_number), 0);
        source.line.clear();
        source.skipping_line = found == stop;
        source.line_started = found == stop;
        return ListLine::message;
      }
    }
    if (found == stop) continue;
    source.line_started = false;
    if (source.skipping_line) {
      source.skipping_line = false;
      continue;
    }
    const ListLine taken = take_line(source, true, item);
    if (taken != ListLine::empty) return taken;
  }
}

void set_listed_file(SourceItem& item) {
  item.kind = ItemKind::file;
  item.folder.reset();
  item.error = 0;
  item.directory.reset();
  item.follow = false;
}

// Standard input as a file of its own, to be closed like any other.
OpenResult copy_of_standard_input() {
  const int fd = platform::system_calls().fcntl(platform::STANDARD_INPUT, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {OpenStatus::failed, -1, errno};
  return {OpenStatus::opened, fd, 0};
}

}  // namespace

OpenDirectory::~OpenDirectory() {
  platform::close_file(fd);
  detail::give_back_descriptor();
}

DirectoryNode::~DirectoryNode() {
  // The last hold on a deep chain goes from the bottom up: a parent that
  // this lets go of passes its own parent back here instead of releasing
  // it inside its destructor, so the depth never reaches the stack.
  // (The hold passed back lives on the outermost call's stack: a
  // thread_local one would have its end registered, an allocation that
  // may fail.)
  thread_local std::shared_ptr<const DirectoryNode>* pending = nullptr;
  if (!parent) return;
  if (pending != nullptr) {
    *pending = std::move(parent);
    return;
  }
  std::shared_ptr<const DirectoryNode> next;
  pending = &next;
  std::shared_ptr<const DirectoryNode> up = std::move(parent);
  while (up) {
    up.reset();
    up = std::move(next);
  }
  pending = nullptr;
}

std::string item_name(const SourceItem& item) {
  std::string name;
  if (item.folder) {
    const DirectoryNode& folder = *item.folder;
    const bool slash = !item.entry.empty() && !folder.ends_with_slash;
    name.resize(folder.path_length + (slash ? 1 : 0) + item.entry.size());
    std::size_t at = folder.path_length;
    if (slash) name[at++] = '/';
    std::memcpy(name.data() + at, item.entry.data(), item.entry.size());
    at = folder.path_length;
    for (const DirectoryNode* n = &folder; n != nullptr; n = n->parent.get()) {
      at -= n->name.size();
      std::memcpy(name.data() + at, n->name.data(), n->name.size());
      if (n->parent && !n->parent->ends_with_slash) name[--at] = '/';
    }
  } else {
    name = item.entry;
  }
  return name;
}

namespace detail {

DirectoryKey make_root_node(std::string_view name, std::uint64_t serial) {
  auto node = std::make_shared<DirectoryNode>();
  node->index = serial;
  node->name.assign(name);
  node->path_length = name.size();
  node->ends_with_slash = !name.empty() && name.back() == '/';
  return node;
}

DirectoryKey make_child_node(const DirectoryKey& parent, std::uint64_t index,
                             std::string_view name) {
  auto node = std::make_shared<DirectoryNode>();
  const DirectoryNode& p = *parent;
  node->index = index;
  node->depth = p.depth + 1;
  node->name.assign(name);
  node->path_length = p.path_length + (p.ends_with_slash ? 0 : 1) + name.size();
  // Skew-binary jumps: the jump's depth depends only on the depth, and any
  // ancestor is reached in a number of steps logarithmic in the distance.
  const DirectoryNode& j = *p.jump;
  node->jump = p.depth - j.depth == j.depth - j.jump->depth ? j.jump : &p;
  node->parent = parent;
  return node;
}

bool leaves_out_directory(const GlobSet& globs, const DirectoryNode& parent,
                          std::string_view name) {
  if (!globs.any_path) return glob_leaves_out(globs, name, name, true);
  std::string path = path_below_root(parent);
  if (!path.empty()) path.push_back('/');
  path.append(name);
  return glob_leaves_out(globs, path, name, true);
}

bool walks_before(const DirectoryNode& a, const DirectoryNode& b) {
  if (&a == &b) return false;
  const std::size_t depth = std::min(a.depth, b.depth);
  const DirectoryNode* x = ancestor_at(&a, depth);
  const DirectoryNode* y = ancestor_at(&b, depth);
  if (x != y) {
    // Up to the children of the nearest common ancestor (roots: none).
    while (x->parent != y->parent) {
      if (x->jump != y->jump) {
        x = x->jump;
        y = y->jump;
      } else {
        x = x->parent.get();
        y = y->parent.get();
      }
    }
    if (x->index != y->index) return x->index < y->index;
  }
  return a.depth < b.depth;  // the same place at that depth: an ancestor first
}

}  // namespace detail

StartResult start_source(FileSource& source, const SourceOptions& options) {
  close_source(source);
  source.options = options;
  platform::raise_open_file_limit();
  source.workers = detail::set_descriptor_budget(options.workers);
  if (options.list == ListFormat::none) {
    const EntryLookup root = look_up(options.name);
    if (root.kind == EntryKind::missing) return {StartStatus::not_found, 0};
    if (root.kind == EntryKind::failed) return {StartStatus::cannot_open, root.error};
    source.root_pending = true;
    source.root_is_directory = root.kind == EntryKind::directory && options.recurse;
    if (root.kind == EntryKind::directory && !options.recurse) return {StartStatus::not_found, 0};
  } else {
    if (std::strcmp(options.name, "-") == 0) {
      source.list_fd = 0;
    } else {
      const EntryLookup list = look_up(options.name);
      if (list.kind == EntryKind::missing || list.kind == EntryKind::directory) {
        return {StartStatus::not_found, 0};
      }
      if (list.kind == EntryKind::failed) return {StartStatus::cannot_open, list.error};
      const platform::OpenResult opened = platform::open_for_reading(options.name);
      if (opened.fd < 0) return {StartStatus::cannot_open, opened.error};
      source.list_fd = opened.fd;
      source.list_owned = true;
    }
    source.block.resize(LIST_BLOCK_SIZE);
    source.line.reserve(MAX_LIST_LINE + 2);
  }
  if (options.recurse) {
    // The jobs queued hold their files' directories open: hundreds, often.
    platform::reserve_descriptors(RESERVED_DESCRIPTORS);
    if (options.read_ahead_threads > 0) {
      const bool prunes = options.globs != nullptr && options.globs->any_exclude;
      source.read_ahead.reset(
          detail::start_read_ahead(options.read_ahead_threads, prunes ? options.globs : nullptr));
    }
  }
  return {StartStatus::ready, 0};
}

bool next_item(FileSource& source, SourceItem& item) {
  for (;;) {
    if (next_walked(source, item)) return true;
    if (source.options.list == ListFormat::none) {
      if (!source.root_pending) return false;
      source.root_pending = false;
      if (!source.root_is_directory) {
        set_listed_file(item);
        item.entry.assign(source.options.name);
        return true;
      }
      if (enter_root(source, source.options.name, item)) return true;
      continue;
    }
    const ListLine line = next_list_line(source, item);
    if (line == ListLine::end) return false;
    if (line == ListLine::message) return true;
    // A name the globs leave out is not looked up (with /S, a directory
    // listed is walked whatever its name).
    const bool filtered = has_globs(source);
    if (filtered && !source.options.recurse && leaves_out_listed(source, item.entry)) continue;
    const EntryLookup found = look_up(item.entry.c_str());
    if (found.kind == EntryKind::directory && source.options.recurse) {
      const std::string root = std::move(item.entry);
      if (enter_root(source, root, item)) return true;
      continue;
    }
    if (filtered && source.options.recurse && leaves_out_listed(source, item.entry)) continue;
    set_listed_file(item);
    if (found.kind == EntryKind::missing || found.kind == EntryKind::directory) {
      item.kind = ItemKind::file_not_found;
    } else if (found.kind == EntryKind::failed) {
      item.kind = ItemKind::cannot_open_file;
      item.error = found.error;
    }
    return true;
  }
}

OpenResult open_item(const SourceItem& item, bool look) {
  if (!item.directory) {
    if (item.entry == "-") return copy_of_standard_input();
    const platform::OpenResult opened = platform::open_for_reading(item.entry.c_str());
    if (opened.fd >= 0) return {OpenStatus::opened, opened.fd, 0};
    // A socket cannot be opened by name; /dev/stdin on one is read as it is.
    if (opened.error == ENXIO &&
        platform::names_open_file(item.entry.c_str(), platform::STANDARD_INPUT)) {
      return copy_of_standard_input();
    }
    return {OpenStatus::failed, -1, opened.error};
  }
  const int fd = platform::openat_retrying(
      item.directory->fd, item.entry.c_str(),
      O_RDONLY | (item.follow ? 0 : O_NOFOLLOW) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link since the directory was read: links are not followed.
    if (errno == ELOOP && !item.follow) return {OpenStatus::skipped, -1, 0};
    if (errno == ENOENT) return {OpenStatus::vanished, -1, 0};
    return {OpenStatus::failed, -1, errno};
  }
  if (!look && !item.follow) {
    return {OpenStatus::opened, fd, 0, -1, true, item.directory->short_reads_end};
  }
  struct stat info {};
  if (platform::system_calls().fstat(fd, &info) != 0) {
    const int error = errno;
    platform::close_file(fd);
    return {OpenStatus::failed, -1, error};
  }
  if (!S_ISREG(info.st_mode)) {
    platform::close_file(fd);
    return {OpenStatus::skipped, -1, 0};
  }
  // O_NONBLOCK only kept the open itself from waiting (on a FIFO put in the
  // file's place). It stays: a regular file reads the same either way, and
  // clearing it would cost every file a system call.
  return {OpenStatus::opened, fd, 0, static_cast<std::int64_t>(info.st_size)};
}

void release_item(SourceItem& item) {
  item.directory.reset();
}

void close_source(FileSource& source) {
  source.read_ahead.reset();
  source.levels.clear();
  source.first_open = 0;
  source.below.reset();
  if (source.list_owned) platform::close_file(source.list_fd);
  source.list_fd = -1;
  source.list_owned = false;
  source.list_done = false;
  source.root_pending = false;
  source.root_is_directory = false;
  source.block_start = source.block_end = 0;
  source.line.clear();
  source.line_number = 0;
  source.line_started = source.skipping_line = false;
  source.glob_path.clear();
  source.glob_folder.reset();
  source.visited.clear();
  source.chain.clear();
}

void abandon_waits() {
  detail::abandon_descriptor_waits();
}

}  // namespace dapt::walk
