// Files: the directory-entry lookup, open for binary reading, a read that
// fills whole blocks, and close. Errors come back as errno values; nothing
// here prints.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dapt::platform {

enum class EntryKind {
  missing,    // no such entry (ENOENT, ENOTDIR)
  directory,  // an existing directory (symbolic links followed)
  other,      // anything else that exists: file, device, FIFO, socket
  failed,     // the lookup failed for another reason (EACCES, ELOOP...)
};

struct EntryLookup {
  EntryKind kind;
  int error;  // errno when the lookup failed, 0 otherwise
};

EntryLookup lookup_entry(const char* name);

// Looks up a file name the user gave: one that holds "*" or "?" (a shell
// pattern that matched nothing) is missing without a look; links are
// followed.
EntryLookup lookup_user_name(const char* name);

struct OpenResult {
  int fd;     // -1 on failure
  int error;  // errno on failure, 0 on success
};

// open(2) and openat(2) through the seam, retried while interrupted: the
// descriptor, or -1 with errno.
int open_retrying(const char* path, int flags);
int openat_retrying(int dir_fd, const char* name, int flags);

// Opens `name` read-only. Bytes are delivered exactly as stored. A name of
// standard input (/dev/stdin, /proc/self/fd/0) when the parent left it
// closed opens to a copy of descriptor 0, which fails to read as "-" does.
OpenResult open_for_reading(const char* name);

// Notes that descriptor 0 was closed at start and what was put in its place
// (/dev/null, opened write-only): a name of standard input would open that
// afresh and read as empty. hold_standard_descriptors calls it.
void note_closed_standard_input();

// The standard descriptors, as open files.
inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;

// True when `fd` is open on a terminal.
bool is_terminal(int fd);

// True when `name` resolves to the very file that `fd` has open (device and
// inode), as "/dev/stdin" does for standard input.
bool names_open_file(const char* name, int fd);

// True when `a` and `b` resolve to the same file (device and inode) and it
// is no regular file (a FIFO, a device, a socket): what one reads of it
// the other never gets.
bool names_same_stream(const char* a, const char* b);

// What `fd` has open when it is a stream, no regular file or directory (a
// pipe, a FIFO, a device, a socket): what one reader takes of it another
// never gets. `stream` is false otherwise, or when it cannot be looked at.
struct StreamId {
  bool stream = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

StreamId stream_id(int fd);

// True when `name` resolves to the stream `id`.
bool names_stream(const char* name, const StreamId& id);

// A stream read already, or being read, that the names looked up from now
// on are checked against at no cost beyond the look-up's own: one that
// resolves to it looks up as failed with TAKEN_STREAM (a list of files
// read from standard input that names it again, as /dev/stdin). A stream
// of {} (not a stream) ends the watch. Set it on the thread that looks
// names up, or before the threads that do start.
inline constexpr int TAKEN_STREAM = ESPIPE;
void watch_taken_stream(const StreamId& stream);

// What an open file is, as far as a search needs to know: whether it is a
// regular file, and which (device and inode).
struct FileId {
  bool regular = false;  // false too when it could not be looked at
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // of a regular file, when it was looked at
};

FileId file_id(int fd);

// True when `a` and `b` are the same regular file.
bool same_regular_file(const FileId& a, const FileId& b);

// Whether the regular files of the filesystem `fd` is on give a read
// fewer bytes than it asks for only at their end: those whose reads come
// from the page cache (ext2-4, XFS, Btrfs, F2FS, tmpfs, ramfs, overlays of
// them). Not /proc, /sys, FUSE or network filesystems, whose files may come
// a piece at a time; false too when it cannot be told.
bool short_reads_end_files(int fd);

// Hints that the file will be read front to back once.
void advise_sequential(int fd);

struct ReadResult {
  std::size_t count;  // bytes delivered into the block; 0 with error 0: end of file
  int error;          // errno of a failed read, 0 otherwise
};

// One read(2) into `block`, retrying interrupted calls. It returns what the
// file has ready, so input that comes slowly can be used as it comes. A
// descriptor left non-blocking is waited on with poll(2) until it has data.
ReadResult read_some(int fd, std::span<std::uint8_t> block);

// One pread(2) of `block` at `offset`, retrying interrupted calls; 0 bytes
// with error 0: the file ends at or before `offset` (as it does before any
// offset too large for pread).
ReadResult read_at(int fd, std::span<std::uint8_t> block, std::uint64_t offset);

// Moves the input of `fd` on by `count` bytes: by lseek(2) where it can be
// positioned, by reading and dropping the bytes (through `space`) where it
// cannot (a pipe). An input that ends first is no error; errno of a failed
// read otherwise.
int skip_input(int fd, std::uint64_t count, std::span<std::uint8_t> space);

void close_file(int fd);

}  // namespace dapt::platform
