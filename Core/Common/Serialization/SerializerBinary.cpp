/*
 * Saves a tree of property objects to a byte string and loads it back, in one of two forms. Each
 * object starts with its class's name hash, 0 standing for null; the sized form then writes
 * records with bit sizes and property hashes, while the compact form writes bare values in
 * property list order. Save and Load handle the outer layers, an optional flags word and optional
 * compression, and SaveObject and LoadObject recurse through properties that hold objects. Depth
 * and the abandoned mark are shared by the whole recursion and reset for each run. Whether the
 * form is sized is not stored, so the reader must be constructed to match the writer.
 */
#include "Core/Common/Serialization/SerializerBinary.h"

#include <cstring>
#include <memory>
#include <new>

#include "Core/Common/Serialization/Compressor.h"
#include "Core/Common/Serialization/SerializerSupport.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libUtils/CallerInfo.h"

namespace {

constexpr const char* kCategory = "SERIALIZER";

// Words are written low byte first whatever the machine: 0x12345678 becomes 78 56 34 12.
bool WriteWord(BitIterator& iterator, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return iterator.WriteBytes(bytes, 4) == 4;
}

bool ReadWord(BitIterator& iterator, uint32_t& value) {
    uint8_t bytes[4] = {};
    // A short read returns before value is assigned, so the caller's variable keeps what it held.
    if (iterator.ReadBytes(bytes, 4) != 4) return false;
    value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

// The position the next byte-aligned field starts at.
int64_t AlignedPosition(const BitIterator& iterator) { return (iterator.GetBitPosition() + 7) / 8 * 8; }

// A growable writer whose bytes start out zero, so that the bits skipped by
// alignment are zero whatever the thread's default buffer held before.
void ZeroBuffer(BitIterator& writer) {
    if (writer.GetStart()) std::memset(writer.GetStart(), 0, static_cast<size_t>(writer.GetBufferSize()));
}

// The written bytes, the unused high bits of a partly used last byte cleared.
std::string WrittenBytes(const BitIterator& writer, int32_t from) {
    const int32_t length = writer.GetWrittenLength();
    // Nothing was written behind the start; returning here also keeps back() below from being
    // called on an empty string.
    if (length <= from) return std::string();
    std::string bytes(reinterpret_cast<const char*>(writer.GetStart()) + from, static_cast<size_t>(length - from));
    // Bits fill a byte from the low end. With an offset of 3 the mask is (1 << 3) - 1 = 7, which
    // keeps the three written bits and clears the other five.
    if (writer.GetBitOffset() != 0) {
        bytes.back() = static_cast<char>(static_cast<uint8_t>(bytes.back()) & ((1u << writer.GetBitOffset()) - 1));
    }
    return bytes;
}

std::string BackTrace() {
    std::string text;
    // Only worth its cost when the entry will be written.
    if (GetLogLevel() <= LL_Error) CallerInfo::GetBackTraceText(text, false);
    return text;
}

}  // namespace

using namespace serializer_detail;

SerializerBinary::SerializerBinary(bool sized, uint32_t flags) : m_sized(sized), m_flags(flags) {}

SerializerBinary::SerializerBinary(const std::string& bytes, bool sized, uint32_t flags)
    : m_sized(sized), m_flags(flags), m_buffer(bytes) {}

// Depth, the abandoned mark and the end position are not copied, because they belong to a single
// run: Save sets the first two before using them and Load sets all three.
SerializerBinary::SerializerBinary(const SerializerBinary& other)
    : Serializer(other),
      m_sized(other.m_sized),
      m_flags(other.m_flags),
      m_buffer(other.m_buffer),
      m_lastError(other.m_lastError) {}

bool SerializerBinary::Clear() {
    // Only the bytes go; the flags, the form and the last error stay.
    m_buffer.clear();
    return true;
}

// ---- Saving -------------------------------------------------------------------

bool SerializerBinary::Save(PropertyClass* object, uint32_t flagMask) {
    BitIterator writer(m_flags);
    ZeroBuffer(writer);
    // The flags word stays in front of the compressed part, since a reader must know from it
    // whether there is compression at all.
    if ((m_flags & kStoresFlags) != 0) WriteWord(writer, m_flags);
    // This is 4 when the flags word was written and 0 otherwise. The body behind it is what gets
    // compressed.
    const int32_t bodyStart = writer.GetWrittenLength();
    // Both may be left over from an earlier run on this serialiser; an abandoned mark still set
    // would make SaveObject refuse at once.
    m_depth = 0;
    m_abandoned = false;
    bool saved = false;
    // A value that cannot be converted is reported by exception from deep in the recursion. It is
    // turned into an ordinary failure here, and m_buffer keeps its former bytes because it is
    // assigned only on success.
    try {
        saved = SaveObject(object, writer, flagMask);
    } catch (const Value::CanNotConvert&) {
        saved = false;
    }
    if (!saved) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Save", "SaveObject Failed! (%s)",
               object ? object->GetClassName() : "NULL");
        return false;
    }
    if ((m_flags & kCompressed) == 0) {
        m_buffer = WrittenBytes(writer, 0);
        return true;
    }
    const std::string body = WrittenBytes(writer, bodyStart);
    // The room equals the body's size, so a result that would be larger than the body fails in the
    // compressor and the body is stored as it is.
    std::string packed(body.size(), '\0');
    Compressor compressor;
    const int packedLength = compressor.Compress(body.data(), static_cast<int>(body.size()), packed.data(),
                                                 static_cast<int>(packed.size()), 1);
    BitIterator stream(m_flags);
    ZeroBuffer(stream);
    if ((m_flags & kStoresFlags) != 0) WriteWord(stream, m_flags);
    // Compression counts only when it saves at least one byte. A body of 100 bytes packed to 60
    // gives marker 1; one packed to exactly 100 gives marker 0.
    const uint8_t marker = packedLength > 0 && static_cast<size_t>(packedLength) < body.size() ? 1 : 0;
    stream.WriteBits(&marker, 1, false);
    if (marker) {
        // The uncompressed length lets the reader size its output. With a flags word, a 100 byte
        // body packed to 60 takes 4 + 1 + 4 + 60 = 69 bytes, the marker bit filling a byte because
        // the next field is byte-aligned.
        WriteWord(stream, static_cast<uint32_t>(body.size()));
        stream.WriteBytes(packed.data(), packedLength);
    } else {
        // The body moves by whole bytes, so its alignment holds, and the sizes inside it are
        // differences between positions, so they stay right as well.
        stream.WriteBytes(body.data(), static_cast<int32_t>(body.size()));
    }
    m_buffer = WrittenBytes(stream, 0);
    return true;
}

