#pragma once
// Reflected classes of the object model's tests (also used by the
// serialiser's tests and fuzz target).

#include <list>
#include <string>
#include <vector>

#include "Core/Common/ObjectProperty/Reflect.h"

namespace reflecttest {

// One int: the golden-byte class.
class Probe : public PropertyClass {
    QV_REFLECTED_CLASS(Probe);
    int m_n = 0;
};

// Probe with a member more, as a later version of the class would be.
class ProbeWithExtra : public PropertyClass {
    QV_REFLECTED_CLASS(ProbeWithExtra);
    int m_n = 0;
    std::string m_extra;
};

class EmptyProbe : public PropertyClass {
    QV_REFLECTED_CLASS(EmptyProbe);
};

class Inner : public PropertyClass {
    QV_REFLECTED_CLASS(Inner);
    int m_value = 0;
    std::string m_text;
};

enum Kind { KIND_DISK = 0, KIND_PACKAGE = 3 };

// A member of every storage kind and element kind.
class Holder : public PropertyClass {
    QV_REFLECTED_CLASS(Holder);
    Holder() = default;
    Holder(const Holder& other);
    ~Holder() override;
    Holder& operator=(const Holder&) = delete;

    int m_count = 0;
    std::string m_name;
    std::vector<int> m_numbers;
    std::vector<std::string> m_words;
    std::list<int> m_queue;
    int m_triple[3] = {};
    Inner m_embedded;
    SharedPointer<Inner> m_shared;
    Inner* m_raw = nullptr;  // owned
    Kind m_kind = KIND_DISK;
};

// A chain or a cycle of objects.
class Node : public PropertyClass {
    QV_REFLECTED_CLASS(Node);
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Deletes m_back: a load that fills it hands the object over. Tests that
    // point it along a cycle clear it before the end.
    ~Node() override;
    int m_id = 0;
    SharedPointer<Node> m_next;
    Node* m_back = nullptr;
};

// Change-tracked members.
class Tracked : public PropertyClass {
    QV_REFLECTED_CLASS(Tracked);
    int m_value = 0;
    std::vector<int> m_items;
    std::string m_label;
    int m_plain = 0;
};

// Probe's family: found only once its list is asked for.
class DerivedProbe : public Probe {
    QV_REFLECTED_CLASS(DerivedProbe);
    std::string m_more;
};

}  // namespace reflecttest

QV_DECLARE_TYPE_NAME(reflecttest::Probe, "class Probe");
QV_DECLARE_TYPE_NAME(reflecttest::ProbeWithExtra, "class ProbeWithExtra");
QV_DECLARE_TYPE_NAME(reflecttest::EmptyProbe, "class EmptyProbe");
QV_DECLARE_TYPE_NAME(reflecttest::Inner, "class Inner");
QV_DECLARE_TYPE_NAME(reflecttest::Kind, "enum reflecttest::Kind");
QV_DECLARE_TYPE_NAME(reflecttest::Holder, "class Holder");
QV_DECLARE_TYPE_NAME(reflecttest::Node, "class Node");
QV_DECLARE_TYPE_NAME(reflecttest::Tracked, "class Tracked");
QV_DECLARE_TYPE_NAME(reflecttest::DerivedProbe, "class DerivedProbe");
