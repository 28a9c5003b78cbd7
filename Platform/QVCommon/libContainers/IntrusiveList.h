#pragma once
// Intrusive doubly-linked lists: the nodes carry the links, so putting a node
// on a list or taking it off never allocates.
//
// NodeList holds ListNodes and every node knows the list that holds it
// (its owner), so a node can take itself off whatever list it is on
// (ListNode::Detach, also run by the node's destructor). Moving a node to
// another list with PushBack or InsertBefore unlinks it from its old owner
// directly, without calling the old owner's Remove. A list that goes away
// unlinks its nodes; it never destroys them (they belong to whoever made
// them). Lists that must lock (the event list) override Remove.
//
// IntrusiveList is a bare two-ended list of IntrusiveList::Node link pairs,
// with no owner pointers and no count: the front is the newest end and the
// back the oldest (a recency order).
//
// Neither list locks by itself: use a list on one thread or under the lock
// of the object that holds it.

#include <cstdint>

class NodeList;

class ListNode {
public:
    ListNode() = default;
    // A node destroyed while on a list leaves it.
    virtual ~ListNode();
    ListNode(const ListNode&) = delete;
    ListNode& operator=(const ListNode&) = delete;

    // Takes the node off its owner list through the owner's Remove.
    virtual void Detach();

    NodeList* Owner() const { return m_owner; }
    // Raw neighbours; on a list they may be the list's sentinels, so walk a
    // list with NodeList::First and NodeList::Next instead.
    ListNode* RawPrev() const { return m_prev; }
    ListNode* RawNext() const { return m_next; }

private:
    friend class NodeList;

    ListNode* m_prev = nullptr;
    ListNode* m_next = nullptr;
    NodeList* m_owner = nullptr;
};

class NodeList {
public:
    NodeList();
    // Unlinks every node (front first), leaving each with no owner and no
    // links.
    virtual ~NodeList();
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;

    // Takes `node` off this list when this list owns it; a node owned by
    // another list (or none) is left alone.
    virtual void Remove(ListNode* node);

    // Moves `node` to the back of this list (off any list it was on).
    ListNode* PushBack(ListNode* node);
    // Moves `node` to the front of this list.
    ListNode* PushFront(ListNode* node);
    // Moves `node` just before `position`, which must be on this list.
    ListNode* InsertBefore(ListNode* node, ListNode* position);

    int32_t Count() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    // The first and last nodes; null when the list is empty.
    ListNode* First() const;
    ListNode* Last() const;
    // The neighbours of a node of this list; null at the ends.
    ListNode* Next(const ListNode* node) const;
    ListNode* Prev(const ListNode* node) const;
    bool Contains(const ListNode* node) const { return node != nullptr && node->m_owner == this; }

protected:
    // Unlinks a node of this list without any locking.
    void Unlink(ListNode* node);

private:
    // Takes `node` off its current owner without calling the owner's Remove.
    static void TakeOffOwner(ListNode* node);
    void LinkBefore(ListNode* node, ListNode* position);

    ListNode m_head;
    ListNode m_tail;
    int32_t m_count = 0;
};

class IntrusiveList {
public:
    // The link pair a member of the list carries.
    struct Node {
        Node* newer = nullptr;  // toward the front
        Node* older = nullptr;  // toward the back
    };

    IntrusiveList() = default;
    ~IntrusiveList() = default;
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    // Both ends null; the nodes are not touched.
    void Clear() {
        m_back = nullptr;
        m_front = nullptr;
    }
    static void InitNode(Node* node) {
        node->newer = nullptr;
        node->older = nullptr;
    }

    // Makes `node` (not on the list) the newest.
    void PushFront(Node* node);
    // Takes `node` off the list; its own links are left as they were.
    void Unlink(Node* node);
    // Unlink, then PushFront.
    void MoveToFront(Node* node);

    Node* Front() const { return m_front; }
    Node* Back() const { return m_back; }
    bool IsEmpty() const { return m_front == nullptr; }
    // Walks from the back; true when `node` is met.
    bool Contains(const Node* node) const;
    // Checks that every link is matched by its neighbour's link back and
    // that the ends have no outer neighbours.
    bool Validate() const;

private:
    Node* m_back = nullptr;
    Node* m_front = nullptr;
};
