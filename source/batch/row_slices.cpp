// The rows of a large fleet shared out among threads.

#include "batch/row_slices.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

std::size_t uiRowSlices(std::size_t uiRows, int iJobs) {
    return std::max<std::size_t>(
        1, std::min<std::size_t>(static_cast<std::size_t>(std::max(iJobs, 1)), uiRows / ROWS_PER_THREAD));
}

void vForRowSlices(std::size_t uiRows, std::size_t uiSlices,
                   const std::function<void(std::size_t uiFirst, std::size_t uiEnd, std::size_t uiSlice)>& fnSlice) {
    auto vSlice = [&](std::size_t ui) { fnSlice(ui * uiRows / uiSlices, (ui + 1) * uiRows / uiSlices, ui); };
    std::vector<std::thread> vThreads;
    std::size_t uiStarted = 0;  // the slices given to threads, from the second
    try {
        for (std::size_t ui = 1; ui < uiSlices; ++ui) {
            vThreads.emplace_back(vSlice, ui);
            uiStarted = ui;
        }
    } catch (const std::system_error&) {
        // No more threads: this one does the rest.
    }
    vSlice(0);
    for (std::thread& thread : vThreads) thread.join();
    for (std::size_t ui = uiStarted + 1; ui < uiSlices; ++ui) vSlice(ui);
}
