// The files of a many-files run, in the order they are reported.
//
// A FileSource turns the file argument into a sequence of items: for a tree
// (/S), every regular file under the root, depth first, the entries of each
// directory in byte order of their names; for a list (/F, /F0), the listed
// names in list order. Each item is a file to search or a message to print
// at that point of the order. Nothing here prints.
//
// One thread calls `next_item`; the files it hands out may be opened and
// released in other threads.
//
// Open files: the walk keeps one directory open per level that still has
// entries to visit (a level whose last entry is a directory is closed before
// that directory is entered, so a long chain of single folders costs one
// descriptor), and each queued file keeps its directory open. All of them
// share a budget drawn from the limit on open files (`start_source` raises
// the soft limit to the hard one first): when it is spent, the walk closes
// its shallowest directories, to reopen them from below when it comes back
// up, and waits for queued files to give descriptors back. A limit never
// costs a file.
//
// Memory: a directory's name is held once, in a node linked to its
// parent's, and shared by the items of its entries; the walk holds the
// listings of the directories it is in, so memory grows with the depth and
// the entries on the way down, and by a fixed amount per queued item.
//
// Read-ahead (a walk with `read_ahead_threads` > 0): helper threads open,
// read and sort the directories the walk will enter next, in the walk's
// order, so that the walk finds each listing ready. At most
// READ_AHEAD_LISTINGS directories are being read or held read ahead (their
// names, and one descriptor each, within a share of the descriptor budget);
// the names of their subdirectories wait to be read. A directory no helper
// has started on when the walk comes to it, the walk reads itself. The items
// are the same, in the same order, with or without it: a directory read
// ahead is judged when the walk reaches it exactly as one the walk reads
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include "walk/glob.hpp"

