/*
 * Turns message modules into filled service slots and name lookups, then uses those to encode
 * records and decode received bodies. Both loading paths parse the XML into a temporary database
 * and meet in `RegisterModule`, which picks the slot by the module's own ServiceID and has it load
 * the templates. Encoding and decoding find their template through the same slots, so a service
 * must be loaded before its messages can pass. The number 0 stands for "unknown" in both name
 * lookups, and slot 0 is never filled by loading. Decoding can also change a stored template: a
 * custom table description of service 2 replaces the one used for the rows that follow it.
 */
#include "Core/Common/MessageManager/MessageManager.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "Core/Common/Debug/Assert.h"
#include "Core/Common/MessageManager/DMLDatabaseLoader.h"
#include "Core/Common/ResourceManagement/ResourceManager.h"
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

namespace {

constexpr const char* kCategory = "MessageManager";
constexpr uint32_t kHighestService = MessageManager::kServiceCount - 1;

// The atomic covers the pointer alone; it gives no protection to the catalogue behind it.
std::atomic<MessageManager*> g_instance{nullptr};

// Modules are found in the root package or as loose files beside it.
constexpr int32_t kModuleSearchType = ResourceManager::kSearchRootOnly;

// Asks the process's resource manager for a resource, never caching it.
template <class T>
bool RequestModuleAsset(const std::string& fileName, SharedPointer<T>& asset, const ResourceLoader<T>& loader) {
    // Without a resource manager the request simply fails, so callers handle that case like a
    // missing file.
    ResourceManager* resources = ResourceManager::Instance();
    return resources != nullptr && resources->RequestAsset<T>(fileName, asset, kModuleSearchType, loader, false);
}

}  // namespace

MessageManager::MessageManager() : MessageManager(InstanceScope::kGlobal) {}

MessageManager::MessageManager(InstanceScope scope) : m_global(scope == InstanceScope::kGlobal) {
    if (m_global) {
        // A later global catalogue takes over the pointer from an earlier one, which stays alive
        // and usable by its owner.
        g_instance.store(this);
    }
}

MessageManager::~MessageManager() {
    if (m_global) {
        // Only the catalogue that is the global instance clears it.
        MessageManager* self = this;
        // If a newer global catalogue has taken over, the exchange fails and its pointer stays.
        // The local copy is needed because a failed exchange writes the current pointer into its
        // first argument.
        g_instance.compare_exchange_strong(self, nullptr);
    }
}

MessageManager& MessageManager::GetSingleton() {
    MessageManager* instance = g_instance.load();
    QV_ASSERT(instance != nullptr);
    return *instance;
}

MessageManager* MessageManager::GetInstance() { return g_instance.load(); }

// Only the pointer is dropped; the catalogue itself is not destroyed and still belongs to whoever
// built it.
void MessageManager::ClearInstance() { g_instance.store(nullptr); }

RegisteredClass* MessageManager::StaticClass() {
    return RegisterClassOnce<MessageManager>("MessageManager", nullptr);
}

RegisteredClass* MessageManager::GetClass() const { return StaticClass(); }

// ---- Loading ------------------------------------------------------------------

bool MessageManager::LoadMessageModule(const std::string& moduleName) {
    std::string fileName = moduleName + ".xml";
    SharedPointer<DMLDatabase> module(new DMLDatabase("loadDatabase"));
    if (!RequestModuleAsset<DMLDatabase>(fileName, module, DMLDatabaseLoader())) {
        QV_LOG(LL_Error, kCategory, "MessageManager::LoadMessageModule", "MessageManager::LoadMessageModule: RequestAsset failed for '%s'.",
               fileName.c_str());
        return false;
    }
    // The CRC is taken over the file's bytes, which the parsed database can't give back, so the
    // callback requests the same file again as raw data. Capturing `moduleName` by reference is
    // enough because `RegisterModule` calls the callback before it returns.
    return RegisterModule(fileName, *module, [this, &moduleName] { return CalculateModuleCRC(moduleName); });
}

