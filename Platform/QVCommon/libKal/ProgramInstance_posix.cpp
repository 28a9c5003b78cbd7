// Instances of a program from /proc on Linux.

#include "Platform/QVCommon/libKal/ProgramInstance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace QV_OS {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The target of a process's "exe" link as the kernel gives it, suffix and
// all; false when it can't be read whole.
bool ReadProgramLink(const std::string& procRoot, uint32_t id, std::string* link) {
    char target[PATH_MAX];
    const std::string path = procRoot + "/" + std::to_string(id) + "/exe";
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return false;
    link->assign(target, static_cast<size_t>(length));
    return true;
}

// The parent's id from the process's stat line, "<id> (<name>) <state>
// <parent> ..."; 0 when it can't be read. The name (at most 15 bytes) may
// hold any byte, ')' and blanks included, so its last ')' ends it: the
// first 128 bytes always reach past the parent.
uint32_t ParentOf(const std::string& procRoot, uint32_t id) {
    const std::string path = procRoot + "/" + std::to_string(id) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t length = 0;
    do {
        length = read(fd, text, sizeof text);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0) return 0;
    const std::string_view line(text, static_cast<size_t>(length));
    const size_t close = line.rfind(')');
    // ") S " and at least one digit.
    if (close == std::string_view::npos || close + 5 > line.size()) return 0;
    const std::string field(line.substr(close + 4, line.find(' ', close + 4) - (close + 4)));
    char* end = nullptr;
    const unsigned long parent = std::strtoul(field.c_str(), &end, 10);
    if (end == field.c_str() || *end != '\0' || parent > UINT32_MAX) return 0;
    return static_cast<uint32_t>(parent);
}

}  // namespace

bool IsProgramInstance(uint32_t id, const std::string& fileName, std::string* program, const std::string& procRoot) {
    std::string link;
    if (!ReadProgramLink(procRoot, id, &link)) return false;
    std::string_view path(link);
    if (path.size() > kDeletedSuffix.size() &&
        path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
        path.remove_suffix(kDeletedSuffix.size());
    }
    const size_t slash = path.rfind('/');
    if (path.substr(slash == std::string_view::npos ? 0 : slash + 1) != fileName) return false;
    // The same link text, suffix included, is the same file: a parent whose
    // file was replaced after the fork reads " (deleted)" as its child does,
    // and a program started from the replacing file reads otherwise.
    const uint32_t parent = ParentOf(procRoot, id);
    std::string parentLink;
    if (parent != 0 && ReadProgramLink(procRoot, parent, &parentLink) && parentLink == link) return false;
    if (program != nullptr) program->assign(path);
    return true;
}

}  // namespace QV_OS
