/*
 * Stores one reflected object in a file, as XML text or as a four-byte magic followed by a sized
 * SerializerBinary stream. Saving picks the form from m_xml; loading ignores m_xml and goes by the
 * first four bytes, taking whatever matches neither magic as XML. Each call makes its own
 * serialiser and holds the whole content in memory between it and the file. Loading depends on the
 * file position passed from one step to the next.
 */
#include "Core/Common/Serialization/SerializerFile.h"

#include <cstring>
#include <string>
#include <utility>

#include "Core/Common/FileLayer/Stream.h"
#include "Core/Common/Serialization/SerializerBinary.h"
#include "Core/Common/Serialization/SerializerXML.h"

namespace {

constexpr const char* kCategory = "CORE";
// No terminating zero, so sizeof gives exactly the four bytes to compare and write.
constexpr char kBinaryMagic[4] = {'B', 'I', 'N', 'd'};
constexpr char kRefusedMagic[4] = {0x00, 0x00, 0x01, 0x00};

}  // namespace

SerializerFile::SerializerFile(FileAbstract* file, bool xml, uint32_t flags)
    : SerializerFile(SharedPointer<FileAbstract>(file), xml, flags) {}

SerializerFile::SerializerFile(SharedPointer<FileAbstract> file, bool xml, uint32_t flags)
    : m_xml(xml), m_flags(flags), m_file(std::move(file)) {}

SerializerFile::~SerializerFile() = default;

bool SerializerFile::Clear() {
    if (!m_file) return false;
    m_file->Seek(0);
    m_file->Truncate();
    return true;
}

// ---- Loading --------------------------------------------------------------------

bool SerializerFile::Load(PropertyClass** target, uint32_t flagMask) {
    if (!m_file) return false;
    // The try also covers both helpers, so the Stream::Error that LoadBinary throws for a bad size
    // ends as a log entry and false.
    try {
        if (!m_file->CanRead()) return false;
        Stream stream(m_file);
        if (stream.Seek(0) < 0) throw Stream::Error();
        char magic[4] = {};
        stream.Read(magic, sizeof magic);
        // Tested first, since such a file would otherwise fall through to the XML parser.
        if (std::memcmp(magic, kRefusedMagic, sizeof magic) == 0) return false;
        if (std::memcmp(magic, kBinaryMagic, sizeof magic) == 0) return LoadBinary(target, flagMask);
        return LoadXml(target, flagMask);
    } catch (const Stream::Error&) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Load", "Stream::Error() was thrown while reading.");
        return false;
    }
}

bool SerializerFile::LoadBinary(PropertyClass** target, uint32_t flagMask) {
    const uint64_t size = m_file->GetSize();
    // The size is the file's own; one that cannot be read fails the read.
    if (size < 4 || size > UINT32_MAX) throw Stream::Error();
    std::string bytes(static_cast<size_t>(size - 4), '\0');
    // There is no seek here: the read relies on Load having left the position just past the magic.
    // A 100-byte file gives a 96-byte body.
    if (!bytes.empty()) Stream(m_file).Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The sized argument must agree with SaveBinary, because the stream does not record which form
    // it has.
    SerializerBinary binary(bytes, true, m_flags);
    if (!binary.Load(target, flagMask)) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Load", "Failed to deserialize binary!");
        return false;
    }
    return true;
}

bool SerializerFile::LoadXml(PropertyClass** target, uint32_t flagMask) {
    std::string text;
    // Load has already consumed four bytes, so the text is read again from the start.
    if (m_file->Seek(0) < 0 || !m_file->ReadAll(text)) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Load", "Failed to load XML from file!");
        return false;
    }
    SerializerXML xml;
    if (!xml.ParseXML(text)) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Load", "Failed to load XML into the SerializerXML!");
        return false;
    }
    if (!xml.Load(target, flagMask)) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Load", "Failed to deserialize XML!");
        return false;
    }
    return true;
}

// ---- Saving ---------------------------------------------------------------------

bool SerializerFile::Save(PropertyClass* object, uint32_t flagMask) {
    if (!m_file || !m_file->CanWrite()) return false;
    if (!m_xml) return SaveBinary(object, flagMask);
    SerializerXML xml;
    std::string text;
    // The text is complete before the file is touched, so a failed serialisation leaves the old
    // content in place.
    if (!xml.Save(object, flagMask) || !xml.GetText(text, true)) return false;
    // The file holds the text only when every byte was written.
    return m_file->WriteAll(text);
}

bool SerializerFile::SaveBinary(PropertyClass* object, uint32_t flagMask) {
    SerializerBinary binary(true, m_flags);
    if (!binary.Save(object, flagMask)) return false;
    const std::string& bytes = binary.GetBuffer();
    // Keeps magic and body together within UINT32_MAX, the largest file size LoadBinary accepts.
    if (bytes.size() > UINT32_MAX - sizeof kBinaryMagic) return false;
    const auto length = static_cast<uint32_t>(bytes.size());
    try {
        if (m_file->Seek(0) < 0) return false;
        StreamWriter writer(m_file);
        // A short write leaves a damaged file: each count is compared.
        if (writer.Write(kBinaryMagic, sizeof kBinaryMagic) != static_cast<int32_t>(sizeof kBinaryMagic)) return false;
        if (length != 0 && writer.Write(bytes.data(), length) != static_cast<int32_t>(length)) return false;
        writer.Flush();
        // The end must fall right after the new data, with nothing left of a longer old file: a
        // 100-byte body must give 104.
        return writer.Truncate() == sizeof kBinaryMagic + static_cast<uint64_t>(length);
    } catch (const Stream::Error&) {
        QV_LOG(LL_Error, kCategory, "SerializerFile::Save", "Stream::Error() was thrown while writing.");
        return false;
    }
}
