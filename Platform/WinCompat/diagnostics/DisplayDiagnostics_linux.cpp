/*
 * Builds the whole document by appending to one string, first the system section and then the
 * display devices, and writes it out only when complete. The readers at the bottom turn a failed
 * or missing source into an empty value, so the sections need no error paths of their own. Values
 * go through Element, which escapes them, while the surrounding tags are literals. Paths are the
 * root followed by an absolute path, so an empty root reaches the running system.
 */
#include "Platform/WinCompat/diagnostics/DisplayDiagnostics.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Core/Common/Utility/Encoding.h"

namespace {

constexpr size_t kMaxSourceSize = 64 * 1024;

// At most the first 64 KiB of a file; nothing when it cannot be read.
std::optional<std::string> ReadSource(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    // The buffer takes its size from the cap and not from the file, because files under /proc
    // report a size of 0. It is cut to the bytes read below.
    std::string bytes(kMaxSourceSize, '\0');
    const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
    // Must be asked before fclose ends the stream. It also catches a directory, which opens for
    // reading on Linux but fails at the first read.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    bytes.resize(read);
    return bytes;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    // A non-blank character is known to exist here, so the backward search cannot fail. For " 8 "
    // both searches give 1 and the length is 1.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A one-line source such as a /sys attribute.
std::string ReadValue(const std::string& path) { return Trim(ReadSource(path).value_or("")); }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the newline, so a final one adds no empty line while blank lines inside stay:
        // "a\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

// The value after "key" and the separator in lines such as "key: value" or
// "KEY=value".
std::optional<std::string> Field(const std::string& line, const std::string& key, char separator) {
    if (line.compare(0, key.size(), key) != 0) return std::nullopt;
    const size_t at = line.find_first_not_of(" \t", key.size());
    // Only blanks may stand between key and separator. "processor : 0" gives "0", but "processors
    // : 4" is refused because an 's' follows the key.
    if (at == std::string::npos || line[at] != separator) return std::nullopt;
    return Trim(line.substr(at + 1));
}

std::string OsPrettyName(const std::string& root) {
    for (const std::string& line : Lines(ReadSource(root + "/etc/os-release").value_or(""))) {
        std::optional<std::string> value = Field(line, "PRETTY_NAME", '=');
        if (!value) continue;
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value->size() >= 2 && (value->front() == '"' || value->front() == '\'') && value->back() == value->front())
            return value->substr(1, value->size() - 2);
        return *value;
    }
    return std::string();
}

// Valid UTF-8 that XML can hold, escaped.
std::string XmlText(const std::string& text) {
    const std::wstring wide = ToWide(text);  // invalid sequences become U+FFFD
    std::wstring clean;
    clean.reserve(wide.size());
    // Cleaning comes before escaping and works on whole characters. A forbidden one is replaced
    // and not dropped, so 0x01 leaves a visible mark.
    for (wchar_t unit : wide) {
        const bool allowed = unit == L'\t' || unit == L'\n' || unit == L'\r' || (unit >= 0x20 && unit != 0xFFFE && unit != 0xFFFF);
        clean.push_back(allowed ? unit : static_cast<wchar_t>(0xFFFD));
    }
    std::string out;
    // Going byte by byte is enough: the five escaped characters are ASCII, and the bytes of longer
    // UTF-8 sequences are all 0x80 or above.
    for (char c : ToNarrow(clean)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

void Element(std::string& xml, int depth, const char* name, const std::string& value) {
    xml.append(static_cast<size_t>(depth) * 2, ' ');
    xml += std::string("<") + name + ">" + XmlText(value) + "</" + name + ">\n";
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting keeps the document stable. The order is by character,
    // which puts "card10" before "card2".
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkName(const std::string& path) {
    char target[4096];
    // readlink adds no closing zero, so the text is built from the returned length. A missing link
    // returns -1 and gives an empty name.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return std::string();
    const std::string text(target, static_cast<size_t>(length));
    const size_t slash = text.find_last_of('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Both branches of Kernel fill this by position, so the order of the fields must match their
// lists.
struct KernelNames {
    std::string system, release, version, host, machine;
};

KernelNames Kernel(const std::string& root) {
    KernelNames names;
    if (root.empty()) {
        utsname system{};
        if (uname(&system) == 0) {
            names = {system.sysname, system.release, system.version, system.nodename, system.machine};
        }
        return names;
    }
    const std::string kernel = root + "/proc/sys/kernel/";
    return {ReadValue(kernel + "ostype"), ReadValue(kernel + "osrelease"), ReadValue(kernel + "version"),
            ReadValue(kernel + "hostname"), ReadValue(kernel + "arch")};
}

void SystemInformation(std::string& xml, const std::string& root) {
    xml += "  <SystemInformation>\n";
    const KernelNames kernel = Kernel(root);
    Element(xml, 2, "OperatingSystem", OsPrettyName(root));
    Element(xml, 2, "KernelName", kernel.system);
    Element(xml, 2, "KernelRelease", kernel.release);
    Element(xml, 2, "KernelVersion", kernel.version);
    Element(xml, 2, "Architecture", kernel.machine);
    Element(xml, 2, "MachineName", kernel.host);
    // Comes from the process environment even when a fixture root is given. An unset variable is
    // null and must not reach the string constructor.
    const char* language = std::getenv("LANG");
    Element(xml, 2, "Language", language != nullptr ? language : "");
    const std::string dmi = root + "/sys/class/dmi/id/";
    Element(xml, 2, "SystemManufacturer", ReadValue(dmi + "sys_vendor"));
    Element(xml, 2, "SystemModel", ReadValue(dmi + "product_name"));
    Element(xml, 2, "BIOSVendor", ReadValue(dmi + "bios_vendor"));
    Element(xml, 2, "BIOSVersion", ReadValue(dmi + "bios_version"));

    std::string processor;
    int processors = 0;
    for (const std::string& line : Lines(ReadSource(root + "/proc/cpuinfo").value_or(""))) {
        if (Field(line, "processor", ':')) ++processors;
        if (processor.empty()) processor = Field(line, "model name", ':').value_or("");
    }
    Element(xml, 2, "Processor", processor);
    // A count of 0 means that no processor line was found, so the element stays empty like other
    // missing values.
    Element(xml, 2, "ProcessorCount", processors > 0 ? std::to_string(processors) : std::string());
    std::string memory;
    for (const std::string& line : Lines(ReadSource(root + "/proc/meminfo").value_or(""))) {
        if (std::optional<std::string> value = Field(line, "MemTotal", ':')) {
            memory = *value;
            break;
        }
    }
    Element(xml, 2, "Memory", memory);
    xml += "  </SystemInformation>\n";
}

void DisplayDevices(std::string& xml, const std::string& root) {
    const std::string drm = root + "/sys/class/drm/";
    const std::vector<std::string> names = Names(drm);
    xml += "  <DisplayDevices>\n";
    for (const std::string& card : names) {
        // Cards are "card<N>"; their outputs are "card<N>-<output>".
        if (card.compare(0, 4, "card") != 0 || card.find('-') != std::string::npos) continue;
        xml += "    <DisplayDevice>\n";
        Element(xml, 3, "Card", card);
        Element(xml, 3, "VendorID", ReadValue(drm + card + "/device/vendor"));
        Element(xml, 3, "DeviceID", ReadValue(drm + card + "/device/device"));
        Element(xml, 3, "Driver", LinkName(drm + card + "/device/driver"));
        xml += "      <Outputs>\n";
        for (const std::string& output : names) {
            // The dash is part of the comparison, so "card1" does not claim "card10-DP-1".
            if (output.compare(0, card.size() + 1, card + "-") != 0) continue;
            if (ReadValue(drm + output + "/status") != "connected") continue;
            const std::vector<std::string> modes = Lines(ReadSource(drm + output + "/modes").value_or(""));
            xml += "        <Output>\n";
            Element(xml, 5, "Name", output.substr(card.size() + 1));
            Element(xml, 5, "Mode", modes.empty() ? std::string() : Trim(modes[0]));
            xml += "        </Output>\n";
        }
        xml += "      </Outputs>\n";
        xml += "    </DisplayDevice>\n";
    }
    xml += "  </DisplayDevices>\n";
}

}  // namespace

std::string DisplayDiagnosticsXml(const std::string& root) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DxDiag>\n";
    SystemInformation(xml, root);
    DisplayDevices(xml, root);
    xml += "</DxDiag>\n";
    return xml;
}

bool WriteDisplayDiagnostics(const std::string& path, const std::string& root) {
    const std::string xml = DisplayDiagnosticsXml(root);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(xml.data(), 1, xml.size(), file) == xml.size();
    // fclose is called first, so the file is closed even after a short write. Buffered bytes may
    // fail only at this point, so its result counts too.
    return std::fclose(file) == 0 && written;
}
