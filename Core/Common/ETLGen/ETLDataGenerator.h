#pragma once
// ETL generators: writers of comma-separated files that describe reflected
// objects for loading into an outside data store.
//
// A process-wide registry maps a class identifier (the 31-bit hash of its
// class record) to a creator of that class's generator. A lookup object
// finds the generator of a class, or of its nearest ancestor that has one,
// makes each generator once and keeps it. The message catalogue's generator
// is registered under "MessageManager" when the registry is first used; it
// writes the catalogue's services to "etl_messages_protocol_info.csv" and
// its messages to "etl_message.csv" (no header line, texts unescaped).
//
// Threads: the registry's first use makes it (a function-local static); a
// lookup and its generators belong to one thread.
//
// Ownership: the registry owns its creators; a lookup shares its
// generators; a generator owns its output file, created (truncated) when the
// generator is made and closed when it goes.
//
// Failure: a missing output file makes writes do nothing; Generate with a
// source of the wrong type throws BadCast.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Core/Common/Utility/Any.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class FileDisk;
class RegisteredClass;
class ETLGeneratorLookup;

class ETLDataGenerator {
public:
    // Makes generators of one class.
    class Creator {
    public:
        virtual ~Creator() = default;
        virtual ETLDataGenerator* Create() const = 0;
    };
    using GeneratorMap = std::map<uint32_t, std::unique_ptr<Creator>>;

    // Opens the output file (created or truncated).
    explicit ETLDataGenerator(const std::string& fileName);
    virtual ~ETLDataGenerator();
    ETLDataGenerator(const ETLDataGenerator&) = delete;
    ETLDataGenerator& operator=(const ETLDataGenerator&) = delete;

    virtual void Generate(Any& source) = 0;
    // Called once when a lookup makes the generator.
    virtual void Attach(ETLGeneratorLookup& /*lookup*/) {}
    // Whether the registration of the generator's class succeeded.
    virtual bool IsRegistered() const { return false; }

    // Writes the text's bytes (rows carry their own "\n"); wide text as UTF-8.
    void WriteLine(const std::string& text);
    void WriteLine(const std::wstring& text);

    const std::string& GetFileName() const { return m_fileName; }
    uint32_t GetTemplateCount() const { return m_templateCount; }

    // The registry, made on first use with the catalogue's creator in it.
    static GeneratorMap& GetGeneratorMap();
    // False when the key exists and `replace` is clear (the first creator
    // stays); otherwise the creator is stored and the result is true.
    static bool RegisterGenerator(uint32_t classId, std::unique_ptr<Creator> creator, bool replace);

protected:
    std::unique_ptr<FileDisk> m_file;
    std::string m_fileName;
    uint32_t m_templateCount = 0;
};

// Finds and keeps the generators of classes.
class ETLGeneratorLookup {
public:
    // The generator of the class or of its nearest ancestor with one; null
    // when no class of the chain has one. A generator found for an ancestor
    // is kept under the class asked for as well.
    SharedPointer<ETLDataGenerator> GetGenerator(const RegisteredClass* record);
    // One log entry per distinct generator held ("ETLGen", level 100).
    void LogStats();
    size_t GetHeldCount() const { return m_generators.size(); }
    bool Holds(uint32_t classId) const { return m_generators.count(classId) != 0; }

private:
    std::map<uint32_t, SharedPointer<ETLDataGenerator>> m_generators;
};

// The catalogue's generator: its Generate, given an Any holding a
// MessageManager*, writes both files.
class MessageCatalogueGenerator : public ETLDataGenerator {
public:
    MessageCatalogueGenerator();
    ~MessageCatalogueGenerator() override;

    void Generate(Any& source) override;
    bool IsRegistered() const override;

    ETLDataGenerator& GetProtocolGenerator() { return *m_protocol; }

private:
    std::unique_ptr<ETLDataGenerator> m_protocol;
};
