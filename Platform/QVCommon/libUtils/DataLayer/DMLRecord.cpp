/*
 * Keeps a record's named fields in one contiguous array and turns the record into text dumps,
 * numbered argument fields and binary messages, and reads such messages back. Names are found by a
 * linear scan, and indexing with a missing name appends a field. Growth and removal pass elements
 * on through MoveElement, which takes key-index membership along, so a pointer or reference to a
 * field does not outlive either. Each writer brackets its body with BeginMessage and EndMessage;
 * the readers check that header, then read self-describing entries or follow a template's columns.
 * The service 2 type numbers are shared by all records and must be set before such messages are
 * exchanged.
 */
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

namespace {

constexpr const char* kCategory = "CORE_DATALAYER";
constexpr char kTargetTable[] = "_TargetTable";

// These stay 0 until SetService2MessageTypes is called. FromBinary refuses type 0 in a header, so
// no received message matches a number that is still unset.
std::atomic<uint8_t> g_msgRawRecord{0};
std::atomic<uint8_t> g_msgCustomDict{0};
std::atomic<uint8_t> g_msgCustomRecord{0};

// Bytes of each type's value in a message; the default value of a missing
// field is that many zero bytes.
const uint32_t kWireWidth[kDMLTypeCount] = {0, 8, 4, 4, 4, 1, 1, 2, 8, 2, 2};

// The low byte comes first, whatever the host's byte order, and `p` needs no alignment: bytes 0x34
// 0x12 give 0x1234. The caller makes sure that two bytes are there.
uint32_t Read16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

// Starts the four-byte header: service, type and two zero bytes that hold the place of the size
// until EndMessage knows it. Whatever `out` held before is dropped.
void BeginMessage(std::string& out, uint8_t service, uint8_t type) {
    out.clear();
    out.push_back(static_cast<char>(service));
    out.push_back(static_cast<char>(type));
    out.append(2, '\0');
}

// The size written into the header counts the header itself, low byte first: a message of 300
// bytes gets 0x2C 0x01. When the message is too large, `out` keeps its contents with a size of 0,
// so the caller must heed the result.
bool EndMessage(std::string& out, const char* place, const char* text) {
    if (out.size() > kMaxMessageSize) {
        QV_LOG(LL_Warning, kCategory, place, text, kMaxMessageSize);
        return false;
    }
    out[2] = static_cast<char>(out.size() & 0xFF);
    out[3] = static_cast<char>((out.size() >> 8) & 0xFF);
    return true;
}

std::string ArgumentName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "arg%d", index);
    return name;
}

}  // namespace

// ---- Names and service 2 numbers -------------------------------------------

DMLFieldName::DMLFieldName(const char* name) {
    if (name != nullptr) {
        // strncpy cuts a long name and fills the rest of a short one with zeros, which the
        // comparison of whole arrays in operator== depends on.
        std::strncpy(text, name, sizeof text - 1);
    }
}

DMLFieldName::DMLFieldName(const char* bytes, size_t length) {
    std::memcpy(text, bytes, length < sizeof text - 1 ? length : sizeof text - 1);
}

// Compares the full array and not just the text up to its end, so the bytes behind a name must be
// zero. Two long names that differ only past the cut count as the same field.
bool DMLFieldName::operator==(const DMLFieldName& other) const {
    return std::memcmp(text, other.text, sizeof text) == 0;
}

// The three numbers are stored one after another, not as a unit, so call this before other threads
// build or read service 2 messages.
void SetService2MessageTypes(uint8_t rawRecord, uint8_t customDict, uint8_t customRecord) {
    g_msgRawRecord.store(rawRecord);
    g_msgCustomDict.store(customDict);
    g_msgCustomRecord.store(customRecord);
}
uint8_t GetMsgRawRecord() { return g_msgRawRecord.load(); }
uint8_t GetMsgCustomDict() { return g_msgCustomDict.load(); }
uint8_t GetMsgCustomRecord() { return g_msgCustomRecord.load(); }

// ---- Construction -----------------------------------------------------------

DMLRecord::DMLRecord(uint32_t count) { Reserve(count); }

// Takes over the capacity and not just the count, so the copy has the same room to grow as its
// source.
DMLRecord::DMLRecord(const DMLRecord& other) {
    Reserve(other.m_capacity);
    *this = other;
}

