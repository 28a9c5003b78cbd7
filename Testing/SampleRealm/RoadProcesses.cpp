/*
 * Picks a road's processes from a table in two passes: the first counts those that qualify by
 * themselves and files the other running ones under their parents, the second adds the descendants
 * of the counted ones, so the table's order does not matter.
 */
#include "Testing/SampleRealm/RoadProcesses.h"

#include <map>

namespace samplerealm {

std::vector<int> RoadProcesses(const std::vector<ProcessEntry>& table, int self, const std::set<int>& known,
                               const std::set<int>& lineage) {
    std::set<int> road;
    std::multimap<int, int> children;  // parent → pid, of the running processes not yet counted
    for (const ProcessEntry& entry : table) {
        if (entry.pid == self) continue;
        if (entry.marked) {
            road.insert(entry.pid);
            continue;
        }
        if (entry.state == 'Z' || entry.state == 'X') continue;
        const bool isKnown = known.count(entry.pid) != 0;
        const bool inExec = !entry.environmentRead && (entry.parent == self || known.count(entry.parent) != 0);
        const bool orphan = entry.parent == self && lineage.count(entry.pid) != 0;
        if (isKnown || inExec || orphan) {
            road.insert(entry.pid);
        } else {
            children.emplace(entry.parent, entry.pid);
        }
    }
    // Down the tree from what is counted; each process is taken once.
    std::vector<int> pending(road.begin(), road.end());
    // With `known` {10}, 11 a child of 10 and 12 a child of 11, both unmarked with readable
    // environments, the first pass counts 10 and this loop adds 11, then 12. Children of `self`
    // that met no rule stay out, since `self` is never counted.
    while (!pending.empty()) {
        const int parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto child = first; child != last; ++child) {
            if (road.insert(child->second).second) pending.push_back(child->second);
        }
    }
    return std::vector<int>(road.begin(), road.end());
}

}  // namespace samplerealm
