/*
 * Turns the tables of one module database into an array of templates indexed by message type, and
 * answers names from it. A load walks the module's tables once: each template gets a number,
 * passes the range and clash checks, has its name entered in the catalogue's lookups and is then
 * copied into its slot. The message table is unlocked for that walk and locked again on each way
 * out. The first failed check ends the walk, and the messages entered before it stay usable.
 */
#include "Core/Common/MessageManager/MessageService.h"

#include "Core/Common/Debug/Assert.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/CallerInfo.h"

namespace {

constexpr const char* kCategory = "MessageManager";
constexpr const char* kLoadPlace = "MessageService::LoadMessageModule";
// Message types are one byte; 255 is never a message.
constexpr int32_t kHighestOrder = 254;
// The access level of a template without "_MsgAccessLvl".
constexpr uint8_t kDefaultAccessLevel = 2;

}  // namespace

MessageService::MessageService() : m_messageTable(MakeTable("_MessageTable", false)) {}

MessageService::~MessageService() = default;

// The caller passes its own __LINE__, so the report points at the check that failed and not at
// this helper. The table is locked before the assertion handler runs.
bool MessageService::Refuse(const char* expression, int line) {
    m_messageTable->SetLocked(true);
    AssertFailed(expression, __FILE__, line);
    return false;
}

bool MessageService::LoadMessageModule(DMLDatabase& module, uint32_t service, uint32_t crc,
                                       MessageManager& catalogue) {
    m_crc = crc;
    // Set before any table is read: a load refused halfway leaves IsLoaded() true, with the
    // messages entered so far.
    m_service = service;
    m_messageTable->SetLocked(false);

    // Numbering starts at 1 and goes on from the last order seen. Tables with the orders 10, none,
    // none get 10, 11 and 12.
    int32_t previousOrder = 0;
    for (DMLTable* table = module.FirstTable(); table != nullptr; table = module.NextTable()) {
        if (table->GetName() == "_TableList" || table->GetName() == "_ProtocolInfo" || table->Size() == 0) {
            continue;
        }
        // Record 0 exists here, because empty tables were skipped above.
        DMLRecord& templ = *table->GetRecord(0);

        const DMLField* accessField = templ.GetField("_MsgAccessLvl");
        uint8_t access = accessField ? accessField->GetUByte() : kDefaultAccessLevel;
        const DMLField* orderField = templ.GetField("_MsgOrder");
        int32_t order = orderField ? orderField->GetInt() : previousOrder + 1;
        previousOrder = order;

        if (order > kHighestOrder) {
            QV_LOG(LL_Error, kCategory, kLoadPlace, "   Trying to add more than 255 messages to service.");
            return Refuse("order <= 254", __LINE__);
        }
        // An order of 0 or below would address the empty record at index 0 or
        // lie before the table.
        if (order < 1) {
            QV_LOG(LL_Error, kCategory, kLoadPlace, "   Message [%s] has type #%d; message types run from 1 to 254.",
                   table->GetName().c_str(), order);
            return Refuse("order >= 1", __LINE__);
        }
        uint32_t index = static_cast<uint32_t>(order);
        // Grows the table just far enough for the index: with 2 records and order 10 it adds 9,
        // which makes 11, and the indexes 2 to 9 stay empty.
        if (m_messageTable->Size() <= index) {
            m_messageTable->AddRecords(index + 1 - m_messageTable->Size(), false);
        }
        DMLRecord& slot = *m_messageTable->GetRecord(index);
        if (const DMLField* existing = slot.GetField("_MsgName")) {
            // The module's own record has no header yet: the numbers shown are
            // the ones it was to be given.
            QV_LOG(LL_Error, kCategory, kLoadPlace, "   Trying to add a message [%u] as Type #%u which is already used by [%s]",
                   service, static_cast<uint32_t>(order), existing->ToStr().c_str());
            return Refuse("messageTable[order] is free", __LINE__);
        }

        const DMLField* nameField = templ.GetField("_MsgName");
        std::string name = nameField ? nameField->ToStr() : std::string();
        const DMLField* handlerField = templ.GetField("_MsgHandler");
        std::string handler = handlerField ? handlerField->ToStr() : std::string();
        // Must come before the slot is filled, as a refusal here returns at once. The growth above
        // is not undone, so an empty record may remain.
        if (!catalogue.AddNewMessageToLookup(name, static_cast<uint8_t>(service), static_cast<uint8_t>(order))) {
            // The refused message leaves no template or handler behind: the
            // catalogue keeps the first message of that name.
            m_messageTable->SetLocked(true);
            return false;
        }
        slot = templ;
        // Table, header and access level are set on the slot after the assignment; the module's
        // own record keeps its state.
        slot.SetTable(m_messageTable);
        slot.SetHeader(static_cast<uint8_t>(service), static_cast<uint8_t>(order));
        slot.SetAccessLevel(access);
        m_events[static_cast<uint8_t>(order)] = handler;
    }
    m_messageTable->SetLocked(true);
    return true;
}

const std::string& MessageService::GetMessageName(uint32_t type) {
    DMLRecord* templ = m_messageTable->GetRecord(type);
    // Null means a type beyond the table. Index 0 and the gaps hold empty records, so they pass
    // this check and give the empty text below without a log entry.
    if (templ == nullptr) {
        std::string stack;
        CallerInfo::GetBackTraceText(stack, false);
        QV_LOG(LL_Error, kCategory, "MessageService::GetMessageName", "MessageService::GetMessageName(): Service: %d Type: %d Unknown. Stack: %s",
               static_cast<int>(m_service), static_cast<int>(type), stack.c_str());
        return m_unknownName;
    }
    const DMLField* name = templ->GetField("_MsgName");
    return name ? name->ToStr() : m_unknownName;
}
