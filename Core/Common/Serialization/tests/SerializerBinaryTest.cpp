/*
 * Pins the byte layout of SerializerBinary and its behaviour on streams that do not match the
 * classes or are damaged. Objects of the reflected test classes are saved to a string, which is
 * compared, altered or loaded again by a second serializer set up with the same form and flags.
 * The sized form puts bit counts before objects and properties, so a reader can step over what it
 * does not know; the compact form has none, so the same mismatch ends the load. In the flags, 1
 * stores the flags word in the stream, 2 selects compact counts, 4 writes enumerations by name, 8
 * compresses the body and 0x10 turns change tracking off.
 */
#include "Core/Common/Serialization/SerializerBinary.h"

#include <gtest/gtest.h>

#include <string>

#include "Core/Common/ObjectProperty/tests/ObjectModelTestSupport.h"
#include "Core/Common/Serialization/Compressor.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"

using namespace reflecttest;
using objecttest::Hex;

namespace {

// A failed save yields a text that no expected stream equals, so the comparison in the calling
// test fails visibly. A mask of 0 selects without restriction.
std::string Saved(PropertyClass* object, bool sized, uint32_t flags, uint32_t mask = 0) {
    SerializerBinary writer(sized, flags);
    if (!writer.Save(object, mask)) return "(failed)";
    return writer.GetBuffer();
}

// Takes ints so that values above 0x7F can be listed without a narrowing error; the cast then
// keeps the low byte.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Loads into a new object of T; null on failure.
template <class T>
SharedPointer<T> Loaded(const std::string& bytes, bool sized, uint32_t flags, int32_t* error = nullptr) {
    SerializerBinary reader(bytes, sized, flags);
    SharedPointer<T> object;
    const bool loaded = reader.Load(object, 0);
    // The error is copied out on success too, because a load that skipped something returns true
    // and still leaves a code behind.
    if (error) *error = reader.GetLastError();
    return loaded ? object : SharedPointer<T>();
}

// Type hash, object size 0x80, record size 0x60, property hash, value 5. Sizes are in bits and
// count their own word: the record is 4 + 4 + 4 bytes = 96 bits, and the object is its size word
// plus that record, 128 bits, without the type hash.
const char* const kSizedProbe = "5F 80 04 04 80 00 00 00 60 00 00 00 C8 E8 89 0B 05 00 00 00";

}  // namespace

TEST(SerializerBinaryTest, GoldenBytesOfProbe) {
    Probe probe;
    probe.m_n = 5;
    ASSERT_EQ(probe.GetProperty("m_n")->GetFlags(), 7u);
    EXPECT_EQ(Hex(Saved(&probe, true, 0)), kSizedProbe);
    // Without sizes and property hashes only the type hash and the value remain, so a reader
    // depends on the property order of the class.
    EXPECT_EQ(Hex(Saved(&probe, false, 0)), "5F 80 04 04 05 00 00 00");
    // The body does not shrink: marker 0, then the body as it is.
    EXPECT_EQ(Hex(Saved(&probe, true, 9)), std::string("09 00 00 00 00 ") + kSizedProbe);
}

TEST(SerializerBinaryTest, GoldenBytesLoadBack) {
    for (const bool sized : {true, false}) {
        Probe probe;
        probe.m_n = 5;
        const std::string bytes = Saved(&probe, sized, 0);
        SharedPointer<Probe> loaded = Loaded<Probe>(bytes, sized, 0);
        ASSERT_TRUE(loaded) << sized;
        EXPECT_EQ(loaded->m_n, 5);
    }
    // An empty buffer holds no object at all.
    SerializerBinary empty(std::string(), true, 0);
    PropertyClass* target = nullptr;
    EXPECT_FALSE(empty.Load(&target, 0));
}

TEST(SerializerBinaryTest, NullObjectIsFourZeroBytes) {
    // The four zero bytes stand where the type hash would be, so null looks the same in both
    // forms.
    EXPECT_EQ(Hex(Saved(nullptr, true, 0)), "00 00 00 00");
    EXPECT_EQ(Hex(Saved(nullptr, false, 0)), "00 00 00 00");
    SerializerBinary reader(Bytes({0, 0, 0, 0}), true, 0);
    // Starts with an object in place to show that a null in the stream replaces it with null and
    // still counts as a successful load.
    SharedPointer<Probe> object(new Probe);
    EXPECT_TRUE(reader.Load(object, 0));
    EXPECT_FALSE(object);
}

