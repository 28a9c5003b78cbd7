/*
 * Maps a requested language code to a supported one and switches the launcher to it. The switch
 * records the code in Lang.txt, puts that language's variants of the configuration and picture
 * files in place, and then tells the login client and the batch patcher. The local files and the
 * servers may get different codes.
 */
#include "Launcher/PatchClientBC.h"

#include <cctype>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kSupportedLocales[] = {"en-US", "en-GB", "de", "es", "fr", "gr", "it", "pl"};

}  // namespace

// Accepts either case and either separator: "EN_us" becomes "en-US". Anything that ends up outside
// the supported list falls back to "en-GB".
std::string PatchClientBC::NormalizeLocale(const std::string& code) {
    std::string normal;
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (const char c : code) normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (normal.size() == 5) {
        if (normal[2] == '_') normal[2] = '-';
        if (normal.compare(0, 2, "en") == 0) {
            for (size_t i = 3; i < normal.size(); ++i) {
                normal[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(normal[i])));
            }
        } else {
            // For other languages the part after the separator is kept: "de-DE" gives "de" and
            // "el-GR" gives "gr".
            normal = normal.substr(3);
        }
    }
    if (normal == "el") normal = "gr";
    if (normal == "en") normal = "en-GB";
    for (const char* supported : kSupportedLocales) {
        if (normal == supported) return normal;
    }
    return "en-GB";
}

void PatchClientBC::ChangeLocale(const std::string& requested) {
    QV_LOG(LL_Status, "LOCALE", "PatchClient::ChangeLocale", "Changing locale to %s", requested.c_str());
    const std::string code = NormalizeLocale(requested);

    const std::string langFile = m_baseFolder + "Lang.txt";
    if (code == "en-US") {
        // Choosing "en-US" leaves no Lang.txt behind; the other codes are written to it.
        QV_OS::DeleteFile(langFile.c_str());
    } else {
        // Whole or not at all: a kill while it is written leaves the old file.
        patch_client::ReplaceFileWithBytes(langFile, code);
    }

    // Each target keeps its old content when its source is missing.
    const std::string bank = m_runningBankFolder;
    const std::string bin = m_binFolder;
    const std::pair<std::string, std::string> copies[] = {
        {bank + "PatchConfig.xml", bank + "Configs/" + code + "/PatchConfig.xml"},
        {bin + "EmbeddedBrowserConfig.xml", bin + "Configs/" + code + "/EmbeddedBrowserConfig.xml"},
        {bank + "patchClientNew.gif", bank + "web/" + code + "/images/patchClientNew.gif"},
    };
    for (const auto& [target, source] : copies) patch_client::CopyFileByReplacing(source.c_str(), target.c_str());

    // The servers are given "en-US" for British English, while the folders above still use
    // "en-GB".
    const std::string serverCode = code == "en-GB" ? "en-US" : code;
    GetLoginClient().SetLocale(serverCode);
    GetBatchPatcher().SetLocale(serverCode);
}
