#pragma once
// TypeCopy: converters between registered types, and the conversion graph.
//
// A converter turns a value of its source type into an existing value of its
// destination type. Each one is registered process-wide under its pair of
// type ids (destination, source) and is at the same time an edge of a
// directed graph over the type ids. TypeCopy::Copy is the one entry point:
// the converter of the pair when there is one, otherwise step by step along
// the shortest chain of converters, the intermediate values held in
// temporaries that the intermediate types allocate and free.
//
// Registration: the first converter of a pair is the registered one; a later
// converter of that pair, or one with a negative id, exists unregistered.
// Destroying a registered converter unregisters it (the pair is then without
// one, even while another converter of it exists). Every registration and
// unregistration empties the path cache. Successor and predecessor lists
// keep registration order, and a removal moves the last entry into the freed
// place, which can change later tie-breaks between routes of equal length.
//
// Threads: any thread may convert, register and unregister. The pair
// registry, the graph and the path cache sit behind one reader-writer lock:
// conversions read in parallel, registration writes; no lock is held while a
// converter runs, and a path is walked from a copy. A converter must outlive
// every conversion that may use it: destroy converters only when no other
// thread converts through them.
//
// Failure: Copy logs under "TYPECOPY" and returns false; it never throws.

#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "Core/Common/ObjectProperty/Type.h"

// A growable table of nodes indexed by type id, each with its successor and
// predecessor lists. Not locked itself; TypeCopy guards the process's graph.
class ConversionGraph {
public:
    void AddEdge(int32_t from, int32_t to);
    void RemoveEdge(int32_t from, int32_t to);
    // Fills `path` with the intermediate ids in order, then `to`; returns its
    // length, 0 when from equals to, -1 when there is no route.
    int32_t FindPath(int32_t from, int32_t to, std::vector<int32_t>& path) const;
    void Resize(int32_t nodeCount);
    int32_t NodeCount() const { return static_cast<int32_t>(m_nodes.size()); }
    const std::vector<int32_t>& Successors(int32_t id) const { return m_nodes[id].successors; }
    const std::vector<int32_t>& Predecessors(int32_t id) const { return m_nodes[id].predecessors; }

private:
    struct Node {
        int32_t cost = 1;
        std::vector<int32_t> successors;
        std::vector<int32_t> predecessors;
    };
    std::vector<Node> m_nodes;
};

// Shared through SharedPointer<TypeCopy>: the kept list holds the built-in
// converters, property lists hold those of their classes.
class TypeCopy : public SharedObject {
public:
    // Stores the ids; the converter is registered by Register.
    TypeCopy(int32_t destinationId, int32_t sourceId);
    virtual ~TypeCopy();
    TypeCopy(const TypeCopy&) = delete;
    TypeCopy& operator=(const TypeCopy&) = delete;

    // Converts `source` into the existing value `destination`.
    virtual bool Copy(void* destination, const void* source) = 0;

    int32_t GetDestinationId() const { return m_destinationId; }
    int32_t GetSourceId() const { return m_sourceId; }
    bool IsRegistered() const { return m_registered; }

    // The registered converter of a pair, or null; registers the built-in
    // converters first.
    static TypeCopy* Find(int32_t destinationId, int32_t sourceId);
    // The cached or newly searched path from source to destination (the
    // intermediate ids, then the destination's), copied into `path`; false
    // when there is none. Failed searches are not cached.
    static bool FindPath(const Type* destinationType, const Type* sourceType, std::vector<int32_t>& path);
    // The conversion entry point.
    static bool Copy(void* destination, Type* destinationType, const void* source, Type* sourceType);
    static bool CopyById(void* destination, int32_t destinationId, const void* source, int32_t sourceId);
    // The index of the candidate that `target` converts into most directly:
    // the target itself first, else the shortest path (the earliest on a
    // tie); -1 when none.
    static int32_t FindClosest(const Type* const* candidates, int32_t count, const Type* target);

protected:
    // Registers the converter unless an id is negative or the pair has one.
    // The most-derived constructor calls it last, so that no other thread
    // can reach a half-built converter.
    void Register();

private:
    bool m_registered = false;
    int32_t m_destinationId;
    int32_t m_sourceId;
};

// Registers the built-in types and converters once (any thread; a call
// while another thread registers waits for it).
void RegisterTypeCopies();
// Lets the built-in converters go; the next Find registers them anew.
void UnregisterTypeCopies();

// What the converter class of a pair does. The same-type body assigns; other
// pairs specialise it.
template <class To, class From>
struct TypeCopyBody {
    static_assert(std::is_same_v<To, From>, "a converter between two types needs a body of its own");
    static bool Copy(To& destination, const From& source) {
        destination = source;
        return true;
    }
};

template <class To, class From>
class TypeCopyT : public TypeCopy {
public:
    // The registered converter of the pair, else a new one that the caller
    // takes into a SharedPointer; null when memory runs out.
    static TypeCopy* Instance() {
        RegistrationGuard guard;
        if (TypeCopy* registered = TypeCopy::Find(TypeId<To>(), TypeId<From>())) return registered;
        return new (std::nothrow) TypeCopyT;
    }

    TypeCopyT() : TypeCopy(TypeId<To>(), TypeId<From>()) { Register(); }

    bool Copy(void* destination, const void* source) override {
        return TypeCopyBody<To, From>::Copy(*static_cast<To*>(destination), *static_cast<const From*>(source));
    }
};

// A converter whose body is a function, for pairs that need one of their own
// without specialising TypeCopyBody.
template <class To, class From, bool (*Body)(To&, const From&)>
class TypeCopyFunction final : public TypeCopy {
public:
    // The registered converter of the pair, else a new one (see TypeCopyT).
    static TypeCopy* Instance() {
        RegistrationGuard guard;
        if (TypeCopy* registered = TypeCopy::Find(TypeId<To>(), TypeId<From>())) return registered;
        return new (std::nothrow) TypeCopyFunction;
    }

    TypeCopyFunction() : TypeCopy(TypeId<To>(), TypeId<From>()) { Register(); }

    bool Copy(void* destination, const void* source) override {
        return Body(*static_cast<To*>(destination), *static_cast<const From*>(source));
    }
};