TEST(SerializerBinaryTest, HolderRoundTripsInBothForms) {
    for (const bool sized : {true, false}) {
        // Runs plain, with compact counts, and with stored flags, compact counts, enumeration
        // names and compression together. Writer and reader get the same word, as with 0 or 2 the
        // stream does not carry it.
        for (const uint32_t flags : {0u, 2u, 0xFu}) {
            Holder holder;
            holder.m_count = -7;
            holder.m_name = "name";
            holder.m_numbers = {1, 2, 300};
            holder.m_words = {"a", "", "ccc"};
            holder.m_queue = {9, 8};
            // Sets just one element of the array, so the round trip also has to keep its position.
            holder.m_triple[2] = 33;
            holder.m_embedded.m_value = 44;
            holder.m_embedded.m_text = "embedded";
            holder.m_shared = SharedPointer<Inner>(new Inner);
            holder.m_shared->m_value = 55;
            holder.m_raw = new Inner;
            holder.m_raw->m_text = "raw";
            holder.m_kind = KIND_PACKAGE;
            const std::string bytes = Saved(&holder, sized, flags);
            SharedPointer<Holder> loaded = Loaded<Holder>(bytes, sized, flags);
            ASSERT_TRUE(loaded) << sized << " " << flags;
            // The dumps compare the objects as a whole; the checks after it name single members,
            // so a failure points at the kind of property that broke.
            EXPECT_EQ(loaded->Dump(0, true), holder.Dump(0, true)) << sized << " " << flags;
            EXPECT_EQ(loaded->m_words, holder.m_words);
            EXPECT_EQ(loaded->m_queue, holder.m_queue);
            ASSERT_TRUE(loaded->m_shared);
            EXPECT_EQ(loaded->m_shared->m_value, 55);
            ASSERT_NE(loaded->m_raw, nullptr);
            EXPECT_EQ(loaded->m_raw->m_text, "raw");
            EXPECT_EQ(loaded->m_kind, KIND_PACKAGE);
        }
    }
}

TEST(SerializerBinaryTest, ANewerClassLoadsIntoTheOlderOne) {
    ProbeWithExtra newer;
    newer.m_n = 12;
    newer.m_extra = "later";
    std::string bytes = Saved(&newer, true, 0);
    // The stream as the older class's reader meets it: its own type hash.
    const uint32_t probeHash = TypeSerialized<Probe>::Instance()->GetNameHash();
    // Overwrites the leading type hash, lowest byte first as the stream holds it. With the newer
    // hash left in place the reader would look for ProbeWithExtra and never meet an unknown
    // property.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(probeHash >> (8 * i));
    logtest::LogCapture log;
    int32_t error = 0;
    SharedPointer<Probe> older = Loaded<Probe>(bytes, true, 0, &error);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->m_n, 12);
    // The code records what was skipped and does not mean failure: the record size let the reader
    // step over m_extra, and m_n was loaded.
    EXPECT_EQ(error, SerializerBinary::kErrorUnknownProperty);
    const uint32_t extraHash = ProbeWithExtra::StaticPropertyList()->GetProperty(1)->GetSerialHash();
    EXPECT_TRUE(log.Has(FormatString("Property with hash of %8.8x not found (class Probe)", extraHash)));
}

TEST(SerializerBinaryTest, AnUnknownClassIsSkippedWholeOnlyInTheSizedForm) {
    Holder holder;
    holder.m_count = 4;
    holder.m_shared = SharedPointer<Inner>(new Inner);
    holder.m_shared->m_value = 99;
    holder.m_name = "after";
    const uint32_t innerHash = TypeSerialized<Inner>::Instance()->GetNameHash();
    for (const bool sized : {true, false}) {
        std::string bytes = Saved(&holder, sized, 0);
        // The pointed-to object's class becomes one nobody registered.
        const std::string hash(reinterpret_cast<const char*>(&innerHash), 4);
        size_t at = bytes.find(hash);
        at = bytes.find(hash, at + 1);  // the first is the embedded object's
        ASSERT_NE(at, std::string::npos);
        // Changes the low byte of the hash so that no registered class matches, while all sizes in
        // the sized stream stay correct.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        logtest::LogCapture log;
        int32_t error = 0;
        SharedPointer<Holder> loaded = Loaded<Holder>(bytes, sized, 0, &error);
        if (sized) {
            ASSERT_TRUE(loaded);
            // The record of m_shared is stepped over, leaving it null, and reading goes on with
            // the rest of the Holder.
            EXPECT_FALSE(loaded->m_shared);
            EXPECT_EQ(loaded->m_count, 4);
            EXPECT_EQ(loaded->m_kind, KIND_DISK);
        } else {
            EXPECT_FALSE(loaded);
            // The compact form cannot tell where the unknown object ends, so nothing after it
            // could be read and the whole load fails.
            EXPECT_EQ(error, SerializerBinary::kErrorUnknownType);
        }
    }
}