// The assignment keeps the extra room because Reserve never shrinks: that many more fields can be
// appended without moving the array.
DMLRecord::DMLRecord(const DMLRecord& other, uint32_t extra) {
    Reserve(other.m_capacity + extra);
    *this = other;
}

DMLRecord& DMLRecord::operator=(const DMLRecord& other) {
    if (&other == this) {
        return *this;
    }
    // The old fields are destroyed first, while m_table still names the table they belong to.
    RemoveAllFields();
    m_modified = other.m_modified;
    m_locked = other.m_locked;
    m_deleted = other.m_deleted;
    m_constructed = other.m_constructed;
    m_hasHeader = other.m_hasHeader;
    m_service = other.m_service;
    m_messageType = other.m_messageType;
    m_accessLevel = other.m_accessLevel;
    // The copy points to the same table but is not entered in its key index; see the flags below.
    m_table = other.m_table;
    m_activeReferences = other.m_activeReferences;
    m_hidden = other.m_hidden;
    Reserve(other.m_capacity);
    for (uint32_t i = 0; i < other.m_count; ++i) {
        NamedField* element = new (&m_fields[m_count]) NamedField();
        ++m_count;
        element->field.CopyFrom(other.m_fields[i].field, false);
        // KEY and the other flags are copied, but INDEXED is not: the index has an entry for the
        // source's field and none for this one.
        element->field.SetFlags(other.m_fields[i].field.GetFlags() & static_cast<uint8_t>(~DMLField::INDEXED));
        element->name = other.m_fields[i].name;
    }
    m_reserved = 0;
    // The owner is set in a second pass, when every field already has its value, flags and name.
    // Until then no copied field is tied to this record.
    for (uint32_t i = 0; i < m_count; ++i) {
        m_fields[i].field.SetOwner(this);
    }
    return *this;
}

DMLRecord::~DMLRecord() {
    RemoveAllFields();
    if (m_activeReferences != 0) {
        QV_LOG(LL_Error, kCategory, "DMLRecord::~DMLRecord", "Deleting Record with Active References.");
        QV_LOG(LL_Error, kCategory, "DMLRecord::~DMLRecord", "Record: ");
        QV_LOG(LL_Error, kCategory, "DMLRecord::~DMLRecord", "%s", Dump(1, 0).c_str());
    }
    ::operator delete(m_fields);
}

// Hands a field over to a new place: its text objects, owner, MOD mark and
// key-index entry go to `target`; `source` keeps no owner and no INDEXED,
// so destroying it touches no index.
void DMLRecord::MoveElement(NamedField& target, NamedField& source) {
    uint8_t flags = source.field.GetFlags();
    // The mark decides CopyFrom's second argument: Reserve marks every element before it moves the
    // whole array, while RemoveField sets no mark when it shifts elements down.
    target.field.CopyFrom(source.field, source.moveMark != 0);
    target.field.SetOwner(source.field.GetOwner());
    target.field.SetModified((flags & DMLField::MOD) != 0);
    target.name = source.name;
    target.moveMark = 0;
    // Comes after the value, owner and name are in place, so the index takes in a finished field.
    if (flags & DMLField::INDEXED) {
        target.field.AddToKeyIndex();
    }
    source.field.SetFlags(flags & static_cast<uint8_t>(~DMLField::INDEXED));
    source.field.SetOwner(nullptr);
}

// Only ever grows; a smaller or equal capacity changes nothing. When it does grow, every pointer
// and reference to a field of this record becomes invalid.
void DMLRecord::Reserve(uint32_t capacity) {
    if (capacity <= m_capacity) {
        return;
    }
    // Raw memory: only the first m_count elements are ever constructed, and AddField constructs
    // the next one in place. If the allocation throws, the record is still unchanged.
    NamedField* storage = static_cast<NamedField*>(::operator new(sizeof(NamedField) * capacity));
    for (uint32_t i = 0; i < m_count; ++i) {
        m_fields[i].moveMark = 1;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        new (&storage[i]) NamedField();
        MoveElement(storage[i], m_fields[i]);
    }
    // The old elements are destroyed only after all have been handed over; by then they have
    // neither an owner nor INDEXED.
    for (uint32_t i = 0; i < m_count; ++i) {
        m_fields[i].~NamedField();
    }
    ::operator delete(m_fields);
    m_fields = storage;
    m_capacity = capacity;
}

