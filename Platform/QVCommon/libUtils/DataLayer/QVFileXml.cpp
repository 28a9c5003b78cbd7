/*
 * Loads and saves DMLDatabase tables as XML text, pulled from m_stream one tag at a time. A load
 * runs from AccessStart, which checks the XML header, to LoadTable and LoadRecord, which take tags
 * from NextTag and values from ReadText; m_pending, m_currentTag and m_endOfData carry the reading
 * state between them. A save runs through SaveTable, which dumps one table between an access start
 * and an access end. Apart from the table list save of layout 2, an access call acts only when its
 * level equals m_layout, so the same calls serve both layouts.
 */
#include "Platform/QVCommon/libUtils/DataLayer/QVFileXml.h"

#include <climits>
#include <cstring>

#include "Core/Common/Utility/Hash.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_SEER";
// Both headers lack the angle brackets because NextTag strips them; they are compared byte for
// byte.
constexpr const char* kHeader = "?xml version=\"1.0\" ?";
constexpr const char* kHeaderUtf8 = "?xml version=\"1.0\" encoding=\"utf-8\"?";
// The data may itself hold a tag of one zero byte, so m_endOfData, not this text, tells the real
// end.
const std::string kEndOfData(1, '\0');

}  // namespace

FileXML::FileXML() = default;

// ---- Tokenizer ------------------------------------------------------------------

std::string FileXML::NextTag() {
    // Pushed-back tags come before anything in the stream, so a peeked tag is seen again.
    if (!m_pending.empty()) {
        std::string tag = m_pending.front();
        m_pending.pop_front();
        return tag;
    }
    for (;;) {
        int c;
        do {
            c = m_stream.GetByte();
        } while (c >= 0 && c != '<');
        if (c < 0) {
            m_endOfData = true;
            return kEndOfData;
        }
        std::string tag;
        bool comment = false;
        for (;;) {
            c = m_stream.GetByte();
            // Data that ends inside a tag still yields the part read: "<RECO" returns "RECO", and
            // only the next call sets m_endOfData.
            if (c < 0) {
                break;
            }
            if (c == '>') {
                if (!comment) {
                    break;
                }
                // A comment ends only at "-->", past its own opening "!--".
                if (tag.size() >= 5 && tag.compare(tag.size() - 2, 2, "--") == 0) {
                    break;
                }
            }
            tag.push_back(static_cast<char>(c));
            // Tested at exactly three characters, so only a tag that begins with "!--" counts as a
            // comment. For "<!-->" the text is still three long at the ">", which is then taken
            // into the comment; "<!---->" reaches five and ends there.
            if (tag.size() == 3 && tag == "!--") {
                comment = true;
            }
        }
        // An unfinished comment ends the data at once, so its text never comes back as a tag.
        if (comment) {
            if (c < 0) {
                m_endOfData = true;
                return kEndOfData;
            }
            continue;
        }
        return tag;
    }
}

