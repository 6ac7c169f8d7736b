// The rows of a large fleet shared out among threads, for the looks the
// checks take before the workers are forked (the threads end before then).
#ifndef VELMORA_BATCH_ROW_SLICES_H
#define VELMORA_BATCH_ROW_SLICES_H

#include <cstddef>
#include <functional>

// Fleets from this many rows on are looked at by a thread per job.
constexpr std::size_t ROWS_PER_THREAD = 128;

// How many slices the uiRows rows are cut into for iJobs jobs: one per job,
// as far as each gets ROWS_PER_THREAD rows; at least one.
std::size_t uiRowSlices(std::size_t uiRows, int iJobs);

// Calls fnSlice(uiFirst, uiEnd, uiSlice) for each of the uiSlices slices of
// the uiRows rows, in table order (slice 0 from row 0), each slice in a
// thread of its own, the first in the calling thread; returns when all are
// done. Where no more threads can be started, the calling thread does the
// slices left. fnSlice must not throw, and slices must not write to shared
// state but their own.
void vForRowSlices(std::size_t uiRows, std::size_t uiSlices,
                   const std::function<void(std::size_t uiFirst, std::size_t uiEnd, std::size_t uiSlice)>& fnSlice);

#endif