TEST(SerializerBinaryTest, AReaderWithFlagsOneTakesTheStoredFlags) {
    Holder holder;
    // Forty equal texts make sure the body shrinks, so that the marker after the flags word is 1
    // and the compressed path is taken.
    holder.m_words.assign(40, "the same words again and again");
    holder.m_kind = KIND_PACKAGE;
    const std::string bytes = Saved(&holder, true, 0x9 | 0x2 | 0x4);
    // The first four bytes are the flags word 9 | 2 | 4 = 0x0F, the fifth is the marker of a
    // compressed body.
    EXPECT_EQ(Hex(bytes.substr(0, 5)), "0F 00 00 00 01");
    // The reader is told only that a flags word is present. Without taking over the stored 0x0F it
    // would neither decompress the body nor read the enumeration as a name.
    SharedPointer<Holder> loaded = Loaded<Holder>(bytes, true, 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_words, holder.m_words);
    EXPECT_EQ(loaded->m_kind, KIND_PACKAGE);
}

TEST(SerializerBinaryTest, ABodyThatShrinksIsMarkerSizeAndZlibBytes) {
    Holder holder;
    holder.m_name.assign(500, 'z');
    const std::string plain = Saved(&holder, false, 0);
    // Flag 8 without flag 1: no flags word is stored, so the marker is the very first byte and the
    // reader must be given 8 as well.
    const std::string packed = Saved(&holder, false, 8);
    ASSERT_LT(packed.size(), plain.size());
    // Marker bit 1, then the body's length, aligned.
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x01);
    // Reads the length lowest byte first. Each byte is made unsigned before shifting, since a
    // negative char would spread its sign over the higher bytes.
    const uint32_t length = static_cast<uint8_t>(packed[1]) | static_cast<uint8_t>(packed[2]) << 8 |
                            static_cast<uint8_t>(packed[3]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(packed[4])) << 24;
    EXPECT_EQ(length, plain.size());
    EXPECT_EQ(static_cast<uint8_t>(packed[5]), 0x78);  // a zlib header
    std::string inflated(plain.size(), '\0');
    // The zlib data starts after one marker byte and four length bytes, and inflates to exactly
    // the stream saved without compression.
    EXPECT_EQ(Compressor().Uncompress(packed.data() + 5, static_cast<int>(packed.size() - 5), inflated.data(),
                                      static_cast<int>(inflated.size())),
              static_cast<int>(plain.size()));
    EXPECT_EQ(inflated, plain);
    SharedPointer<Holder> loaded = Loaded<Holder>(packed, false, 8);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_name, holder.m_name);
}

TEST(SerializerBinaryTest, AnEmptyVectorLoadedOverThreeKeepsThem) {
    Holder empty;
    for (const bool sized : {true, false}) {
        SerializerBinary reader(Saved(&empty, sized, 0), sized, 0);
        SharedPointer<Holder> target(new Holder);
        target->m_numbers = {1, 2, 3};
        ASSERT_TRUE(reader.Load(target, 0));
        // A count of zero does not clear the target, so loading into an existing object can leave
        // old elements in a container.
        EXPECT_EQ(target->m_numbers, (std::vector<int>{1, 2, 3}));
    }
}

