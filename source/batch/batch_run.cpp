// The state of one fleet run.

#include "batch/batch_run.h"

#include <unistd.h>

#include "common/protected_files.h"

void vReleaseRun(BATCH_RUN* pstRun) {
    vWipe(&pstRun->cx, sizeof pstRun->cx);
    vWipe(&pstRun->cxDiff, sizeof pstRun->cxDiff);
    vWipe(&pstRun->cxDiffOld, sizeof pstRun->cxDiffOld);
    vWipe(&pstRun->cxDigest, sizeof pstRun->cxDigest);
    // Swapping with an empty temporary frees the memory now; clear() would keep the capacity.
    std::vector<KNOWN_PROFILE>().swap(pstRun->vKnown);
    // Goes with the wipe of cx above: the flag must not outlive the schedule.
    pstRun->bHaveKey = false;
    std::vector<RUN_TEMPLATE>().swap(pstRun->vTemplates);
    std::vector<std::uint16_t>().swap(pstRun->vuiRowTemplate);
    pstRun->stRows = DEVICE_TABLE();
    std::vector<PROTECTED_FILE>().swap(pstRun->vReadFiles);
    pstRun->stPlaces.vClose();
    vClearRunInputs();
}

// Counts flags, not rows: true, false, true gives 2, however many rows share a template.
std::size_t uiTemplatesInUse(const BATCH_RUN& stRun) {
    std::size_t uiCount = 0;
    for (const RUN_TEMPLATE& stTemplate : stRun.vTemplates) uiCount += stTemplate.bInUse ? 1 : 0;
    return uiCount;
}

// Runs again in the destructor after vReleaseRun, so each handle list is emptied once closed: a
// second close could hit a reused descriptor number.
void OUTPUT_PLACES::vClose() {
    for (const int iFd : viDirFds) close(iFd);
    std::vector<int>().swap(viDirFds);
    for (const int iFd : viLockFds) close(iFd);
    std::vector<int>().swap(viLockFds);
    std::vector<std::uint32_t>().swap(vuiRowDir);
    std::vector<bool>().swap(vbExisted);
    std::vector<bool>().swap(vbHeldSomething);
    std::vector<bool>().swap(vbWasLink);
    std::unordered_map<std::size_t, std::string>().swap(mLinkTargets);
}