// Takes the raw bytes up to the next "<" and puts that one back, because NextTag searches for it.
// Line breaks and blanks stay in the value.
std::string FileXML::ReadText() {
    std::string text;
    for (;;) {
        int c = m_stream.GetByte();
        if (c < 0) {
            break;
        }
        if (c == '<') {
            m_stream.UnreadByte();
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

void FileXML::ParseElement(const std::string& tag, DMLRecord& element) {
    // LoadRecord reuses one element for all fields of a record; without this, an attribute such as
    // KEY would carry over to the next field.
    element.RemoveAllFields();
    DMLRecord tokens;
    int count = tokens.ParseArguments(tag, 0, " <>=,", -1);
    auto token = [&](int index) {
        std::string name = "arg" + std::to_string(index);
        const DMLField* field = tokens.GetField(name.c_str());
        return field ? field->ToStr() : std::string();
    };
    element["Name"].SetString(token(0));
    // Each attribute takes three tokens, of which the middle one is not read: the first has its
    // name in arg1 and its value in arg3, the second in arg4 and arg6. With a count of 6 the
    // second is incomplete and is dropped.
    for (int k = 1; 3 * k < count; ++k) {
        element[token(3 * k - 2).c_str()].SetString(token(3 * k));
    }
}

// Several pushed tags come back in the order they were pushed, not reversed.
void FileXML::PushBackTag(const std::string& tag) {
    m_pending.push_back(tag);
}

// ---- Reading ------------------------------------------------------------------

int FileXML::LoadRecord(DMLTable& table) {
    // The RECORD tag is already consumed here. The record joins the table before its fields are
    // read, so data that ends early leaves it partly filled and this still returns 0; LoadTable
    // then misses the end tag and reports the failure.
    DMLRecord* record = table.AddRecords(1, false);
    DMLRecord element;
    m_currentTag = NextTag();
    while (m_currentTag != "/RECORD" && !m_endOfData) {
        ParseElement(m_currentTag, element);
        std::string name = element["Name"].ToStr();
        // Must directly follow the NextTag that read the field's tag, since another NextTag would
        // skip the value while searching for "<".
        std::string value = ReadText();
        const DMLField* typeAttribute = element.GetField("TYPE");
        std::string typeName = typeAttribute ? typeAttribute->ToStr() : std::string();

        DMLField field;
        // Wide texts are stored as Base64 over 16-bit units, other values as plain text.
        if (typeName == "WSTR") {
            std::string bytes = Base64Decode(value);
            // UTF-16LE units; an odd last byte belongs to no unit.
            std::wstring units(bytes.size() / 2, L'\0');
            for (size_t i = 0; i < units.size(); ++i) {
                // Low byte first: the bytes E9 00 give 0x00E9. The unsigned casts keep a byte of
                // 0x80 or more from spreading its sign into the upper bits.
                units[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
            }
            field.SetWString(units);
        } else {
            field.SetString(value);
        }
        NextTag();  // the field's end tag
        // The value goes in as a text and gets its named type afterward; a field without TYPE is a
        // string.
        field.ChangeType(typeAttribute ? DMLTypeFromName(typeName.c_str()) : DML_STRING);

        // A field is transferred unless NOXFER says otherwise. KEY="TRUE" with NOXFER="TRUE"
        // leaves just KEY; the comparison is exact, so "true" has no effect.
        uint8_t flags = DMLField::XFER;
        auto attribute = [&](const char* attributeName) -> std::string {
            const DMLField* found = element.GetField(attributeName);
            return found ? found->ToStr() : std::string();
        };
        if (const DMLField* length = element.GetField("LEN")) {
            field.SetLength(DMLField(length->ToStr()).GetUShort());
        }
        if (attribute("KEY") == "TRUE") flags |= DMLField::KEY;
        if (attribute("TSTAMP") == "TRUE") flags |= DMLField::TSTAMP;
        if (attribute("AUTO") == "TRUE") flags |= DMLField::AUTO;
        if (attribute("NOXFER") == "TRUE") flags &= static_cast<uint8_t>(~DMLField::XFER);
        if (attribute("LOCK") == "TRUE") flags |= DMLField::LOCK;
        std::string persistence = attribute("PER");
        uint8_t per = PER_NORM;
        if (persistence == "CONTAINED") per = PER_CONT;
        if (persistence == "INHERITS") per = PER_INHERIT;
        if (persistence == "LIST") per = PER_LIST;
        // Tested last, so ALLOWNULL wins over whatever PER named.
        if (attribute("ALLOWNULL") == "TRUE") per = PER_ALLOWNULL;
        field.SetFlags(flags);
        field.SetPersistence(per);

        // Owned by the record before the value arrives, so a key enters the
        // table's index.
        DMLField& target = (*record)[name.c_str()];
        target.SetOwner(record);
        target.Assign(field);
        target.SetModified(false);
        m_currentTag = NextTag();
    }
    table.RowLoaded(*record);
    return 0;
}

// With a null table, reads the next table of a database file that is already open and creates it
// under its tag's name. With a given table, starts and ends its own access; in layout 1 those
// calls do nothing and reading goes on at the stream's current position.
int FileXML::LoadTable(DMLTable* table, DMLDatabase* database) {
    static const char* const kPlace = "FileXML::LoadTable";
    std::string name;
    if (table == nullptr) {
        if (database == nullptr) {
            return 1;
        }
        std::string tag = NextTag();
        // The database's end tag means no table is left: 0 with the all-loaded mark set, whereas 0
        // without it means one more table was read.
        if (tag == "/" + database->GetName()) {
            database->SetAllLoaded(true);
            return 0;
        }
        if (m_endOfData) {
            // No table is made for the end of the data.
            QV_LOG(LL_Error, kCategory, kPlace, "%s: Table not terminated in XML file.", database->GetName().c_str());
            return 1;
        }
        // A table's name is a text: neither empty nor holding a zero byte.
        if (tag.empty() || tag.find('\0') != std::string::npos) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s: No valid table name/level found in XML file's table.",
                   database->GetName().c_str());
            return 1;
        }
        name = tag;
        table = database->MakeTable(name, false);
    } else {
        name = table->GetName();
        if (AccessStart(1, 2, name, nullptr) != 0) {
            return 1;
        }
        if (NextTag() != name) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s: No valid table name/level found in XML file's table.",
                   name.c_str());
            AccessEnd(1, 2, name, nullptr);
            return 1;
        }
    }
    const std::string endTag = "/" + name;
    m_currentTag = NextTag();
    if (m_currentTag != endTag) {
        // Any tag other than RECORD stops the loop, including the end-of-data text; the test below
        // then decides between a complete and a broken table.
        while (m_currentTag == "RECORD") {
            LoadRecord(*table);
            m_currentTag = NextTag();
        }
    }
    if (m_currentTag != endTag) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s: Table not terminated in XML file.", name.c_str());
        // Inside a database file the stream stays open for the next table.
        if (database == nullptr) {
            AccessEnd(1, 2, name, nullptr);
        }
        return 1;
    }
    if (database == nullptr) {
        AccessEnd(1, 2, name, nullptr);
    }
    return 0;
}

