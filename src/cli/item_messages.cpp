/*
 * Chooses the message for a start that failed, for a searched item's result, or for an item the
 * source reports in place of a file. The two mapping functions print nothing: they return a
 * format, an error number and whether the run fails. The caller then hands that to
 * compose_item_message for a line of text, or to report_item_message to have it reported at once.
 * A null format means there is nothing to say.
 */
#include "cli/item_messages.hpp"

#include <cstring>

#include "cli/arguments.hpp"
#include "cli/messages.hpp"

namespace dapt {

bool start_items(walk::FileSource& source, const walk::SourceOptions& options) {
  const walk::StartResult start = walk::start_source(source, options);
  switch (start.status) {
    case walk::StartStatus::ready:
      return true;
    case walk::StartStatus::not_found:
      report_not_found(options.name, options.recurse);
      return false;
    case walk::StartStatus::cannot_open:
      diagnose(msg::CANNOT_OPEN_FILE, options.name, std::strerror(start.error));
      return false;
  }
  // A status outside the cases above counts as a failed start.
  return false;
}

ItemMessage item_message(const SearchRun& run, const ItemResult& result) {
  switch (result.status) {
    case ItemStatus::cannot_open:
      return {msg::CANNOT_OPEN_FILE, result.error, true};
    case ItemStatus::is_output:
      // Among many files it is left out; as the one file it ends the run.
      if (run.single) return {msg::INPUT_IS_OUTPUT, 0, true};
      return {msg::INPUT_IS_OUTPUT_SKIPPED, 0, false};
    case ItemStatus::cannot_read:
      return {msg::CANNOT_READ_FILE, result.error, true};
    case ItemStatus::vanished:
      return {msg::VANISHED, 0, false};
    // These give no message: they fall to the empty result below, whose null format says so.
    case ItemStatus::skipped:
    case ItemStatus::searched:
    case ItemStatus::stopped:
    case ItemStatus::deferred:
      break;
  }
  return {};
}

// `fails` is true where a file, a folder or a line of the list could not be used; links, repeats
// and vanished items leave the run's status as it is.
ItemMessage source_message(const walk::SourceItem& item) {
  switch (item.kind) {
    case walk::ItemKind::cannot_read_directory:
      return {msg::CANNOT_READ_DIRECTORY, item.error, true};
    case walk::ItemKind::cannot_open_file:
      return {msg::CANNOT_OPEN_FILE, item.error, true};
    case walk::ItemKind::file_not_found:
      return {msg::FILE_NOT_FOUND, 0, true};
    case walk::ItemKind::cannot_read_file:
      return {msg::CANNOT_READ_FILE, item.error, true};
    case walk::ItemKind::vanished:
      return {msg::VANISHED, 0, false};
    case walk::ItemKind::broken_link:
      return {msg::BROKEN_LINK, 0, false};
    case walk::ItemKind::loop_of_links:
      return {msg::LOOP_OF_LINKS, 0, false};
    case walk::ItemKind::link_loop:
      return {msg::LINK_LOOP, 0, false};
    case walk::ItemKind::link_repeat:
      return {msg::LINK_REPEAT, 0, false};
    case walk::ItemKind::folder_repeat:
      return {msg::FOLDER_REPEAT, 0, false};
    case walk::ItemKind::list_line_too_long:
      return {msg::LIST_LINE_TOO_LONG, 0, true};
    case walk::ItemKind::list_line_with_nul:
      return {msg::LIST_LINE_WITH_NUL, 0, true};
    case walk::ItemKind::file:
      break;
  }
  return {};
}

std::size_t compose_item_message(std::span<char, DIAGNOSTIC_LINE_CAPACITY> line,
                                 const ItemMessage& message, const char* name) {
  // `error` decides how many arguments the format gets: the name alone at 0, otherwise the name
  // and the reason. A new message must pair its format with `error` accordingly.
  return message.error != 0
             ? compose_diagnostic(line, message.format, name, std::strerror(message.error))
             : compose_diagnostic(line, message.format, name);
}

void report_item_message(const ItemMessage& message, const char* name) {
  if (message.error != 0) {
    diagnose(message.format, name, std::strerror(message.error));
  } else {
    diagnose(message.format, name);
  }
}

}  // namespace dapt
