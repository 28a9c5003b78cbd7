// The report upload.

#include "BugReport/Dossier/DossierExports.h"

bool SendBugReportData(const BugData& /*record*/, const char* /*host*/, const char* /*path*/) {
    // This build has no upload: the result is false, as for a server that
    // cannot be reached.
    return false;
}
