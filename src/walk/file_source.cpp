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
#include "walk/read_ahead.hpp"

namespace dapt::walk {
namespace {

// Descriptors the table is grown to hold before any thread starts.
constexpr int RESERVED_DESCRIPTORS = 4096;

using platform::EntryKind;
using platform::EntryLookup;

// Looks a name up as the single file of a plain run is.
EntryLookup look_up(const char* name) {
  return platform::lookup_user_name(name);
}

std::string_view entry_name(const detail::Level& level, const detail::Entry& entry) {
  return std::string_view(level.listing.names).substr(entry.offset, entry.length);
}

// Appends "/" and `entry` to `path`, without doubling a "/" the root ends with.
void join(std::string& path, std::string_view entry) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(entry);
}

void set_message(SourceItem& item, ItemKind kind, std::string_view name, int error) {
  item.kind = kind;
  item.name.assign(name);
  item.error = error;
  item.directory.reset();
  item.entry_offset = 0;
}

// Makes the directory whose display name is `source.path` the deepest
// level, or sets `item` to the message for it; returns whether it did that.
// A directory that failed to open because it is gone, or is no longer a
// directory (a file, a link), is skipped: neither.
bool enter_listing(FileSource& source, detail::Listing& listing, detail::DirectoryKey& key,
                   SourceItem& item) {
  if (listing.directory) {
    detail::Level& level = source.levels.emplace_back();
    level.listing = std::move(listing);
    level.path_length = source.path.size();
    level.key = std::move(key);
    return false;
  }
  if (listing.opened ||
      (listing.error != ENOENT && listing.error != ENOTDIR && listing.error != ELOOP)) {
    set_message(item, ItemKind::cannot_read_directory, source.path, listing.error);
    return true;
  }
  return false;
}

// Starts a walk at the directory `root` (links followed). Returns whether
// `item` holds a message.
bool enter_root(FileSource& source, std::string_view root, SourceItem& item) {
  source.path.assign(root);
  const int fd = platform::open_retrying(source.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_message(item, ItemKind::cannot_read_directory, source.path, errno);
    return true;
  }
  detail::Listing listing;
  detail::read_open_directory(fd, source.entry_buffer, listing);
  detail::DirectoryKey key{source.roots_entered++};
  if (source.read_ahead && listing.directory) {
    detail::offer_subdirectories(*source.read_ahead, key, listing);
  }
  return enter_listing(source, listing, key, item);
}

unsigned char type_of(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  return DT_UNKNOWN;  // anything else is skipped
}

void pop_level(FileSource& source) {
  source.levels.pop_back();
  if (!source.levels.empty()) source.path.resize(source.levels.back().path_length);
}

// The next item of the walk in progress; false when it is over.
bool next_walked(FileSource& source, SourceItem& item) {
  while (!source.levels.empty()) {
    detail::Level& top = source.levels.back();
    if (top.next == top.listing.entries.size()) {
      pop_level(source);
      continue;
    }
    const detail::Entry entry = top.listing.entries[top.next++];
    const std::string_view name = entry_name(top, entry);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (platform::system_calls().fstatat(top.listing.directory->fd, name.data(), &info,
                                           AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the directory was read
        const int error = errno;
        set_message(item, ItemKind::cannot_open_file, source.path, error);
        join(item.name, name);
        return true;
      }
      type = type_of(info.st_mode);
    }
    if (type == DT_REG) {
      item.kind = ItemKind::file;
      item.name.assign(source.path);
      join(item.name, name);
      item.entry_offset = item.name.size() - name.size();
      item.error = 0;
      item.directory = top.listing.directory;
      return true;
    }
    if (type != DT_DIR) continue;  // links, FIFOs, sockets, devices

    // A level whose last entry this is has nothing more to give: close it
    // before going down, so a chain of single folders holds one descriptor.
    const std::shared_ptr<const OpenDirectory> parent = top.listing.directory;
    const std::string entry_text(name);
    detail::DirectoryKey key = top.key;
    key.push_back(top.next - 1);
    if (top.next == top.listing.entries.size())
      source.levels.pop_back();  // `top` and `name` end here
    join(source.path, entry_text);
    detail::Listing listing;
    if (!source.read_ahead || !detail::take_listing(*source.read_ahead, key, listing)) {
      detail::read_directory_at(parent->fd, entry_text.c_str(), source.entry_buffer, listing);
      if (source.read_ahead && listing.directory) {
        detail::offer_subdirectories(*source.read_ahead, key, listing);
      }
    }
    const bool entered = listing.directory != nullptr;
    const bool message = enter_listing(source, listing, key, item);
    // Not entered: back to the display name of the deepest level.
    if (!entered && !source.levels.empty()) {
      source.path.resize(source.levels.back().path_length);
    }
    if (message) return true;
  }
  return false;
}

// Reads the next name of the list into `name`; false at the end of the list
// or after a read error (then `item` holds the message and `name` is unused).
bool next_listed_name(FileSource& source, std::string& name, SourceItem& item, bool& failed) {
  const char end = source.options.list == ListFormat::nul ? '\0' : '\n';
  source.partial.clear();
  while (!source.list_done) {
    const char* begin = source.block.data() + source.block_start;
    const char* stop = source.block.data() + source.block_end;
    const char* found = std::find(begin, stop, end);
    source.partial.append(begin, found);
    if (found != stop) {
      source.block_start = static_cast<std::size_t>(found - source.block.data()) + 1;
      if (source.partial.empty()) continue;  // an empty line
      name.swap(source.partial);
      return true;
    }
    source.block_start = source.block_end = 0;
    const ssize_t got =
        platform::system_calls().read(source.list_fd, source.block.data(), source.block.size());
    if (got > 0) {
      source.block_end = static_cast<std::size_t>(got);
    } else if (got == 0) {
      source.list_done = true;
    } else if (errno != EINTR) {
      set_message(item, ItemKind::cannot_read_file, source.options.name, errno);
      source.list_done = true;
      failed = true;
      return false;
    }
  }
  if (source.partial.empty()) return false;
  name.swap(source.partial);  // the last name, without its end
  return true;
}

void set_listed_file(SourceItem& item) {
  item.kind = ItemKind::file;
  item.error = 0;
  item.directory.reset();
  item.entry_offset = 0;
}

}  // namespace

