/*
 * Converts a value of one registered type to another, directly when a converter for the pair
 * exists and otherwise through a chain of intermediate types. Registered converters sit in a pair
 * table and are mirrored as edges in a graph of type ids; chains found in the graph are cached
 * until a converter comes or goes. Copy looks for the direct converter first, which also brings in
 * the built-in ones, then walks the chain through temporaries and writes to the destination only
 * in the last step. The table lock is held per lookup or update, not while values are converted.
 */
#include "Core/Common/ObjectProperty/TypeCopy.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "Platform/QVCommon/libLog/Log.h"

// Fills the kept list with the built-in converters (BuiltInConverters.cpp).
void RegisterBuiltInConverterList();
void ReleaseBuiltInConverterList();

namespace {

// Destination in the high half, source in the low half: destination 2 and source 5 give
// 0x0000000200000005. The casts through uint32_t matter for negative ids, as a sign-extended
// source of -1 would overwrite the destination half with ones.
uint64_t PairKey(int32_t destinationId, int32_t sourceId) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(destinationId)) << 32) | static_cast<uint32_t>(sourceId);
}

// The pair registry, the graph and the path cache, behind one reader-writer
// lock. Created on first use and never destroyed.
struct ConverterTables {
    std::shared_mutex lock;
    std::map<uint64_t, TypeCopy*> pairs;
    ConversionGraph graph;
    std::map<uint64_t, std::vector<int32_t>> paths;
};

ConverterTables& Tables() {
    static ConverterTables* tables = new ConverterTables;
    return *tables;
}

std::atomic<bool> g_copiesRegistered{false};
bool g_copiesRegistering = false;  // under the registration lock

constexpr char kCategory[] = "TYPECOPY";
constexpr char kCopy[] = "TypeCopy::Copy";

}  // namespace

// ---- ConversionGraph -------------------------------------------------------

void ConversionGraph::Resize(int32_t nodeCount) {
    if (nodeCount > NodeCount()) m_nodes.resize(static_cast<size_t>(nodeCount));
}

void ConversionGraph::AddEdge(int32_t from, int32_t to) {
    // A converter from a type to itself gets no edge; it is reached through the pair table alone.
    if (from == to || from < 0 || to < 0) return;
    Resize(from + 1);
    m_nodes[from].successors.push_back(to);
    // Growing the graph for both ends keeps each stored neighbour id below NodeCount, so FindPath
    // can index its distances with them.
    Resize(to + 1);
    m_nodes[to].predecessors.push_back(from);
}

namespace {
// Removes the first occurrence, moving the last entry into its place.
void RemoveFirst(std::vector<int32_t>& list, int32_t id) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == id) {
            // The order of the list changes: removing 4 from {4, 7, 9} leaves {9, 7}. For
            // successors this can change which one FindPath takes on a tie.
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}
}  // namespace

void ConversionGraph::RemoveEdge(int32_t from, int32_t to) {
    if (from >= 0 && from < NodeCount()) RemoveFirst(m_nodes[from].successors, to);
    if (to >= 0 && to < NodeCount()) RemoveFirst(m_nodes[to].predecessors, from);
}

// Returns -1 when there is no path, 0 when both ends are the same, else the size of the path,
// which leaves out the start and includes the destination. With edges 1 to 2 and 2 to 3 and a cost
// of 1 per node, the distances from 1 are 2, 1, 0 and the path becomes {2, 3}, so 2 is returned.
// Entries are appended, so the caller passes an empty vector.
int32_t ConversionGraph::FindPath(int32_t from, int32_t to, std::vector<int32_t>& path) const {
    const int32_t count = NodeCount();
    if (from < 0 || from >= count || to < 0 || to >= count) return -1;
    if (from == to) return 0;

    // Backwards from the destination: a distance is the number of
    // conversions still needed.
    std::vector<int32_t> distance(static_cast<size_t>(count), -1);
    std::deque<int32_t> queue;
    distance[to] = 0;
    queue.push_back(to);
    // The search stops once the start has a distance. Nodes not reached by then keep -1, and the
    // forward walk passes over them.
    while (!queue.empty() && distance[from] < 0) {
        const int32_t node = queue.front();
        queue.pop_front();
        for (const int32_t predecessor : m_nodes[node].predecessors) {
            if (predecessor >= 0 && distance[predecessor] < 0) {
                distance[predecessor] = m_nodes[predecessor].cost + distance[node];
                queue.push_back(predecessor);
            }
        }
    }
    if (distance[from] < 0) return -1;

    // Forwards, always to the nearest successor; the earlier one on a tie.
    int32_t current = from;
    for (;;) {
        int32_t pick = -1;
        // Upper bound for the comparison below: a successor at distance 32768 or more is not
        // picked, and if there is no nearer one the search ends with -1.
        int32_t best = 0x8000;
        for (const int32_t successor : m_nodes[current].successors) {
            if (successor < 0 || successor >= count) continue;
            const int32_t d = distance[successor];
            if (d >= 0 && d < best) {
                best = d;
                pick = successor;
            }
        }
        if (pick < 0) return -1;
        path.push_back(pick);
        if (pick == to) return static_cast<int32_t>(path.size());
        current = pick;
    }
}

