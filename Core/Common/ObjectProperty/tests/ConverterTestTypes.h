#pragma once
// Small types and converters of the converter tests and benchmarks.
//
// Node<Tag, Letter> is a fresh registered type for every pair of template
// arguments, so each test builds its own graph. Nodes and StepCopy record
// what happens to them in Events() while recording is switched on for the
// calling thread.

#include <memory>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/TypeCopy.h"
#include "Core/Common/ObjectProperty/TypeSerialized.h"

namespace convertertest {

inline thread_local bool t_recording = false;

inline std::vector<std::string>& Events() {
    thread_local std::vector<std::string> events;
    return events;
}

inline void Record(const std::string& event) {
    if (t_recording) Events().push_back(event);
}

struct NodeBase {
    int value = 0;
};

template <int Tag, char Letter>
struct Node : NodeBase {
    Node() { Record(std::string("+") + Letter); }
    Node(const Node& other) : NodeBase(other) {}
    Node& operator=(const Node&) = default;
    ~Node() { Record(std::string("-") + Letter); }
};

template <int Tag, char Letter>
Type* NodeType() {
    return TypeSerialized<Node<Tag, Letter>>::Instance();
}

// Adds one to the value; records "<from>><to>". Fails when told to.
class StepCopy : public TypeCopy {
public:
    StepCopy(Type* to, Type* from, bool succeeds = true)
        : TypeCopy(to->GetId(), from->GetId()),
          m_event(from->GetName().substr(from->GetName().size() - 1) + ">" +
                  to->GetName().substr(to->GetName().size() - 1)),
          m_succeeds(succeeds) {
        Register();
    }

    bool Copy(void* destination, const void* source) override {
        Record(m_event);
        if (!m_succeeds) return false;
        static_cast<NodeBase*>(destination)->value = static_cast<const NodeBase*>(source)->value + 1;
        return true;
    }

private:
    std::string m_event;
    bool m_succeeds;
};

using Converter = std::unique_ptr<StepCopy>;

inline Converter Connect(Type* from, Type* to, bool succeeds = true) {
    return std::make_unique<StepCopy>(to, from, succeeds);
}

}  // namespace convertertest

template <int Tag, char Letter>
struct TypeNameTraits<convertertest::Node<Tag, Letter>> {
    static std::string Make() { return "struct GraphNode" + std::to_string(Tag) + Letter; }
};
