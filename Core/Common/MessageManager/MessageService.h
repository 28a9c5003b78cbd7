#pragma once
// MessageService: one service of the message catalogue, filled from one
// message module. Its database holds the table "_MessageTable", whose record
// at index t is the template of message type t (indexes no message uses hold
// empty records), beside the handler event name of each type, the module's
// protocol type and description and the module CRC.
//
// A slot is loaded once its service number is not 0; it is never reloaded.
//
// Threads: the thread that owns the catalogue (MessageManager.h).
//
// Failure: loading logs (category "MessageManager"), fails the assertion
// handler and returns false; what was entered before stays.

#include <cstdint>
#include <map>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

class MessageManager;

class MessageService : public DMLDatabase {
public:
    MessageService();
    ~MessageService() override;

    // Fills the service from a loaded module database: every table but
    // "_TableList" and "_ProtocolInfo" is one message whose first record is
    // its template. Names go into `catalogue`'s lookups.
    bool LoadMessageModule(DMLDatabase& module, uint32_t service, uint32_t crc, MessageManager& catalogue);

    DMLTable& GetMessageTable() { return *m_messageTable; }
    // The "_MsgName" text of the type's template; the empty text for a type
    // beyond the table (logged with the call stack) or without a name.
    const std::string& GetMessageName(uint32_t type);
    // The handler event name of the type; an empty text, entered in the map,
    // when the type has none.
    const std::string& GetEventName(uint8_t type) { return m_events[type]; }

    uint32_t GetServiceNumber() const { return m_service; }
    bool IsLoaded() const { return m_service != 0; }
    uint32_t GetCRC() const { return m_crc; }
    const std::string& GetProtocolDescription() const { return m_description; }
    const std::string& GetProtocolType() const { return m_protocolType; }
    void SetProtocol(const std::string& description, const std::string& protocolType) {
        m_description = description;
        m_protocolType = protocolType;
    }

private:
    // Locks the message table and reports the failed check; the result is
    // the load's false.
    bool Refuse(const char* expression, int line);

    DMLTable* m_messageTable = nullptr;
    std::map<uint8_t, std::string> m_events;
    uint32_t m_service = 0;
    std::string m_description;
    std::string m_protocolType;
    std::string m_unknownName;
    uint32_t m_crc = 0;
};