TEST(SerializerBinaryTest, AnUnchangedTrackedPropertyCostsOneBitInTheCompactForm) {
    Tracked tracked;
    // As a loader makes objects: the tracked members' last values recorded.
    tracked.OnCreated();
    tracked.m_value = 1;
    tracked.m_items = {5};
    tracked.m_label = "x";
    tracked.m_plain = 2;
    // The three tracked members differ from the values OnCreated recorded, so all of them are
    // written. The save then records the new values, which makes the order of the saves in this
    // test matter.
    const std::string first = Saved(&tracked, false, 0);
    // Saving recorded the last values: now nothing tracked has changed.
    const std::string second = Saved(&tracked, false, 0);
    // hash, three presence bits of 0, then m_plain aligned: 4 + 1 + 4 bytes.
    EXPECT_EQ(Hex(second.substr(4)), "00 02 00 00 00");
    EXPECT_GT(first.size(), second.size());
    tracked.m_value = 3;
    const std::string third = Saved(&tracked, false, 0);
    // Bits fill a byte from the lowest: 01 says m_value is present, then its 3 follows on a byte
    // boundary. The next 00 holds the bits of the two unchanged members, and m_plain follows
    // aligned again.
    EXPECT_EQ(Hex(third.substr(4)), "01 03 00 00 00 00 02 00 00 00");
    // Without change tracking every tracked property is present.
    EXPECT_EQ(Saved(&tracked, false, 0x10).size(), first.size());
    // The sized form leaves unchanged tracked properties out.
    SerializerBinary sized(true, 0);
    ASSERT_TRUE(sized.Save(&tracked, 0));
    // Type hash, object size and the 12-byte record of m_plain, which is not tracked. An absent
    // record needs no presence bit, as each record names its property.
    EXPECT_EQ(sized.GetBuffer().size(), 4u + 4u + 12u);
}

TEST(SerializerBinaryTest, MaskSelectsProperties) {
    // Only properties holding every bit of the mask are written: none holds
    // 0x8, every one holds 0x5.
    Holder holder;
    holder.m_count = 1;
    // After the type hash only the object size is left: 0x20 is 32 bits, the size word itself with
    // no record behind it.
    EXPECT_EQ(Hex(Saved(&holder, true, 0, 0x8).substr(4)), "20 00 00 00");
    EXPECT_EQ(Saved(&holder, true, 0, 0x5), Saved(&holder, true, 0, 0));
}

TEST(SerializerBinaryTest, LoadCompleteReachesObjectsThatAskForIt) {
    // Completing adds no property list of its own, so the Probe stream still matches it and the
    // load runs into the existing target.
    struct Completing : Probe {
        bool WantsLoadComplete() const override { return true; }
        void OnLoadComplete() override { ++completed; }
        int completed = 0;
    } target;
    Probe probe;
    probe.m_n = 8;
    SerializerBinary reader(Saved(&probe, true, 0), true, 0);
    PropertyClass* object = &target;
    ASSERT_TRUE(reader.Load(&object, 0));
    EXPECT_EQ(target.m_n, 8);
    EXPECT_EQ(target.completed, 1);
    // The list of loaded objects is emptied once they have been notified, so the serializer keeps
    // no pointer to target after the load.
    EXPECT_TRUE(reader.GetLoadedObjects().empty());
}

