#pragma once
// FileXML: the table storage that keeps a DMLDatabase as XML text, in one
// file (layout 1) or in a folder with one file per table and the table list
// in "_TableList.xml" (layout 2), or reads one file's text from memory.
//
// The tokenizer knows tags, the text between them and comments, nothing else
// of XML: no character references, no CDATA, no self-closing tags. Values
// are written as they are, unescaped, so a text holding "<" does not survive
// a save. It reads outside input (message modules, downloaded file lists)
// and ends on any input: every loop stops at the end of the data.
//
// Saves write a ".tmp" file beside the target and put it in place with one
// rename at the access end, after syncing it; when any write failed the
// ".tmp" is removed, the old file stays and the save reports failure.
//
// Threads: one thread uses a storage for the length of one load or save.
//
// Ownership: the creator owns the storage and destroys it; a database keeps
// a pointer to it only for the creator's convenience.
//
// Failure: log entries at LL_Error in "CORE_SEER"; operations return 1.

#include <cstddef>
#include <deque>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/QVFileBased.h"

class FileXML : public FileBased {
public:
    FileXML();

    const char* GetStorageType() const override { return "FILEXML"; }
    bool HasTableList() override;
    int GetTableList(DMLTable& table) override;
    int LoadTableQuery(DMLTable& /*table*/, const std::string& /*query*/) override { return 1; }
    int LoadTable(DMLTable* table, DMLDatabase* database) override;
    int SaveTable(DMLTable& table, int flag) override;
    int AccessStart(int mode, int level, const std::string& name, DMLDatabase* database) override;
    int AccessEnd(int mode, int level, const std::string& name, DMLDatabase* database) override;

    void SetWriteThroughTemporary(bool on) { m_writeThroughTemporary = on; }

    // ---- Tokenizer -----------------------------------------------------------
    // The next tag's text (between "<" and ">"), comments skipped; at the end
    // of the data the one-byte text holding 0.
    std::string NextTag();
    std::string ReadText();
    void ParseElement(const std::string& tag, DMLRecord& element);
    void PushBackTag(const std::string& tag);
    int LoadRecord(DMLTable& table);

private:
    class FieldWriter : public DMLOutput {
    public:
        explicit FieldWriter(FileXML& owner) : m_owner(owner) {}
        bool Output(const char* channel, const char* label, const DMLField& field) override {
            return m_owner.WriteFieldText(channel, label, field);
        }

    private:
        FileXML& m_owner;
    };

    std::string PathFor(int level, const std::string& name, const char* extension) const;

    FieldWriter m_output{*this};
    bool m_writeThroughTemporary = true;
    std::deque<std::string> m_pending;
    std::string m_currentTag;
    bool m_endOfData = false;
    // What the last access start opened for a save, for its access end.
    std::string m_savePath;
    std::string m_saveTarget;
};

// The resource loader's steps for one database of one file held in memory: a
// FileXML in layout 1 over the bytes, OpenStorage with four empty texts,
// LoadStorage also after a failed open; true only when both succeed. The
// storage is gone before this returns; the tables stay in the database.
bool LoadDatabaseFromMemory(DMLDatabase& database, const void* data, size_t size);
