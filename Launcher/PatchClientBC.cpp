#include "Launcher/PatchClientBC.h"

#include "Launcher/LaunchOptions.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {
constexpr char kCategory[] = "CORE_PATCH_CLNT";
}  // namespace

PatchClientBC::PatchClientBC(bool keepName) : m_keepName(keepName) {}

PatchClientBC::~PatchClientBC() = default;

void PatchClientBC::InitializePatchClient(const std::string& /*appStartValueName*/, const LaunchOptions& /*options*/) {}

bool PatchClientBC::Start(const std::string& /*userName*/, const std::string& /*password*/) {
    if (m_state != ST_Ready && m_state != ST_Completed) {
        QV_LOG(LL_Error, kCategory, "PatchClient::Start", "PatchClient::Start: Wrong state");
        return false;
    }
    return true;
}

bool PatchClientBC::Stop() {
    QV_LOG(LL_Status, kCategory, "PatchClient::Stop", "PatchClient::Stop");
    m_state = ST_UserStopping;
    // No login session and no patcher run under this class: nothing is left
    // to stop, so the stop has ended.
    OnPCUserStopped();
    return true;
}

void PatchClientBC::ChangeLocale(const std::string& /*code*/) {}

std::string PatchClientBC::GetRunningBankFolder() const { return std::string(); }

void PatchClientBC::OnPCUserStopped() { Quit(); }

void PatchClientBC::OnDisplayErrorMessage(uint32_t /*code*/) {}

void PatchClientBC::Quit() {}

void PatchClientBC::ShowLoginControls() {}

void PatchClientBC::ShowProgressControls() {}
