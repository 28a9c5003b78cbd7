#pragma once
// SerializerFile: one reflected object in a file, as a binary object file or
// as XML text.
//
// A binary object file is the 4 bytes "BINd" and then the stream of a sized
// SerializerBinary with the serialiser's flags word, to the end of the file.
// An XML object file is the pretty text of SerializerXML ("\r\n" line ends,
// three blanks of indent per level) without a declaration. Load chooses the
// form by the first four bytes: "BINd" is binary, 00 00 01 00 is refused
// without a log entry, anything else (white space or a declaration first
// too) is parsed as XML.
//
// The serialiser shares its file through SharedPointer<FileAbstract> (a raw
// pointer joins the file's live count or starts one: pass a file made with
// new). Save writes through a StreamWriter and answers false when any write
// or the final truncation comes up short; Stream::Error never leaves the
// serialiser. One thread uses a serialiser; failures are error entries in the
// log (category "CORE") and false.

#include <cstdint>

#include "Core/Common/FileLayer/FileAbstract.h"
#include "Core/Common/Serialization/Serializer.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class SerializerFile : public Serializer {
public:
    // No file, binary, flags word 0.
    SerializerFile() = default;
    SerializerFile(FileAbstract* file, bool xml, uint32_t flags);
    SerializerFile(SharedPointer<FileAbstract> file, bool xml, uint32_t flags);
    ~SerializerFile() override;
    SerializerFile(const SerializerFile&) = delete;
    SerializerFile& operator=(const SerializerFile&) = delete;

    using Serializer::Load;
    bool Save(PropertyClass* object, uint32_t flagMask) override;
    bool Load(PropertyClass** target, uint32_t flagMask) override;
    // Empties the file.
    bool Clear() override;

    bool IsXml() const { return m_xml; }
    uint32_t GetFlags() const { return m_flags; }
    FileAbstract* GetFile() const { return m_file.get(); }

private:
    bool SaveBinary(PropertyClass* object, uint32_t flagMask);
    bool LoadBinary(PropertyClass** target, uint32_t flagMask);
    bool LoadXml(PropertyClass** target, uint32_t flagMask);

    bool m_xml = false;
    uint32_t m_flags = 0;
    SharedPointer<FileAbstract> m_file;
};
