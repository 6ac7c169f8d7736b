// The state of one fleet run.

#include "batch/batch_run.h"

#include <unistd.h>

#include "common/protected_files.h"

void vReleaseRun(BATCH_RUN* pstRun) {
    vWipe(&pstRun->cx, sizeof pstRun->cx);
    vWipe(&pstRun->cxDiff, sizeof pstRun->cxDiff);
    vWipe(&pstRun->cxDiffOld, sizeof pstRun->cxDiffOld);
    vWipe(&pstRun->cxDigest, sizeof pstRun->cxDigest);
    std::vector<KNOWN_PROFILE>().swap(pstRun->vKnown);
    pstRun->bHaveKey = false;
    pstRun->xTemplate.reset();
    pstRun->xSchema.reset();
    pstRun->stRows = DEVICE_TABLE();
    pstRun->stColumns = COLUMN_MAP();
    std::string().swap(pstRun->sTemplate);
    std::vector<PROTECTED_FILE>().swap(pstRun->vReadFiles);
    pstRun->stPlaces.vClose();
    vClearRunInputs();
}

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