namespace {

// Writes the lowest byte first whatever the host's byte order, as the stream expects.
void Put32(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t HashOf(Type* type) { return type->GetNameHash(); }

// A sized stream of `depth` Nodes, each holding the next through m_next.
std::string NestedNodes(int depth) {
    const uint32_t node = HashOf(TypeSerialized<Node>::Instance());
    PropertyList* list = Node::StaticPropertyList();
    const uint32_t id = list->GetProperty(0)->GetSerialHash();
    const uint32_t next = list->GetProperty(1)->GetSerialHash();
    const uint32_t back = list->GetProperty(2)->GetSerialHash();
    // Bytes of the object at each level, from its type hash on.
    std::vector<uint32_t> objectBytes(static_cast<size_t>(depth) + 1);
    // Sizes are summed from the innermost level outwards, since each object's size contains that
    // of the one it holds.
    objectBytes[static_cast<size_t>(depth)] = 4;  // the null at the end
    for (int k = depth - 1; k >= 0; --k) {
        // Type hash, object size, the m_id record, the header of the m_next record, the nested
        // object, and the m_back record. For depth 1 that is 4 + 4 + 12 + 8 + 4 + 12 = 44 bytes.
        objectBytes[static_cast<size_t>(k)] = 4 + 4 + 12 + 8 + objectBytes[static_cast<size_t>(k) + 1] + 12;
    }
    std::string bytes;
    for (int k = 0; k < depth; ++k) {
        Put32(bytes, node);
        // The object size leaves out the type hash and is in bits: 44 bytes at depth 1 give (44 -
        // 4) * 8 = 320.
        Put32(bytes, (objectBytes[static_cast<size_t>(k)] - 4) * 8);
        Put32(bytes, 96);
        Put32(bytes, id);
        Put32(bytes, static_cast<uint32_t>(k));
        // This record stays open: its value is the next object, written by the following round or
        // by the null after the loop. The size covers the 8 header bytes and all of that object.
        Put32(bytes, (8 + objectBytes[static_cast<size_t>(k) + 1]) * 8);
        Put32(bytes, next);
    }
    Put32(bytes, 0);
    // Closes the levels from the inside out. Each Node still lacks its m_back record, which holds
    // a null pointer, and all of them are alike, so the order needs no index.
    for (int k = 0; k < depth; ++k) {
        Put32(bytes, 96);
        Put32(bytes, back);
        Put32(bytes, 0);
    }
    return bytes;
}

// A stream that must be refused, with the form and flags to read it by; the name is printed when a
// load succeeds against expectation.
struct HostileCase {
    const char* name;
    std::string bytes;
    bool sized;
    uint32_t flags;
};

}  // namespace

TEST(SerializerBinaryTest, NestedNodesWithinTheLimitLoad) {
    SharedPointer<Node> loaded = Loaded<Node>(NestedNodes(100), true, 0);
    ASSERT_TRUE(loaded);
    int depth = 0;
    // Counts the chain through m_next, so the test also fails if levels were dropped without an
    // error.
    for (Node* node = loaded.get(); node; node = node->m_next.get()) ++depth;
    EXPECT_EQ(depth, 100);
}

TEST(SerializerBinaryTest, HostileStreamsEndWithFalse) {
    // The classes the streams name are known by hash once their lists exist.
    Holder::StaticPropertyList();
    Node::StaticPropertyList();
    const uint32_t probe = HashOf(TypeSerialized<Probe>::Instance());
    const uint32_t m_n = Probe::StaticPropertyList()->GetProperty(0)->GetSerialHash();
    // A Probe stream that is correct for a record size of 96. Its object size stays at 128, so a
    // case differs from a good stream in one number.
    auto probeWithRecord = [&](uint32_t recordSize) {
        std::string bytes;
        Put32(bytes, probe);
        Put32(bytes, 128);
        Put32(bytes, recordSize);
        Put32(bytes, m_n);
        Put32(bytes, 5);
        return bytes;
    };
    auto unknownRecord = [&](uint32_t recordSize) {
        std::string bytes = probeWithRecord(recordSize);
        // Byte 12 is the first of the property hash, after type hash, object size and record size.
        // With the hash unknown, the reader has to use the record size to step on, a different
        // path from loading a known property.
        bytes[12] = static_cast<char>(bytes[12] ^ 0x01);
        return bytes;
    };
    std::string unknownObject;
    Put32(unknownObject, 0x12345678);
    Put32(unknownObject, 0);
    std::string bomb = {0x01};
    Put32(bomb, 0x7FFFFFFF);
    bomb.append(10, 'x');
    std::string compressedEmpty = {0x01};
    Put32(compressedEmpty, 0);
    bomb.append(1, '\0');
    // Holder, compact: m_count, an empty name, then a count of 2^31 - 1.
    std::string hugeCount;
    // The values follow the property order of Holder: m_count 1, a two-byte text length of 0 for
    // the name, then the element count of m_numbers.
    Put32(hugeCount, HashOf(TypeSerialized<Holder>::Instance()));
    Put32(hugeCount, 1);
    hugeCount += Bytes({0, 0});
    Put32(hugeCount, 0x7FFFFFFF);
    std::string hugeCompactCount = hugeCount;
    // Inner, compact: m_value, then a text of 65535 bytes over two.
    std::string longText;
    Put32(longText, HashOf(TypeSerialized<Inner>::Instance()));
    Put32(longText, 7);
    longText += Bytes({0xFF, 0xFF, 'a', 'b'});
    // Holder, compact, m_words: one word of 65535 bytes over none.
    std::string longWord;
    Put32(longWord, HashOf(TypeSerialized<Holder>::Instance()));
    Put32(longWord, 1);
    longWord += Bytes({0, 0});
    // An m_numbers count of 0 comes first, then the m_words count of 1 and the length of that one
    // word, with no byte behind it.
    Put32(longWord, 0);
    Put32(longWord, 1);
    longWord += Bytes({0xFF, 0xFF});
    std::string deepCompact;
    for (int k = 0; k < 100000; ++k) {
        Put32(deepCompact, HashOf(TypeSerialized<Node>::Instance()));
        Put32(deepCompact, static_cast<uint32_t>(k));
    }
    // Closes the chain as a correct stream would: four zero bytes for the innermost null m_next,
    // then a null m_back for each of the 100000 Nodes. Depth is thus the one thing wrong with it.
    deepCompact.append(4 + 4 * 100000, '\0');

    std::string pointerType;
    Put32(pointerType, HashOf(TypeSerialized<Inner*>::Instance()));
    Put32(pointerType, 0);
    const std::vector<HostileCase> cases = {
        {"a pointer Type's hash as an object", pointerType, false, 0},
        {"record size 0", probeWithRecord(0), true, 0},
        {"record size below 0", probeWithRecord(0xFFFFFFF0u), true, 0},
        {"record size below its header", probeWithRecord(32), true, 0},
        {"record past the object", probeWithRecord(0x200), true, 0},
        {"unknown record of size 0", unknownRecord(0), true, 0},
        {"unknown record below 0", unknownRecord(0xFFFFFF00u), true, 0},
        {"unknown record past the object", unknownRecord(0x400), true, 0},
        {"unknown object of size 0", unknownObject, true, 0},
        {"compressed size 0x7FFFFFFF over ten bytes", bomb, true, 8},
        {"compressed size 0", compressedEmpty, false, 8},
        {"100000 nested objects, sized", NestedNodes(100000), true, 0},
        {"100000 nested objects, compact", deepCompact, false, 0},
        {"container count above the bits left", hugeCount, false, 0},
        {"compact container count above the bits left", hugeCompactCount, false, 2},
        {"text count above the bytes left", longText, false, 0},
        {"text in a vector above the bytes left", longWord, false, 0},
        {"flags word cut short", Bytes({1, 0}), false, 1},
        {"flags word and nothing else", Bytes({1, 0, 0, 0}), true, 1},
        {"object size cut short", Bytes({0x5F, 0x80, 0x04, 0x04, 0x80}), true, 0},
    };
    for (const HostileCase& hostile : cases) {
        SerializerBinary reader(hostile.bytes, hostile.sized, hostile.flags);
        PropertyClass* object = nullptr;
        EXPECT_FALSE(reader.Load(&object, 0)) << hostile.name;
        // A failed load may leave the pointer null or set; deleting null does nothing, so one line
        // covers both.
        delete object;
    }
}

TEST(SerializerBinaryTest, SavingACycleOfPointersFails) {
    Node first;
    first.m_next = SharedPointer<Node>(new Node);
    // first holds the second Node and that one points back at first, so following the pointers
    // while saving would never end.
    first.m_next->m_back = &first;
    SerializerBinary writer(true, 0);
    EXPECT_FALSE(writer.Save(&first, 0));
    EXPECT_EQ(writer.GetLastError(), SerializerBinary::kErrorInvalid);
    // Cuts the link before first goes out of scope, so the second Node does not point at an object
    // that is being destroyed.
    first.m_next->m_back = nullptr;
}

TEST(SerializerBinaryTest, StaticCompressHelpers) {
    std::string packed;
    const std::string text(300, 'q');
    EXPECT_TRUE(SerializerBinary::Compress(text, packed));
    // The header is a length whose top bit says that the data is stored as it is; clear, as here,
    // means compressed. The output also gets a closing zero byte.
    EXPECT_EQ(static_cast<uint8_t>(packed[3]) & 0x80, 0);
    EXPECT_EQ(packed.back(), '\0');
    std::string unpacked;
    ASSERT_TRUE(SerializerBinary::Uncompress(packed, unpacked));
    EXPECT_EQ(unpacked, text + '\0');

    const std::string noise = Bytes({0x13, 0x7F, 0x02});
    // False means that the text did not shrink, not that the output is useless: header 0x80000003
    // gives length 3 with the stored bit, followed by the three bytes and a zero, and Uncompress
    // reads it back.
    EXPECT_FALSE(SerializerBinary::Compress(noise, packed));
    EXPECT_EQ(Hex(packed), "03 00 00 80 13 7F 02 00");
    ASSERT_TRUE(SerializerBinary::Uncompress(packed, unpacked));
    EXPECT_EQ(unpacked, noise + '\0');

    logtest::LogCapture log;
    EXPECT_FALSE(SerializerBinary::Uncompress(Bytes({1, 2}), unpacked));
    EXPECT_TRUE(log.Has("SerializerBinary::Uncompress - a_inBuffer size is < 4, can't uncompress"));
    // Header lengths the data cannot give are refused before the output is sized.
    EXPECT_FALSE(SerializerBinary::Uncompress(Bytes({0xFF, 0xFF, 0xFF, 0x7F, 0x78, 0x9C}), unpacked));
    EXPECT_FALSE(SerializerBinary::Uncompress(Bytes({0x09, 0x00, 0x00, 0x80, 1, 2}), unpacked));
}

TEST(SerializerBinaryTest, ASyncFlushedBodyLoadsThroughTheStreamInflater) {
    Holder holder;
    holder.m_name.assign(300, 'n');
    const std::string body = Saved(&holder, true, 0);
    std::string deflated(body.size() + 64, '\0');
    StreamCompressor deflater;
    const int length = deflater.Deflate(body.data(), static_cast<int>(body.size()), deflated.data(),
                                        static_cast<int>(deflated.size()));
    ASSERT_GT(length, 0);
    // Builds the compressed layout by hand, marker and length, because Save writes one-shot zlib
    // data and not the output of StreamCompressor.
    std::string stream = {0x01};
    Put32(stream, static_cast<uint32_t>(body.size()));
    stream.append(deflated.data(), static_cast<size_t>(length));
    SharedPointer<Holder> loaded = Loaded<Holder>(stream, true, 8);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_name, holder.m_name);

