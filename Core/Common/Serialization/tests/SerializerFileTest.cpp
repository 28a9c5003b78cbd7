/*
 * Exercises SerializerFile in its XML and binary forms, mostly over a MemoryFile whose bytes a
 * test can preset, limit or inspect after a save. A binary file is the four magic bytes followed
 * by the buffer SerializerBinary makes for the same object and flags. A test usually saves or
 * plants bytes, compares the exact file content, then loads it back. The fixture prepares the
 * property lists first and captures the log, so failures are told apart by message as well as by
 * return value.
 */
#include "Core/Common/Serialization/SerializerFile.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/FileLayer/tests/MemoryFile.h"
#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Core/Common/Serialization/SerializerBinary.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

using reflecttest::Holder;
using reflecttest::Inner;
using reflecttest::Probe;

namespace {

const char kProbePretty[] =
    "<Objects>\r\n   <Class Name=\"class Probe\">\r\n      <m_n>5</m_n>\r\n   </Class>\r\n</Objects>";

// Copying by iterator range keeps embedded zero bytes, which the binary cases rely on.
SharedPointer<MemoryFile> FileOf(const std::string& bytes) {
    return SharedPointer<MemoryFile>(new MemoryFile(std::vector<uint8_t>(bytes.begin(), bytes.end())));
}

std::string Contents(const MemoryFile& file) { return std::string(file.Bytes().begin(), file.Bytes().end()); }

class SerializerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Probe::StaticPropertyList();
        Holder::StaticPropertyList();
    }

    // Loads a Probe from a file holding `bytes`.
    bool LoadProbe(const std::string& bytes, SharedPointer<Probe>& probe, uint32_t flags = 0) {
        // The form argument is false here, yet XML files also load through this helper: Load goes
        // by the first bytes of the file, and the argument matters to Save.
        SerializerFile serializer(FileOf(bytes), false, flags);
        return serializer.Load(probe, 0);
    }

    logtest::LogCapture log;
};

TEST_F(SerializerFileTest, XmlObjectFileIsThePrettyText) {
    auto file = FileOf("");
    Probe probe;
    probe.m_n = 5;
    SerializerFile serializer(file, true, 0);
    ASSERT_TRUE(serializer.Save(&probe, 0));
    EXPECT_EQ(Contents(*file), kProbePretty);

    SharedPointer<Probe> loaded;
    // The same serializer reads back what it has just written, so Load must not depend on where
    // Save left off in the file.
    ASSERT_TRUE(serializer.Load(loaded, 0));
    EXPECT_EQ(loaded->m_n, 5);
}

