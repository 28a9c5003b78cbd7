/*
 * Keeps the mount state that volumes share, and the path helpers. MapPath cuts by plain prefix, so
 * whole components are respected only when the mount path ends with '/', as NormalizeDirectoryPath
 * leaves it.
 */
#include "Core/Common/FileLayer/Volumes/Volume.h"

#include "Core/Common/Utility/TextUtils.h"

Volume::~Volume() = default;

RegisteredClass* Volume::StaticClass() { return RegisterClassOnce<Volume>("Volume", nullptr); }

RegisteredClass* Volume::GetClassType() const { return StaticClass(); }

bool Volume::OnMount(int32_t priority, const std::string& mountPath, int32_t writable) {
    if (m_mounted) return false;
    m_mounted = true;
    m_priority = priority;
    m_mountPath = mountPath;
    m_writable = writable;
    return true;
}

// Clears only the flag; priority, mount path and writable flag keep their values until the next
// OnMount.
bool Volume::OnDismount() {
    if (!m_mounted) return false;
    m_mounted = false;
    return true;
}

bool Volume::MapPath(const std::string& path, std::string& relative) const {
    if (m_mountPath.empty()) {
        relative = path;
        return true;
    }
    // With the mount path "data/", "data/a.txt" leaves "a.txt" and "data/" leaves an empty text,
    // while "data" is too short.
    if (path.size() < m_mountPath.size() ||
        StrNCompare(path.c_str(), m_mountPath.c_str(), m_mountPath.size()) != 0) {
        return false;
    }
    relative = path.substr(m_mountPath.size());
    return true;
}

void NormalizeSlashes(std::string& path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
}

void NormalizeDirectoryPath(std::string& path) {
    NormalizeSlashes(path);
    if (!path.empty() && path.back() != '/') path += '/';
}

int StrNCompareNoCase(const char* a, const char* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The signed cast makes bytes from 0x80 up compare below ASCII, whatever the platform's
        // plain char is.
        auto fold = [](char c) { return static_cast<signed char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
        const int ca = fold(a[i]);
        const int cb = fold(b[i]);
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

bool LeadsToDirectory(const std::string& path, const std::string& directoryPath) {
    if (path.empty()) return true;
    // Counts the closing '/': "data" gives 5, so directoryPath[4] must be '/', which rejects
    // "database/".
    const size_t length = path.back() == '/' ? path.size() : path.size() + 1;
    if (directoryPath.size() < length) return false;
    return directoryPath.compare(0, path.size(), path) == 0 && directoryPath[length - 1] == '/';
}
