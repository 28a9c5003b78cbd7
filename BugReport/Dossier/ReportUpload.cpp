/*
 * Posts a bug report as a multipart form over HTTP and tells from the status code whether it was
 * accepted. SendBugReportData checks host and path, takes a boundary from the clock, and opens
 * session, connection and request in that order, since each handle is made from the one before. It
 * then loads the package into memory and has ReportBody frame it together with the text fields.
 * Header and body must carry the same boundary, or the receiver cannot split the parts. The
 * connect step goes through a replaceable call guarded by a mutex.
 */
#include "BugReport/Dossier/ReportUpload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/FileLayer/FileDisk.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace {

constexpr uint16_t kDefaultPort = 80;

// The order must match the values array in ReportBody, which pairs the two by index. The blank
// line ending each head separates it from the value.
const char* const kFieldHeads[7] = {
    "Content-Disposition: form-data; name=\"Product\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"Version\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"Email\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"Account\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"AddlInfo\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"Flags\"\r\n\r\n",
    "Content-Disposition: form-data; name=\"BugDesc\"\r\n\r\n",
};

std::mutex g_connectLock;
ReportConnectCall g_connect;

// Building a std::string from a null pointer is undefined, so a field left null is sent as empty
// text.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// QV_REPORT_PORT, read at each call, else 80.
INTERNET_PORT ReportPort() {
    const char* value = std::getenv("QV_REPORT_PORT");
    if (value == nullptr || *value == '\0') return kDefaultPort;
    char* end = nullptr;
    const unsigned long port = std::strtoul(value, &end, 10);
    // The whole text must be a number in range: "8080" is used, while "8080x", "0" and "70000"
    // fall back to 80.
    return (*end == '\0' && port >= 1 && port <= 65535) ? static_cast<INTERNET_PORT>(port) : kDefaultPort;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed and count as control
// characters, so UTF-8 text would be refused.
bool IsControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

// Host and path come from the INI file and go into a URL: a host is one
// name, a path holds no blank or control character.
bool SafeHost(const char* host) {
    if (host == nullptr || *host == '\0') return false;
    for (const char* c = host; *c != '\0'; ++c)
        if (IsControlOrBlank(*c) || std::strchr("/@?#", *c) != nullptr) return false;
    return true;
}

bool SafePath(const char* path) {
    // An empty path passes, unlike an empty host; only null and the characters tested below are
    // refused.
    if (path == nullptr) return false;
    for (const char* c = path; *c != '\0'; ++c)
        if (IsControlOrBlank(*c)) return false;
    return true;
}

HINTERNET Connect(HINTERNET internet, const char* host, INTERNET_PORT port) {
    ReportConnectCall call;
    {
        std::lock_guard<std::mutex> guard(g_connectLock);
        // The call is copied under the lock and run after its release, so a slow connect does not
        // block SetReportConnectCall, and the call may itself use that function.
        call = g_connect;
    }
    if (call) return call(internet, host, port);
    return InternetConnectA(internet, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
}

}  // namespace

std::string ReportBoundary(uint64_t seconds) {
    char text[32];
    // The precision pads with zeros, so the boundary has a fixed length of 25 characters:
    // 1700000000 seconds ends in "6553f100".
    std::snprintf(text, sizeof text, "BugReportBoundary%8.8x", static_cast<unsigned>(seconds & 0xFFFFFFFFu));
    return text;
}

std::string ReportBody(const std::string& boundary, const BugData& record, const char* package, size_t size) {
    const std::string delimiter = "--" + boundary + "\r\n";
    const char* const values[7] = {record.Product,  record.Version, record.Email,  record.Account,
                                   record.AddlInfo, record.Flags,   record.BugDesc};
    std::string body = delimiter;
    for (int i = 0; i < 7; ++i) body += kFieldHeads[i] + Text(values[i]) + "\r\n" + delimiter + delimiter;
    body += "Content-Disposition: form-data; name=\"Attachment\"; filename=\"" + Text(record.Attachment) + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n";
    body += "Content-Transfer-Encoding: binary\r\n\r\n";
    // Reserving here lets the package and the closing part be added without copying a large body
    // again. With a 25-character boundary the closing text takes 117 bytes, within the 128 set
    // aside.
    body.reserve(body.size() + size + 128);
    // Appending by length keeps zero bytes inside the package; with size 0 the pointer may be null
    // and is not read.
    if (size > 0) body.append(package, size);
    body += "\r\n" + delimiter;
    body += "Content-Disposition: form-data; name=\"submit\"\r\n\r\n";
    body += "Submit\r\n" + delimiter;
    return body;
}

void SetReportConnectCall(ReportConnectCall call) {
    std::lock_guard<std::mutex> guard(g_connectLock);
    g_connect = std::move(call);
}

bool SendBugReportData(const BugData& record, const char* host, const char* path) {
    if (!SafeHost(host) || !SafePath(path)) return false;
    const std::string boundary = ReportBoundary(QV_OS::GetWallTimeMs() / 1000);
    const std::string header = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";

    HINTERNET session = InternetOpenA("Courier", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (session == nullptr) return false;
    HINTERNET connection = Connect(session, host, ReportPort());
    if (connection == nullptr) {
        InternetCloseHandle(session);
        return false;
    }
    const char* accept[] = {"*/*", nullptr};
    HINTERNET request = HttpOpenRequestA(connection, "POST", path, nullptr, nullptr, accept, 0, 0);
    if (request == nullptr) {
        InternetCloseHandle(session);
        InternetCloseHandle(connection);
        return false;
    }
    // A package that cannot be read goes out as an empty file part.
    uint32_t size = 0;
    uint8_t* package = FileDisk::LoadFile(Text(record.Attachment).c_str(), &size, nullptr);
    const std::string body =
        ReportBody(boundary, record, reinterpret_cast<const char*>(package), package != nullptr ? size : 0);
    // The body holds its own copy of the bytes by now, so the buffer can go before the send. free
    // accepts the null of a failed load.
    std::free(package);

    bool accepted = false;
    // Success here means that an answer came back, not that the server took the report; the status
    // code decides that.
    if (HttpSendRequestA(request, header.c_str(), static_cast<int32_t>(header.size()), body.data(),
                         static_cast<uint32_t>(body.size()))) {
        char statusText[1024];
        uint32_t length = sizeof statusText;
        HttpQueryInfoA(request, HTTP_QUERY_STATUS_TEXT, statusText, &length, nullptr);
        uint32_t status = 0;
        // The length is both input and output: the query above has changed it, so it must be set
        // to the number's size again.
        length = sizeof status;
        accepted = HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                                  nullptr) &&
                   status >= 200 && status <= 299;
    }
    InternetCloseHandle(session);
    InternetCloseHandle(connection);
    InternetCloseHandle(request);
    return accepted;
}
