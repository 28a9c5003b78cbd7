#pragma once
// The report upload behind SendBugReportData (inside the library, not
// exported): the request body, and a seam through which tests see the
// connect call.

#include <functional>
#include <string>

#include "Platform/WinCompat/inet/WinInet.h"

struct BugData;

// The boundary text for a time in seconds since 1970: "BugReportBoundary"
// and the time's low 32 bits as eight lower-case hexadecimal digits.
std::string ReportBoundary(uint64_t seconds);
// The whole body for the boundary, the record and the package's bytes.
std::string ReportBody(const std::string& boundary, const BugData& record, const char* package, size_t size);

// Replaces InternetConnectA for the upload (empty: the real call again).
using ReportConnectCall = std::function<HINTERNET(HINTERNET internet, const char* host, INTERNET_PORT port)>;
void SetReportConnectCall(ReportConnectCall call);
