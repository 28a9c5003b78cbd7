#pragma once
// SerializerBinary: a reflected object, with the objects it embeds or points
// to, as a bit-level byte stream, and back.
//
// Two forms, chosen at construction. The sized form gives every object and
// every property record its size in bits and finds each property by its
// serial hash, so a reader whose class has other members skips what it does
// not know, and an object of an unknown class is skipped whole. The compact
// form writes the properties one after the other in list order, without
// names or sizes.
//
// Stream: [flags word, 4 bytes, when flags 0x1] [marker bit, when flags 0x8:
// 1 = 32-bit body length and the zlib stream of the body follow, 0 = the body
// follows as it is] body = one object: its 32-bit type hash (0 for a null
// object), then in the sized form the 32-bit object size and records of
// {32-bit record size, 32-bit serial hash, value}, in the compact form the
// values (a presence bit before each change-tracked one). Every 32-bit field
// is byte-aligned and little-endian (BitIterator::WriteBytes); sizes count
// bits from the start of their own field.
//
// Streams are outside input: every size, count and compressed length is
// checked against the bytes there before it moves the cursor or sizes an
// allocation, and nesting deeper than kMaxDepth objects fails the save or
// load.
//
// A serialiser is made per use on one thread. Failures are error entries in
// the log (category "SERIALIZER"), the last-error code where one applies, and
// false; a failed load may leave the target partly loaded.

#include <cstdint>
#include <string>

#include "Core/Common/Serialization/Serializer.h"

class BitIterator;

class SerializerBinary : public Serializer {
public:
    // The flags word.
    enum Flags : uint32_t {
        kStoresFlags = 0x1,       // the stream begins with the flags word
        kCompactCounts = 0x2,     // element counts in the bit iterator's compact form
        kEnumerationNames = 0x4,  // enumerations as option names
        kCompressed = 0x8,        // the body may be zlib-compressed
        kNoChangeTracking = 0x10  // change-tracked properties always saved
    };

    // Last error codes.
    enum ErrorCode : int32_t {
        kErrorNone = 0,
        kErrorInvalid = 1,         // null target, allocation, nested save, invalid size, nesting
        kErrorPointer = 2,         // a pointer property does not read as a PropertyClass pointer
        kErrorWrite = 3,           // a plain property failed to write
        kErrorUnknownProperty = 4, // a record matched no property (the load goes on)
        kErrorUnknownType = 5,     // no Type has the stream's type hash
        kErrorTypeMismatch = 6,    // the Type has no list, or not one of that class
        kErrorSizeMismatch = 7     // a count beyond the bits left, a record not ending at its size
    };

    static constexpr int kMaxDepth = 256;
    // The most bytes a zlib stream of n bytes can inflate to is below
    // n * kMaxInflateRatio.
    static constexpr int64_t kMaxInflateRatio = 1032;

    SerializerBinary(bool sized, uint32_t flags);
    SerializerBinary(const std::string& bytes, bool sized, uint32_t flags);
    SerializerBinary(const SerializerBinary& other);
    SerializerBinary& operator=(const SerializerBinary&) = delete;
    ~SerializerBinary() override = default;

    using Serializer::Load;
    // Replaces the buffer with the stream of `object`.
    bool Save(PropertyClass* object, uint32_t flagMask) override;
    // Reads the buffer (see Serializer for the target).
    bool Load(PropertyClass** target, uint32_t flagMask) override;
    // Empties the buffer.
    bool Clear() override;

    virtual bool PreSaveObject(PropertyClass* object, BitIterator& iterator, uint32_t flagMask);
    virtual bool SaveObject(PropertyClass* object, BitIterator& iterator, uint32_t flagMask);
    virtual bool SaveProperty(PropertyClass* object, Property* property, BitIterator& iterator, uint32_t flagMask);
    virtual bool PreLoadObject(PropertyClass** target, PropertyList*& list, BitIterator& iterator, uint32_t flagMask);
    virtual bool LoadObject(PropertyClass** target, BitIterator& iterator, uint32_t flagMask);
    virtual bool LoadProperty(PropertyClass* object, Property* property, BitIterator& iterator, uint32_t flagMask);

    const std::string& GetBuffer() const { return m_buffer; }
    void SetBuffer(const std::string& bytes) { m_buffer = bytes; }
    std::string TakeBuffer() { return std::move(m_buffer); }
    bool IsSized() const { return m_sized; }
    uint32_t GetFlags() const { return m_flags; }
    int32_t GetLastError() const { return m_lastError; }

    // The bytes with a 32-bit header: bit 31 set when they are stored as
    // they are, the low 31 bits their length; zlib level 9 data otherwise.
    // The output ends in one extra zero byte. True when compressed.
    static bool Compress(const std::string& input, std::string& output);
    // The reverse; the output is the length from the header plus a zero
    // byte. False for fewer than 4 bytes, a length the data cannot give, or
    // data that does not inflate to it.
    static bool Uncompress(const std::string& input, std::string& output);

private:
    bool SaveSized(PropertyClass* object, PropertyList* list, BitIterator& iterator, uint32_t flagMask);
    bool SaveCompact(PropertyClass* object, PropertyList* list, BitIterator& iterator, uint32_t flagMask);
    // The value of a selected property, its last value recorded first when
    // tracked.
    bool SaveValue(PropertyClass* object, int index, bool tracked, BitIterator& iterator, uint32_t flagMask);
    bool LoadSized(PropertyClass* object, PropertyList* list, BitIterator& iterator, uint32_t flagMask);
    bool LoadCompact(PropertyClass* object, PropertyList* list, BitIterator& iterator, uint32_t flagMask);
    bool SkipObject(BitIterator& iterator, const char* className);
    bool LoadNested(PropertyClass* object, Property* property, int index, void* element, BitIterator& iterator,
                    uint32_t flagMask);
    void LogNestedFailure(PropertyClass* object);
    bool Inflate(BitIterator& iterator, std::string& body);
    bool Fail(int32_t code) {
        m_lastError = code;
        return false;
    }

    bool m_sized;
    uint32_t m_flags;
    std::string m_buffer;
    int32_t m_lastError = 0;
    // While a save or load runs: the nesting depth, whether the stream is past
    // saving (nesting too deep), and the bits of the buffer being read.
    int m_depth = 0;
    bool m_abandoned = false;
    int64_t m_endBits = 0;
};