    // A body that inflates to less than announced is refused.
    std::string shortBody = {0x01};
    // Announces one byte more than the deflated data holds; the reader compares the inflated
    // length with it and does not load a short body.
    Put32(shortBody, static_cast<uint32_t>(body.size() + 1));
    shortBody.append(deflated.data(), static_cast<size_t>(length));
    logtest::LogCapture log;
    EXPECT_FALSE(Loaded<Holder>(shortBody, true, 8));
    EXPECT_TRUE(log.Has("Failed to decompress binary data!"));
}

TEST(SerializerBinaryTest, ErrorCodesOfMismatchedStreams) {
    Probe probe;
    probe.m_n = 3;
    Holder::StaticPropertyList();
    {
        // A Probe stream into an existing Holder: skipped in the sized form,
        // a type mismatch in the compact one.
        SerializerBinary sized(Saved(&probe, true, 0), true, 0);
        SharedPointer<Holder> holder(new Holder);
        holder->m_count = 11;
        // True although nothing was loaded: the sized form steps over the foreign object, leaves
        // the Holder as it was and reports the mismatch through the error code alone.
        EXPECT_TRUE(sized.Load(holder, 0));
        EXPECT_EQ(holder->m_count, 11);
        EXPECT_EQ(sized.GetLastError(), SerializerBinary::kErrorTypeMismatch);
        SerializerBinary compact(Saved(&probe, false, 0), false, 0);
        EXPECT_FALSE(compact.Load(holder, 0));
        EXPECT_EQ(compact.GetLastError(), SerializerBinary::kErrorTypeMismatch);
    }
    {
        // A created object of another class than asked for is refused.
        logtest::LogCapture log;
        SerializerBinary reader(Saved(&probe, true, 0), true, 0);
        // With a null target the reader creates the class named in the stream, a Probe, and the
        // cast to Holder fails only afterwards. The caller's pointer stays null.
        SharedPointer<Holder> holder;
        EXPECT_FALSE(reader.Load(holder, 0));
        EXPECT_FALSE(holder);
        EXPECT_TRUE(log.Has("DynamicCast failed to cast class Probe"));
    }
    {
        // A record longer than its value: the value does not end at the record's end.
        std::string bytes = Saved(&probe, true, 0);
        // Both sizes grow by the one byte appended below, and 32 + 104 = 136 still agrees. The
        // four-byte value ends at bit 96 of the record, so the check at the record's end is what
        // fails.
        bytes[4] = static_cast<char>(0x88);  // object size 136
        bytes[8] = 0x68;                     // record size 104
        bytes.append(1, '\0');
        int32_t error = 0;
        EXPECT_FALSE(Loaded<Probe>(bytes, true, 0, &error));
        EXPECT_EQ(error, SerializerBinary::kErrorSizeMismatch);
    }
    {
        // A pointer property that cannot take the loaded class.
        Node node;
        node.m_next = SharedPointer<Node>(new Node);
        std::string bytes = Saved(&node, false, 0);
        const uint32_t nodeHash = HashOf(TypeSerialized<Node>::Instance());
        const uint32_t probeHash = HashOf(TypeSerialized<Probe>::Instance());
        // The search starts at 4 to pass the outer Node's own hash and finds the inner one at 8,
        // behind the outer m_id.
        const size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&nodeHash), 4), 4);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 4, std::string(reinterpret_cast<const char*>(&probeHash), 4));
        // Cuts the inner Node's two null pointers and the outer m_back, since a Probe has a single
        // value: the old m_id now reads as m_n. The appended zero word restores the outer m_back,
        // so the stream is well formed and only the class is wrong.
        bytes.resize(at + 8);  // the Probe's m_n, then m_back of the outer Node
        Put32(bytes, 0);
        int32_t error = 0;
        EXPECT_FALSE(Loaded<Node>(bytes, false, 0, &error));
        EXPECT_EQ(error, SerializerBinary::kErrorPointer);
    }
}