// ---- Field access -----------------------------------------------------------

DMLRecord::NamedField* DMLRecord::Find(const DMLFieldName& name) const {
    // The cost grows with the number of fields, which is why ToBinary and FromBinary try the
    // template's position before they search.
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_fields[i].name == name) {
            return &m_fields[i];
        }
    }
    return nullptr;
}

DMLRecord::NamedField* DMLRecord::FindText(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    return Find(DMLFieldName(name));
}

DMLField* DMLRecord::GetField(const char* name) {
    NamedField* element = FindText(name);
    return element ? &element->field : nullptr;
}

const DMLField* DMLRecord::GetField(const char* name) const {
    NamedField* element = FindText(name);
    return element ? &element->field : nullptr;
}

DMLField* DMLRecord::GetField(const DMLFieldName& name) {
    NamedField* element = Find(name);
    return element ? &element->field : nullptr;
}

bool DMLRecord::HasField(const DMLFieldName& name) const { return Find(name) != nullptr; }

// Looking up a missing name adds it, so test for a field with GetField or HasField instead. A null
// name yields the placeholder field and leaves the record as it is.
DMLField& DMLRecord::operator[](const char* name) {
    if (name == nullptr) {
        return DMLPlaceholderField();
    }
    return (*this)[DMLFieldName(name)];
}

DMLField& DMLRecord::operator[](const DMLFieldName& name) {
    if (NamedField* element = Find(name)) {
        return element->field;
    }
    return AddField(name);
}

DMLField& DMLRecord::operator[](const DMLField& nameField) {
    if (!nameField.HasString()) {
        return DMLPlaceholderField();
    }
    return (*this)[nameField.ToStr().c_str()];
}

DMLField& DMLRecord::AddField(const char* name) { return AddField(DMLFieldName(name)); }

// Does not check whether the name is already there; the caller must know that it is new, as
// operator[] and CopyFields do by searching first. The owner is not set here. The reference holds
// until the array next grows or a field is removed.
DMLField& DMLRecord::AddField(const DMLFieldName& name) {
    if (m_count == m_capacity) {
        // Capacity goes 4, 8, 16 and so on, so adding the fifth field moves four elements and the
        // next three additions move none.
        Reserve(m_capacity < 4 ? 4 : m_capacity * 2);
    }
    // Default-initialised: the members' own initialisers set every value,
    // without clearing the whole element first.
    NamedField* element = new (&m_fields[m_count]) NamedField;
    element->name = name;
    ++m_count;
    return element->field;
}

bool DMLRecord::RemoveField(const DMLFieldName& name) {
    NamedField* element = Find(name);
    if (element == nullptr) {
        return false;
    }
    uint32_t index = static_cast<uint32_t>(element - m_fields);
    DMLField& removed = element->field;
    // The index entry has to go before the slot is overwritten by the next field. Clearing INDEXED
    // then keeps the entry from being taken out a second time.
    if (removed.HasFlag(DMLField::KEY) && removed.GetOwner() != nullptr) {
        removed.RemoveFromKeyIndex();
        removed.SetFlags(removed.GetFlags() & static_cast<uint8_t>(~DMLField::INDEXED));
    }
    // Closes the gap and keeps the order: removing index 1 of four fields moves 2 to 1 and 3 to 2,
    // and slot 3 is destroyed below.
    for (uint32_t i = index; i + 1 < m_count; ++i) {
        MoveElement(m_fields[i], m_fields[i + 1]);
    }
    --m_count;
    // Matters when the removed field was the last one: the loop above did not run, so nothing has
    // cleared its owner yet.
    m_fields[m_count].field.SetOwner(nullptr);
    m_fields[m_count].~NamedField();
    return true;
}

// Destroys the fields but keeps the array and its capacity for refilling; ReleaseFields gives the
// memory back too.
void DMLRecord::RemoveAllFields() {
    for (uint32_t i = 0; i < m_count; ++i) {
        m_fields[i].~NamedField();
    }
    m_count = 0;
}

void DMLRecord::ReleaseFields() {
    RemoveAllFields();
    ::operator delete(m_fields);
    // With the pointer null and the capacity 0, the next AddField allocates afresh and the
    // destructor has nothing left to free.
    m_fields = nullptr;
    m_capacity = 0;
}

