// The metrics query that rides on the launcher's pages and reports, the
// diagnostics it carries, and the login server's probe.

#include "Launcher/PatchInterface.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "Launcher/PatchClientConfig.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"
#include "Platform/WinCompat/registry/Registry.h"
#include "Platform/WinCompat/ui/UiLayer.h"

namespace {

// Collects facts about the machine, the installation and the download, and joins them into one
// query text that BuildMetricsQuery returns for a page address or a report. GenerateDiagnosticData
// fills the members that the query reads later (the never-run flag, install date and MAC text), so
// it has to run before a query is built for those fields to mean anything. Memory, processor,
// system and disk values are read afresh for each query. Download figures are differences against
// two marks kept in the object, so a query that asks for them also changes what the next one
// reports. The login server's probe stands apart and stores no result.
constexpr char kCategory[] = "PATCH_CLIENT";
// The address space of a 64-bit process.
constexpr uint64_t kAddressSpaceBytes = uint64_t{1} << 47;

struct OSShortCode {
    int code;
    const char* text;
};

// Keyed by the number QV_OS::GetOSVersion returns. The table is wider than the set VerifyOS
// accepts (0, 1 and 108 to 114), and a code without an entry is reported as "UN".
constexpr OSShortCode kOSShortCodes[] = {
    {0, "LI"},   {1, "OSX"},  {100, "LW"}, {101, "95"}, {102, "98"}, {103, "ME"}, {104, "NT"}, {105, "2K"},
    {106, "XP"}, {107, "03"}, {108, "VI"}, {109, "08"}, {110, "7"},  {111, "8"},  {112, "81"}, {113, "10"},
    {114, "FW"},
};

// A "Key:   1234 kB" line of a /proc status file, in bytes; 0 when absent.
uint64_t ProcKilobytes(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    const size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        // The colon must follow the key directly, so a key that is only the start of a longer one
        // does not match. strtoull skips the blanks and stops at the unit: "VmSize:   2048 kB"
        // gives 2048 * 1024 = 2097152.
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':') {
            return std::strtoull(line.c_str() + keyLength + 1, nullptr, 10) * 1024;
        }
    }
    return 0;
}

}  // namespace

std::string CPatchInterface::UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a byte above 127 would then give a negative index into
        // kHex. As unsigned, the byte 0xC3 splits into 12 and 3 and becomes "%C3".
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

const char* CPatchInterface::GetOSShortCode(int code) {
    for (const OSShortCode& entry : kOSShortCodes) {
        if (entry.code == code) return entry.text;
    }
    return "UN";
}

std::string CPatchInterface::GetMemoryText() {
    struct sysinfo info {};
    // The failure text keeps the same four keys with zeros, so the query has the same fields
    // either way.
    if (sysinfo(&info) != 0) return "PT,0,PA,0,VT,0,VA,0";
    // totalram counts units of mem_unit bytes, not bytes; widening it first keeps the product in
    // 64 bits.
    const uint64_t physicalTotal = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    const uint64_t physicalAvailable = ProcKilobytes("/proc/meminfo", "MemAvailable");
    uint64_t virtualTotal = kAddressSpaceBytes;
    struct rlimit limit {};
    // A finite address-space limit (RLIMIT_AS) below the 47-bit range is the real ceiling for this
    // process, so it replaces the total.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < virtualTotal) {
        virtualTotal = limit.rlim_cur;
    }
    const uint64_t used = ProcKilobytes("/proc/self/status", "VmSize");
    // The values are unsigned: without the comparison, a use above the total would wrap round to a
    // huge number instead of 0.
    const uint64_t virtualAvailable = used < virtualTotal ? virtualTotal - used : 0;
    char text[128];
    // Shifting right by 20 turns bytes into whole mebibytes, rounded down: 8589934592 bytes print
    // as 8192.
    std::snprintf(text, sizeof(text), "PT,%" PRIu64 ",PA,%" PRIu64 ",VT,%" PRIu64 ",VA,%" PRIu64, physicalTotal >> 20,
                  physicalAvailable >> 20, virtualTotal >> 20, virtualAvailable >> 20);
    return text;
}

std::string CPatchInterface::ProcessorTextFromIdentifier(const std::string& identifier) {
    const size_t family = identifier.find("Family");
    if (family == std::string::npos) return "0-0-0";
    std::istringstream in(identifier.substr(family));
    std::string word;
    int numbers[3] = {0, 0, 0};
    // Each round reads one label and one number, starting at "Family" itself, and the labels are
    // not compared, so the order family, model, stepping is relied on. The first pair that cannot
    // be read ends the loop and leaves zeros: "Family 6 Model 158" gives "6-158-0".
    for (int& number : numbers) {
        if (!(in >> word >> number)) {
            number = 0;
            break;
        }
    }
    return std::to_string(numbers[0]) + "-" + std::to_string(numbers[1]) + "-" + std::to_string(numbers[2]);
}