// Writes the hash that PreLoadObject looks up. An object without a property list has no class to
// name and is written as 0, like a null pointer.
bool SerializerBinary::PreSaveObject(PropertyClass* object, BitIterator& iterator, uint32_t) {
    PropertyList* list = object ? object->GetPropertyList() : nullptr;
    Type* type = list ? SavedType(list->GetClassType()) : nullptr;
    return WriteWord(iterator, type ? type->GetNameHash() : 0);
}

bool SerializerBinary::SaveObject(PropertyClass* object, BitIterator& iterator, uint32_t flagMask) {
    if (m_abandoned) return false;
    if (m_depth >= kMaxDepth) {
        // A deeper stream is either hostile or a cycle of pointers.
        QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveObject", "Objects nested deeper than %d levels (%s)",
               kMaxDepth, object ? object->GetClassName() : "NULL");
        // The mark makes the callers further up return without trying the next element or logging
        // again, so the whole save ends with one entry for the depth.
        m_abandoned = true;
        return Fail(kErrorInvalid);
    }
    DepthScope depth(m_depth);
    if (!PreSaveObject(object, iterator, flagMask)) return false;
    PropertyList* list = object ? object->GetPropertyList() : nullptr;
    // The hash of 0 is the complete form of a null object; no size or properties follow it.
    if (list == nullptr) return true;
    // The hook runs before any property is read, so changes it makes to the object are part of
    // what is saved. OnPostSave runs only after the properties were written successfully.
    object->OnPreSave();
    const bool saved = m_sized ? SaveSized(object, list, iterator, flagMask)
                               : SaveCompact(object, list, iterator, flagMask);
    if (!saved) return false;
    object->OnPostSave();
    return true;
}