// Without `overwrite` only names that this record lacks are added, and `keepTypes` has no effect.
// With it every source field is written, and missing ones are created first. Table, header numbers
// and record state are not copied.
void DMLRecord::CopyFields(const DMLRecord& source, bool overwrite, bool keepTypes) {
    if (&source == this) {
        return;
    }
    for (uint32_t i = 0; i < source.m_count; ++i) {
        const NamedField& from = source.m_fields[i];
        if (!overwrite) {
            if (Find(from.name) == nullptr) {
                AddField(from.name).Assign(from.field);
            }
            continue;
        }
        DMLField& target = (*this)[from.name];
        if (keepTypes) {
            target.SetValueKeepType(from.field);
        } else {
            target.Assign(from.field);
        }
    }
}

void DMLRecord::CopyFieldsTo(DMLRecord& target, bool overwrite, bool keepTypes) const {
    target.CopyFields(*this, overwrite, keepTypes);
}

// ---- State ------------------------------------------------------------------

void DMLRecord::SetLocked(bool locked) {
    // A deleted record keeps the lock state it had.
    if (m_deleted) {
        return;
    }
    m_locked = locked;
    // The lock is repeated as a flag on each field held now; AddField does not set it on fields
    // added later.
    for (uint32_t i = 0; i < m_count; ++i) {
        DMLField& field = m_fields[i].field;
        uint8_t flags = field.GetFlags();
        field.SetFlags(locked ? (flags | DMLField::LOCK) : (flags & static_cast<uint8_t>(~DMLField::LOCK)));
    }
}

// The fields and their values stay in the record; only the mark and the key index change, so
// clearing the mark puts the record's keys back into the index.
void DMLRecord::SetDeleted(bool deleted) {
    m_deleted = deleted;
    if (m_table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        DMLField& field = m_fields[i].field;
        // Only key fields that this record owns take part, since a field without an owner was not
        // indexed on this record's behalf.
        if (!field.HasFlag(DMLField::KEY) || field.GetOwner() != this) {
            continue;
        }
        if (deleted) {
            field.RemoveFromKeyIndex();
        } else {
            field.AddToKeyIndex();
        }
    }
}

// ---- Dumps ------------------------------------------------------------------

std::string DMLRecord::Dump(int form, int width) const {
    // Form 1 gives XML, form 2 a table row with cells fitted to `width`, and any other value a
    // line of text. A deleted record is empty in the first two and starts with "[DEL]" in the
    // last. A leading "]" in place of "|" or ">" marks a modified record.
    std::string text;
    if (form == 1) {
        if (m_deleted) {
            return text;
        }
        text = "\n  <RECORD>\n";
        for (uint32_t i = 0; i < m_count; ++i) {
            text += "    ";
            text += m_fields[i].field.ToXML(m_fields[i].name.text);
            text += "\n";
        }
        text += "  </RECORD>";
        return text;
    }
    if (form == 2) {
        if (m_deleted) {
            return text;
        }
        text = m_modified ? "]" : "|";
        for (uint32_t i = 0; i < m_count; ++i) {
            text += m_fields[i].field.ToTableCell(m_fields[i].name.text, width);
        }
        return text;
    }
    if (m_deleted) {
        text = "[DEL]";
    }
    text += m_modified ? "]> " : ">> ";
    for (uint32_t i = 0; i < m_count; ++i) {
        text += m_fields[i].field.ToText(m_fields[i].name.text);
    }
    return text;
}

// Each value is followed by a bar, so three fields give three bars. Deleted records are written
// like any other.
std::string DMLRecord::DumpValues() const {
    std::string text;
    for (uint32_t i = 0; i < m_count; ++i) {
        text += m_fields[i].field.ToStr();
        text += "|";
    }
    return text;
}

