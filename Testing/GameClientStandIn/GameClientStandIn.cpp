// A game client for tests: records how it was started, optionally waits,
// signals the start-up event and exits with 0.
//
//   QV_GAMECLIENT_RECORD  file that receives "folder=<working folder>",
//                         one "arg=<argument>" line per argument (argv[0]
//                         included), then one "fd=<number> <what it is>"
//                         line per descriptor it inherited beyond the
//                         standard three and "env=<text>" when the launcher's
//                         lock variable reached it; appended to.
//   QV_GAMECLIENT_WAIT    a path: the client waits until it exists (at most
//                         60 s) before it signals.
//   QV_GAMECLIENT_SIGNAL  "0": the client never signals.
//   QV_GAMECLIENT_DONE    a file the client creates once it has signalled.
//   QV_STARTUP_EVENT      the event's name (see Platform/WinCompat/event).

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Platform/WinCompat/event/Event.h"

namespace {

// What the game got from the launcher beyond its arguments: descriptors
// above the standard three (the record's own and the listing's left out)
// and the launcher's lock variable.
void RecordInherited(FILE* record) {
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder)) {
            const int number = std::atoi(entry->d_name);
            if (number <= 2 || number == dirfd(folder) || number == fileno(record)) continue;
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            std::fprintf(record, "fd=%d %s\n", number, target);
        }
        closedir(folder);
    }
    if (const char* lock = std::getenv("QV_LAUNCHER_LOCK")) std::fprintf(record, "env=QV_LAUNCHER_LOCK=%s\n", lock);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* record = std::getenv("QV_GAMECLIENT_RECORD")) {
        if (FILE* file = std::fopen(record, "a")) {
            char folder[PATH_MAX];
            std::fprintf(file, "folder=%s\n", getcwd(folder, sizeof(folder)) ? folder : "?");
            for (int i = 0; i < argc; ++i) std::fprintf(file, "arg=%s\n", argv[i]);
            RecordInherited(file);
            std::fclose(file);
        }
    }
    if (const char* wait = std::getenv("QV_GAMECLIENT_WAIT")) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (access(wait, F_OK) != 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const char* signal = std::getenv("QV_GAMECLIENT_SIGNAL");
    if (signal == nullptr || std::strcmp(signal, "0") != 0) {
        if (QVEventHandle event = OpenEventA(EVENT_MODIFY_STATE, FALSE, StartupEventName())) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
    if (const char* done = std::getenv("QV_GAMECLIENT_DONE")) {
        if (FILE* file = std::fopen(done, "w")) std::fclose(file);
    }
    return 0;
}