// ---- Registration ----------------------------------------------------------

TypeCopy::TypeCopy(int32_t destinationId, int32_t sourceId)
    : m_destinationId(destinationId), m_sourceId(sourceId) {}

void TypeCopy::Register() {
    if (m_registered || m_destinationId < 0 || m_sourceId < 0) return;
    ConverterTables& tables = Tables();
    std::unique_lock<std::shared_mutex> lock(tables.lock);
    // The first converter for a pair keeps it. A later one stays unregistered, so its destructor
    // leaves the holder's entry and edge alone.
    if (!tables.pairs.emplace(PairKey(m_destinationId, m_sourceId), this).second) return;
    tables.graph.AddEdge(m_sourceId, m_destinationId);
    // A new edge can open a shorter chain than a cached one, so all cached paths are dropped.
    tables.paths.clear();
    m_registered = true;
}

TypeCopy::~TypeCopy() {
    if (!m_registered) return;
    ConverterTables& tables = Tables();
    std::unique_lock<std::shared_mutex> lock(tables.lock);
    tables.pairs.erase(PairKey(m_destinationId, m_sourceId));
    tables.graph.RemoveEdge(m_sourceId, m_destinationId);
    // Cached paths may run through the edge just removed.
    tables.paths.clear();
    m_registered = false;
}

void RegisterTypeCopies() {
    if (g_copiesRegistered.load(std::memory_order_acquire)) return;
    RegistrationGuard guard;
    // Inside the registration (its Instance calls come back here), or another
    // thread finished it while this one waited for the lock.
    if (g_copiesRegistering || g_copiesRegistered.load(std::memory_order_acquire)) return;
    g_copiesRegistering = true;
    RegisterBuiltInTypes();
    RegisterBuiltInConverterList();
    g_copiesRegistering = false;
    g_copiesRegistered.store(true, std::memory_order_release);
}

void UnregisterTypeCopies() {
    RegistrationGuard guard;
    // Cleared under the registration lock, so a thread that now sees false waits in
    // RegisterTypeCopies until the release is done and then registers the list again.
    g_copiesRegistered.store(false, std::memory_order_release);
    ReleaseBuiltInConverterList();
}

// The lock ends with the call, so the converter must stay alive for as long as the caller uses the
// pointer.
TypeCopy* TypeCopy::Find(int32_t destinationId, int32_t sourceId) {
    RegisterTypeCopies();
    ConverterTables& tables = Tables();
    std::shared_lock<std::shared_mutex> lock(tables.lock);
    auto found = tables.pairs.find(PairKey(destinationId, sourceId));
    return found == tables.pairs.end() ? nullptr : found->second;
}

// For equal ids inside the graph the result is true with an empty path. On failure the path is
// left empty, and nothing is cached, so the next call searches again.
bool TypeCopy::FindPath(const Type* destinationType, const Type* sourceType, std::vector<int32_t>& path) {
    path.clear();
    if (destinationType == nullptr || sourceType == nullptr) return false;
    const uint64_t key = PairKey(destinationType->GetId(), sourceType->GetId());
    ConverterTables& tables = Tables();
    {
        std::shared_lock<std::shared_mutex> lock(tables.lock);
        auto found = tables.paths.find(key);
        if (found != tables.paths.end()) {
            path = found->second;
            return true;
        }
    }
    // A shared lock cannot be upgraded, so another thread may have stored the path, or cleared the
    // cache, between the two locks. Hence the second lookup.
    std::unique_lock<std::shared_mutex> lock(tables.lock);
    auto found = tables.paths.find(key);
    if (found == tables.paths.end()) {
        std::vector<int32_t> searched;
        if (tables.graph.FindPath(sourceType->GetId(), destinationType->GetId(), searched) < 0) return false;
        found = tables.paths.emplace(key, std::move(searched)).first;
    }
    // Copied while the lock is held, because Register and the destructor clear the cache.
    path = found->second;
    return true;
}

// ---- Conversion ------------------------------------------------------------