OpenDirectory::~OpenDirectory() {
  platform::close_file(fd);
}

StartResult start_source(FileSource& source, const SourceOptions& options) {
  close_source(source);
  source.options = options;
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
      source.list_fd = platform::open_retrying(options.name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (source.list_fd < 0) return {StartStatus::cannot_open, errno};
      source.list_owned = true;
    }
    source.block.resize(LIST_BLOCK_SIZE);
  }
  if (options.recurse) {
    platform::raise_open_file_limit();
    // The jobs queued hold their files' directories open: hundreds, often.
    platform::reserve_descriptors(RESERVED_DESCRIPTORS);
    if (options.read_ahead_threads > 0) {
      source.read_ahead.reset(detail::start_read_ahead(options.read_ahead_threads));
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
        item.name.assign(source.options.name);
        set_listed_file(item);
        return true;
      }
      if (enter_root(source, source.options.name, item)) return true;
      continue;
    }
    std::string name;
    bool failed = false;
    if (!next_listed_name(source, name, item, failed)) return failed;
    // A NUL inside a line cannot be part of a file name.
    const EntryLookup found = name.find('\0') == std::string::npos
                                  ? look_up(name.c_str())
                                  : EntryLookup{EntryKind::missing, 0};
    if (found.kind == EntryKind::directory && source.options.recurse) {
      if (enter_root(source, name, item)) return true;
      continue;
    }
    item.name.swap(name);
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

OpenResult open_item(const SourceItem& item) {
  if (!item.directory) {
    const platform::OpenResult opened = platform::open_for_reading(item.name.c_str());
    if (opened.fd < 0) return {OpenStatus::failed, -1, opened.error};
    return {OpenStatus::opened, opened.fd, 0};
  }
  const char* entry = item.name.c_str() + item.entry_offset;
  const int fd = platform::openat_retrying(
      item.directory->fd, entry, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link since the directory was read: links are not followed.
    if (errno == ELOOP) return {OpenStatus::skipped, -1, 0};
    return {OpenStatus::failed, -1, errno};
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
  // file's place). No other flag F_SETFL can change was asked for, so 0
  // clears just that one. A regular file reads the same either way, so a
  // failure here changes nothing.
  (void)platform::system_calls().fcntl(fd, F_SETFL, 0);
  return {OpenStatus::opened, fd, 0};
}

void release_item(SourceItem& item) {
  item.directory.reset();
}

void close_source(FileSource& source) {
  source.read_ahead.reset();
  source.levels.clear();
  source.path.clear();
  if (source.list_owned) platform::close_file(source.list_fd);
  source.list_fd = -1;
  source.list_owned = false;
  source.list_done = false;
  source.root_pending = false;
  source.root_is_directory = false;
  source.block_start = source.block_end = 0;
  source.partial.clear();
}

}  // namespace dapt::walk