// Writes a size word for the object, then a record of size, property hash and value for each
// chosen property. Sizes are in bits and count their own word, but not the padding before the next
// record. Two properties of one bit each give records of 32 + 32 + 1 = 65 bits; the second starts
// at the next whole byte, so the object's size is 32 + 72 + 65 = 169.
bool SerializerBinary::SaveSized(PropertyClass* object, PropertyList* list, BitIterator& iterator,
                                 uint32_t flagMask) {
    const bool tracking = (m_flags & kNoChangeTracking) == 0;
    const int64_t objectStart = AlignedPosition(iterator);
    // Holds the place of the object's size, which is known only when the last record has been
    // written.
    WriteWord(iterator, 0);
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        Property* property = list->GetProperty(i);
        const uint32_t flags = property->GetFlags();
        if (!property->IsSelected(flagMask) || (flags & PF_NotSized) != 0) continue;
        const bool tracked = tracking && (flags & PF_ChangeTracked) != 0;
        // An unchanged property is left out altogether. The reader finds records by hash, so a
        // missing one simply leaves that property as it was.
        if (tracked && !object->HasChanged(i)) continue;
        // Taken before the size word is written, at the byte boundary where that word will start,
        // so that the size can be put there afterwards.
        const int64_t recordStart = AlignedPosition(iterator);
        WriteWord(iterator, 0);
        WriteWord(iterator, property->GetSerialHash());
        if (!SaveValue(object, i, tracked, iterator, flagMask)) return false;
        const int64_t recordEnd = iterator.GetBitPosition();
        // Goes back to fill in the size and then returns to the end of the value. Without the
        // return the next record would overwrite this one.
        if (!iterator.SetBitPosition(recordStart) || !WriteWord(iterator, static_cast<uint32_t>(recordEnd - recordStart)) ||
            !iterator.SetBitPosition(recordEnd)) {
            return Fail(kErrorInvalid);
        }
    }
    const int64_t objectEnd = iterator.GetBitPosition();
    if (!iterator.SetBitPosition(objectStart) || !WriteWord(iterator, static_cast<uint32_t>(objectEnd - objectStart)) ||
        !iterator.SetBitPosition(objectEnd)) {
        return Fail(kErrorInvalid);
    }
    return true;
}

// Writes neither hashes nor sizes, so the reader can follow only with the same properties in the
// same order and the same flag mask. The single extra is one bit before each change-tracked
// property that tells whether its value follows.
bool SerializerBinary::SaveCompact(PropertyClass* object, PropertyList* list, BitIterator& iterator,
                                   uint32_t flagMask) {
    const bool tracking = (m_flags & kNoChangeTracking) == 0;
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        Property* property = list->GetProperty(i);
        if (!property->IsSelected(flagMask)) continue;
        if ((property->GetFlags() & PF_ChangeTracked) != 0) {
            // The bit is written even when change tracking is off, and is then 1, because
            // LoadCompact expects it for a tracked property whatever the flags say.
            const uint8_t present = !tracking || object->HasChanged(i) ? 1 : 0;
            iterator.WriteBits(&present, 1, false);
            if (!present) continue;
        }
        const bool tracked = tracking && (property->GetFlags() & PF_ChangeTracked) != 0;
        if (!SaveValue(object, i, tracked, iterator, flagMask)) return false;
    }
    return true;
}

bool SerializerBinary::SaveValue(PropertyClass* object, int index, bool tracked, BitIterator& iterator,
                                 uint32_t flagMask) {
    Property* property = object->GetProperty(index);
    // A value written because it had changed also becomes the last value. Saves without change
    // tracking pass false and leave the last values alone.
    if (tracked && !object->UpdateLastValue(index)) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveObject", "Failed to update last value of property %s, Class = %s",
               property->GetName(), object->GetClassName());
        return false;
    }
    if (!SaveProperty(object, property, iterator, flagMask)) {
        if (m_abandoned) return false;
        QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveObject", "Failed to save property %s, Type = %s, Class = %s",
               property->GetName(), property->GetType() ? property->GetType()->GetName().c_str() : "",
               object->GetClassName());
        return false;
    }
    return true;
}

