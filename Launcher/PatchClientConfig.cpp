/*
 * Loads the launcher's settings from an XML file into the members of one registered configuration
 * object. The file is first read within a size bound, measured for nesting and parsed; then two
 * tables drive the rest, one for text values and one for ports. Each row ties an element name to a
 * member, so a new setting needs a member and a row and no new code. Text rows are stored as they
 * are read, before the ports, and nothing is rolled back when a later row fails.
 */
#include "Launcher/PatchClientConfig.h"

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/Serialization/XmlText.h"
#include "Platform/QVCommon/libLog/Log.h"

#include <tinyxml.h>

#include <atomic>

namespace {

constexpr char kCategory[] = "CORE_PATCH_CLNT";
constexpr char kPlace[] = "PatchClientConfig::LoadFile";

// Holds a plain pointer without ownership: the constructor stores it and the destructor takes it
// back.
std::atomic<PatchClientConfig*> g_config{nullptr};

// The configuration nests two levels; TinyXML recurses once per level, so
// a deeper file (it comes with the patched game) is refused before parsing.
constexpr int kMaxXmlNesting = 64;

// The configuration is a few hundred bytes; a larger file is no
// configuration of ours and is not read whole.
constexpr uint32_t kMaxConfigBytes = 1 << 20;

// Parses the file into `document` after measuring its nesting; false when
// it is no regular file (a folder, a FIFO), is larger than the bound, can't
// be read, nests too deep or does not parse.
bool ParseConfigFile(const char* fileName, TiXmlDocument& document) {
    std::string text;
    uint64_t size = 0;
    if (!FileDisk::LoadRegularFile(fileName, kMaxConfigBytes, &text, &size)) return false;
    // The load can succeed for a file above the bound, so the reported size is compared here;
    // without this test a cut-off text would go on to the parser.
    if (size > kMaxConfigBytes) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s holds %llu bytes, more than a configuration may (%u).", fileName,
               static_cast<unsigned long long>(size), kMaxConfigBytes);
        return false;
    }
    const std::string buffer = XmlParseBuffer(text.data(), text.size());
    // This has to come before Parse, since the recursion it guards against happens inside Parse. A
    // depth of 64 still passes, 65 does not.
    if (XmlNestingDepth(buffer, kMaxXmlNesting) > kMaxXmlNesting) return false;
    document.Parse(buffer.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    return !document.Error();
}

// Decides what a missing value does: an optional one is logged as a warning and skipped, a
// mandatory one ends the load with false.
enum class Need { kOptional, kMandatory };
// A kPathUnderGame value must also pass IsPathUnderFolder before it is stored; kText is taken as
// it stands.
enum class Value { kText, kPathUnderGame };

// The member pointer lets one loop in LoadFile fill any string member of the configuration.
struct TextRow {
    const char* element;
    const char* attribute;
    std::string PatchClientConfig::*member;
    Need need;
    Value value;
};

// The text rows in the order they are read: a missing mandatory row ends the
// load, so the rows after it keep their values.
const TextRow kTextRows[] = {
    {"PatchClientDataDir", "path", &PatchClientConfig::PatchClientDataDir, Need::kOptional, Value::kText},
    {"PatchServerHostname", "host", &PatchClientConfig::PatchServerHostname, Need::kMandatory, Value::kText},
    {"LoginHostname", "host", &PatchClientConfig::LoginHostname, Need::kMandatory, Value::kText},
    {"GameClientExecutable", "file", &PatchClientConfig::GameClientExecutable, Need::kMandatory,
     Value::kPathUnderGame},
    {"CommandLine", "args", &PatchClientConfig::CommandLine, Need::kOptional, Value::kText},
    {"LocalNewsURL", "path", &PatchClientConfig::LocalNewsURL, Need::kOptional, Value::kText},
    {"NewsURL", "path", &PatchClientConfig::NewsURL, Need::kOptional, Value::kText},
    {"HomeURL", "path", &PatchClientConfig::HomeURL, Need::kOptional, Value::kText},
    {"RegistrationURL", "path", &PatchClientConfig::RegistrationURL, Need::kOptional, Value::kText},
    {"MyAccountURL", "path", &PatchClientConfig::MyAccountURL, Need::kOptional, Value::kText},
    {"PatchErrorURL", "path", &PatchClientConfig::PatchErrorURL, Need::kOptional, Value::kText},
    {"FallBackURL", "path", &PatchClientConfig::FallBackURL, Need::kOptional, Value::kText},
    {"SilentMetricsURL", "path", &PatchClientConfig::SilentMetricsURL, Need::kOptional, Value::kText},
    {"GameOptions", "path", &PatchClientConfig::GameOptions, Need::kOptional, Value::kText},
    {"AppStartRegistryKey", "key", &PatchClientConfig::AppStartRegistryKey, Need::kMandatory, Value::kText},
    {"GameSpecificRegistry", "registry", &PatchClientConfig::GameSpecificRegistry, Need::kOptional, Value::kText},
    {"PatchClientIDRegKey", "key", &PatchClientConfig::PatchClientIDRegKey, Need::kOptional, Value::kText},
    {"PatchClientIDRegistry", "registry", &PatchClientConfig::PatchClientIDRegistry, Need::kOptional, Value::kText},
    {"PatchInfoDirectory", "name", &PatchClientConfig::PatchInfoDirectory, Need::kOptional, Value::kPathUnderGame},
    {"EulaURL", "path", &PatchClientConfig::EulaURL, Need::kOptional, Value::kText},
    {"ServerListURL", "path", &PatchClientConfig::ServerListURL, Need::kOptional, Value::kText},
    {"FailSafeURL", "path", &PatchClientConfig::FailSafeURL, Need::kOptional, Value::kText},
};

