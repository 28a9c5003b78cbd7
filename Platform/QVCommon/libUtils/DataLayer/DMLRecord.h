#pragma once
// DMLRecord: an ordered list of named DMLFields, the body of a network
// message and the row of a DMLTable.
//
// Field order is insertion order; lookups are by name (at most 31
// characters, a longer name is cut). A record carries a message header
// (service, message type, access level) and reads and writes the binary
// message body: the template form (values in the order of a template record),
// the self-describing form of service 2 (raw records and custom
// dictionaries) and the record form (Encode/Decode).
//
// Threads: one thread at a time, with its table.
//
// Ownership: the record owns its fields; each field's owner pointer names the
// record once the record has been copied or assigned (a field added by
// AddField starts without an owner). A pointer or reference to a field does
// not survive AddField (the array may grow) or RemoveField. The owner table
// is not owned.
//
// Reading binary input: FromBinary and Decode treat their bytes as hostile:
// every read is bounded by the message's own end, a malformed entry skips the
// rest of that message and the result is the message's total, so a reader of
// many messages in one buffer goes on at the next one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/DMLField.h"

class DMLTable;
class DMLStorage;

// A field name as records store it: 32 bytes, at most 31 characters, zero
// filled.
struct DMLFieldName {
    char text[32] = {};
    DMLFieldName() = default;
    explicit DMLFieldName(const char* name);
    // The first `length` bytes (at most 31) of `bytes`.
    DMLFieldName(const char* bytes, size_t length);
    explicit DMLFieldName(const std::string& name) : DMLFieldName(name.c_str()) {}
    bool operator==(const DMLFieldName& other) const;
};

// The message-type numbers that the service 2 module gives MSG_RAWRECORD,
// MSG_CUSTOMDICT and MSG_CUSTOMRECORD; 0 means unknown. Set once when that
// module loads (tests set them too).
void SetService2MessageTypes(uint8_t rawRecord, uint8_t customDict, uint8_t customRecord);
uint8_t GetMsgRawRecord();
uint8_t GetMsgCustomDict();
uint8_t GetMsgCustomRecord();

// The largest message, header included.
inline constexpr uint32_t kMaxMessageSize = 65535;

class DMLRecord {
public:
    explicit DMLRecord(uint32_t count = 0);
    DMLRecord(const DMLRecord& other);
    DMLRecord(const DMLRecord& other, uint32_t extra);
    DMLRecord& operator=(const DMLRecord& other);
    virtual ~DMLRecord();

    // ---- Fields ------------------------------------------------------------
    uint32_t GetFieldCount() const { return m_count; }
    DMLField& GetFieldAt(uint32_t index) { return m_fields[index].field; }
    const DMLField& GetFieldAt(uint32_t index) const { return m_fields[index].field; }
    const char* GetFieldName(uint32_t index) const { return m_fields[index].name.text; }

    DMLField* GetField(const char* name);
    DMLField* GetField(const DMLFieldName& name);
    const DMLField* GetField(const char* name) const;
    bool HasField(const char* name) const { return GetField(name) != nullptr; }
    bool HasField(const DMLFieldName& name) const;
    // The field of that name, added when missing; a null name (or a field
    // without narrow text) gives the shared placeholder field.
    DMLField& operator[](const char* name);
    DMLField& operator[](const DMLFieldName& name);
    DMLField& operator[](const DMLField& nameField);
    DMLField& AddField(const char* name);
    DMLField& AddField(const DMLFieldName& name);
    bool RemoveField(const DMLFieldName& name);
    void RemoveAllFields();
    // Removes every field and gives back the room they took.
    void ReleaseFields();
    void CopyFields(const DMLRecord& source, bool overwrite, bool keepTypes);
    void CopyFieldsTo(DMLRecord& target, bool overwrite, bool keepTypes) const;

    // ---- State -------------------------------------------------------------
    bool IsModified() const { return m_modified; }
    void SetModified(bool modified) { m_modified = modified; }
    bool IsLocked() const { return m_locked; }
    void SetLocked(bool locked);
    bool IsDeleted() const { return m_deleted; }
    void SetDeleted(bool deleted);
    // Records marked hidden are left out of the table dumps.
    bool IsHidden() const { return m_hidden != 0; }
    void SetHidden(bool hidden) { m_hidden = hidden ? 1 : 0; }
    DMLTable* GetTable() const { return m_table; }
    void SetTable(DMLTable* table) { m_table = table; }
    uint32_t GetActiveReferences() const { return m_activeReferences; }
    void AddActiveReference() { ++m_activeReferences; }
    void ReleaseActiveReference() { if (m_activeReferences) --m_activeReferences; }

    // ---- Header ------------------------------------------------------------
    bool HasHeader() const { return m_hasHeader; }
    void SetHasHeader(bool hasHeader) { m_hasHeader = hasHeader; }
    uint8_t GetService() const { return m_service; }
    uint8_t GetMessageType() const { return m_messageType; }
    uint8_t GetAccessLevel() const { return m_accessLevel; }
    void SetHeader(uint8_t service, uint8_t messageType) {
        m_service = service;
        m_messageType = messageType;
        m_hasHeader = true;
    }
    void SetAccessLevel(uint8_t level) { m_accessLevel = level; }

    // ---- Storage -----------------------------------------------------------
    // The storage of the owner table's database, or null.
    DMLStorage* GetStorage() const;
    // Asks that storage to save the owner table; false without one.
    bool SaveTable();

    // ---- Dumps -------------------------------------------------------------
    // 1 XML, 2 table row of `width`, otherwise text.
    std::string Dump(int form, int width) const;
    std::string DumpValues() const;
    std::string DumpHeader(bool names, int width) const;

    // ---- Arguments ---------------------------------------------------------
    int ParseArguments(const std::string& text, int skip, const std::string& delimiters, int max);
    int ParseArguments(const std::wstring& text, int skip, const std::wstring& delimiters, int max);
    std::wstring JoinArguments(int first, bool quote);
    int ShiftArguments(int first);

    bool FieldEquals(const DMLFieldName& name, const std::string& text) const;

    // ---- Binary message body ----------------------------------------------
    // With a template: the template form (header from this record); without:
    // the self-describing form. False above kMaxMessageSize.
    bool ToBinary(std::string& out, DMLRecord* templ) const;
    // Bytes consumed (the message's total), -1 when more bytes are needed,
    // -2 for a corrupt header.
    int FromBinary(const uint8_t* data, uint32_t length, const DMLRecord* templ);
    bool Encode(std::string& out) const;
    int Decode(const uint8_t* data, uint32_t length);

private:
    struct NamedField {
        DMLField field;
        DMLFieldName name;
        uint8_t moveMark = 0;
    };

    void Reserve(uint32_t capacity);
    static void MoveElement(NamedField& target, NamedField& source);
    NamedField* Find(const DMLFieldName& name) const;
    NamedField* FindText(const char* name) const;
    bool WriteEntries(std::string& out, bool dictionary) const;
    int ReadEntries(const uint8_t* start, const uint8_t* end, uint32_t total, bool dictionary,
                    const char* place);
    void StoreArgument(int index, const std::string* narrow, const std::wstring* wide);

    bool m_modified = false;
    bool m_locked = false;
    bool m_deleted = false;
    uint8_t m_constructed = 1;
    bool m_hasHeader = false;
    uint8_t m_service = 0;
    uint8_t m_messageType = 0;
    uint8_t m_accessLevel = 0;
    DMLTable* m_table = nullptr;
    uint32_t m_activeReferences = 0;
    uint8_t m_hidden = 0;
    NamedField* m_fields = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    uint32_t m_reserved = 0;
};