// Writes a property's elements one after another. A container of variable length is preceded by
// its count, while for a fixed one the reader takes the count from its own container. Elements
// whose type has a property list go back through SaveObject; others are written as plain values.
bool SerializerBinary::SaveProperty(PropertyClass* object, Property* property, BitIterator& iterator,
                                    uint32_t flagMask) {
    const int count = property->GetCount(object);
    if (property->IsDynamic()) iterator.WriteCompactU32(static_cast<uint32_t>(count));
    Type* type = property->GetType();
    if (type == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveProperty", "Property with invalid type!");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        void* element = property->GetElement(object, i);
        if (element == nullptr) return Fail(kErrorInvalid);
        if (type->GetPropertyList() == nullptr) {
            if (!property->Write(iterator, element)) {
                QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveProperty", "Write failed for %s! (%s)",
                       property->GetName(), object->GetClassName());
                return Fail(kErrorWrite);
            }
            continue;
        }
        // An object embedded in its owner is used where it lies. A pointer element is first
        // converted to a plain object pointer, and one that is null then saves as the hash 0.
        PropertyClass* nested = nullptr;
        if (!type->IsPointer()) {
            nested = EmbeddedObject(element, type);
        } else if (!object->Copy(&nested, ObjectPointerType(), element, type, property, i, false)) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveProperty", "GetProperty failed on %s! (%s)",
                   property->GetName(), object->GetClassName());
            return Fail(kErrorPointer);
        }
        if (!SaveObject(nested, iterator, flagMask)) {
            if (m_abandoned) return false;
            QV_LOG(LL_Error, kCategory, "SerializerBinary::SaveProperty", "SaveObject failed for %s! (%s)",
                   property->GetName(), object->GetClassName());
            return Fail(kErrorInvalid);
        }
    }
    return true;
}

// ---- Loading ------------------------------------------------------------------

bool SerializerBinary::Inflate(BitIterator& iterator, std::string& body) {
    // Expects the iterator just behind the marker bit. Behind a flags word the length lies at bits
    // 40 to 72, so the compressed data starts at byte 9.
    uint32_t length = 0;
    const bool haveLength = ReadWord(iterator, length);
    const int64_t from = AlignedPosition(iterator) / 8;
    const int64_t available = static_cast<int64_t>(m_buffer.size()) - from;
    // Read as signed, so a length of 0x80000000 or more turns negative and is refused by the test
    // for less than 1.
    const auto announced = static_cast<int64_t>(static_cast<int32_t>(length));
    // A length the bytes cannot inflate to is refused before anything is
    // allocated for it.
    if (!haveLength || announced < 1 || available <= 0 || announced > available * kMaxInflateRatio) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "Invalid compression data encountered!");
        return false;
    }
    // A length that passed the check can still be more than memory allows; that too is a failed
    // load rather than an exception for the caller.
    try {
        body.assign(static_cast<size_t>(announced), '\0');
    } catch (const std::bad_alloc&) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "Failed to decompress binary data!");
        return false;
    }
    const char* source = m_buffer.data() + from;
    Compressor compressor;
    int produced = compressor.Uncompress(source, static_cast<int>(available), body.data(), static_cast<int>(announced));
    // Data made with sync flushes has no stream end, which the one-shot call demands. The second
    // attempt starts again at the same source and overwrites whatever the first one left in body.
    if (produced != announced) {
        StreamCompressor stream;
        produced = stream.Inflate(source, static_cast<int>(available), body.data(), static_cast<int>(announced));
    }
    // Anything but exactly the announced length is a failure, since a shorter body would leave
    // zero bytes at its end that look like data.
    if (produced != announced) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "Failed to decompress binary data!");
        return false;
    }
    return true;
}

// Peels off the flags word and the compression, then loads the object tree. On failure the target
// may already point to an object created here; the caller tells this by having passed null, and
// deletes it, as the typed Serializer::Load does.
bool SerializerBinary::Load(PropertyClass** target, uint32_t flagMask) {
    if (m_buffer.empty()) return false;
    m_depth = 0;
    m_abandoned = false;
    auto reader = std::make_unique<BitIterator>(m_buffer.data(), static_cast<int32_t>(m_buffer.size()), 0, 0, m_flags);
    if ((m_flags & kStoresFlags) != 0) {
        uint32_t stored = 0;
        if (!ReadWord(*reader, stored)) return false;
        // The flags in the stream replace those given to the constructor and stay in force after
        // the load.
        m_flags = stored;
        // A flags word and nothing after it holds no object.
        if (m_buffer.size() <= 4) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "LoadObject Failed!");
            return false;
        }
        // The stored flags govern the rest, counts and enumerations included.
        reader = std::make_unique<BitIterator>(m_buffer.data(), static_cast<int32_t>(m_buffer.size()), 32, 0, m_flags);
    }
    if ((m_flags & kCompressed) != 0) {
        uint8_t marker = 0;
        if (reader->ReadBits(&marker, 1, false) != 1) return false;
        if (marker & 1) {
            std::string body;
            if (!Inflate(*reader, body)) return false;
            // The reader points into m_buffer, so it is dropped before the bytes are replaced. The
            // new one starts at bit 0 because the inflated body has no flags word, and from here
            // on m_buffer holds the body instead of the original stream.
            reader.reset();
            m_buffer = std::move(body);
            reader = std::make_unique<BitIterator>(m_buffer.data(), static_cast<int32_t>(m_buffer.size()), 0, 0, m_flags);
        }
    }
    // Computed after a possible inflation, so it describes the bytes now being read: 100 bytes end
    // at bit 800. The size checks further down compare against it.
    m_endBits = static_cast<int64_t>(m_buffer.size()) * 8;
    bool loaded = false;
    try {
        loaded = LoadObject(target, *reader, flagMask);
    } catch (const Value::CanNotConvert&) {
        loaded = false;
    }
    if (!loaded) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "LoadObject Failed!");
        return false;
    }
    // LoadObject can succeed although a read ran over the end, so the reader is asked once more
    // before the result is accepted.
    if (reader->HasReadPastEnd()) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::Load", "LoadObject tried to read more data than was in the buffer! %s",
               BackTrace().c_str());
        return false;
    }
    // Runs last, so OnLoadComplete finds the whole tree loaded, not just the object's own part.
    FinishLoad();
    return true;
}