namespace dapt::walk {

enum class ListFormat {
  none,   // the file argument is a root (with /S) or a single file
  lines,  // /F: names end with "\n"; empty lines are skipped
  nul,    // /F0: names end with a NUL byte; empty names are skipped
};

struct SourceOptions {
  const char* name = nullptr;  // the root, or the list file ("-": standard input)
  bool recurse = false;        // /S: directories are walked
  ListFormat list = ListFormat::none;
  int read_ahead_threads = 0;  // a walk: helper threads reading directories ahead (0: none)
  int workers = 1;             // files searched at once, each with a descriptor of its own
  // /H: a walk follows links to files and folders, and enters each folder
  // once (by st_dev and st_ino); a link to one it is in or has been in is
  // a warning in its place.
  bool follow_links = false;
  // /G: the walk leaves out the entries below a root that these leave out,
  // a list the names they leave out (null or empty: none). Never opened,
  // never looked at; a folder left out is not read.
  const GlobSet* globs = nullptr;
};

// The longest line of a /F list (or name of a /F0 list) taken as a name:
// the most bytes the system accepts in a path.
inline constexpr std::size_t MAX_LIST_LINE = 4096;

inline constexpr int MAX_READ_AHEAD_THREADS = 8;
// Directories being read ahead or read and not yet entered, at most.
inline constexpr std::size_t READ_AHEAD_LISTINGS = 128;

enum class StartStatus {
  ready,
  not_found,    // print "file NAME not found", status 1, no items
  cannot_open,  // print "cannot open file NAME: REASON", status 1, no items
};

struct StartResult {
  StartStatus status;
  int error;  // errno for cannot_open
};

// Every kind but `file` is a message to print at its place in the order
// (NAME is the item's name, REASON strerror of its error); each but
// `vanished` makes the run's status 1.
enum class ItemKind {
  file,  // a file to search: open it with open_item
  // "NAME vanished during the walk; skipped": an entry of a directory read
  // was gone when the walk came to it. A warning: the status stays.
  vanished,
  // "list line NAME is longer than 4096 bytes; skipped", "list line NAME
  // holds a NUL byte; skipped": NAME is the line's number, from 1.
  list_line_too_long,
  list_line_with_nul,
  // "cannot read directory NAME: REASON": it could not be opened or read to
  // the end; none of its entries is given, and the walk goes on.
  cannot_read_directory,
  cannot_open_file,  // "cannot open file NAME: REASON"
  // With follow_links, warnings that leave the status as it is:
  broken_link,       // "link NAME leads nowhere; skipped": dangling
  loop_of_links,     // "link NAME leads into a loop of links; skipped": ELOOP
  link_loop,         // "link NAME leads to a folder it is in; skipped"
  link_repeat,       // "link NAME leads to a folder searched already; skipped"
  folder_repeat,     // "folder NAME was searched already; skipped": reached by a link first
  file_not_found,    // "file NAME not found"
  cannot_read_file,  // "cannot read file NAME: REASON": the list itself; the last item
};

// An open directory, closed when the last item that refers to it is
// released. It holds one unit of the descriptor budget.
struct OpenDirectory {
  explicit OpenDirectory(int descriptor, bool ends_short = false)
      : fd(descriptor), short_reads_end(ends_short) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();
  int fd;
  // Its regular files end at a short read (platform::short_reads_end_files).
  bool short_reads_end;
};

// A directory of the walk: its display name, as a link to its parent's,
// and its place in the walk. Made once for each directory entered or read
// ahead, and shared by the items of its entries.
struct DirectoryNode {
  DirectoryNode() = default;
  DirectoryNode(const DirectoryNode&) = delete;
  DirectoryNode& operator=(const DirectoryNode&) = delete;
  ~DirectoryNode();  // lets go of a long chain of parents without recursion
  std::shared_ptr<const DirectoryNode> parent;  // null for a root
  // An ancestor further up (the root: itself), so that two places are
  // compared in steps that grow with the logarithm of the depth.
  const DirectoryNode* jump = this;
  std::uint64_t index = 0;       // in the parent's sorted listing; a root: its serial number
  std::size_t depth = 0;         // levels below the root
  std::size_t path_length = 0;   // of the display name
  bool ends_with_slash = false;  // the display name does (a root given so)
  std::string name;              // the root as given, or the entry's name
};

struct SourceItem {
  ItemKind kind = ItemKind::file;
  // A walked entry: the directory that holds it. A directory's own message
  // has `entry` empty. Null for a listed name or a root that is a file.
  std::shared_ptr<const DirectoryNode> folder;
  // The entry's name in `folder`, or the listed name or root as given. May
  // hold any byte but NUL, and the whole name may be longer than PATH_MAX.
  std::string entry;
  int error = 0;  // errno for the messages that have a REASON
  // A walked file: its directory, open (reference-counted, the counts are
  // atomic). Null for a listed file or a root that is a file: those are
  // opened by name.
  std::shared_ptr<const OpenDirectory> directory;
  bool follow = false;  // a walked link to a file (follow_links): opened through it
};

// The item's display name: the root joined with the path below it by "/"
// (a root that ends in "/" gets no second one), or the listed name.
std::string item_name(const SourceItem& item);

enum class OpenStatus {
  opened,
  skipped,   // a walked entry that is no longer a regular file: nothing to print
  vanished,  // a walked entry that is gone: the `vanished` warning
  failed,    // print "cannot open file NAME: REASON", status 1
};

struct OpenResult {
  OpenStatus status;
  int fd;     // for opened; the caller closes it
  int error;  // errno for failed
  // A walked entry is looked at when opened: the size of the regular file
  // it is, or -1 for a file not looked at.
  std::int64_t size = -1;
  // A walked entry opened without a look: it was a regular file when its
  // directory was read, and the caller looks where its reads leave that in
  // doubt.
  bool unchecked = false;
  // Its filesystem ends a regular file at a short read (unchecked only).
  bool short_reads_end = false;
};

// Opens a file item for reading. Walked entries are opened without following
// links and without blocking, and kept only if they are still regular files;
// listed files (and a root that is a file) are opened like the single file of
// a plain run, so a listed FIFO or device is read, and "-" (or /dev/stdin on
// a socket) is a copy of standard input. Without `look`, a walked entry
// reached by its name, not through a link, is opened `unchecked`: the look
// (an fstat) is left to the caller.
OpenResult open_item(const SourceItem& item, bool look = true);

// Drops the item's hold on its directory. Call it when the item is done with
// (after open_item, or for a message item once printed).
void release_item(SourceItem& item);

// Internal state of a source; see file_source.cpp.
namespace detail {

struct Entry {
  std::size_t offset;    // of the name in Level::names
  std::uint16_t length;  // of the name
  unsigned char type;    // DT_* from the directory, DT_UNKNOWN if it gave none
};

// A directory read to the end, or why it could not be.
struct Listing {
  std::shared_ptr<const OpenDirectory> directory;  // null unless read to the end
  std::string names;                               // the entry names, each followed by a NUL
  std::vector<Entry> entries;                      // sorted by name
  bool opened = false;  // the directory was opened (error: its reading failed)
  int error = 0;        // errno of the failed open or read
};

// A directory's place in the walk. Keys compare in the order the walk
// enters directories (WalkOrder); one node is made for each place, so
// nodes of different places have different parents or indexes.
using DirectoryKey = std::shared_ptr<const DirectoryNode>;

DirectoryKey make_root_node(std::string_view name, std::uint64_t serial);
DirectoryKey make_child_node(const DirectoryKey& parent, std::uint64_t index,
                             std::string_view name);

// Before in the walk: an ancestor before its descendants, siblings by index.
bool walks_before(const DirectoryNode& a, const DirectoryNode& b);
struct WalkOrder {
  bool operator()(const DirectoryKey& a, const DirectoryKey& b) const {
    return walks_before(*a, *b);
  }
};

struct Level {
  Listing listing;       // its directory is null while the level is closed
  std::size_t next = 0;  // first entry not visited yet
  DirectoryKey node;
  // Recorded when the level is closed, to know the directory again.
  dev_t device = 0;
  ino_t inode = 0;
};

// A directory as the system knows it, for follow_links.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};
struct IdentityHash {
  std::size_t operator()(const Identity& id) const {
    return std::hash<ino_t>{}(id.inode) * 31 + std::hash<dev_t>{}(id.device);
  }
};

// Whether the globs leave out the directory `name` in the directory of
// `parent` (any thread may ask).
bool leaves_out_directory(const GlobSet& globs, const DirectoryNode& parent, std::string_view name);

struct ReadAhead;  // read_ahead.hpp
struct ReadAheadDeleter {
  void operator()(ReadAhead* read_ahead) const;
};

}  // namespace detail

// The state of one run's file argument. Set up with start_source, drained
// with next_item, ended with close_source.
struct FileSource {
  SourceOptions options;
  bool root_pending = false;  // tree: the root is still to be handed out
  bool root_is_directory = false;
  // List reading, in fixed blocks, a line at a time in fixed memory.
  int list_fd = -1;
  bool list_owned = false;  // the list was opened here (not standard input)
  bool list_done = false;
  std::vector<std::uint8_t> block;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
  std::string line;               // the line so far: at most MAX_LIST_LINE + 1 bytes
  std::uint64_t line_number = 0;  // of the line being read, from 1
  bool line_started = false;      // bytes of it have been read
  bool skipping_line = false;     // its message is out: the rest of it is skipped
  // The walk: the directories it is in, from the top down. Those below
  // `first_open` are closed, to be reopened from `below` (the directory the
  // walk last left, `below_depth` levels under its root) on the way back.
  std::vector<detail::Level> levels;
  std::size_t first_open = 0;
  std::shared_ptr<const OpenDirectory> below;
  std::size_t below_depth = 0;
  std::vector<char> entry_buffer;  // getdents64 records
  std::uint64_t roots_entered = 0;
  int workers = 1;  // files searched at once that fit in the limit on open files
  // /G: the path below the root of `glob_folder`, kept from one entry to
  // the next.
  std::string glob_path;
  std::shared_ptr<const DirectoryNode> glob_folder;
  // /H: every directory entered, and those the walk is in, from the root
  // down (by depth).
  std::unordered_set<detail::Identity, detail::IdentityHash> visited;
  std::vector<detail::Identity> chain;
  std::unique_ptr<detail::ReadAhead, detail::ReadAheadDeleter> read_ahead;
};

inline constexpr std::size_t LIST_BLOCK_SIZE = std::size_t{64} * 1024;

// Checks the file argument (the root, or the list file) and gets the source
// ready. Anything but `ready` is to be reported before any item.
StartResult start_source(FileSource& source, const SourceOptions& options);

// The next item in order; false when there are no more.
bool next_item(FileSource& source, SourceItem& item);

// Closes the list and the walk's directories (items still held keep theirs).
void close_source(FileSource& source);

// Ends the walk's waits for descriptors for good (the workers have stopped
// and will give none back): next_item then gives no more items.
void abandon_waits();

}  // namespace dapt::walk
