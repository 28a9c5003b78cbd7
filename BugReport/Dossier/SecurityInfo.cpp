// The security products of the system, written to "Security.txt".

#include "BugReport/Dossier/DossierExports.h"

bool GetSecurityInfo() {
    // This build has no security-centre source: no file, false.
    return false;
}

void OutputSecurityInfo(bool /*oldNamespace*/, bool /*firewall*/) {
    // Without an open "Security.txt" nothing is written.
}