// Reads the class hash and settles which object is to be filled. Success with a null list means a
// null object. Otherwise the list is the one of the object itself, whose class must be the
// stream's class or derived from it. An object created here is handed over through target even if
// a later check fails, so the caller has to delete it.
bool SerializerBinary::PreLoadObject(PropertyClass** target, PropertyList*& list, BitIterator& iterator, uint32_t) {
    list = nullptr;
    if (target == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::PreLoadObject", "Invalid ppObject!");
        return Fail(kErrorInvalid);
    }
    uint32_t hash = 0;
    if (!ReadWord(iterator, hash)) return Fail(kErrorInvalid);
    // The caller's pointer is only cleared; an object it pointed to is not deleted here.
    if (hash == 0) {
        *target = nullptr;
        return true;
    }
    Type* type = Type::FindByHash(hash);
    if (type == nullptr) {
        // In the sized form an unknown class is no error yet, because LoadObject can step over the
        // object by its size. The compact form has no size to go by, so there the load must fail.
        if (m_sized) return false;
        QV_LOG(LL_Error, kCategory, "SerializerBinary::PreLoadObject", "Failed to find type by name hash %u! StackTrace = %s",
               hash, BackTrace().c_str());
        return Fail(kErrorUnknownType);
    }
    type = LoadedType(type);
    if (*target == nullptr) {
        PropertyClass* created = AllocatePropertyClass(type);
        // OnCreated can turn the new object down, and it is then deleted here and treated like a
        // failed allocation.
        if (created && !created->OnCreated()) {
            delete created;
            created = nullptr;
        }
        if (created == nullptr) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::PreLoadObject", "Failed to allocate object of type %s!",
                   type->GetName().c_str());
            return Fail(kErrorInvalid);
        }
        *target = created;
    }
    PropertyList* own = (*target)->GetPropertyList();
    if (own == nullptr || type->GetPropertyList() == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::PreLoadObject",
               "Type mismatch - propertylist is NULL for pObject, which is type %s", type->GetName().c_str());
        return Fail(kErrorTypeMismatch);
    }
    if (!own->IsA(type)) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::PreLoadObject", "Type mismatch - propertylist type is %s, basetype is %s",
               own->GetClassType() ? own->GetClassType()->GetName().c_str() : "", type->GetName().c_str());
        return Fail(kErrorTypeMismatch);
    }
    // The object is of a derived class, which is allowed. Its own list is used, and the difference
    // is only logged.
    if (own != type->GetPropertyList()) {
        QV_LOG(LL_Status, kCategory, "SerializerBinary::PreLoadObject",
               "PropertyList mismatch between serialized data and load we're loading into: %s", BackTrace().c_str());
    }
    list = own;
    return true;
}

// Called with the iterator behind the class hash, where the size word comes next. The size counts
// from its own start, so an object starting at bit 64 with size 128 is left at bit 192. Less than
// 32 could not even cover the size word, and a negative size would move backwards.
bool SerializerBinary::SkipObject(BitIterator& iterator, const char* className) {
    const int64_t start = AlignedPosition(iterator);
    uint32_t size = 0;
    if (!ReadWord(iterator, size) || static_cast<int32_t>(size) < 32 ||
        start + static_cast<int32_t>(size) > m_endBits) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Invalid object size of %d (%s)!",
               static_cast<int32_t>(size), className);
        return Fail(kErrorInvalid);
    }
    return iterator.SetBitPosition(start + static_cast<int32_t>(size)) || Fail(kErrorInvalid);
}