TEST(SerializerBinaryTest, AFailedPropertyInTheSizedFormIsSkipped) {
    Holder holder;
    holder.m_kind = KIND_PACKAGE;
    holder.m_count = 6;
    std::string bytes = Saved(&holder, true, 0x4);
    // "PACKAGE" written as a name becomes one that has no option.
    const size_t at = bytes.find("PACKAGE");
    ASSERT_NE(at, std::string::npos);
    // Keeps the length of the name, so all sizes in the stream stay right and the failure is
    // confined to the value of m_kind.
    bytes[at] = 'X';
    logtest::LogCapture log;
    SharedPointer<Holder> loaded = Loaded<Holder>(bytes, true, 0x4);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->m_count, 6);
    // The failed property keeps the value of a new Holder, while the load as a whole succeeds and
    // m_count is taken from the stream.
    EXPECT_EQ(loaded->m_kind, KIND_DISK);
    EXPECT_TRUE(log.Has("Failed to load property m_kind (class Holder)"));
}

TEST(SerializerBinaryTest, AnObjectDestroyedBeforeTheLoadEndsLeavesTheList) {
    struct Completing : Probe {
        bool WantsLoadComplete() const override { return true; }
    };
    SerializerBinary serializer(true, 0);
    auto* object = new Completing;
    // Called directly to put the object on the list without a load. The null in the next call is
    // ignored, hence the size of 1.
    serializer.RecordLoaded(object);
    serializer.RecordLoaded(nullptr);
    ASSERT_EQ(serializer.GetLoadedObjects().size(), 1u);
    // Destroying the object takes it off the serializer's list. Otherwise FinishLoad below would
    // call into freed memory.
    delete object;
    EXPECT_TRUE(serializer.GetLoadedObjects().empty());
    serializer.FinishLoad();
    Probe plain;
    serializer.RecordLoaded(&plain);  // does not ask: not kept
    EXPECT_TRUE(serializer.GetLoadedObjects().empty());
}

TEST(SerializerBinaryTest, EnumerationsAsNumbersOrNames) {
    Holder holder;
    holder.m_kind = KIND_PACKAGE;
    const std::string numbers = Saved(&holder, false, 0);
    const std::string names = Saved(&holder, false, 0x4);
    // Flag 4 alone decides the written form. A reader must use the same setting, since the compact
    // stream does not say which one it holds.
    EXPECT_EQ(numbers.find("PACKAGE"), std::string::npos);
    EXPECT_NE(names.find("PACKAGE"), std::string::npos);
    // A value without an option cannot be written as a name.
    holder.m_kind = static_cast<Kind>(77);
    logtest::LogCapture log;
    SerializerBinary writer(false, 0x4);
    EXPECT_FALSE(writer.Save(&holder, 0));
    EXPECT_EQ(writer.GetLastError(), SerializerBinary::kErrorWrite);
}
