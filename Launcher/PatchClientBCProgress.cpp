#include "Launcher/PatchClientBC.h"

namespace {

// The total progress when a package of the batch starts: the share of the
// packages already done; 0 when none is.
uint32_t PackageStartPercent(uint32_t packages, uint32_t unfinished) {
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

void PatchClientBC::OnBatchPackageStarted(const std::string& /*package*/, uint32_t packages, uint32_t unfinished) {
    if (packages > 1) OnReportTotalProgressToUI(PackageStartPercent(packages, unfinished));
}

void PatchClientBC::OnBatchPackageProgress(const std::string& /*package*/, uint32_t packages, uint32_t percent) {
    if (packages == 1) OnReportTotalProgressToUI(percent);
}

void PatchClientBC::OnBatchFileStarted(const std::string& file) { OnReportFileProgressToUI(file, 0); }

void PatchClientBC::OnBatchFileCurrent(const std::string& file) { OnReportFileDone(file); }

void PatchClientBC::OnBatchFileFailed(const std::string& file, uint32_t retries) {
    OnReportFileProgressToUI(file, retries);
}

void PatchClientBC::OnBatchFileDone(const std::string& file) { OnReportFileProgressToUI(file, 100); }
