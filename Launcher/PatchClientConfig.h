#pragma once
// PatchClientConfig: the launcher's configuration, read from
// "PatchConfig.xml" in the program folder, plus the language code read from
// "Lang.txt" at start-up.
//
// One instance exists, the configuration member of the application object;
// its constructor makes it the process-wide configuration (Get), which the
// rest of the launcher reads, and its destructor clears that pointer.
//
// The file is an XML document whose root element is "root"; each value is
// an attribute of a child element of "root" (only the first element of a
// name counts, other elements and attributes are ignored). LoadFile never
// resets a member: a value missing from the file keeps what the previous
// load or the constructor left, and a failed load keeps the rows read
// before the failure.
//
// GameClientExecutable and PatchInfoDirectory name paths under the game
// folder: an absolute value, or one with a ".." component, is refused as if
// it were missing.
//
// Threads: loaded and read on the main thread only.

#include <cstdint>
#include <string>

class PatchClientConfig {
public:
    PatchClientConfig();
    ~PatchClientConfig();
    PatchClientConfig(const PatchClientConfig&) = delete;
    PatchClientConfig& operator=(const PatchClientConfig&) = delete;

    // The process-wide configuration; null when none is constructed.
    static PatchClientConfig* Get();

    // Reads the file and fills the members. True when the document, the
    // root element, every mandatory value and both ports were read; false
    // with an ERRO line (category "CORE_PATCH_CLNT") otherwise.
    bool LoadFile(const char* fileName);

    std::string PatchClientDataDir{"./"};
    std::string PatchServerHostname;
    uint16_t PatchServerPort = 0;
    std::string LoginHostname;
    uint16_t LoginPort = 0;
    std::string GameClientExecutable;
    std::string CommandLine;
    std::string Locale;  // from "Lang.txt", never from this file
    std::string EulaURL;
    std::string ServerListURL;
    std::string FailSafeURL;
    std::string LocalNewsURL;
    std::string NewsURL;
    std::string HomeURL;
    std::string RegistrationURL;
    std::string MyAccountURL;
    std::string PatchErrorURL;
    std::string FallBackURL;
    std::string SilentMetricsURL;
    std::string GameOptions;
    std::string AppStartRegistryKey;
    std::string GameSpecificRegistry;
    std::string PatchClientIDRegKey;
    std::string PatchClientIDRegistry;
    std::string PatchInfoDirectory{"PatchInfo"};
};
