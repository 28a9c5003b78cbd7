/*
 * Duplicates a download request and resets its failure counters, leaving every other field as it
 * was.
 */
#include "Launcher/Patching/HttpFileRequest.h"

#include <new>

CountedRef<HttpFileRequest> HttpFileRequest::Copy() const {
    // The cast picks the fields constructor, so the RefCounted base starts fresh instead of being
    // copied.
    return CountedRef<HttpFileRequest>(new (std::nothrow) HttpFileRequest(static_cast<const HttpFileRequestFields&>(*this)));
}

void HttpFileRequest::ClearFailures() {
    connectionFailures = 0;
    transferFailures = 0;
    fileFailures = 0;
    verificationFailures = 0;
}