// Ports need no attribute column or Need: the attribute is "port" in each row and both rows are
// mandatory.
struct PortRow {
    const char* element;
    uint16_t PatchClientConfig::*member;
};

const PortRow kPortRows[] = {
    {"PatchServerPort", &PatchClientConfig::PatchServerPort},
    {"LoginPort", &PatchClientConfig::LoginPort},
};

// A relative path that stays below its folder: not absolute, no ".." part.
bool IsPathUnderFolder(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
    size_t start = 0;
    while (start <= path.size()) {
        // Both slash kinds separate parts, so "a\..\b" is refused just like "a/../b".
        const size_t end = path.find_first_of("/\\", start);
        const size_t length = (end == std::string::npos ? path.size() : end) - start;
        // Only a part that is exactly ".." is refused; names such as "..data" or "a..b" pass. An
        // empty path has one empty part and passes too.
        if (path.compare(start, length, "..") == 0 && length == 2) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

// The latest constructed instance wins: a second one would replace the first as the result of Get.
PatchClientConfig::PatchClientConfig() { g_config.store(this); }

PatchClientConfig::~PatchClientConfig() {
    // The exchange needs a variable it can write the current value to when the comparison fails,
    // which "this" can't be. The pointer is cleared only if it still names this object, so
    // destroying an older instance leaves a newer one registered.
    PatchClientConfig* self = this;
    g_config.compare_exchange_strong(self, nullptr);
}

PatchClientConfig* PatchClientConfig::Get() { return g_config.load(); }

bool PatchClientConfig::LoadFile(const char* fileName) {
    TiXmlDocument document;
    if (!ParseConfigFile(fileName, document)) {
        QV_LOG(LL_Error, kCategory, kPlace, "Error loading config file: %s.", fileName);
        return false;
    }
    const TiXmlElement* root = document.FirstChildElement("root");
    if (root == nullptr) {
        QV_LOG(LL_Error, kCategory, kPlace, "Error reading config file's Root element.");
        return false;
    }
    for (const TextRow& row : kTextRows) {
        const TiXmlElement* element = root->FirstChildElement(row.element);
        // Null stands for a missing element as well as a missing attribute. An attribute that is
        // present but empty is not null, so it counts as read and replaces the member's default.
        const char* text = element != nullptr ? element->Attribute(row.attribute) : nullptr;
        if (text != nullptr && row.value == Value::kPathUnderGame && !IsPathUnderFolder(text)) {
            QV_LOG(LL_Warning, kCategory, kPlace, "Parameter %s is not a path under the game folder.", row.element);
            // From here a refused path takes the same way as a missing value: a bad
            // GameClientExecutable fails the load, a bad PatchInfoDirectory leaves the member
            // unchanged.
            text = nullptr;
        }
        if (text != nullptr) {
            this->*row.member = text;
            continue;
        }
        if (row.need == Need::kMandatory) {
            QV_LOG(LL_Error, kCategory, kPlace, "Unable to read mandatory parameter %s from the config file.",
                   row.element);
            // The ports are read after this loop, so they also keep their old values when a text
            // row fails.
            return false;
        }
        QV_LOG(LL_Warning, kCategory, kPlace, "Unable to read optional parameter %s from the config file.",
               row.element);
    }
    // By now the text members already hold the new file's values, even if a port below turns out
    // to be missing.
    for (const PortRow& row : kPortRows) {
        const TiXmlElement* element = root->FirstChildElement(row.element);
        int port = 0;
        if (element == nullptr || element->Attribute("port", &port) == nullptr) {
            QV_LOG(LL_Error, kCategory, kPlace, "Unable to read mandatory parameter %s from the config file.",
                   row.element);
            return false;
        }
        this->*row.member = static_cast<uint16_t>(port);
    }
    return true;
}
