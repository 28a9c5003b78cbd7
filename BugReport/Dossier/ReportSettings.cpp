/*
 * Reads the report settings from one section of an INI file, and a revision text from a file in a
 * given folder. The INI readers share one path pointer, which starts at a built-in default;
 * SetINIPath has to run before the reads that should use another file. The narrow readers take
 * their text from ReadValue and differ in how they turn it into a result, while the wide one makes
 * its own call with the path converted.
 */
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "BugReport/Dossier/DossierExports.h"
#include "Core/Common/Utility/Encoding.h"
#include "Platform/WinCompat/profile/Profile.h"

namespace {

constexpr char kSection[] = "Courier";
constexpr wchar_t kWideSection[] = L"Courier";
constexpr size_t kBufferSize = 1024;
constexpr size_t kRevisionSize = 255;
// Key names are formed into a buffer of this size; a longer name is no key
// of the file ("File%dName" from index 1,000,000 on).
constexpr size_t kKeyNameSize = 15;

// A writable array rather than a literal, because the shared pointer is a plain char* and
// SetINIPath takes the same type.
char g_defaultPath[] = "./Courier.ini";
char* g_iniPath = g_defaultPath;

std::string ReadValue(const char* key, const char* defaultValue) {
    char value[kBufferSize];
    GetPrivateProfileStringA(kSection, key, defaultValue, value, kBufferSize, g_iniPath);
    return value;
}

// False when the key name does not fit its buffer.
bool KeyName(char (&name)[kKeyNameSize], const char* format, int index) {
    // snprintf returns the length the whole name needs, without the terminator. "File999999Name"
    // needs 14 and fits the 15 bytes; one more digit gives 15 and is refused instead of being
    // looked up cut short.
    const int length = std::snprintf(name, kKeyNameSize, format, index);
    return length >= 0 && static_cast<size_t>(length) < kKeyNameSize;
}

std::string WithSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

}  // namespace

BugData& BugData::operator=(BugData&& other) {
    // The cast selects the copying overload, so the source keeps its pointers; passing an rvalue
    // on would call this operator again without end.
    return *this = static_cast<const BugData&>(other);
}

BugData& BugData::operator=(const BugData& other) {
    Product = other.Product;
    Version = other.Version;
    Email = other.Email;
    Account = other.Account;
    AddlInfo = other.AddlInfo;
    Flags = other.Flags;
    BugDesc = other.BugDesc;
    Attachment = other.Attachment;
    return *this;
}

void SetINIPath(char* path) { g_iniPath = path; }

void GetINIString(char* out, const char* key, const char* defaultValue) {
    std::snprintf(out, kBufferSize, "%s", ReadValue(key, defaultValue).c_str());
}

void GetINIString(wchar_t* out, const wchar_t* key, const wchar_t* defaultValue) {
    const std::wstring path = ToWide(g_iniPath != nullptr ? g_iniPath : "");
    wchar_t value[kBufferSize];
    const uint32_t count = GetPrivateProfileStringW(kWideSection, key, defaultValue, value, kBufferSize, path.c_str());
    // The count leaves out the terminator and is at most 1,023, so the zero written after the text
    // stays inside the caller's 1,024 characters.
    std::wmemcpy(out, value, count);
    out[count] = L'\0';
}

bool GetINIBool(const char* key, const char* defaultValue) {
    const std::string value = ReadValue(key, defaultValue);
    // The size test makes this a match of the whole value: "TRUE" and "1" pass, "true1" and "01"
    // do not.
    return value == "1" || (value.size() == 4 && strncasecmp(value.c_str(), "true", 4) == 0);
}

int GetINIInt(const char* key, const char* defaultValue) {
    const std::string value = ReadValue(key, defaultValue);
    const char* at = value.c_str();
    while (std::isspace(static_cast<unsigned char>(*at))) ++at;
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    // Beyond the int range the value stays at its limit.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        // Limiting after each digit keeps the product far below the long long range, however many
        // digits follow. "-3000000000" stops at 2147483648 and is negated to INT_MIN; "12abc"
        // gives 12 and an empty value 0.
        number = number * 10 + (*at - '0');
        if (number > limit) number = limit;
    }
    return static_cast<int>(negative ? -number : number);
}

void GetINIFile(char* out, const char* baseFolder, int index) {
    char key[kKeyNameSize];
    if (!KeyName(key, "File%d", index)) return;
    const std::string value = ReadValue(key, "");
    // Folder and value are joined with no separator, so the folder must bring its own trailing
    // slash.
    if (!value.empty()) std::snprintf(out, kBufferSize, "%s%s", baseFolder, value.c_str());
}

void GetINIFileName(char* out, int index) {
    char key[kKeyNameSize];
    // Unlike GetINIFile, this writes `out` in every case, so a name left from an earlier index is
    // cleared.
    const std::string value = KeyName(key, "File%dName", index) ? ReadValue(key, "") : std::string();
    std::snprintf(out, kBufferSize, "%s", value.c_str());
}

// A line end that fgets reads stays in `out`, so a caller that compares the text must allow for
// it. The folder needs its trailing slash here too; null means the current folder.
void GetRevisionFromFile(char* out, const char* folder) {
    const std::string path = WithSlashes(std::string(folder != nullptr ? folder : "") + "revision.dat");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return;
    // An empty file leaves the buffer as it was, as fgets does.
    char* line = std::fgets(out, static_cast<int>(kRevisionSize), file);
    (void)line;
    std::fclose(file);
}
