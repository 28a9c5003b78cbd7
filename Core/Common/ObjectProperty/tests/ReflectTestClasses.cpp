/*
 * Registers the members of the reflected test classes with their property lists and defines the
 * copying and destruction that owned raw pointers need. A list takes its properties in the order
 * of the entries, so moving a line changes property indices.
 */
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"

namespace reflecttest {

QV_REFLECT_BEGIN(Probe, PropertyClass)
    QV_PROPERTY(m_n);
QV_REFLECT_END()

QV_REFLECT_BEGIN(ProbeWithExtra, PropertyClass)
    QV_PROPERTY(m_n);
    QV_PROPERTY(m_extra);
QV_REFLECT_END()

QV_REFLECT_BEGIN(EmptyProbe, PropertyClass)
QV_REFLECT_END()

QV_REFLECT_BEGIN(Inner, PropertyClass)
    QV_PROPERTY(m_value);
    QV_PROPERTY(m_text);
QV_REFLECT_END()

Holder::Holder(const Holder& other)
    : PropertyClass(other),
      m_count(other.m_count),
      m_name(other.m_name),
      m_numbers(other.m_numbers),
      m_words(other.m_words),
      m_queue(other.m_queue),
      m_embedded(other.m_embedded),
      m_shared(other.m_shared),
      m_kind(other.m_kind) {
    for (int i = 0; i < 3; ++i) m_triple[i] = other.m_triple[i];
    // m_raw is owned and deleted by the destructor, so the copy needs an Inner of its own; sharing
    // the pointer would delete it twice. A null source leaves the member's default null.
    if (other.m_raw) m_raw = new Inner(*other.m_raw);
}

Holder::~Holder() { delete m_raw; }

QV_REFLECT_BEGIN(Holder, PropertyClass)
    QV_PROPERTY(m_count);
    QV_PROPERTY(m_name);
    QV_PROPERTY(m_numbers);
    QV_PROPERTY(m_words);
    QV_PROPERTY(m_queue);
    QV_PROPERTY(m_triple);
    QV_PROPERTY(m_embedded);
    QV_PROPERTY(m_shared);
    QV_PROPERTY(m_raw);
    QV_PROPERTY(m_kind);
    // The options tie names to the enum's values, which are not consecutive: DISK is 0 and PACKAGE
    // is 3.
    QV_ENUM_OPTION(m_kind, KIND_DISK, "DISK");
    QV_ENUM_OPTION(m_kind, KIND_PACKAGE, "PACKAGE");
QV_REFLECT_END()

Node::~Node() { delete m_back; }

QV_REFLECT_BEGIN(Node, PropertyClass)
    QV_PROPERTY(m_id);
    QV_PROPERTY(m_next);
    QV_PROPERTY(m_back);
QV_REFLECT_END()

QV_REFLECT_BEGIN(Tracked, PropertyClass)
    QV_PROPERTY_FLAGS(m_value, PF_Default | PF_ChangeTracked);
    QV_PROPERTY_FLAGS(m_items, PF_Default | PF_ChangeTracked);
    QV_PROPERTY_FLAGS(m_label, PF_Default | PF_ChangeTracked);
    QV_PROPERTY(m_plain);
QV_REFLECT_END()

QV_REFLECT_BEGIN(DerivedProbe, Probe)
    QV_PROPERTY(m_more);
QV_REFLECT_END()

}  // namespace reflecttest
