/*
 * Implements two linked lists that only rewire pointers held in the nodes. NodeList keeps a
 * sentinel at each end, so a linked node has a neighbour on both sides, and LinkBefore and Unlink
 * need no end cases; those two also keep owner and count in step with the links. IntrusiveList has
 * no sentinels and treats null ends itself, and Validate walks it in both directions to check it.
 */
#include "Platform/QVCommon/libContainers/IntrusiveList.h"

// ---------------------------------------------------------------------------
// ListNode

ListNode::~ListNode() {
    // Only ListNode::Detach can run here; it still goes through the owner's
    // Remove, so a locking owner takes its lock.
    ListNode::Detach();
}

void ListNode::Detach() {
    // The owner is null for a loose node and for a list's own sentinels, so destroying either does
    // nothing here.
    if (m_owner != nullptr) m_owner->Remove(this);
}

// ---------------------------------------------------------------------------
// NodeList

NodeList::NodeList() {
    m_head.m_next = &m_tail;
    m_tail.m_prev = &m_head;
}

// Unlink moves m_head.m_next on to the following node, which is what ends the loop.
NodeList::~NodeList() {
    while (m_head.m_next != &m_tail) Unlink(m_head.m_next);
}

void NodeList::Remove(ListNode* node) {
    if (node != nullptr && node->m_owner == this) Unlink(node);
}

// The node must be on this list, as nothing here checks it. The neighbours are joined before the
// node's links are cleared, since they are reached through those links.
void NodeList::Unlink(ListNode* node) {
    node->m_prev->m_next = node->m_next;
    node->m_next->m_prev = node->m_prev;
    --m_count;
    node->m_prev = nullptr;
    node->m_next = nullptr;
    node->m_owner = nullptr;
}

void NodeList::TakeOffOwner(ListNode* node) {
    // Called on the old owner, so that its count drops and not this list's.
    if (node->m_owner != nullptr) node->m_owner->Unlink(node);
}

void NodeList::LinkBefore(ListNode* node, ListNode* position) {
    node->m_prev = position->m_prev;
    node->m_next = position;
    // Must precede the next line, which overwrites the only way to the old predecessor.
    position->m_prev->m_next = node;
    position->m_prev = node;
    node->m_owner = this;
    ++m_count;
}

ListNode* NodeList::PushBack(ListNode* node) {
    TakeOffOwner(node);
    LinkBefore(node, &m_tail);
    return node;
}

ListNode* NodeList::PushFront(ListNode* node) {
    // Must run before m_head.m_next is read: if the node is already first, it would otherwise be
    // linked before itself.
    TakeOffOwner(node);
    LinkBefore(node, m_head.m_next);
    return node;
}

ListNode* NodeList::InsertBefore(ListNode* node, ListNode* position) {
    // Taking the node off would clear the very links that LinkBefore needs from the position.
    if (node == position) return node;
    TakeOffOwner(node);
    LinkBefore(node, position);
    return node;
}

// Without the count check, an empty list would hand out its tail sentinel.
ListNode* NodeList::First() const { return m_count == 0 ? nullptr : m_head.m_next; }

ListNode* NodeList::Last() const { return m_count == 0 ? nullptr : m_tail.m_prev; }

ListNode* NodeList::Next(const ListNode* node) const {
    return node->m_next == &m_tail ? nullptr : node->m_next;
}

ListNode* NodeList::Prev(const ListNode* node) const {
    return node->m_prev == &m_head ? nullptr : node->m_prev;
}

// ---------------------------------------------------------------------------
// IntrusiveList

void IntrusiveList::PushFront(Node* node) {
    if (m_front != nullptr) {
        node->older = m_front;
        m_front->newer = node;
        m_front = node;
    } else {
        m_front = node;
        node->older = m_back;
        if (m_back == nullptr) m_back = node;
    }
    // Overwrites the stale link that Unlink leaves behind in MoveToFront; both branches above have
    // already reset older.
    node->newer = nullptr;
}

// With A at the back, then B, then C at the front, unlinking B sets A's newer to C and C's older
// to A. Unlinking a sole node makes both ends null.
void IntrusiveList::Unlink(Node* node) {
    if (node == m_back) m_back = node->newer;
    if (node == m_front) m_front = node->older;
    if (node->older != nullptr) node->older->newer = node->newer;
    if (node->newer != nullptr) node->newer->older = node->older;
}

void IntrusiveList::MoveToFront(Node* node) {
    Unlink(node);
    PushFront(node);
}

bool IntrusiveList::Contains(const Node* node) const {
    for (const Node* n = m_back; n != nullptr; n = n->newer) {
        if (n == node) return true;
    }
    return false;
}

namespace {

// Walks `start` through `step` checking that every neighbour links back;
// false on a broken link or a cycle. Stores the last node reached.
template <typename Step, typename Back>
bool WalkLinks(const IntrusiveList::Node* start, Step step, Back back, const IntrusiveList::Node** last) {
    const IntrusiveList::Node* slow = start;
    const IntrusiveList::Node* n = start;
    bool moveSlow = false;
    *last = n;
    while (n != nullptr && step(n) != nullptr) {
        const IntrusiveList::Node* next = step(n);
        if (back(next) != n) return false;
        n = next;
        *last = n;
        // The slow pointer moves every second step, so in a cycle the fast one catches up with it.
        // For A, B, A the pairs are B and A, A and B, then B and B, which stops the walk.
        if (moveSlow) slow = step(slow);
        moveSlow = !moveSlow;
        if (n == slow) return false;  // a cycle
    }
    return true;
}

}  // namespace

bool IntrusiveList::Validate() const {
    if ((m_back == nullptr) != (m_front == nullptr)) return false;
    if (m_back == nullptr) return true;
    auto toNewer = [](const Node* n) { return static_cast<const Node*>(n->newer); };
    auto toOlder = [](const Node* n) { return static_cast<const Node*>(n->older); };
    const Node* reached = nullptr;
    // Intact links are not enough: the walk must also finish at the other end, or the two ends
    // belong to different chains.
    if (!WalkLinks(m_back, toNewer, toOlder, &reached) || reached != m_front) return false;
    if (!WalkLinks(m_front, toOlder, toNewer, &reached) || reached != m_back) return false;
    return m_back->older == nullptr && m_front->newer == nullptr;
}
