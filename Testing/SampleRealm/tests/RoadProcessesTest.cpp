#include "Testing/SampleRealm/RoadProcesses.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace samplerealm {
namespace {

constexpr int kSelf = 100;

ProcessEntry Process(int pid, int parent, bool marked = false) {
    ProcessEntry entry;
    entry.pid = pid;
    entry.parent = parent;
    entry.marked = marked;
    return entry;
}

// A road with a real window: Kickoff, the launcher and Chromium's browser
// bear the mark, the browser's zygote and helpers start without it. Beside
// them run the test's own children (an X server, a fork), nginx, and other
// programs of the machine.
std::vector<ProcessEntry> WindowRoad() {
    return {
        Process(kSelf, 1),
        Process(200, kSelf, true),  // Kickoff
        Process(201, 200, true),    // the launcher
        Process(202, 201, true),    // Chromium's browser
        Process(203, 202),          // its zygote
        Process(204, 203),          // a renderer
        Process(205, 202),          // the network service
        Process(300, kSelf),        // the test's X server
        Process(301, kSelf),        // the test's fork
        Process(302, 1),            // nginx
        Process(303, 302),
        Process(400, 1),            // another user's shell and browser
        Process(401, 400),
    };
}

TEST(RoadProcessesTest, ChromiumHelpersBelongToTheRoadThroughTheirParents) {
    EXPECT_EQ(RoadProcesses(WindowRoad(), kSelf, {}, {}), (std::vector<int>{200, 201, 202, 203, 204, 205}));
}

TEST(RoadProcessesTest, HelpersWhoseBrowserEndedComeToTheRealmAndStayInTheRoad) {
    // The launcher and its browser ended: the realm collects orphans, so the
    // zygote and the network service are now its children, beside the test's
    // own; the renderer stays below the zygote.
    std::vector<ProcessEntry> table = WindowRoad();
    table.erase(std::remove_if(table.begin(), table.end(),
                               [](const ProcessEntry& e) { return e.pid >= 200 && e.pid <= 202; }),
                table.end());
    for (ProcessEntry& entry : table) {
        if (entry.pid == 203 || entry.pid == 205) entry.parent = kSelf;
    }
    const std::set<int> seen = {200, 201, 202, 203, 204, 205};
    EXPECT_EQ(RoadProcesses(table, kSelf, {}, seen), (std::vector<int>{203, 204, 205}));
    EXPECT_EQ(RoadProcesses(table, kSelf, {}, {}), (std::vector<int>{}));
}

TEST(RoadProcessesTest, EndedProcessesAndProgramsInTheirExecFollowTheirRules) {
    std::vector<ProcessEntry> table = WindowRoad();
    ProcessEntry zombie = Process(206, 202);
    zombie.state = 'Z';
    zombie.environmentRead = false;
    const ProcessEntry known = Process(207, 1);  // started here; its environment no longer shows the mark
    ProcessEntry inExec = Process(208, 207);
    inExec.environmentRead = false;
    ProcessEntry stranger = Process(209, 400);
    stranger.environmentRead = false;  // another user's, below no process of the road
    ProcessEntry endedOrphan = Process(210, kSelf);
    endedOrphan.state = 'Z';
    table.insert(table.end(), {zombie, known, inExec, stranger, endedOrphan});
    EXPECT_EQ(RoadProcesses(table, kSelf, {207}, {210}),
              (std::vector<int>{200, 201, 202, 203, 204, 205, 207, 208}));
}

}  // namespace
}  // namespace samplerealm