// Counterpart of SaveObject: fills the object that target points to, or one created for a null
// pointer. Skipping an object of an unsuitable class counts as success, without any of the load
// hooks being called for it.
bool SerializerBinary::LoadObject(PropertyClass** target, BitIterator& iterator, uint32_t flagMask) {
    if (m_abandoned) return false;
    if (target == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Invalid ppObject!");
        return Fail(kErrorInvalid);
    }
    if (m_depth >= kMaxDepth) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Objects nested deeper than %d levels", kMaxDepth);
        // Without the mark LoadSized would take this for one bad property and go on with the next
        // record at every level above.
        m_abandoned = true;
        return Fail(kErrorInvalid);
    }
    DepthScope depth(m_depth);
    PropertyList* list = nullptr;
    if (!PreLoadObject(target, list, iterator, flagMask)) {
        // An object of a class this reader cannot take is skipped whole in
        // the sized form.
        if (!m_sized || iterator.HasReadPastEnd()) return false;
        return SkipObject(iterator, *target ? (*target)->GetClassName() : "");
    }
    PropertyClass* object = *target;
    // A null object was read completely with its hash, so there is nothing to load and no hook to
    // call.
    if (object == nullptr) return true;
    object->OnPreLoad();
    const bool loaded = m_sized ? LoadSized(object, list, iterator, flagMask)
                                : LoadCompact(object, list, iterator, flagMask);
    if (!loaded) return false;
    object->OnPostLoad();
    // Nested objects have been recorded by their own calls before this point, so FinishLoad
    // reaches them before the object that holds them.
    RecordLoaded(object);
    return true;
}

// Reads the records of SaveSized in whatever order they come and finds each property by its hash.
// Unknown, unselected and failed properties are passed over with the help of the record size, so
// classes that have gained or lost properties can still be loaded. Sizes that do not fit end the
// load of this object.
bool SerializerBinary::LoadSized(PropertyClass* object, PropertyList* list, BitIterator& iterator,
                                 uint32_t flagMask) {
    const char* className = object->GetClassName();
    const int64_t objectStart = AlignedPosition(iterator);
    uint32_t word = 0;
    const bool haveSize = ReadWord(iterator, word);
    const auto size = static_cast<int32_t>(word);
    // A size below 32 would not cover its own word, and one reaching past the buffer would let the
    // record checks accept positions outside it.
    if (!haveSize || size < 32 || objectStart + size > m_endBits) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Invalid object size of %d (%s)!", size, className);
        return Fail(kErrorInvalid);
    }
    const int64_t objectEnd = objectStart + size;
    // The position is rounded up because records start on whole bytes. With two 65 bit records in
    // an object of 169 bits at 0, the first ends at 97, the next starts at 104 and ends at 169,
    // and 176 then ends the loop.
    while (AlignedPosition(iterator) < objectEnd) {
        const int64_t recordStart = AlignedPosition(iterator);
        uint32_t sizeWord = 0;
        uint32_t hash = 0;
        if (!ReadWord(iterator, sizeWord) || !ReadWord(iterator, hash)) return Fail(kErrorInvalid);
        const auto recordSize = static_cast<int32_t>(sizeWord);
        const int64_t recordEnd = recordStart + recordSize;
        Property* property = list->FindPropertyBySerialHash(hash);
        // Every record covers at least its own size and hash and ends inside
        // its object, known or not: a size of 0 would never move on, a
        // negative one would move back.
        if (recordSize < 64 || recordEnd > objectEnd) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Property %s has invalid size of %d (%s)",
                   property ? property->GetName() : FormatString("%8.8x", hash).c_str(), recordSize, className);
            return Fail(kErrorInvalid);
        }
        if (property == nullptr) {
            QV_LOG(LL_Warning, kCategory, "SerializerBinary::LoadObject", "Property with hash of %8.8x not found (%s)",
                   hash, className);
            // The last error notes the unknown property although the load goes on and may still
            // succeed.
            m_lastError = kErrorUnknownProperty;
            iterator.SetBitPosition(recordEnd);
            continue;
        }
        if (!property->IsSelected(flagMask)) {
            iterator.SetBitPosition(recordEnd);
            continue;
        }
        if (!LoadProperty(object, property, iterator, flagMask)) {
            // Too deep a stream ends everything, while another failure costs just this property:
            // the position is set to the record's end and loading continues there.
            if (m_abandoned) return false;
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Failed to load property %s (%s)",
                   property->GetName(), className);
            iterator.SetBitPosition(recordEnd);
            continue;
        }
        // A value that read more or less than its record holds was not written in the form this
        // property expects, even if the read itself succeeded.
        if (iterator.GetBitPosition() != recordEnd) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Size mismatch on property %s (%s)",
                   property->GetName(), className);
            return Fail(kErrorSizeMismatch);
        }
    }
    // The last record must end exactly at the object's end, to the bit. Padding is counted only
    // between records, never behind the last one.
    if (iterator.GetBitPosition() != objectEnd) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Object size mismatch on %s", className);
        return Fail(kErrorSizeMismatch);
    }
    return true;
}