TEST_F(SerializerFileTest, BinaryObjectFileWithFlagsWord15) {
    auto file = FileOf("");
    Holder holder;
    holder.m_name = "mount";
    holder.m_numbers = {1, 2, 3};
    holder.m_kind = reflecttest::KIND_PACKAGE;
    SerializerFile serializer(file, false, 15);
    ASSERT_TRUE(serializer.Save(&holder, 0));
    const std::string bytes = Contents(*file);
    ASSERT_GE(bytes.size(), 8u);
    // Flags 15 is 0x0F, stored low byte first after the magic as 0F 00 00 00. The explicit length
    // of 8 keeps the zero bytes in the literal.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x42\x49\x4E\x64\x0F\x00\x00\x00", 8));

    // The stream behind the magic is the sized stream with the flags word.
    SerializerBinary binary(true, 15);
    ASSERT_TRUE(binary.Save(&holder, 0));
    EXPECT_EQ(bytes.substr(4), binary.GetBuffer());

    SharedPointer<Holder> loaded;
    SerializerFile reader(file, false, 15);
    ASSERT_TRUE(reader.Load(loaded, 0));
    EXPECT_EQ(loaded->m_name, "mount");
    EXPECT_EQ(loaded->m_numbers, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(loaded->m_kind, reflecttest::KIND_PACKAGE);
}

TEST_F(SerializerFileTest, MagicAloneFailsAsBinary) {
    SharedPointer<Probe> probe;
    EXPECT_FALSE(LoadProbe("BINd", probe));
    EXPECT_TRUE(log.Has("Failed to deserialize binary!"));
}

TEST_F(SerializerFileTest, FlagsWordAloneFailsAsBinary) {
    SharedPointer<Probe> probe;
    // The four bytes behind the magic are used up as the flags word, so nothing remains to
    // describe an object.
    EXPECT_FALSE(LoadProbe(std::string("BINd\x09\x42\x00\x0D", 8), probe, 15));
    EXPECT_TRUE(log.Has("Failed to deserialize binary!"));
}

TEST_F(SerializerFileTest, FileShorterThanTheMagicIsAStreamError) {
    // Lengths 0, 1 and 3 all fall short of the four bytes of the magic.
    for (const char* bytes : {"", "B", "BIN"}) {
        SharedPointer<Probe> probe;
        EXPECT_FALSE(LoadProbe(bytes, probe)) << bytes;
    }
    // The log gathers over the whole loop, so three equal entries mean one message per file and
    // nothing besides.
    EXPECT_EQ(log.Texts(), std::vector<std::string>(3, "Stream::Error() was thrown while reading."));
}

TEST_F(SerializerFileTest, RefusedMagicFailsWithoutLog) {
    SharedPointer<Probe> probe;
    // Four foreign bytes plus the 11 of the XML text make 15. The text behind them is well formed,
    // but the first four bytes already decide the refusal.
    EXPECT_FALSE(LoadProbe(std::string("\x00\x00\x01\x00<Objects />", 15), probe));
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(SerializerFileTest, XmlMayStartWithBlanksOrADeclaration) {
    // With the first prefix the leading four bytes are all blanks, so the XML form has to be
    // accepted without a '<' among them.
    for (const std::string& prefix : {std::string("\r\n  "), std::string("<?xml version=\"1.0\"?>\n")}) {
        SharedPointer<Probe> probe;
        ASSERT_TRUE(LoadProbe(prefix + kProbePretty, probe)) << prefix;
        EXPECT_EQ(probe->m_n, 5);
    }
}

TEST_F(SerializerFileTest, BrokenXmlNamesTheStepThatFailed) {
    SharedPointer<Probe> probe;
    // This text breaks off inside a tag and fails while parsing. The second one parses but names
    // an unknown class, so it fails a step later with another message.
    EXPECT_FALSE(LoadProbe("<Objects><Class", probe));
    EXPECT_TRUE(log.Has("Failed to load XML into the SerializerXML!"));
    EXPECT_FALSE(LoadProbe("<Objects><Class Name=\"class Nowhere\" /></Objects>", probe));
    EXPECT_TRUE(log.Has("Failed to deserialize XML!"));
}

TEST_F(SerializerFileTest, BinarySaveOverALongerFileLeavesNoOldBytes) {
    // A stream shorter than 500 bytes would leave a tail of 'x' if Save did not drop the old
    // content.
    auto file = FileOf(std::string(500, 'x'));
    Probe probe;
    probe.m_n = 5;
    SerializerFile serializer(file, false, 0);
    ASSERT_TRUE(serializer.Save(&probe, 0));
    SerializerBinary binary(true, 0);
    ASSERT_TRUE(binary.Save(&probe, 0));
    EXPECT_EQ(Contents(*file), "BINd" + binary.GetBuffer());
    EXPECT_EQ(file->beginAccesses, 1);
    EXPECT_EQ(file->endAccesses, 1);
}

TEST_F(SerializerFileTest, ShortWritesFailBothForms) {
    Probe probe;
    // Each budget cuts the file at another point: inside the magic, inside
    // the stream, inside the text.
    for (size_t budget : {0u, 2u, 6u, 20u}) {
        for (bool xml : {false, true}) {
            auto file = FileOf("");
            file->SetWriteBudget(budget);
            SerializerFile serializer(file, xml, 0);
            EXPECT_FALSE(serializer.Save(&probe, 0)) << "budget " << budget << (xml ? " xml" : " binary");
            // Access must be given back on the failing path too, whatever the point of the cut.
            EXPECT_EQ(file->beginAccesses, file->endAccesses);
        }
    }
}

TEST_F(SerializerFileTest, WithoutFileOrAccessNothingHappens) {
    Probe probe;
    PropertyClass* target = nullptr;
    SerializerFile none;
    EXPECT_FALSE(none.Save(&probe, 0));
    EXPECT_FALSE(none.Load(&target, 0));
    EXPECT_FALSE(none.Clear());

    // The content would load if the file were open, so a false result from Load can come only from
    // the closed state.
    auto file = FileOf(kProbePretty);
    file->SetOpen(false);
    SerializerFile closed(file, true, 0);
    EXPECT_FALSE(closed.Save(&probe, 0));
    EXPECT_FALSE(closed.Load(&target, 0));
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(SerializerFileTest, ClearEmptiesTheFile) {
    auto file = FileOf(kProbePretty);
    SerializerFile serializer(file, true, 0);
    EXPECT_TRUE(serializer.Clear());
    // The file ends with zero bytes, not with an empty root element as SerializerXML::Clear leaves
    // in its document.
    EXPECT_TRUE(file->Bytes().empty());
}

TEST_F(SerializerFileTest, DiskFileRoundTrip) {
    qvtest::TempDir dir;
    const std::string path = dir.File("mount.bin");
    Holder holder;
    holder.m_shared = SharedPointer<Inner>(new Inner());
    holder.m_shared->m_text = "inner";
    {
        // The inner block destroys the writing serializer before the second one is set up on the
        // same path.
        SerializerFile serializer(new FileDisk(path, 2), false, 15);
        ASSERT_TRUE(serializer.Save(&holder, 0));
    }
    SerializerFile serializer(new FileDisk(path, 0), false, 15);
    SharedPointer<Holder> loaded;
    ASSERT_TRUE(serializer.Load(loaded, 0));
    ASSERT_TRUE(loaded->m_shared);
    EXPECT_EQ(loaded->m_shared->m_text, "inner");
}

}  // namespace