uint32_t MessageManager::CalculateModuleCRC(const std::string& moduleName) {
    std::string fileName = moduleName + ".xml";
    SharedPointer<RawAssetData> raw;
    if (!RequestModuleAsset<RawAssetData>(fileName, raw, RawAssetDataLoader())) {
        QV_LOG(LL_Error, kCategory, "MessageManager::CalculateModuleCRC", "MessageManager::LoadMessageModule: RequestAsset failed for '%s'.",
               fileName.c_str());
        return 0;
    }
    return ModuleCRC(raw->m_data.data(), raw->m_data.size());
}

bool MessageManager::LoadMessageModuleFromMemory(const std::string& moduleName, const void* bytes, size_t size) {
    std::string fileName = moduleName + ".xml";
    DMLDatabase module("loadDatabase");
    if (!LoadDatabaseFromMemory(module, bytes, size)) {
        QV_LOG(LL_Error, kCategory, "MessageManager::LoadMessageModule", "MessageManager::LoadMessageModule: RequestAsset failed for '%s'.",
               fileName.c_str());
        return false;
    }
    // The callback reads the caller's buffer directly, so `bytes` has to stay valid until this
    // call returns, but no longer for the CRC's sake.
    return RegisterModule(fileName, module, [bytes, size] { return ModuleCRC(bytes, size); });
}

// Dropping carriage returns makes a module give the same CRC with Windows or Unix line ends. For
// example, the four bytes "A\r\nB" are reduced to "A\nB", and the update starts from 3.
uint32_t MessageManager::ModuleCRC(const void* bytes, size_t size) {
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> kept;
    kept.reserve(size + 1);
    for (size_t i = 0; i < size; ++i) {
        if (in[i] != '\r') {
            kept.push_back(in[i]);
        }
    }
    // The count is taken before the terminator is added, so the NUL is not part of the starting
    // value. The terminator is needed because `Crc32UpdateString` gets no length and has to find
    // the end itself.
    uint32_t keptCount = static_cast<uint32_t>(kept.size());
    kept.push_back(0);
    return Crc32UpdateString(reinterpret_cast<const char*>(kept.data()), keptCount);
}

// The checks run from cheap to costly: protocol record, service range, slot already loaded, and
// only then the CRC and the templates. Nothing in the catalogue has changed when one of the early
// checks returns.
bool MessageManager::RegisterModule(const std::string& fileName, DMLDatabase& module,
                                    const std::function<uint32_t()>& crc) {
    const char* place = "MessageManager::LoadMessageModule";
    DMLTable* info = module.GetTable("_ProtocolInfo");
    DMLRecord* protocol = info ? info->GetRecord(0) : nullptr;
    if (protocol == nullptr) {
        QV_LOG(LL_Error, kCategory, place, "MessageManager::LoadMessageModule: '%s' has no _ProtocolInfo record.",
               fileName.c_str());
        return false;
    }
    std::string protocolType = (*protocol)["ProtocolType"].ToUpper();
    std::string description = (*protocol)["ProtocolDescription"].ToStr();
    QV_LOG(LL_Status, kCategory, place, "   Protocol Type: %s : %s", protocolType.c_str(), description.c_str());
    uint8_t service = (*protocol)["ServiceID"].GetUByte();
    // Slot 0 would never count as loaded, and there are no slots above 63.
    if (service == 0 || service > kHighestService) {
        QV_LOG(LL_Error, kCategory, place, "MessageManager::LoadMessageModule: '%s' has ServiceID %u; services run from 1 to 63.",
               fileName.c_str(), service);
        return false;
    }
    MessageService& slot = m_services[service];
    // The first module to claim a service number keeps it. A second module with, say, ServiceID 5
    // gets true here, but its messages are not registered and its CRC is never computed.
    if (slot.IsLoaded()) {
        QV_LOG(LL_Status, kCategory, place, "   Message Service Type Already Loaded: #%d", service);
        return true;
    }
    // The slot receives the catalogue itself, because message names go into lookups that span all
    // services.
    bool loaded = slot.LoadMessageModule(module, service, crc(), *this);
    // The protocol texts are stored whether or not the load succeeded.
    slot.SetProtocol(description, protocolType);
    if (!loaded) {
        return false;
    }
    // These lookups work only once the slot has entered its names, so this must follow the load. A
    // name the module lacks gives 0, which `MessageFromBinary` takes as "no such message".
    if (service == 2) {
        SetService2MessageTypes(GetMessageType("MSG_RAWRECORD"), GetMessageType("MSG_CUSTOMDICT"),
                                GetMessageType("MSG_CUSTOMRECORD"));
    }
    QV_LOG(LL_Status, kCategory, place, "   Message Module: %s : Loaded OK", protocolType.c_str());
    return true;
}