bool SerializerBinary::LoadCompact(PropertyClass* object, PropertyList* list, BitIterator& iterator,
                                   uint32_t flagMask) {
    // Follows the same steps as SaveCompact. With no sizes to find the next value by, one property
    // that fails leaves the position unknown, so the whole object fails.
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        Property* property = list->GetProperty(i);
        if (!property->IsSelected(flagMask)) continue;
        if ((property->GetFlags() & PF_ChangeTracked) != 0) {
            uint8_t present = 0;
            if (iterator.ReadBits(&present, 1, false) != 1) return false;
            // The property was unchanged when saved, so the object keeps the value it has.
            if (!present) continue;
        }
        if (!LoadProperty(object, property, iterator, flagMask) || iterator.HasReadPastEnd()) {
            if (m_abandoned) return false;
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadObject", "Error loading property %s (%s)",
                   property->GetName(), object->GetClassName());
            return false;
        }
    }
    return true;
}

bool SerializerBinary::LoadProperty(PropertyClass* object, Property* property, BitIterator& iterator,
                                    uint32_t flagMask) {
    Property::Container* container = property->GetContainer();
    void* storage = property->GetStorage(object);
    if (container == nullptr || storage == nullptr) return false;
    Type* type = property->GetType();
    int count = container->GetCount(storage);
    if (container->IsDynamic()) {
        const uint32_t announced = iterator.ReadCompactU32();
        if (iterator.HasReadPastEnd()) return false;
        const int64_t left = m_endBits - iterator.GetBitPosition();
        // A nested object takes at least its 32-bit type hash.
        const int64_t bitsPerElement = type && type->GetPropertyList() ? 32 : 1;
        if (static_cast<int64_t>(announced) * bitsPerElement > left) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadProperty",
                   "Attempting to create container bigger than remaining buffer. BufferRemaining:%d, PropertyType:%s "
                   "PropertyName:%s",
                   static_cast<int32_t>(left), type ? type->GetName().c_str() : "", property->GetName());
            return Fail(kErrorSizeMismatch);
        }
        // From here the count of the stream replaces that of the container. A count of 0 touches
        // nothing, so elements already there remain.
        count = static_cast<int>(announced);
        // Grown to hold the count; elements beyond it stay.
        if (count > 0 && container->GetElement(storage, count - 1) == nullptr) return false;
    }
    if (type == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadProperty", "Property with invalid type!");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        void* element = container->GetElement(storage, i);
        if (element == nullptr) return false;
        if (type->GetPropertyList() != nullptr) {
            if (!LoadNested(object, property, i, element, iterator, flagMask)) return false;
            continue;
        }
        if (!property->Read(iterator, element) || iterator.HasReadPastEnd()) {
            QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadProperty", "Read Failed on property %s! (%s)",
                   property->GetName(), object->GetClassName());
            return false;
        }
    }
    return true;
}

void SerializerBinary::LogNestedFailure(PropertyClass* object) {
    // A stream abandoned for its depth was logged once where it went too deep.
    if (m_abandoned) return;
    QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadProperty", "LoadObject Failed! (%s)", object->GetClassName());
}

