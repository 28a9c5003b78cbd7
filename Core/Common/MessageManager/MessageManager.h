#pragma once
// MessageManager: the catalogue of network messages. It loads message
// modules (XML databases, one per service, named after the module with the
// extension ".xml") and then answers, for a message name or a (service,
// type) pair, which template record, handler event name and numbers belong
// to it; it encodes a record into the binary message body and decodes a
// received body into a record with the template of its service and type.
//
// The launcher builds one catalogue and reaches it through GetSingleton:
// the default constructor makes the new catalogue the global instance. A
// catalogue built with InstanceScope::kPrivate (a test server's, on its own
// thread) leaves the global instance alone. What catalogues share is the
// process-wide service 2 message-type numbers, which equal modules set to
// equal values.
//
// Threads: a catalogue belongs to the thread that uses it; nothing locks
// except the class record's first registration.
//
// Ownership: the catalogue owns its 64 service slots and their templates.
// Texts and records it returns live as long as the catalogue.
//
// Failure: lookups with a bad service number log and return "UNKNOWN", a
// spare empty table, 0 or null; loading logs and returns false (an
// assertion failure for clashing or overfull modules); the decoder returns
// -1. Log category "MessageManager".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Core/Common/MessageManager/MessageService.h"

class RegisteredClass;

class MessageManager {
public:
    static constexpr uint32_t kServiceCount = 64;

    enum class InstanceScope {
        kGlobal,   // the new catalogue becomes the global instance
        kPrivate,  // the global instance stays as it is
    };

    MessageManager();
    explicit MessageManager(InstanceScope scope);
    virtual ~MessageManager();
    MessageManager(const MessageManager&) = delete;
    MessageManager& operator=(const MessageManager&) = delete;

    // The global instance; it must exist.
    static MessageManager& GetSingleton();
    // The global instance or null.
    static MessageManager* GetInstance();
    static void ClearInstance();

    // The class record "MessageManager" (no parent), registered on first use.
    static RegisteredClass* StaticClass();
    virtual RegisteredClass* GetClass() const;

    // ---- Loading -----------------------------------------------------------
    // Loads "<moduleName>.xml" through the process's resource manager (the
    // data folder it was initialised with; search type 1, nothing cached)
    // and registers its service; true when the service is loaded now or was
    // already.
    bool LoadMessageModule(const std::string& moduleName);
    // The module CRC of "<moduleName>.xml" as the resource manager has it; 0
    // when the file can't be had.
    uint32_t CalculateModuleCRC(const std::string& moduleName);
    // Loads the module "<moduleName>.xml" from bytes the caller holds: they
    // go through the resource loader's steps into a database, and its service
    // is registered; true when the service is loaded now or was already.
    bool LoadMessageModuleFromMemory(const std::string& moduleName, const void* bytes, size_t size);
    // The module CRC of a module's bytes: carriage returns dropped, the
    // CRC-32 update over the kept bytes up to the first NUL, started from
    // the number of bytes kept.
    static uint32_t ModuleCRC(const void* bytes, size_t size);

    // ---- Lookups -----------------------------------------------------------
    DMLTable& GetMessageTable(uint32_t service);
    DMLRecord* GetMessageTemplate(uint32_t service, uint32_t type);
    DMLRecord* GetMessageTemplate(const std::string& name);
    const std::string& GetMessageName(uint32_t service, uint32_t type);
    const std::string& GetMessageName(const DMLRecord& record);
    const std::string& GetEventName(uint32_t service, uint32_t type);
    const std::string& GetEventName(const DMLRecord& record);
    uint32_t GetServiceCRC(uint32_t service);
    bool IsServiceLoaded(uint32_t service) const;
    // The slot of a service number 1 to 63, or null.
    MessageService* GetService(uint32_t service);
    bool AddNewMessageToLookup(const std::string& name, uint8_t service, uint8_t type);
    // The numbers of a name; 0 when it is unknown.
    uint8_t GetMessageService(const std::string& name) const;
    uint8_t GetMessageType(const std::string& name) const;
    // Both lookups, ordered by message name.
    const std::map<std::string, uint8_t>& GetNameToType() const { return m_nameToType; }
    const std::map<std::string, uint8_t>& GetNameToService() const { return m_nameToService; }

    // Sets the record's header from the name's numbers; an unknown name fails
    // the assertion and leaves 0 in the header.
    void SetMessageHeader(DMLRecord& record, const std::string& name);
    static void SetHeader(DMLRecord& record, uint8_t service, uint8_t type) { record.SetHeader(service, type); }
    static void ClearHeader(DMLRecord& record) { record.SetHasHeader(false); }

    // ---- Coding ------------------------------------------------------------
    // The encoded message: the template form for a record with a header, the
    // self-describing form without one; empty when the header names no
    // template.
    std::string MessageToBinary(DMLRecord& record);
    // The same into `out` (emptied first); true when the encoding succeeded.
    bool MessageToBinary(DMLRecord& record, std::string& out);
    // Both forms after SetMessageHeader with `name`.
    std::string MessageToBinary(DMLRecord& record, const std::string& name);
    bool MessageToBinary(DMLRecord& record, const std::string& name, std::string& out);
    // Decodes one received message into `record`: the bytes consumed, or -1
    // (too short, a service not loaded, a type beyond the service's table or
    // above the caller's access level, or an incomplete message).
    int MessageFromBinary(DMLRecord& record, const uint8_t* data, uint32_t length, uint8_t accessLevel);

    // ---- Diagnostics -------------------------------------------------------
    // One line per template of every service; 0 when the file can't be
    // opened, else 1.
    int WriteMessagesFile(const std::string& path = "messages.txt");

private:
    // What the loading steps share once the module's database is there;
    // `crc` is asked only when the service is new.
    bool RegisterModule(const std::string& fileName, DMLDatabase& module, const std::function<uint32_t()>& crc);
    bool MessageToBinary(DMLRecord& record, std::string& out, int failureLevel);

    MessageService m_services[kServiceCount];
    std::string m_unknown = "UNKNOWN";
    DMLTable m_spareTable;
    std::map<std::string, uint8_t> m_nameToType;
    std::map<std::string, uint8_t> m_nameToService;
    bool m_global = false;
};