bool FileXML::HasTableList() {
    if (m_layout == 2) {
        return true;
    }
    // Peeks at the next tag and returns it to the queue, so LoadTable can still read it. The
    // answer holds only while the stream stands right behind the database's tag.
    std::string tag = NextTag();
    PushBackTag(tag);
    return tag == "_TableList";
}

int FileXML::GetTableList(DMLTable& table) {
    // The name serves twice in LoadTable: as the file name in layout 2 and as the tag expected at
    // the start.
    table.SetName("_TableList");
    return LoadTable(&table, nullptr);
}

// ---- Access -------------------------------------------------------------------

std::string FileXML::PathFor(int level, const std::string& name, const char* extension) const {
    // With the full path "/data/db", table "Items" goes to "/data/db/Items.xml" in layout 2 and
    // "/data/db.xml" in layout 1.
    if (level == 1 || m_layout == 1) {
        return m_fullPath + extension;
    }
    return m_fullPath + "/" + name + extension;
}

int FileXML::AccessStart(int mode, int level, const std::string& name, DMLDatabase* database) {
    static const char* const kPlace = "FileXML::AccessStart";
    // Mode 2 saves and any other mode loads; level 1 is the database, level 2 a table.
    const bool saving = mode == 2;
    const char* extension = saving && m_writeThroughTemporary ? ".tmp" : ".xml";

    if (saving && level == 1 && m_layout == 2) {
        // The table list of a folder database, written as a table of its own.
        std::string path = m_fullPath + "/_TableList" + extension;
        if (m_stream.Open(path, 2) != 0) {
            QV_LOG(LL_Error, kCategory, kPlace, "Couldn't open %s [%s]", "DATABASE", path.c_str());
            return 1;
        }
        WriteText("<?xml version=\"1.0\" ?>\n");
        DMLTable list;
        if (database == nullptr || !database->BuildTableList(list)) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s: Failed to build table list for multi-file save.",
                   m_name.c_str());
            m_stream.Close();
            return 1;
        }
        // Closed first because SaveTable opens the stream again for the list, through an access
        // start of level 2.
        m_stream.Close();
        return SaveTable(list, 0);
    }
    if (level != m_layout) {
        return 0;
    }
    if (level == 2 && !SafeTableName(name)) {
        QV_LOG(LL_Error, kCategory, kPlace, "%s: Table name refused as a file name.", name.c_str());
        return 1;
    }
    std::string path = PathFor(level, name, extension);
    if (m_stream.Open(path, saving ? 2 : 1) != 0) {
        QV_LOG(LL_Error, kCategory, kPlace, "Couldn't open %s [%s]", level == 1 ? "DATABASE" : "TABLE", path.c_str());
        return 1;
    }
    // Drops what an earlier file left behind; an old end mark or pushed-back tag would otherwise
    // be taken for this file's.
    m_endOfData = false;
    m_pending.clear();
    if (!saving) {
        std::string header = NextTag();
        if (header != kHeader && header != kHeaderUtf8) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s: No valid XML Header found in table.", path.c_str());
            m_stream.Close();
            return 1;
        }
        if (level == 1 && database != nullptr) {
            // The root tag names the database, and LoadTable later waits for "/" plus this name as
            // the end.
            database->SetName(NextTag());
        }
        return 0;
    }
    // Kept for AccessEnd, which ignores its name argument. An empty save path tells FinishSave
    // that the target was written in place.
    m_savePath = m_writeThroughTemporary ? path : std::string();
    m_saveTarget = PathFor(level, name, ".xml");
    if (level == 1) {
        WriteText("<?xml version=\"1.0\" ?>\n<" + m_name + ">");
        DMLTable list;
        if (database == nullptr || !database->BuildTableList(list)) {
            QV_LOG(LL_Error, kCategory, kPlace, "%s: Failed to build table list for monolithic file save.",
                   m_name.c_str());
            m_stream.Close();
            return 1;
        }
        // The list becomes the first table inside the root tag. Its level 2 accesses return at
        // once in layout 1, so the text lands in the file opened here.
        return SaveTable(list, 0);
    }
    WriteText("<?xml version=\"1.0\" ?>\n");
    return 0;
}

