/*
 * Turns patch state changes and batch callbacks into the progress texts and percentages of the UI.
 * State changes first set up the progress display and are then passed on as they are. Batch
 * callbacks feed two bars: the file bar follows single files, while the total bar follows either
 * the package count or the one package's own percentage, depending on the batch size.
 */
#include "Launcher/PatchClientBC.h"

namespace {

// The total progress when a package of the batch starts: the share of the
// packages already done; 0 when none is.
uint32_t PackageStartPercent(uint32_t packages, uint32_t unfinished) {
    // The second test also keeps the unsigned subtraction below from wrapping. With 4 packages and
    // 3 unfinished the result is 1 * 100 / 4 = 25.
    if (packages == 0 || unfinished >= packages) return 0;
    return (packages - unfinished) * 100 / packages;
}

}  // namespace

void PatchClientBC::OnPCStateChange(PatchClientState state) {
    switch (state) {
        case ST_VerifyingUser: ShowProgressControls(); break;
        case ST_LeadCopying: OnReportFileProgressToUI("Backing up files...", 50); break;
        case ST_LeadPatching:
        case ST_GamePatching: OnReportFileDone(std::string()); break;
        default: break;
    }
    OnReportPatchingStateToUI(state);
}

void PatchClientBC::ReportPackageStarted(uint32_t packages, uint32_t unfinished) {
    // A batch of one is left to ReportPackageProgress, so the two never both move the total bar.
    if (packages > 1) OnReportTotalProgressToUI(PackageStartPercent(packages, unfinished));
}

void PatchClientBC::ReportPackageProgress(uint32_t packages, uint32_t percent) {
    // In a larger batch this percentage covers one package only and would make the total jump back
    // at each new package.
    if (packages == 1) OnReportTotalProgressToUI(percent);
}

void PatchClientBC::OnBatchPackageStarted(const char* /*name*/) {
    BatchPatcher& batch = GetBatchPatcher();
    // The started package has left its queue and is in progress.
    const size_t unfinished = batch.PriorityQueue().size() + batch.NormalQueue().size() + 1;
    ReportPackageStarted(static_cast<uint32_t>(batch.GetPackageCount()), static_cast<uint32_t>(unfinished));
}

void PatchClientBC::OnBatchPackageProgress(const char* /*name*/, uint32_t percent) {
    ReportPackageProgress(static_cast<uint32_t>(GetBatchPatcher().GetPackageCount()), percent);
}

void PatchClientBC::OnBatchFileStarted(const char* name) { OnReportFileProgressToUI(name, 0); }

void PatchClientBC::OnBatchFileCurrent(const char* name) { OnReportFileDone(name); }

void PatchClientBC::OnBatchFileFailed(const char* name, uint32_t retries) { OnReportFileProgressToUI(name, retries); }

void PatchClientBC::OnBatchFileDone(const char* name) { OnReportFileProgressToUI(name, 100); }
