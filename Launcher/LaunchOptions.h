#pragma once
// LaunchOptions: the launcher's command-line switches, filled at start-up
// and copied into the launcher object. A plain value.

#include <cstdint>
#include <string>

// The environment variable through which a restarting launcher hands the
// pass key to the next one: unlike the arguments, another user can't read a
// process's environment. -p still sets the key; it wins when both are given.
inline constexpr char kPassKeyVariable[] = "QV_PASS_KEY";

struct LaunchOptions {
    bool restarted = false;                // -r: started by a previous launcher or by the starter
    uint64_t userId = 0;                   // -u: handed over; non-zero turns the single-instance rule off
    std::string passKey;                   // -p or QV_PASS_KEY: handed over with the user id
    bool continueAfterLeadChange = false;  // -1
    bool restartWithoutLeadPatch = false;  // -2
    bool forceDownload = false;            // -3
    bool checkElements = true;             // no switch
    bool paying = false;                   // -s
    std::string name;                      // -n: user name handed over
    uint64_t steamId = 0;                  // no switch
};