// ---- Lookups ------------------------------------------------------------------

DMLTable& MessageManager::GetMessageTable(uint32_t service) {
    // A reference must refer to something, so a bad number is answered with the spare table, whose
    // size of zero makes `GetMessageTemplate` return null. Callers should not add records to it,
    // since every bad number shares it. Service 0 passes this check and gives slot 0's table.
    if (service > kHighestService) {
        QV_LOG(LL_Warning, kCategory, "MessageManager::GetMessageTable", "MessageManager::GetMessageTable: Invalid service parameter.");
        return m_spareTable;
    }
    return m_services[service].GetMessageTable();
}

DMLRecord* MessageManager::GetMessageTemplate(uint32_t service, uint32_t type) {
    DMLTable& table = GetMessageTable(service);
    // An empty table is answered quietly, while a type past the end of a filled table is logged.
    // With 10 records, type 9 is the last valid one and type 10 is an error.
    if (table.Size() == 0) {
        return nullptr;
    }
    if (type >= table.Size()) {
        QV_LOG(LL_Error, "CORE_SEER", "MessageManager::GetMessageTemplate",
               "MessageManager::GetMessageTemplate: MessageType for specified service does not exist.");
        return nullptr;
    }
    return table.GetRecord(type);
}

DMLRecord* MessageManager::GetMessageTemplate(const std::string& name) {
    uint8_t service = GetMessageService(name);
    uint8_t type = GetMessageType(name);
    // A record at row 0 can't be reached by name, since type 0 reads as unknown; the form taking
    // numbers can still return it.
    if (service == 0 || type == 0) {
        QV_LOG(LL_Error, kCategory, "MessageManager::GetMessageTemplate", "MessageManager::GetMessageTemplate() - Unknown message type '%s'!",
               name.c_str());
        return nullptr;
    }
    return GetMessageTemplate(service, type);
}

const std::string& MessageManager::GetMessageName(uint32_t service, uint32_t type) {
    if (service > kHighestService) {
        QV_LOG(LL_Warning, kCategory, "MessageManager::GetMessageName", "MessageManager::GetMessageName: Invalid service parameter.");
        return m_unknown;
    }
    return m_services[service].GetMessageName(type);
}

const std::string& MessageManager::GetMessageName(const DMLRecord& record) {
    // Without a header the record carries no service and type to look up, so the name stays
    // unknown and nothing is logged.
    if (!record.HasHeader()) {
        return m_unknown;
    }
    return GetMessageName(record.GetService(), record.GetMessageType());
}

const std::string& MessageManager::GetEventName(uint32_t service, uint32_t type) {
    if (service > kHighestService) {
        QV_LOG(LL_Warning, kCategory, "MessageManager::GetEventName", "MessageManager::GetEventName: Invalid service parameter.");
        return m_unknown;
    }
    // Only the low eight bits of `type` reach the slot, so callers must keep it within 0 to 255,
    // the range of the type byte in a message body.
    return m_services[service].GetEventName(static_cast<uint8_t>(type));
}

