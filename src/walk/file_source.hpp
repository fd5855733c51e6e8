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
// descriptor). `start_source` raises the soft limit on open files to the hard
// limit for a walk; a directory that still cannot be opened is reported with
// its reason, and the walk goes on.
//
// Read-ahead (a walk with `read_ahead_threads` > 0): helper threads open,
// read and sort the directories the walk will enter next, in the walk's
// order, so that the walk finds each listing ready. At most
// READ_AHEAD_LISTINGS directories are being read or held read ahead (their
// names, and one descriptor each), one more for the directory the walk
// waits for; the names of their subdirectories wait to be read. The items
// are the same, in the same order, with or without it: a directory read
// ahead is judged when the walk reaches it exactly as one the walk reads
// itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
};

inline constexpr int MAX_READ_AHEAD_THREADS = 8;
// Directories read ahead and not yet entered, at most (one more for the
// directory the walk waits for).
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
// (NAME is the item's name, REASON strerror of its error); each makes the
// run's status 1.
enum class ItemKind {
  file,  // a file to search: open it with open_item
  // "cannot read directory NAME: REASON": it could not be opened or read to
  // the end; none of its entries is given, and the walk goes on.
  cannot_read_directory,
  cannot_open_file,  // "cannot open file NAME: REASON"
  file_not_found,    // "file NAME not found"
  cannot_read_file,  // "cannot read file NAME: REASON": the list itself; the last item
};

// An open directory, closed when the last item that refers to it is released.
struct OpenDirectory {
  explicit OpenDirectory(int descriptor) : fd(descriptor) {}
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  ~OpenDirectory();
  int fd;
};

struct SourceItem {
  ItemKind kind = ItemKind::file;
  // Display name: the root joined with the path below it by "/" (a root
  // that ends in "/" gets no second one), or the listed name as given. May hold any byte but NUL,
  // and may be longer than PATH_MAX.
  std::string name;
  int error = 0;  // errno for the messages that have a REASON
  // A walked entry: the directory that holds it (reference-counted, the
  // counts are atomic) and where its own name starts in `name`. Null for a
  // listed file or a root that is a file: those are opened by `name`.
  std::shared_ptr<const OpenDirectory> directory;
  std::size_t entry_offset = 0;
};

enum class OpenStatus {
  opened,
  skipped,  // a walked entry that is no longer a regular file: nothing to print
  failed,   // print "cannot open file NAME: REASON", status 1
};

struct OpenResult {
  OpenStatus status;
  int fd;     // for opened; the caller closes it
  int error;  // errno for failed
};

// Opens a file item for reading. Walked entries are opened without following
// links and without blocking, and kept only if they are still regular files;
// listed files (and a root that is a file) are opened like the single file of
// a plain run, so a listed FIFO or device is read.
OpenResult open_item(const SourceItem& item);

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

// A directory's place in the walk: the serial number of its root, then the
// index of the entry taken at each level on the way down. Keys compare
// (lexicographically) in the order the walk enters directories.
using DirectoryKey = std::vector<std::uint64_t>;

struct Level {
  Listing listing;
  std::size_t next = 0;         // first entry not visited yet
  std::size_t path_length = 0;  // length of this directory's display name
  DirectoryKey key;
};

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
  // List reading, in fixed blocks.
  int list_fd = -1;
  bool list_owned = false;  // the list was opened here (not standard input)
  bool list_done = false;
  std::vector<char> block;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
  std::string partial;  // a name split across blocks
  // The walk: the open directories from the top down, and the display name
  // of the deepest.
  std::vector<detail::Level> levels;
  std::string path;
  std::vector<char> entry_buffer;  // getdents64 records
  std::uint64_t roots_entered = 0;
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

}  // namespace dapt::walk