bool SerializerBinary::LoadNested(PropertyClass* object, Property* property, int index, void* element,
                                  BitIterator& iterator, uint32_t flagMask) {
    Type* type = property->GetType();
    if (!type->IsPointer()) {
        // The embedded object belongs to its owner and is filled in place. Only this local pointer
        // is handed on, so a null in the stream clears the pointer and not the object.
        PropertyClass* embedded = EmbeddedObject(element, type);
        if (LoadObject(&embedded, iterator, flagMask)) return true;
        LogNestedFailure(object);
        return false;
    }
    // The pointer now held by the element decides ownership below: if it is null, whatever
    // LoadObject returns was created by this load.
    PropertyClass* current = nullptr;
    if (!object->Copy(&current, ObjectPointerType(), element, type, property, index, false)) {
        QV_LOG(LL_Error, kCategory, "SerializerBinary::LoadProperty", "GetProperty Failed! (%s)", object->GetClassName());
        return Fail(kErrorPointer);
    }
    PropertyClass* loaded = current;
    if (!LoadObject(&loaded, iterator, flagMask)) {
        LogNestedFailure(object);
        // An object created here is not yet held by any element, so this is its only owner. One
        // that the element already held stays with it.
        if (current == nullptr) delete loaded;
        return false;
    }
    // Nothing is left to store: the element's own object was loaded in place, or the stream held a
    // null object.
    if (current != nullptr || loaded == nullptr) return true;
    if (!object->Copy(element, type, &loaded, ObjectPointerType(), property, index, true)) {
        // The element cannot hold the object (a class its pointer does not
        // take): the object is not kept.
        delete loaded;
        return Fail(kErrorPointer);
    }
    return true;
}

// ---- Static helpers -----------------------------------------------------------

bool SerializerBinary::Compress(const std::string& input, std::string& output) {
    // Packs a string behind a header of four bytes, low byte first: the original length in the low
    // 31 bits and the top bit set if the data is stored unpacked. 100 bytes packed to 40 give the
    // header 100 and 4 + 40 + 1 = 45 bytes; stored, they give 0x80000064 and 105.
    const auto length = static_cast<uint32_t>(input.size()) & 0x7FFFFFFF;
    std::string packed(input.size(), '\0');
    const int packedLength = Compressor().Compress(input.data(), static_cast<int>(input.size()), packed.data(),
                                                   static_cast<int>(packed.size()), 0);
    // The output can be read by Uncompress in both cases; false only says that the data was stored
    // as it is. An empty input has no room for packed data and is stored too, giving five bytes.
    const bool compressed = packedLength > 0;
    const uint32_t header = compressed ? length : (length | 0x80000000u);
    output.assign(4, '\0');
    for (int i = 0; i < 4; ++i) output[static_cast<size_t>(i)] = static_cast<char>(header >> (8 * i));
    if (compressed) {
        output.append(packed.data(), static_cast<size_t>(packedLength));
    } else {
        output += input;
    }
    // A zero byte closes the output. It is not part of the header's length.
    output.push_back('\0');
    return compressed;
}

// Reverses Compress. The output is one byte longer than the original and ends in a zero byte, so
// 100 original bytes come back as a string of 101.
bool SerializerBinary::Uncompress(const std::string& input, std::string& output) {
    if (input.size() < 4) {
        QV_LOG(LL_Warning, kCategory, "SerializerBinary::Uncompress",
               "SerializerBinary::Uncompress - a_inBuffer size is < 4, can't uncompress");
        return false;
    }
    uint32_t header = 0;
    // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended and setting
    // all the higher bits of the header.
    for (int i = 0; i < 4; ++i) header |= static_cast<uint32_t>(static_cast<uint8_t>(input[static_cast<size_t>(i)])) << (8 * i);
    const int64_t length = header & 0x7FFFFFFF;
    // This still counts the closing zero byte written by Compress, which is why a stored length
    // may be smaller than what is available.
    const int64_t available = static_cast<int64_t>(input.size()) - 4;
    const bool stored = (header & 0x80000000u) != 0;
    // The header's length is checked against what the data can give before
    // the output is sized.
    if (stored ? length > available : length > available * kMaxInflateRatio) return false;
    output.assign(static_cast<size_t>(length) + 1, '\0');
    if (stored) {
        std::memcpy(output.data(), input.data() + 4, static_cast<size_t>(length));
        return true;
    }
    const int produced = Compressor().Uncompress(input.data() + 4, static_cast<int>(available), output.data(),
                                                 static_cast<int>(length));
    // A length that differs from the header means damaged data; the output is emptied so that no
    // partial result is left behind.
    if (produced != length) {
        output.clear();
        return false;
    }
    return true;
}