const std::string& MessageManager::GetEventName(const DMLRecord& record) {
    if (!record.HasHeader()) {
        return m_unknown;
    }
    return GetEventName(record.GetService(), record.GetMessageType());
}

uint32_t MessageManager::GetServiceCRC(uint32_t service) {
    if (service > kHighestService) {
        QV_LOG(LL_Warning, kCategory, "MessageManager::GetServiceCRC", "MessageManager::GetMessageName: Invalid service parameter.");
        return 0;
    }
    return m_services[service].GetCRC();
}

bool MessageManager::IsServiceLoaded(uint32_t service) const {
    // The range test comes first because it guards the array index; a service byte of 200 from a
    // received message ends here.
    return service >= 1 && service <= kHighestService && m_services[service].IsLoaded();
}

MessageService* MessageManager::GetService(uint32_t service) {
    return service >= 1 && service <= kHighestService ? &m_services[service] : nullptr;
}

bool MessageManager::AddNewMessageToLookup(const std::string& name, uint8_t service, uint8_t type) {
    // Names must be unique across all services, not just within one, because the lookups are keyed
    // by name alone. Both maps are written together and so hold the same keys; a duplicate leaves
    // the first entry untouched.
    if (m_nameToType.count(name) == 0 && m_nameToService.count(name) == 0) {
        m_nameToType[name] = type;
        m_nameToService[name] = service;
        return true;
    }
    QV_LOG(LL_Error, kCategory, "MessageManager::AddNewMessageToLookup", "ADDING DUPLICATE MESSAGE NAME: %s", name.c_str());
    AssertFailed("the message name is new", __FILE__, __LINE__);
    return false;
}

uint8_t MessageManager::GetMessageService(const std::string& name) const {
    auto it = m_nameToService.find(name);
    return it == m_nameToService.end() ? 0 : it->second;
}

uint8_t MessageManager::GetMessageType(const std::string& name) const {
    auto it = m_nameToType.find(name);
    return it == m_nameToType.end() ? 0 : it->second;
}

// Replaces any header the record already had. The header also decides which form `MessageToBinary`
// writes, so it has to be set before encoding.
void MessageManager::SetMessageHeader(DMLRecord& record, const std::string& name) {
    uint8_t service = GetMessageService(name);
    if (service == 0) {
        AssertFailed("messageService==0", __FILE__, __LINE__);
    }
    uint8_t type = GetMessageType(name);
    if (type == 0) {
        AssertFailed("messageType==0", __FILE__, __LINE__);
    }
    record.SetHeader(service, type);
}

// ---- Coding -------------------------------------------------------------------

bool MessageManager::MessageToBinary(DMLRecord& record, std::string& out, int failureLevel) {
    // Emptying first means the early return for a missing template can't leave an older message in
    // the caller's buffer.
    out.clear();
    bool encoded = false;
    if (record.HasHeader()) {
        uint8_t service = record.GetService();
        uint8_t type = record.GetMessageType();
        DMLRecord* templ = GetMessageTemplate(service, type);
        if (templ == nullptr) {
            QV_LOG(LL_Warning, kCategory, "MessageManager::MessageToBinary", "MessageManager::MessageToBinary() - No Template Record.  Srv=%u Type=%u",
                   service, type);
            return false;
        }
        // This case is only logged; the encoding goes on with the template that was found.
        if (service == 0 || type == 0) {
            QV_LOG(LL_Warning, kCategory, "MessageManager::MessageToBinary", "MessageManager::::MessageToBinary() - MsgService or MsgType is 0.  Srv=%u Type=%u",
                   service, type);
        }
        encoded = record.ToBinary(out, templ);
    } else {
        encoded = record.ToBinary(out, nullptr);
    }
    // After a failure `out` is not emptied again, so callers should go by the result and not by
    // whether there are bytes in it.
    if (!encoded) {
        const std::string& name = record.HasHeader() ? GetMessageName(record) : m_unknown;
        QV_LOG(failureLevel, kCategory, "MessageManager::MessageToBinary",
               "MessageManager::::MessageToBinary() - ToBinary encountered an error (message too large?).  Name=%s Size=%d",
               name.c_str(), static_cast<int>(out.size()));
    }
    return encoded;
}

