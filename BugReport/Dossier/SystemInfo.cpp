// The display diagnostics and the clean-up of crash dumps.

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"
#include "Platform/WinCompat/diagnostics/DisplayDiagnostics.h"

bool CreateDXDiagLog() {
    // Written in-process into the current folder; false (Courier's status
    // 3031) unless the file was written whole.
    return WriteDisplayDiagnostics("dxdiag.xml", "");
}

void DeleteOldDumps() {
    // The find rule matches letters without case, so "B.DMP" goes too; a
    // read-only dump is kept for every user, root included.
    const DirectoryListing listing("./*.dmp", true, true);
    for (const DirectoryListing::FileEntry& entry : listing.files) FileDisk::Delete(entry.name.c_str(), false);
}