std::string CPatchInterface::GetProcessorText() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return "0-0-0";
    }
    char identifier[256] = {};
    // One byte less than the buffer is offered, so the last byte stays zero and the identifier is
    // terminated even when the value fills the space.
    DWORD size = sizeof(identifier) - 1;
    DWORD type = 0;
    const LONG result =
        RegQueryValueExA(key, "Identifier", nullptr, &type, reinterpret_cast<BYTE*>(identifier), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return "0-0-0";
    return ProcessorTextFromIdentifier(identifier);
}

// Overwrites both outputs, which must not be null. The totals run on from the start of the batch;
// BuildMetricsQuery turns them into amounts per report.
void CPatchInterface::GetDownloadTotals(uint32_t* seconds, uint64_t* bytes) {
    const BatchPatcher& batch = GetBatchPatcher();
    *seconds = static_cast<uint32_t>(batch.GetElapsedTotal());
    *bytes = batch.GetTotalBytesDownloaded() + batch.GetTotalBytesDiscarded();
    // The file being downloaded counts while the list or the files come in.
    const uint32_t state = batch.GetState();
    if (state == Patcher::PS_ListDownloading || state == Patcher::PS_FilesDownloading) {
        *bytes += batch.GetBytesCurrentFile();
    }
}

// Needs the configuration to exist, as the pointer is used unchecked. The event goes in as given,
// without encoding, so callers pass plain words such as "UserPlay".
std::string CPatchInterface::BuildMetricsQuery(const std::string& event, uint64_t fallbackId, bool downloadStatistics) {
    const PatchClientConfig& config = *PatchClientConfig::Get();
    uint64_t kilobytes = 0;
    int seconds = 0;
    if (downloadStatistics) {
        uint32_t totalSeconds = 0;
        uint64_t totalBytes = 0;
        GetDownloadTotals(&totalSeconds, &totalBytes);
        // Reports only what was added since the last query with statistics, then moves the marks.
        // With a byte mark of 10240 and a total of 30720, the query says 20 kilobytes and the next
        // one counts from 30720. A query without statistics reports 0 for both and leaves the
        // marks alone.
        seconds = static_cast<int>(totalSeconds - m_secondsMark);
        m_secondsMark = totalSeconds;
        kilobytes = (totalBytes - m_bytesMark) >> 10;
        m_bytesMark = totalBytes;
    }
    std::string query = "?message=" + event + ",19," + "AcctStatus," + (m_neverRunGame ? "NEW," : "RET,") + "IdType,";
    // A known user name wins and is marked "N"; otherwise a number marked "I" is sent, the
    // caller's fallback standing in while the user id is still 0.
    if (!m_userName.empty()) {
        query += "N,Id," + UrlEncode(m_userName);
    } else {
        query += "I,Id," + std::to_string(m_userId != 0 ? m_userId : fallbackId);
    }
    query += ",MAC," + m_macText;
    query += ",OST,";
    query += GetOSShortCode(QV_OS::GetOSVersion());
    query += ",Inst," + m_installDate;
    query += ",DiskSpace," + std::to_string(QV_OS::GetProgramDiskFreeSpace() >> 20) + ",";
    query += GetMemoryText();
    query += ",CPUFMS," + GetProcessorText();
    query += ",KBDown," + std::to_string(kilobytes);
    query += ",SecDown," + std::to_string(seconds);
    query += ",PatchClientID," + GetLoginClient().GetMachineId().GetInstallId();
    query += ",CurrentState," + UrlEncode(m_currentState) + ",";
    query += "FileProgress," + std::to_string(m_fileProgress) + ",";
    query += "TotalProgress," + std::to_string(m_totalProgress) + ",";
    query += "Locale," + config.Locale;
    query += ",pwc," + std::to_string(GetPasswordCheck()) + ",";
    return query;
}

std::string CPatchInterface::ProgramGameFolder() const {
    patch_client::BankPath path;
    // Callers take the empty text as "folder unknown" and answer false instead of building a path
    // from it.
    if (!patch_client::SplitBankPath(GetProgramPath(), &path)) return std::string();
    return path.gameFolder;
}