std::string MessageManager::MessageToBinary(DMLRecord& record) {
    std::string out;
    // This form gives its caller no success flag, so a failure is logged as an error; the form
    // that returns one logs a warning.
    MessageToBinary(record, out, LL_Error);
    return out;
}

bool MessageManager::MessageToBinary(DMLRecord& record, std::string& out) {
    return MessageToBinary(record, out, LL_Warning);
}

std::string MessageManager::MessageToBinary(DMLRecord& record, const std::string& name) {
    // The new header stays on the record after the call.
    SetMessageHeader(record, name);
    return MessageToBinary(record);
}

bool MessageManager::MessageToBinary(DMLRecord& record, const std::string& name, std::string& out) {
    SetMessageHeader(record, name);
    return MessageToBinary(record, out);
}

int MessageManager::MessageFromBinary(DMLRecord& record, const uint8_t* data, uint32_t length, uint8_t accessLevel) {
    // The first two bytes are the service and the type, so anything shorter than two bytes can't
    // be read at all. A body starting 5, 3 is decoded with row 3 of service 5's table.
    if (length <= 1) {
        return -1;
    }
    uint8_t service = data[0];
    uint8_t type = data[1];
    if (!IsServiceLoaded(service)) {
        QV_LOG(LL_Warning, kCategory, "MessageManager::MessageFromBinary", "Received invalid message service %u (0x%x).", service, service);
        return -1;
    }
    DMLTable& table = m_services[service].GetMessageTable();
    DMLRecord* templ = table.GetRecord(type);
    // A level equal to the template's is enough: level 1 may receive a message of level 1, while
    // level 0 is refused before any field is decoded.
    if (templ == nullptr || accessLevel < templ->GetAccessLevel()) {
        return -1;
    }
    // The whole body is passed on, the two leading number bytes included.
    int result = record.FromBinary(data, length, templ);

    uint8_t customDict = GetMsgCustomDict();
    if (service == 2 && customDict != 0 && type == customDict) {
        // A received table description: later rows (MSG_CUSTOMRECORD) are read
        // with it, without the name of the table they belong to.
        std::string targetTable = record["_TargetTable"].ToStr();
        // The field has to go before the copy below, or the row template would expect a table name
        // in each row.
        record.RemoveField(DMLFieldName("_TargetTable"));
        uint8_t customRecord = GetMsgCustomRecord();
        // The copy lasts beyond this call, so rows are read with the description received most
        // recently, and a description must arrive before its rows.
        if (DMLRecord* rowTemplate = customRecord != 0 ? table.GetRecord(customRecord) : nullptr) {
            *rowTemplate = record;
            // The assignment replaced the whole row template, so it is tied to this service's
            // table again.
            rowTemplate->SetTable(&table);
        }
        // Gives the caller's record its description header and target table back, now that the
        // copy has been made without the latter.
        record.SetHeader(2, customDict);
        record["_TargetTable"].SetString(targetTable);
    }
    return result;
}

// ---- Diagnostics --------------------------------------------------------------

int MessageManager::WriteMessagesFile(const std::string& path) {
    // Opening with "w" discards an earlier file of that name.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return 0;
    }
    for (uint32_t service = 0; service < kServiceCount; ++service) {
        DMLTable& table = m_services[service].GetMessageTable();
        // The row index is the message type, and the bound keeps `GetRecord` within the table.
        // Services with an empty table add no lines.
        for (uint32_t type = 0; type < table.Size(); ++type) {
            std::string dump = table.GetRecord(type)->Dump(1, 0);
            std::fprintf(file, "Service %d, Message %d: %s\n", static_cast<int>(service), static_cast<int>(type), dump.c_str());
        }
    }
    std::fclose(file);
    return 1;
}