// Gives the row of column names or, without `names`, the rule of dashes. Both take their widths
// from GetColumnWidth, so they line up.
std::string DMLRecord::DumpHeader(bool names, int width) const {
    std::string text = names ? "|" : "+";
    for (uint32_t i = 0; i < m_count; ++i) {
        const char* name = m_fields[i].name.text;
        int w = m_fields[i].field.GetColumnWidth(name, width);
        // A negative width would turn into a huge count when cast to size_t below.
        if (w < 0) {
            w = 0;
        }
        if (names) {
            char format[32];
            // A width of 8 builds "%-8.8s|": the name is left-aligned, padded to 8 characters and
            // cut at 8.
            std::snprintf(format, sizeof format, "%%-%i.%is|", w, w);
            char cell[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(cell, sizeof cell, format, name);
#pragma GCC diagnostic pop
            text += cell;
        } else {
            text.append(static_cast<size_t>(w), '-');
            text += "+";
        }
    }
    return text;
}

// ---- Arguments --------------------------------------------------------------

void DMLRecord::StoreArgument(int index, const std::string* narrow, const std::wstring* wide) {
    // One of the two texts must be given: `wide` is dereferenced whenever `narrow` is null.
    DMLField& field = (*this)[ArgumentName(index).c_str()];
    if (narrow != nullptr) {
        field.SetString(*narrow);
    } else {
        field.SetWString(*wide);
    }
}

namespace {

// Splits `text` into tokens: a double-quoted token runs to the next quote
// (or the end), an unquoted one to the next delimiter; a run of delimiters
// other than blanks after an unquoted token is a token of its own. While
// `max` tokens are stored (max -1: no limit) the stop tests no longer apply
// and the next token takes the rest of the text.
template <typename S, typename Emit>
void SplitArguments(const S& text, const S& delimiters, int max, const int& stored, Emit emit) {
    using C = typename S::value_type;
    const C blank = static_cast<C>(' ');
    const C quote = static_cast<C>('"');
    auto isDelimiter = [&](C c) { return delimiters.find(c) != S::npos; };
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // Only blanks are skipped silently. Any other delimiter standing here becomes a token of
        // its own further down.
        while (i < n && text[i] == blank) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        // `stored` refers to the caller's counter, which `emit` raises, so skipped tokens do not
        // count towards the limit. With max 2 and blank as delimiter, "a b c d" gives "a", "b" and
        // "c d": the rest comes on top of the limit.
        bool limited = max == -1 || stored < max;
        if (text[i] == quote) {
            size_t start = ++i;
            if (limited) {
                while (i < n && text[i] != quote) {
                    ++i;
                }
            } else {
                // Past the limit the token is everything after the opening quote, including any
                // later quote.
                i = n;
            }
            emit(text.substr(start, i - start));
            // Steps over the closing quote; there is none when the text ended first. Two quotes in
            // a row still emit an empty token.
            if (i < n) {
                ++i;
            }
            continue;
        }
        size_t start = i;
        if (!limited) {
            emit(text.substr(start));
            break;
        }
        while (i < n && !isDelimiter(text[i])) {
            ++i;
        }
        // Empty when the text stands at a delimiter, as in "=b"; then only the run below is
        // emitted.
        if (i > start) {
            emit(text.substr(start, i - start));
        }
        if (i < n && text[i] != blank) {
            size_t run = i;
            // Tested again because the token just emitted may have reached the limit. With max 1
            // and "=" and blank as delimiters, "a=b c" gives "a" and then "=b c".
            if (max != -1 && stored >= max) {
                emit(text.substr(run));
                break;
            }
            // Neighbouring delimiters stay together: "a==b" gives "a", "==" and "b". A blank ends
            // the run.
            while (i < n && text[i] != blank && isDelimiter(text[i])) {
                ++i;
            }
            emit(text.substr(run, i - run));
        }
    }
}

}  // namespace

// Replaces all fields of the record with arg0, arg1 and so on, plus ArgumentCount. The first
// `skip` tokens are dropped and numbering starts after them: "cmd a b" with skip 1 gives arg0 "a",
// arg1 "b" and a count of 2.
int DMLRecord::ParseArguments(const std::string& text, int skip, const std::string& delimiters, int max) {
    RemoveAllFields();
    int stored = 0;
    int seen = 0;
    SplitArguments(text, delimiters, max, stored, [&](const std::string& token) {
        if (seen++ < skip) {
            return;
        }
        StoreArgument(stored++, &token, nullptr);
    });
    (*this)["ArgumentCount"].SetInt32(static_cast<uint32_t>(stored), DML_INT);
    return stored;
}

// Follows the same steps for wide text and stores the arguments as wide strings.
int DMLRecord::ParseArguments(const std::wstring& text, int skip, const std::wstring& delimiters, int max) {
    RemoveAllFields();
    int stored = 0;
    int seen = 0;
    SplitArguments(text, delimiters, max, stored, [&](const std::wstring& token) {
        if (seen++ < skip) {
            return;
        }
        StoreArgument(stored++, nullptr, &token);
    });
    (*this)["ArgumentCount"].SetInt32(static_cast<uint32_t>(stored), DML_INT);
    return stored;
}

