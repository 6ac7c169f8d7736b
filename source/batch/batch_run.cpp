// The state of one fleet run.

#include "batch_run.h"

void vReleaseRun(BATCH_RUN* pstRun) {
    vWipe(&pstRun->cx, sizeof pstRun->cx);
    pstRun->bHaveKey = false;
    pstRun->xTemplate.reset();
    pstRun->xSchema.reset();
    pstRun->stRows = ROWS();
    pstRun->stColumns = COLUMN_MAP();
    std::string().swap(pstRun->sTemplate);
    std::vector<bool>().swap(pstRun->vbOutputExisted);
}
