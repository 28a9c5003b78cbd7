/*
 * Splits one wall-clock reading into seconds and leftover milliseconds, so both fields name the
 * same instant.
 */
#include "Platform/QVNetwork/libSession/SessionInfo.h"

#include "Platform/QVCommon/libKal/QVOS.h"

SessionInfo::SessionInfo() {
    const uint64_t now = QV_OS::GetWallTimeMs();
    creationSeconds = static_cast<uint32_t>(now / 1000);
    creationMilliseconds = static_cast<uint32_t>(now % 1000);
}