// Starts at arg`first` and stops at the first number that has no field; ArgumentCount is not
// consulted, so a gap in the numbering ends the text.
std::wstring DMLRecord::JoinArguments(int first, bool quote) {
    std::wstring text;
    for (int n = first;; ++n) {
        if (!text.empty()) {
            text += L' ';
        }
        DMLField* field = GetField(ArgumentName(n).c_str());
        if (field == nullptr) {
            break;
        }
        const std::wstring& value = field->ToWStr();
        // A value with a blank in it is put in quotes, the form SplitArguments reads as one token.
        if (quote && value.find(L' ') != std::wstring::npos) {
            text += L'"';
            text += value;
            text += L'"';
        } else {
            text += value;
        }
    }
    return text;
}

// Renumbers the arguments from `first` on so that they start at arg0. With first 1, arg1 "a" and
// arg2 "b" become arg0 and arg1, and the count is 2. With first 0 nothing moves and the arguments
// are only counted.
int DMLRecord::ShiftArguments(int first) {
    int k = 0;
    for (int n = first; GetField(ArgumentName(n).c_str()) != nullptr; ++n, ++k) {
        if (n == k) {
            continue;
        }
        // Copied out first because the assignment may have to add the target field, which can move
        // the array: in the example above, arg1 was removed in the first round and is added again
        // in the second.
        DMLField value(*GetField(ArgumentName(n).c_str()));
        (*this)[ArgumentName(k).c_str()].Assign(value);
        RemoveField(DMLFieldName(ArgumentName(n)));
    }
    (*this)["ArgumentCount"].SetInt32(static_cast<uint32_t>(k), DML_INT);
    return k;
}

// A deleted record matches nothing, and a missing field does not match even an empty text.
bool DMLRecord::FieldEquals(const DMLFieldName& name, const std::string& text) const {
    if (m_deleted) {
        return false;
    }
    NamedField* element = Find(name);
    return element != nullptr && element->field.ToStr() == text;
}

// ---- Storage ----------------------------------------------------------------

DMLStorage* DMLRecord::GetStorage() const {
    // Null when the record is in no table or its table is in no database.
    if (m_table == nullptr || m_table->GetDatabase() == nullptr) {
        return nullptr;
    }
    return m_table->GetDatabase()->GetStorage();
}

bool DMLRecord::SaveTable() {
    DMLStorage* storage = GetStorage();
    // A storage that is not null implies a table, so m_table can be dereferenced here. The storage
    // reports success as 0.
    return storage != nullptr && storage->SaveTable(*m_table, 0) == 0;
}

// ---- Binary message body ----------------------------------------------------

bool DMLRecord::WriteEntries(std::string& out, bool dictionary) const {
    // Each entry is the name's length in two bytes, the name without a terminator, the type, the
    // flags and then the value. A field named "Id" takes 6 bytes before its value. A dictionary
    // leaves out all values except that of _TargetTable.
    static const DMLFieldName target(kTargetTable);
    for (uint32_t i = 0; i < m_count; ++i) {
        const NamedField& element = m_fields[i];
        size_t nameLength = strnlen(element.name.text, sizeof element.name.text);
        out.push_back(static_cast<char>(nameLength & 0xFF));
        out.push_back(static_cast<char>((nameLength >> 8) & 0xFF));
        out.append(element.name.text, nameLength);
        out.push_back(static_cast<char>(element.field.GetType()));
        out.push_back(static_cast<char>(element.field.GetFlags()));
        if (!dictionary || element.name == target) {
            element.field.AppendBinary(element.field.GetType(), out);
        }
    }
    return true;
}