bool TypeCopy::Copy(void* destination, Type* destinationType, const void* source, Type* sourceType) {
    if (destination == nullptr || destinationType == nullptr || source == nullptr || sourceType == nullptr) {
        QV_LOG(LL_Error, kCategory, kCopy, "NULL parameter passed to TypeCopy::Copy()");
        return false;
    }
    const char* sourceName = sourceType->GetName().c_str();
    const char* destinationName = destinationType->GetName().c_str();

    // A direct converter decides the outcome: if it fails, no chain is tried.
    if (TypeCopy* direct = Find(destinationType->GetId(), sourceType->GetId())) {
        if (direct->Copy(destination, source)) return true;
        QV_LOG(LL_Warning, kCategory, kCopy, "TypeCopy failed to convert (%s) to (%s)!", sourceName,
               destinationName);
        return false;
    }

    std::vector<int32_t> path;
    if (!FindPath(destinationType, sourceType, path)) {
        QV_LOG(LL_Warning, kCategory, kCopy, "Failed to find conversion path between (%s) to (%s)!", sourceName,
               destinationName);
        return false;
    }

    // A pointer result would point into a temporary freed below.
    if (destinationType->IsPointer() && path.size() > 1) {
        QV_LOG(LL_Warning, kCategory, kCopy,
               "Refusing to convert (%s) to (%s): the pointer would point into a temporary", sourceName,
               destinationName);
        return false;
    }

    const void* current = source;
    Type* currentType = sourceType;
    void* owned = nullptr;  // the temporary `current` points to, if any
    // Each pass converts the current value into a new temporary of the next type. For the path {2,
    // 3} only type 2 gets a temporary; the step into type 3 is made after the loop, straight into
    // the destination.
    for (const int32_t id : path) {
        Type* stepType = Type::FindById(id);
        if (stepType == nullptr) {
            QV_LOG(LL_Error, kCategory, kCopy, "Failed to find type %d", id);
            break;
        }
        if (stepType == destinationType) break;
        if (stepType == currentType) continue;
        TypeCopy* step = Find(stepType->GetId(), currentType->GetId());
        if (step == nullptr) {
            QV_LOG(LL_Error, kCategory, kCopy, "Failed to find TypeCopy for (%s) to (%s)!",
                   currentType->GetName().c_str(), stepType->GetName().c_str());
            break;
        }
        void* temporary = stepType->Allocate();
        if (temporary == nullptr) {
            QV_LOG(LL_Error, kCategory, kCopy, "Failed to allocate type (%s) for (%s) to (%s)!",
                   stepType->GetName().c_str(), sourceName, destinationName);
            break;
        }
        if (!step->Copy(temporary, current)) {
            QV_LOG(LL_Error, kCategory, kCopy, "Copy failed for (%s) to (%s)!", currentType->GetName().c_str(),
                   stepType->GetName().c_str());
            // This temporary is not in owned yet, so it is freed here; the previous one is still
            // owned and is freed at the end.
            stepType->Free(temporary);
            break;
        }
        // Only now is the previous temporary no longer needed as input. It must be freed before
        // currentType changes, since currentType is the type that allocated it.
        if (owned) currentType->Free(owned);
        owned = temporary;
        current = temporary;
        currentType = stepType;
    }

    bool result = false;
    // Reached after a failed step too, with the last value that was converted; without a direct
    // converter from its type to the destination the call then fails.
    if (TypeCopy* last = Find(destinationType->GetId(), currentType->GetId())) {
        result = last->Copy(destination, current);
        if (!result) {
            QV_LOG(LL_Error, kCategory, kCopy, "Copy failed for (%s) to (%s)!", currentType->GetName().c_str(),
                   destinationName);
        }
    } else {
        QV_LOG(LL_Error, kCategory, kCopy, "Failed to find TypeCopy for (%s) to (%s)", currentType->GetName().c_str(),
               destinationName);
    }
    if (owned) currentType->Free(owned);
    return result;
}

bool TypeCopy::CopyById(void* destination, int32_t destinationId, const void* source, int32_t sourceId) {
    // An unknown id gives a null type, which Copy logs and rejects.
    return Copy(destination, Type::FindById(destinationId), source, Type::FindById(sourceId));
}

// Returns the index of the candidate that target converts to in the fewest steps, the earlier one
// on a tie, or -1 if none can be reached. Path lengths 3, 2, 2 give index 1. A candidate with the
// target's own id wins at once, even after others were taken.
int32_t TypeCopy::FindClosest(const Type* const* candidates, int32_t count, const Type* target) {
    if (target == nullptr || candidates == nullptr) return -1;
    int32_t taken = -1;
    size_t takenLength = 0;
    std::vector<int32_t> path;
    for (int32_t i = 0; i < count; ++i) {
        const Type* candidate = candidates[i];
        if (candidate == nullptr) continue;
        if (candidate->GetId() == target->GetId()) return i;
        if (!FindPath(candidate, target, path)) continue;
        if (taken < 0 || path.size() < takenLength) {
            taken = i;
            takenLength = path.size();
        }
    }
    return taken;
}
