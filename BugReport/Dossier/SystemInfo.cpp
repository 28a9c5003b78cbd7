// The display diagnostics and the clean-up of crash dumps.

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Platform/QVCommon/libKal/DirectoryListing.h"

bool CreateDXDiagLog() {
    // This build has no display diagnostics: the result is false, as when
    // the diagnostics tool is missing.
    return false;
}

void DeleteOldDumps() {
    // The find rule matches letters without case, so "B.DMP" goes too; a
    // read-only dump is kept for every user, root included.
    const DirectoryListing listing("./*.dmp", true, true);
    for (const DirectoryListing::FileEntry& entry : listing.files) FileDisk::Delete(entry.name.c_str(), false);
}