// Without a template the message describes itself, with names and types in it. With one it holds
// bare values in the template's column order, so the receiver needs a matching template.
bool DMLRecord::ToBinary(std::string& out, DMLRecord* templ) const {
    if (templ == nullptr) {
        // The mere presence of the field makes this a dictionary, whatever its value.
        bool dictionary = HasField(kTargetTable);
        BeginMessage(out, 2, dictionary ? GetMsgCustomDict() : GetMsgRawRecord());
        WriteEntries(out, dictionary);
        return EndMessage(out, "DMLRecord::ToBinary", "DMLRecord::ToBinary: Created message larger than %u bytes!");
    }
    // The rows of a transmitted table never carry the table's name: the
    // receiver's row template does not have it.
    if (DMLField* target = templ->GetField(kTargetTable)) {
        target->SetFlags(target->GetFlags() & static_cast<uint8_t>(~DMLField::XFER));
    }
    BeginMessage(out, m_service, m_messageType);
    for (uint32_t i = 0; i < templ->m_count; ++i) {
        const NamedField& column = templ->m_fields[i];
        // FromBinary skips the same columns by the same flag. Both sides must agree on it, or the
        // values shift.
        if (!column.field.HasFlag(DMLField::XFER)) {
            continue;
        }
        // The template's type decides the encoding, not the type of the record's own field,
        // because the reader knows only the template.
        uint8_t type = column.field.GetType();
        // Records made from their template hold the fields in its order.
        const NamedField* element = i < m_count && m_fields[i].name == column.name ? &m_fields[i] : Find(column.name);
        if (element != nullptr) {
            element->field.AppendBinary(type, out);
        } else if (type < kDMLTypeCount) {
            out.append(kWireWidth[type], '\0');
        }
        // No use in going on: the size only grows, and EndMessage refuses it by the same limit.
        if (out.size() > kMaxMessageSize) {
            break;
        }
    }
    return EndMessage(out, "DMLRecord::ToBinary", "DMLRecord::ToBinary: Created message larger than %u bytes!");
}

// Writes 0 for service and type, which FromBinary rejects as corrupted; such a message is read
// back with Decode, which ignores both bytes.
bool DMLRecord::Encode(std::string& out) const {
    BeginMessage(out, 0, 0);
    WriteEntries(out, false);
    return EndMessage(out, "DMLRecord::Encode", "DMLRecord::Encode: Created message larger than %u bytes!");
}

// Reads self-describing entries between `start` and the message end. A
// malformed entry ends the reading; the result is always the message's total,
// so that the next message of a larger buffer is read from its own start.
int DMLRecord::ReadEntries(const uint8_t* start, const uint8_t* end, uint32_t total, bool dictionary,
                           const char* place) {
    static const DMLFieldName target(kTargetTable);
    const uint8_t* cursor = start;
    while (cursor < end) {
        if (end - cursor < 3) {
            break;
        }
        uint32_t nameLength = Read16(cursor);
        // The name must fit a DMLFieldName, and its type and flags bytes must follow it: a name of
        // 2 bytes needs 4 more after the length. The test above leaves at least 3 bytes, so the
        // subtraction cannot go below zero.
        if (nameLength > 31 || static_cast<uint32_t>(end - cursor - 2) < nameLength + 2) {
            break;
        }
        DMLFieldName name(reinterpret_cast<const char*>(cursor + 2), nameLength);
        uint8_t type = cursor[2 + nameLength];
        uint8_t flags = cursor[3 + nameLength];
        cursor += 4 + nameLength;
        // A field of that name is reused and a missing one is added; fields that the message does
        // not mention stay as they were.
        DMLField& field = (*this)[name];
        // INDEXED tells whether the record is in its table's key index; only
        // the index itself may set it.
        field.SetFlags(static_cast<uint8_t>((flags & ~DMLField::INDEXED) | (field.GetFlags() & DMLField::INDEXED)));
        if (!dictionary) {
            if (!field.FromBinary(type, cursor, end)) {
                QV_LOG(LL_DebugMed, kCategory, place, "%s: Unable to parse for %s DMLField.", place, name.text);
            }
        } else if (name == target) {
            // Parsed into a spare field first, so a value that cannot be read is not assigned to
            // the record.
            DMLField value;
            if (value.FromBinary(type, cursor, end)) {
                (*this)[target].Assign(value);
            } else {
                QV_LOG(LL_DebugMed, kCategory, place, "%s: Unable to parse for _TargetTable.", place);
            }
        } else {
            // A dictionary entry carries no value, so only the type is taken and the cursor
            // already stands at the next entry.
            field.ChangeType(type);
        }
    }
    return static_cast<int>(total);
}