int FileXML::AccessEnd(int mode, int level, const std::string& /*name*/, DMLDatabase* /*database*/) {
    if (level != m_layout) {
        return 0;
    }
    if (mode != 2) {
        m_stream.Close();
        return 0;
    }
    if (level == 1) {
        // Closes the root tag that AccessStart wrote, so m_name must not change during a save.
        WriteText("\n</" + m_name + ">\n");
    }
    // A memory block has no file to sync or rename.
    if (m_stream.IsMemoryMode()) {
        m_stream.Close();
        return 0;
    }
    return FinishSave(m_savePath, m_saveTarget, "FileXML::AccessEnd");
}

int FileXML::SaveTable(DMLTable& table, int /*flag*/) {
    if (AccessStart(2, 2, table.GetName(), nullptr) != 0) {
        return 1;
    }
    // m_output hands each piece to WriteFieldText, which is how the dump reaches this storage.
    table.DumpXML(m_output, "");
    return AccessEnd(2, 2, table.GetName(), nullptr);
}

// ---- Loading from memory ------------------------------------------------------

bool LoadDatabaseFromMemory(DMLDatabase& database, const void* data, size_t size) {
    // The stream counts in int32_t; a larger size would be mangled by the cast below.
    if (size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    FileXML storage;
    storage.SetLayout(1);
    // Has to come before OpenStorage, since opening then uses the block instead of looking for a
    // file.
    storage.GetStream().SetMemoryBuffer(data, static_cast<int32_t>(size));
    bool opened = database.OpenStorage(&storage, "", "", "", "");
    bool loaded = database.LoadStorage();
    // The storage ends here; the database must not keep pointing at it.
    database.DetachStorage();
    return opened && loaded;
}
