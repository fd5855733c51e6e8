// What the command line says about an item: the message of its result or
// of a message item of the source, and the check of the file argument.
#pragma once

#include <cstddef>
#include <span>

#include "print/diagnostic.hpp"
#include "search/search_item.hpp"
#include "walk/file_source.hpp"

namespace dapt {

// Checks the file argument (the one file, the root or the list) and gets
// `source` ready; false after reporting why it cannot be used.
bool start_items(walk::FileSource& source, const walk::SourceOptions& options);

// The message an item's result gives: its text (taking the name, and the
// reason when `error` is not 0), or null for none; `fails` when it makes
// the run's status 1.
struct ItemMessage {
  const char* format = nullptr;
  int error = 0;
  bool fails = false;
};

ItemMessage item_message(const SearchRun& run, const ItemResult& result);

// The message a message item of the source stands for.
ItemMessage source_message(const walk::SourceItem& item);

// Composes `message` about `name` into `line`; returns its length.
std::size_t compose_item_message(std::span<char, DIAGNOSTIC_LINE_CAPACITY> line,
                                 const ItemMessage& message, const char* name);

// Reports `message` about `name` on standard error now.
void report_item_message(const ItemMessage& message, const char* name);

}  // namespace dapt