// Returns the message's total size, -1 when more bytes are needed or `data` is null, or -2 for a
// broken header. Fields already in the record are updated and not cleared first.
int DMLRecord::FromBinary(const uint8_t* data, uint32_t length, const DMLRecord* templ) {
    static const char* const kPlace = "DMLRecord::FromBinary";
    if (data == nullptr || length <= 3) {
        return -1;
    }
    uint8_t service = data[0];
    uint8_t type = data[1];
    uint32_t total = Read16(data + 2);
    // A total below 4 could not even cover the header, and the end would fall before the body.
    if (service == 0 || type == 0 || total < 4) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Received corrupted message service or type.");
        return -2;
    }
    // Stored before the test for completeness, so the record has the header's numbers even when
    // the result is -1.
    m_service = service;
    m_messageType = type;
    m_hasHeader = true;
    if (length < total) {
        QV_LOG(LL_DebugMed, kCategory, kPlace, "Waiting for complete message.");
        return -1;
    }
    const uint8_t* end = data + total;
    if (service == 2 && (type == GetMsgCustomDict() || type == GetMsgRawRecord())) {
        return ReadEntries(data + 4, end, total, type == GetMsgCustomDict(), kPlace);
    }
    bool customRecord = service == 2 && type == GetMsgCustomRecord();
    // A template that has no header of its own serves only for custom records of service 2. Any
    // other such message is passed over by returning its full size.
    if (templ == nullptr || (!templ->HasHeader() && !customRecord)) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Received an unknown message type: %d", type);
        return static_cast<int>(total);
    }
    const uint8_t* cursor = data + 4;
    // An empty record takes the template's columns in order: each is new, so
    // it is appended without a search (a record never holds a name twice).
    const bool append = m_count == 0;
    if (append) {
        Reserve(templ->m_count);
    }
    uint32_t expected = 0;
    uint32_t received = 0;
    for (uint32_t i = 0; i < templ->m_count; ++i) {
        const NamedField& column = templ->m_fields[i];
        if (!column.field.HasFlag(DMLField::XFER)) {
            continue;
        }
        ++expected;
        // Once the bytes run out, the remaining columns are only reported as missing; they are
        // neither added nor changed.
        if (cursor < end) {
            // A record that already has fields is tried at the template's position first. Where
            // the positions differ, for instance after a column that is not transferred, the name
            // is searched for and added if missing.
            DMLField& field = append                                             ? AddField(column.name)
                              : i < m_count && m_fields[i].name == column.name ? m_fields[i].field
                                                                               : (*this)[column.name];
            if (field.FromBinary(column.field.GetType(), cursor, end)) {
                ++received;
            } else {
                QV_LOG(LL_DebugMed, kCategory, kPlace, "DMLRecord::FromBinary: Unable to parse for %s DMLField.",
                       column.name.text);
            }
        } else {
            QV_LOG(LL_Warning, kCategory, kPlace, "DMLRecord::FromBinary: Missing field: %s", column.name.text);
        }
    }
    if (received < expected) {
        QV_LOG(LL_Warning, kCategory, kPlace,
               "DMLRecord::FromBinary: Fewer message fields than expected.  Expected %u, Received %u, MsgType %d "
               "%s, MSgService %d",
               expected, received, type, "", service);
    }
    // Bytes left after the last column are reported and skipped.
    if (cursor < end) {
        QV_LOG(LL_Warning, kCategory, kPlace,
               "DMLRecord::FromBinary: Message size is larger than expected.  Expected %u bytes, Received %d "
               "bytes, MsgType %d, MsgService %d",
               static_cast<uint32_t>(cursor - data), static_cast<int>(length), type, service);
    }
    // The whole message is consumed whatever its fields held, so a reader of
    // many messages starts the next one at its header.
    return static_cast<int>(total);
}

// Reads what Encode wrote. The service and type bytes are neither checked nor stored, and the
// results have the same meaning as in FromBinary.
int DMLRecord::Decode(const uint8_t* data, uint32_t length) {
    static const char* const kPlace = "DMLRecord::Decode";
    if (data == nullptr || length < 4) {
        return -1;
    }
    uint32_t total = Read16(data + 2);
    if (total < 4) {
        QV_LOG(LL_Warning, kCategory, kPlace, "Received corrupted message service or type.");
        return -2;
    }
    if (length < total) {
        QV_LOG(LL_DebugMed, kCategory, kPlace, "Waiting for complete message.");
        return -1;
    }
    return ReadEntries(data + 4, data + total, total, false, kPlace);
}
