#pragma once
// FileBinary: the table storage that keeps a DMLDatabase as a stream of
// binary messages, each table as DMLTable::Transmit sends it: its
// description (service 2, MSG_CUSTOMDICT) and its rows (MSG_CUSTOMRECORD,
// template form). Layout 1 is one file, "<full path>.bin": the table list's
// entry, then each listed table's entry, each entry opened by its row count
// (4 bytes, little-endian). Layout 2 is a folder with "_TableList.bin" and
// one "<table>.bin" per table, without counts.
//
// An empty table's entry is its count 0 followed by its description; the
// reader takes that description (it becomes the table's template), so the
// next entry is read from its start.
//
// Reading decodes through a message catalogue (the one given, else the
// global instance), which needs the service 2 module; each description read
// becomes that catalogue's MSG_CUSTOMRECORD template. Reads go through one
// buffer that starts at 4096 bytes and doubles, up to 65536 bytes, when a
// message does not fit in it (every message, at most 65535 bytes, fits then)
// or when the stream has given eight times its size: a small file never
// costs the largest buffer, a large one is read in large blocks.
//
// Saves write "<name>.tmp" and put it in place at the access end, only when
// every send and write succeeded; otherwise the ".tmp" is removed and the
// old file stays.
//
// Threads: one thread uses a storage for one load or save, and no other
// code on that thread may rely on a received table description meanwhile.
//
// Ownership: the creator owns the storage; the catalogue is not owned.
//
// Failure: log entries at LL_Error in "CORE_SEER"; operations return 1.

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/QVCommon/libUtils/DataLayer/QVFileBased.h"

class MessageManager;

class FileBinary : public FileBased {
public:
    static constexpr int32_t kBufferSize = 65536;
    static constexpr int32_t kFirstBufferSize = 4096;

    explicit FileBinary(MessageManager* catalogue = nullptr);
    ~FileBinary() override;

    const char* GetStorageType() const override { return "FILEBINARY"; }
    bool HasTableList() override { return true; }
    int GetTableList(DMLTable& table) override;
    int LoadTableQuery(DMLTable& /*table*/, const std::string& /*query*/) override { return 0; }
    int LoadTable(DMLTable* table, DMLDatabase* database) override;
    int SaveTable(DMLTable& table, int flag) override;
    int AccessStart(int mode, int level, const std::string& name, DMLDatabase* database) override;
    int AccessEnd(int mode, int level, const std::string& name, DMLDatabase* database) override;

    // Moves the bytes left to the buffer's start and reads behind them; 0, or
    // -1 when the stream has nothing more (or gave nothing).
    int LoadMoreBuffer();
    int32_t GetBufferSize() const { return m_bufferSize; }
    void SetWriteThroughTemporary(bool on) { m_writeThroughTemporary = on; }
    int32_t GetRemaining() const { return m_remaining; }

private:
    // Writes what Transmit sends and remembers a refused write.
    class Sink : public TableSink {
    public:
        explicit Sink(FileBinary& owner) : m_owner(owner) {}
        bool Send(const std::string& bytes) override;
        bool failed = false;

    private:
        FileBinary& m_owner;
    };

    MessageManager* Catalogue() const;
    std::string PathFor(int level, const std::string& name, const char* extension) const;
    // Reads one table entry from the buffer; 0, or 1 when the data ran out
    // inside a message.
    int ReadEntry(DMLTable& table, MessageManager& catalogue);
    int Decode(MessageManager& catalogue, DMLRecord& record);
    // After a decode that needs more bytes: false (logged) when the buffer is
    // full at its largest or the data has ended.
    bool MoreForIncompleteMessage();
    // Doubles the buffer, keeping the bytes not yet consumed.
    void GrowBuffer();
    // Reads from the stream behind the bytes held; what it gave.
    int32_t ReadStream();
    void Consume(int32_t count);
    int DatabaseListSave(DMLDatabase* database, const char* extension);

    MessageManager* m_catalogue;
    std::unique_ptr<uint8_t[]> m_buffer;
    int32_t m_bufferSize = kFirstBufferSize;
    // Bytes the stream gave since the access start.
    uint64_t m_streamed = 0;
    int32_t m_position = 0;
    int32_t m_remaining = 0;
    bool m_writeThroughTemporary = true;
    Sink m_sink{*this};
    // What the last access start opened for a save, for its access end.
    std::string m_savePath;
    std::string m_saveTarget;
    bool m_saveFailed = false;
};