bool CPatchInterface::GameReachedLobby() const {
    const std::string game = ProgramGameFolder();
    if (game.empty()) return false;
    const int fd = ::open((game + "Bin/state.dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[7] = {};
    const ssize_t got = ::read(fd, head, sizeof(head));
    ::close(fd);
    // A read of exactly five bytes means the file ends there, so the word alone is enough. With
    // more content the sixth byte must be zero, which keeps a longer word such as "lobbyist" from
    // matching.
    if (got == 5) return std::memcmp(head, "lobby", 5) == 0;
    return got >= 6 && std::memcmp(head, "lobby\0", 6) == 0;
}

bool CPatchInterface::PatchInfoHasFiles() const {
    const std::string game = ProgramGameFolder();
    const PatchClientConfig* config = PatchClientConfig::Get();
    if (game.empty() || config == nullptr) return false;
    return BatchPatcher::DirectoryHasFiles(game + config->PatchInfoDirectory + "/");
}

void CPatchInterface::GenerateDiagnosticData() {
    // Both checks answer false when the game folder cannot be derived from the program path, so in
    // that case the launcher counts as never run and never logged in.
    m_neverRunGame = !GameReachedLobby();
    m_neverLoggedIn = !PatchInfoHasFiles();
    QV_LOG(LL_Status, kCategory, "CPatchInterface::GenerateDiagnosticData",
           "CPatchInterface::GenerateDiagnosticData() NeverRunGame %d, NeverLoggedIn %d", m_neverRunGame ? 1 : 0,
           m_neverLoggedIn ? 1 : 0);
    // The install date is the date of the folder the search starts in: the
    // game folder once known, before that the current folder.
    m_installDate.clear();
    const std::string folder = m_baseFolder.empty() ? std::string(".") : m_baseFolder;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        struct tm date {};
        // The folder's last modification time, taken as a UTC date. tm_year counts from 1900 and
        // tm_mon from 0, so 124, 0 and 5 give "2024-01-05". If stat or the conversion fails, the
        // date stays empty.
        const time_t when = info.st_mtime;
        if (gmtime_r(&when, &date) != nullptr) {
            char text[32];
            std::snprintf(text, sizeof(text), "%04u-%02u-%02u", static_cast<unsigned>(date.tm_year + 1900),
                          static_cast<unsigned>(date.tm_mon + 1), static_cast<unsigned>(date.tm_mday));
            m_installDate = text;
        }
    }
    uint8_t mac[6] = {};
    int32_t error = 0;
    m_macText.clear();
    // The text was cleared beforehand, so a failed lookup leaves it empty rather than keeping an
    // earlier address.
    if (QV_OS::GetMacAddress(mac, &error) == 0) {
        char text[32];
        std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        m_macText = text;
    }
}

void CPatchInterface::PreInitDialog() {
    const PatchClientConfig* config = PatchClientConfig::Get();
    if (config == nullptr) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config->LoginPort);
    if (getaddrinfo(config->LoginHostname.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return;
    // IPv4 to match the hints given to getaddrinfo, so the first address found fits this socket;
    // later addresses are not tried. Non-blocking mode lets connect return at once with
    // EINPROGRESS.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // The connect is bounded: a silent host would hold a blocking one
        // for minutes; a quit request ends it too. Its outcome is not
        // examined.
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == EINPROGRESS) {
            constexpr uint32_t kLookEveryMs = 50;
            // Waits in slices so that a quit request is noticed between them; a limit of 120 ms
            // gives slices of 50, 50 and 20. The loop condition keeps the subtraction from
            // wrapping below zero. A nonzero poll result, whether the socket is ready or poll
            // failed, ends the wait. The quit request is only looked at here, not taken.
            for (uint32_t waited = 0; waited < m_probeWaitMs && !UiQuitRequested(); waited += kLookEveryMs) {
                pollfd watch{fd, POLLOUT, 0};
                if (::poll(&watch, 1, static_cast<int>(std::min(kLookEveryMs, m_probeWaitMs - waited))) != 0) break;
            }
        }
        ::shutdown(fd, SHUT_RD);
        ::close(fd);
    }
    freeaddrinfo(found);
}

void CPatchInterface::ProbeLoginServer() { PreInitDialog(); }

void CPatchInterface::RunDiagnostics() { GenerateDiagnosticData(); }

// Asks for statistics, so it carries the download amounts since the previous query that did, such
// as the "patchComplete" page, and moves the marks as well.
void CPatchInterface::SendUserClosedReport() {
    const std::string& url = PatchClientConfig::Get()->SilentMetricsURL;
    QVHttpFileClient::SendHttpGet((url + BuildMetricsQuery("UserClosed", 0, /*downloadStatistics=*/true)).c_str());
}
