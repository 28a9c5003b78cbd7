/*
 * Writes CSV files about the message catalogue and chooses which generator serves a class. A
 * process-wide map holds one creator per class hash; a lookup climbs from a class through its
 * parents to the nearest usable entry and keeps the generator it makes, so related classes share
 * one object and one output file. The catalogue's own creator is added when the map is first used.
 * Its generator fills two files, the protocol list going through a second generator that it owns.
 */
#include "Core/Common/ETLGen/ETLDataGenerator.h"

#include <set>
#include <string>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/Encoding.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

// FileDisk access 1: write, created or truncated.
constexpr int kWriteAccess = 1;

// The protocol file of the catalogue's generator: written by the catalogue's
// generator itself.
class ProtocolInfoGenerator : public ETLDataGenerator {
public:
    ProtocolInfoGenerator() : ETLDataGenerator("etl_messages_protocol_info.csv") {}
    void Generate(Any& /*source*/) override {}
};

class MessageCatalogueCreator : public ETLDataGenerator::Creator {
public:
    ETLDataGenerator* Create() const override { return new MessageCatalogueGenerator(); }
};

// Written while GetGeneratorMap initialises its statics, so it means something only after that
// function has been called.
bool g_catalogueRegistered = false;

// Without replace an existing entry wins, and the creator passed in is destroyed on return. A null
// creator can be stored as well, which is why the lookup tests for it.
bool Store(ETLDataGenerator::GeneratorMap& map, uint32_t classId, std::unique_ptr<ETLDataGenerator::Creator> creator,
           bool replace) {
    auto found = map.find(classId);
    if (found != map.end() && !replace) {
        return false;
    }
    map[classId] = std::move(creator);
    return true;
}

}  // namespace

ETLDataGenerator::ETLDataGenerator(const std::string& fileName)
    : m_file(std::make_unique<FileDisk>(fileName, kWriteAccess)), m_fileName(fileName) {}

ETLDataGenerator::~ETLDataGenerator() = default;

// Adds no line ending, so callers put "\n" in the text. When the file is not open the text is
// dropped without a report.
void ETLDataGenerator::WriteLine(const std::string& text) {
    if (m_file != nullptr && m_file->IsOpen() && !text.empty()) {
        m_file->Write(text.data(), static_cast<uint32_t>(text.size()));
    }
}

void ETLDataGenerator::WriteLine(const std::wstring& text) { WriteLine(WideToUtf8(text)); }

ETLDataGenerator::GeneratorMap& ETLDataGenerator::GetGeneratorMap() {
    static GeneratorMap map;
    // The catalogue's creator goes in when the registry is made.
    static const bool registered = [] {
        // Calls Store directly because RegisterGenerator would enter GetGeneratorMap again while
        // this static is still being initialised, which C++ leaves undefined.
        g_catalogueRegistered =
            Store(map, MessageManager::StaticClass()->GetHash(), std::make_unique<MessageCatalogueCreator>(), true);
        return true;
    }();
    (void)registered;
    return map;
}

bool ETLDataGenerator::RegisterGenerator(uint32_t classId, std::unique_ptr<Creator> creator, bool replace) {
    // Fetching the map first puts the catalogue's creator in place, so a caller can override that
    // one only with replace set.
    return Store(GetGeneratorMap(), classId, std::move(creator), replace);
}

// ---- Lookup -----------------------------------------------------------------------

SharedPointer<ETLDataGenerator> ETLGeneratorLookup::GetGenerator(const RegisteredClass* record) {
    ETLDataGenerator::GeneratorMap& registry = ETLDataGenerator::GetGeneratorMap();
    SharedPointer<ETLDataGenerator> found;
    const RegisteredClass* owner = record;
    // At each level a generator already held is preferred to making a new one. Suppose C derives
    // from B and B from A, and only A has a creator: a request for C makes A's generator and
    // stores it under A and C, while B gets an entry only when it is asked for. A null record
    // skips the loop and gives an empty result.
    for (; owner != nullptr; owner = owner->GetParent()) {
        auto held = m_generators.find(owner->GetHash());
        if (held != m_generators.end()) {
            found = held->second;
            break;
        }
        auto creator = registry.find(owner->GetHash());
        // A null creator, or one whose Create returns null, does not end the search; the walk goes
        // on to the parent.
        if (creator != registry.end() && creator->second != nullptr) {
            found = SharedPointer<ETLDataGenerator>(creator->second->Create());
            if (found) {
                found->Attach(*this);
                m_generators[owner->GetHash()] = found;
                break;
            }
        }
    }
    // Remembers an inherited result under the requested class, so the next request for it needs no
    // walk.
    if (found && owner != record) {
        m_generators[record->GetHash()] = found;
    }
    return found;
}

void ETLGeneratorLookup::LogStats() {
    std::set<ETLDataGenerator*> seen;
    for (auto& [id, generator] : m_generators) {
        // One generator can be held under several classes, so it is logged only the first time its
        // pointer is seen.
        if (!seen.insert(generator.get()).second) {
            continue;
        }
        QV_LOG(LL_Status, "ETLGen", "ETLDataGenerator::LogStats", "Total templates parsed into %s: %u",
               generator->GetFileName().c_str(), generator->GetTemplateCount());
    }
}

// ---- The catalogue's generator ---------------------------------------------------

MessageCatalogueGenerator::MessageCatalogueGenerator()
    : ETLDataGenerator("etl_message.csv"), m_protocol(std::make_unique<ProtocolInfoGenerator>()) {}

MessageCatalogueGenerator::~MessageCatalogueGenerator() = default;

bool MessageCatalogueGenerator::IsRegistered() const {
    // Called for its side effect: it makes sure the registration has been tried before the flag is
    // read.
    GetGeneratorMap();
    return g_catalogueRegistered;
}

void MessageCatalogueGenerator::Generate(Any& source) {
    MessageManager* catalogue = source.Cast<MessageManager*>();
    if (catalogue == nullptr) {
        return;
    }
    // Numbering starts at 1, so service 0 gets no line.
    for (uint32_t number = 1; number < MessageManager::kServiceCount; ++number) {
        MessageService* service = catalogue->GetService(number);
        // Skipped only when both texts are empty. Service 5 with type "X" and no description still
        // gives "5,X,".
        if (service->GetProtocolDescription().empty() && service->GetProtocolType().empty()) {
            continue;
        }
        m_protocol->WriteLine(std::to_string(number) + "," + service->GetProtocolType() + "," +
                              service->GetProtocolDescription() + "\n");
    }
    // Both maps are ordered by name: their n-th entries belong together.
    auto service = catalogue->GetNameToService().begin();
    auto type = catalogue->GetNameToType().begin();
    // Ends with the shorter map. The names are not compared, so both maps must hold the same names
    // for the numbers to match; service 3 and type 17 under "Ping" give "3,17,Ping".
    for (; service != catalogue->GetNameToService().end() && type != catalogue->GetNameToType().end();
         ++service, ++type) {
        WriteLine(std::to_string(service->second) + "," + std::to_string(type->second) + "," + service->first + "\n");
    }
}
