// Reading directories for the walk: by the walk itself, or ahead of it by
// helper threads.
//
// The walk offers the subdirectories of every directory it reads (helpers
// offer those of the directories they read) under the key of their place in
// the walk. Helpers always read the offered directory that comes first in the
// walk's order, and hold at most READ_AHEAD_LISTINGS listings read or being
// read and not yet taken. When the walk reaches a directory it takes its
// listing, waiting if a helper is reading it, and reads one that no helper
// has started on itself; everything offered before it in the walk's order
// is dropped then (it will not be asked for).
#pragma once

#include <vector>

#include "walk/file_source.hpp"

namespace dapt::walk::detail {

// Opens the directory `name` under `parent_fd` (a link is not followed
// unless `follow`) and reads it to the end into `listing`. `buffer` holds
// the getdents64 records. The caller has taken a unit of the descriptor
// budget: the directory keeps it, or it is given back when the open fails.
void read_directory_at(int parent_fd, const char* name, std::vector<char>& buffer, Listing& listing,
                       bool follow = false);

// Reads the directory open on `fd` (now the listing's, with its unit of the
// descriptor budget) to the end.
void read_open_directory(int fd, std::vector<char>& buffer, Listing& listing);

// Starts `threads` helper threads (1 to MAX_READ_AHEAD_THREADS). Folders
// that `globs` (if not null) leave out are not offered.
ReadAhead* start_read_ahead(int threads, const GlobSet* globs = nullptr);

// Offers the subdirectories of the directory at `key`, read to the end by
// the walk, but a first entry, which the walk enters next.
void offer_subdirectories(ReadAhead& read_ahead, const DirectoryKey& key, const Listing& listing);

// The listing of the directory at `key` when it was offered: false when it
// was not, or when a helper could not open it for want of descriptors (the
// walk then reads it itself and offers its subdirectories). When it was
// offered, `key` becomes the offer's node, the one its subdirectories'
// offers hang from.
bool take_listing(ReadAhead& read_ahead, DirectoryKey& key, Listing& listing);

}  // namespace dapt::walk::detail
