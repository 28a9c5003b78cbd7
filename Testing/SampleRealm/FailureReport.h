#pragma once
// FailureReport: why a road stopped before the game started, as the demo
// prints it: where the launcher that ran last stopped, the error page's
// code and what it means, and the lines of its log around the error page,
// the signal that asked it to quit or its first error; or, when it waited
// for a sign-in that never came, that it did.
//
// Only what this run wrote counts: a bank's record keeps the lines of
// earlier runs, a log older than the run is an earlier launcher's, and a
// bank whose launcher did not run in this road may hold the other bank's
// log, copied there by the lead copy. So the records are read from where
// they stood when the run began, and the log shown is that of the bank
// whose launcher ran last (the realm sees each launcher's program); when
// the realm saw none, the newest log written in this run.

#include <ctime>
#include <map>
#include <string>

namespace samplerealm {

struct RunFiles {
    std::string game;     // the install
    std::string records;  // the realm's records ("<bank>.record")
    std::map<std::string, size_t> recordFrom;  // the lines each bank's record held before the run
    time_t start = 0;     // when the run began
    std::string lastBank;  // the bank whose launcher ran last in the run; empty: none was seen
};

std::string FailureReport(const RunFiles& run);

}  // namespace samplerealm
