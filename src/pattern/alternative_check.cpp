#include "pattern/alternative_check.hpp"

namespace dapt {
namespace {

// Do the items from `item` up to `stop` match from `at`? Every branch of a
// group takes the same bytes, so a group passes on by that much whichever
// branch fits.
bool items_fit(const AlternativeChecks& checks, int item, int stop, const std::uint8_t*& at) {
  while (item != stop) {
    const CheckItem& it = checks.items[static_cast<std::size_t>(item)];
    switch (it.kind) {
      case CheckItemKind::byte:
        if (!byte_set_has(checks.sets[static_cast<std::size_t>(it.value)], *at)) return false;
        ++at;
        break;
      case CheckItemKind::skip:
        at += it.value;
        break;
      case CheckItemKind::group: {
        const std::uint8_t* after = at;
        bool any = false;
        for (int b = 0; b < it.count && !any; ++b) {
          after = at;
          any = items_fit(
              checks,
              checks
                  .branch_firsts[static_cast<std::size_t>(it.first) + static_cast<std::size_t>(b)],
              it.next, after);
        }
        if (!any) return false;
        at = after;
        break;
      }
    }
    item = it.next;
  }
  return true;
}

}  // namespace

bool alternatives_fit(const AlternativeChecks& checks, int c, const std::uint8_t* at) {
  // The group item's own next is CHECK_STOP.
  return items_fit(checks, checks.checks[static_cast<std::size_t>(c)].group, CHECK_STOP, at);
}

}  // namespace dapt
