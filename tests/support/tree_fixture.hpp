// Building and removing fixture trees that may be deeper than PATH_MAX:
// everything is done relative to open directory descriptors.
#pragma once

#include <string>
#include <string_view>

namespace dapt::testing {

// Removes everything under the open directory `dir_fd`, however deep, and
// whatever the modes of its folders.
void empty_directory(int dir_fd);

// Writes a file under `dir_fd` that holds `contents` (a failed GoogleTest
// assertion if it cannot).
void write_at(int dir_fd, const std::string& name, const std::string& contents);

// Makes a chain of `levels` folders named `name` under `dir_fd` and returns
// an open descriptor on the deepest.
int make_chain(int dir_fd, const std::string& name, int levels);

// `levels` times `name` and "/".
std::string deep_path(const std::string& name, int levels);

// A file in memory holding `bytes`, open for reading and writing (a failed
// GoogleTest assertion if it cannot be made).
int memory_file(std::string_view bytes);

// The whole contents of the file at `path` ("" if it cannot be read).
std::string read_file(const std::string& path);

}  // namespace dapt::testing
