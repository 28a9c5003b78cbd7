// SampleBuild <description> <build> (--server <folder> | --install <folder>)...
// Writes the server tree or the install of one build of a description.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Testing/SampleBuild/SampleBuild.h"

// Reads the description and loads the list module once, then carries out the option pairs from
// left to right, so one run can write several trees of the same build. The first failure ends the
// run with 1, and what earlier pairs wrote stays on disk; wrong usage returns 2 before anything is
// read.
int main(int argc, char** argv) {
    // Three fixed arguments, then whole pairs: argc 5 or 7 passes, while 6 leaves an option
    // without its folder.
    if (argc < 5 || (argc - 3) % 2 != 0) {
        std::fprintf(stderr, "usage: %s <description> <build> (--server <folder> | --install <folder>)...\n", argv[0]);
        return 2;
    }
    samplebuild::Description description;
    std::string error;
    if (!samplebuild::ReadDescription(argv[1], description, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const uint32_t build = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    const char* modules = std::getenv("QV_MESSAGE_MODULES");
    // The environment variable, when set, takes precedence over the folder compiled in.
    if (!samplebuild::LoadListModule(catalogue, modules != nullptr ? modules : QV_MESSAGE_MODULES)) {
        std::fprintf(stderr, "cannot load the message module ExtendedBaseMessages\n");
        return 1;
    }
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string what = argv[i];
        bool written = false;
        if (what == "--server") {
            written = samplebuild::WriteServerTree(description, build, argv[i + 1], &catalogue, &error);
        } else if (what == "--install") {
            written = samplebuild::WriteInstall(description, build, argv[i + 1], &error);
        } else {
            error = "unknown option " + what;
        }
        if (!written) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
