#pragma once
// Which processes of a /proc snapshot belong to a realm's road. Pure, so the
// rules can be tested on made-up tables; SampleRealm reads the snapshot.
#include <set>
#include <vector>

namespace samplerealm {

// One process as /proc showed it.
struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    char state = 'R';             // the stat line's state letter
    bool environmentRead = true;  // false: its environment could not be read (a program in its exec, a zombie)
    bool marked = false;          // its environment holds the realm's start-up event
};

// The running processes of the road, from a snapshot taken by `self`:
// - those that bear the mark, wherever their parents are;
// - those of `known` that have not ended, whatever their environment shows
//   (a program started here may for a moment still show the environment of
//   the process that started it: the spawn returns before the new program
//   has replaced its memory);
// - those whose environment can't be read at the moment, when their parent
//   is `self` or one of `known` (a program started here, still in its exec);
// - those of `lineage` (processes of the road seen before) that are now
//   children of `self`: `self` collects orphans, so a helper whose parent
//   ended comes to it;
// - every process below one of these. Chromium starts its helpers with an
//   environment of their own, so only their parents tie them to the road,
//   and they write into the road's folders until they end.
// The test's other children (an X server, a fork of its own) are none of
// these.
std::vector<int> RoadProcesses(const std::vector<ProcessEntry>& table, int self, const std::set<int>& known,
                               const std::set<int>& lineage);

}  // namespace samplerealm
