// Instances of a program from /proc on Linux.

#include "Platform/QVCommon/libKal/ProgramInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace QV_OS {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The target of an "exe" link as the kernel gives it, mark and all; false
// when it can't be read whole.
bool ReadLinkText(const std::string& link, std::string* text) {
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return false;
    text->assign(target, static_cast<size_t>(length));
    return true;
}

// The link's text without the kernel's mark, unless the whole text names
// the very file the link stands for (a file whose name ends so).
std::string WithoutMark(const std::string& link, const std::string& text) {
    const std::string_view path(text);
    if (path.size() <= kDeletedMark.size() ||
        path.compare(path.size() - kDeletedMark.size(), kDeletedMark.size(), kDeletedMark) != 0) {
        return text;
    }
    struct stat running {};
    struct stat named {};
    if (stat(link.c_str(), &running) == 0 && stat(text.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino) {
        return text;
    }
    return text.substr(0, text.size() - kDeletedMark.size());
}

std::string ExeLink(const std::string& procRoot, uint32_t id) {
    return procRoot + "/" + std::to_string(id) + "/exe";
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

// An instance of any program (`fileName` null) or of the program file so
// named.
bool InstanceOf(uint32_t id, const std::string* fileName, std::string* program, const std::string& procRoot) {
    const std::string link = ExeLink(procRoot, id);
    std::string text;
    if (!ReadLinkText(link, &text)) return false;
    const std::string path = WithoutMark(link, text);
    if (fileName != nullptr) {
        const size_t slash = path.rfind('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, *fileName) != 0) return false;
    }
    // The same link text, mark included, is the same file: a parent whose
    // file was replaced after the fork reads " (deleted)" as its child does,
    // and a program started from the replacing file reads otherwise.
    const uint32_t parent = ParentOf(procRoot, id);
    std::string parentText;
    if (parent != 0 && ReadLinkText(ExeLink(procRoot, parent), &parentText) && parentText == text) return false;
    if (program != nullptr) *program = path;
    return true;
}

}  // namespace

std::string ProgramPathOf(const std::string& link) {
    std::string text;
    if (!ReadLinkText(link, &text)) return std::string();
    return WithoutMark(link, text);
}

bool ReadProgramInstance(uint32_t id, std::string* program, const std::string& procRoot) {
    return InstanceOf(id, nullptr, program, procRoot);
}

bool IsProgramInstance(uint32_t id, const std::string& fileName, std::string* program, const std::string& procRoot) {
    return InstanceOf(id, &fileName, program, procRoot);
}

}  // namespace QV_OS
