// The descriptors a many-files run may spend on directories.
//
// Every directory the walk, its read-ahead or a queued file holds open
// costs one descriptor of the process's limit on open files. The budget
// is that limit less what the process held at the start, a few spare, and
// one for each worker's open file, so the workers always find one for the
// file they search. A unit is taken before a directory is opened and given
// back when it is closed (by ~OpenDirectory).
//
// The walk waits when the budget is spent, after closing the shallowest
// directories it holds (reopened when it comes back to them): the queued
// files give theirs back as workers reach them. The read-ahead never waits:
// it takes units only while a quarter of the budget is left, and leaves a
// directory it cannot open to the walk.
#pragma once

#include <cstddef>

namespace dapt::walk::detail {

// Sets the budget for a run that searches up to `workers` files at once.
// Returns the workers that fit in the limit (at least 1).
int set_descriptor_budget(int workers);

// Takes a unit for the walk; false when the budget is spent.
bool try_take_descriptor();

// Takes a unit for the read-ahead; false when less than its share is left.
bool try_take_ahead_descriptor();

void give_back_descriptor();

// Waits until a unit comes back; false once the waits are abandoned.
bool wait_for_descriptor();

// An open failed for want of descriptors although the budget had room: the
// budget becomes what is held now. False when at most one is held (the
// directory the caller opens in), so that there is nothing to wait for.
bool shrink_descriptor_budget();

// Ends every wait, now and later, until the next set_descriptor_budget.
void abandon_descriptor_waits();

}  // namespace dapt::walk::detail
