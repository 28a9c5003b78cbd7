/*
 * Loads and saves DML tables as binary messages, through one stream and one buffer. A load opens
 * the stream in AccessStart, and ReadEntry then decodes a description and its rows, refilling the
 * buffer whenever a message is incomplete. A save sends a table through the sink and settles the
 * file in AccessEnd. The start and end calls act when their level equals the layout, so in layout
 * 1 the tables share the access opened at level 1, while in layout 2 each table opens its own.
 * Position, remaining count and the save-failed flag carry state between these calls.
 */
#include "Core/Common/StorageAbstraction/FileBinary.h"

#include <cstring>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_SEER";
constexpr const char* kLoadPlace = "FileBinary::LoadTable";
constexpr const char* kAccessPlace = "FileBinary::AccessStart";
// The storage's files are read and written as bytes.
constexpr int32_t kBinaryMode = 2;

}  // namespace

// The allocation must match the initial m_bufferSize, which is set from the same constant in the
// class.
FileBinary::FileBinary(MessageManager* catalogue)
    : m_catalogue(catalogue), m_buffer(std::make_unique<uint8_t[]>(kFirstBufferSize)) {
    m_stream.SetTextMode(kBinaryMode);
}

FileBinary::~FileBinary() = default;

// Looked up on each call, so the global instance may come into being after this storage. The
// result can be null, which LoadTable checks.
MessageManager* FileBinary::Catalogue() const {
    return m_catalogue != nullptr ? m_catalogue : MessageManager::GetInstance();
}

// The flag stays set once a write is refused, even if later ones succeed; SaveTable clears it
// before each table.
bool FileBinary::Sink::Send(const std::string& bytes) {
    bool written = m_owner.WriteText(bytes);
    if (!written) {
        failed = true;
    }
    return written;
}

// In layout 1 the name is ignored. With full path "d/x" and table "T", layout 1 gives "d/x.bin"
// and layout 2, at level 2, "d/x/T.bin".
std::string FileBinary::PathFor(int level, const std::string& name, const char* extension) const {
    if (level == 1 || m_layout == 1) {
        return m_fullPath + extension;
    }
    return m_fullPath + "/" + name + extension;
}

// In layout 2 the name picks the file. In layout 1 no file is opened here and the next entry of
// the open stream is read, so this has to come first after the level 1 start.
int FileBinary::GetTableList(DMLTable& table) {
    table.SetName("_TableList");
    return LoadTable(&table, nullptr);
}

// Nothing is checked: count must not exceed m_remaining.
void FileBinary::Consume(int32_t count) {
    m_position += count;
    m_remaining -= count;
}

// Copies just the unread bytes and puts them at the front, so pointers into the old buffer are
// dead afterwards. Callers make sure the size is still below kBufferSize.
void FileBinary::GrowBuffer() {
    auto grown = std::make_unique<uint8_t[]>(static_cast<size_t>(m_bufferSize) * 2);
    std::memcpy(grown.get(), m_buffer.get() + m_position, static_cast<size_t>(m_remaining));
    m_buffer = std::move(grown);
    m_bufferSize *= 2;
    m_position = 0;
}

// Writes at offset m_remaining, which is the end of the held bytes only while m_position is 0.
// Callers must move the bytes to the front first.
int32_t FileBinary::ReadStream() {
    const int32_t read = m_stream.Read(m_buffer.get() + m_remaining, m_bufferSize - m_remaining);
    if (read > 0) {
        m_remaining += read;
        m_streamed += static_cast<uint64_t>(read);
    }
    return read;
}

int FileBinary::LoadMoreBuffer() {
    // Growth by volume: at 4096 bytes the buffer doubles once 32768 have been streamed, at 8192
    // once 65536 have. One call doubles at most once.
    if (m_bufferSize < kBufferSize && m_streamed >= 8 * static_cast<uint64_t>(m_bufferSize)) {
        GrowBuffer();
    }
    if (m_remaining > 0 && m_position > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_position, static_cast<size_t>(m_remaining));
    }
    m_position = 0;
    // A full buffer also answers 0 although nothing was read. A caller that loops on an incomplete
    // message must test for a full buffer itself, as MoreForIncompleteMessage does, or it would
    // spin.
    if (m_remaining == m_bufferSize) {
        return 0;
    }
    // A read that gives nothing ends the data as well: waiting on it again
    // would never finish.
    return ReadStream() > 0 ? 0 : -1;
}

// ---- Loading ------------------------------------------------------------------

int FileBinary::LoadTable(DMLTable* table, DMLDatabase* database) {
    if (table == nullptr) {
        QV_LOG(LL_Error, kCategory, kLoadPlace, "FileBinary::LoadTable: Attempted to load NULL Binary Table.");
        return 1;
    }
    // In layout 1 this start and the matching end do nothing, so unread bytes stay in place for
    // the next table's entry. A failed start needs no end.
    if (AccessStart(1, 2, table->GetName(), database) != 0) {
        return 1;
    }
    MessageManager* catalogue = Catalogue();
    int result = 1;
    if (catalogue == nullptr) {
        QV_LOG(LL_Error, kCategory, kLoadPlace, "FileBinary::LoadTable: No message catalogue to read %s.",
               table->GetName().c_str());
    } else {
        result = ReadEntry(*table, *catalogue);
    }
    // Every way out ends the access, so that a table's file is closed and
    // its bytes do not carry into the next table.
    AccessEnd(1, 2, table->GetName(), database);
    return result;
}

// Consumes nothing: the caller advances by the returned byte count, and may decode again from the
// same place after -1.
int FileBinary::Decode(MessageManager& catalogue, DMLRecord& record) {
    return catalogue.MessageFromBinary(record, m_buffer.get() + m_position, static_cast<uint32_t>(m_remaining), 255);
}

// A message that fills all 4096 bytes gets a buffer of 8192, and the refill reads into the free
// half. At 65536 there is no further step and the load fails.
bool FileBinary::MoreForIncompleteMessage() {
    if (m_remaining == m_bufferSize && m_bufferSize < kBufferSize) {
        GrowBuffer();
    }
    if (m_remaining == m_bufferSize || LoadMoreBuffer() == -1) {
        QV_LOG(LL_Error, kCategory, kLoadPlace,
               "LoadMoreBuffer() Failed to load enough data for fromBinary (or buffer too small).");
        return false;
    }
    return true;
}

int FileBinary::ReadEntry(DMLTable& table, MessageManager& catalogue) {
    if (m_remaining < 4 && LoadMoreBuffer() == -1) {
        return 1;
    }
    uint32_t count = 0;
    if (m_layout == 1) {
        // A read may give fewer bytes than asked for, so the count is decoded only when all four
        // are there.
        if (m_remaining < 4) {
            return 1;
        }
        DMLField countField;
        const uint8_t* cursor = m_buffer.get() + m_position;
        countField.FromBinary(DML_UINT, cursor, cursor + 4);
        count = countField.GetUInt();
        Consume(4);
    }
    // The result is ignored on purpose: a small file is already whole in the buffer, and the end
    // of the stream is no error while bytes remain.
    LoadMoreBuffer();

    DMLFieldName targetTable("_TargetTable");
    DMLRecord scratch;
    // The description: a message that is not complete in the buffer (or
    // cannot be decoded) waits for more data like a row does.
    int used = -1;
    while ((used = Decode(catalogue, scratch)) == -1) {
        if (!MoreForIncompleteMessage()) {
            return 1;
        }
    }
    if (used <= 0) {
        return 0;
    }
    Consume(used);
    MessageManager::ClearHeader(scratch);
    scratch.RemoveField(targetTable);
    // Must come before the first AddRecords, which builds rows from this template.
    table.GetTemplateRecord() = scratch;
    // An empty table's entry is its count 0 and its description.
    if (m_layout == 1 && count == 0) {
        return 0;
    }

    // Each row is decoded straight into the row the table adds from its
    // template; a row that cannot be read whole is taken out again.
    uint32_t rows = 0;
    DMLRecord* row = nullptr;
    // Removes the pending row only if it is still the table's last record, so a finished row is
    // never taken out.
    auto dropRow = [&] {
        if (row != nullptr && table.Size() > 0 && table.GetRecord(table.Size() - 1) == row) {
            table.RemoveRecordAt(table.Size() - 1);
        }
        row = nullptr;
    };
    // Layout 1 stops at the count because another table's entry may follow. Layout 2 has no count
    // and reads until the data ends. Data that ends exactly between two rows ends the loop without
    // an error.
    while (m_layout != 1 || rows < count) {
        if (m_remaining == 0 && (LoadMoreBuffer() == -1 || m_remaining == 0)) {
            break;
        }
        // After an incomplete decode the row is still pending and is used again, so a retry does
        // not add a second one.
        if (row == nullptr) {
            row = table.AddRecords(1, true);
        }
        used = Decode(catalogue, *row);
        if (used > 0) {
            Consume(used);
            MessageManager::ClearHeader(*row);
            row->RemoveField(targetTable);
            DMLRecord* loaded = row;
            // Cleared before RowLoaded is told, so that dropRow no longer refers to a row that is
            // complete.
            row = nullptr;
            ++rows;
            table.RowLoaded(*loaded);
        } else if (used == -1) {
            if (!MoreForIncompleteMessage()) {
                dropRow();
                return 1;
            }
        } else {
            dropRow();
            QV_LOG(LL_Error, kCategory, kLoadPlace, "ERROR in FileBinary::LoadTable.");
            break;
        }
    }
    dropRow();
    return 0;
}

// ---- Saving -------------------------------------------------------------------

int FileBinary::SaveTable(DMLTable& table, int /*flag*/) {
    if (AccessStart(2, 2, table.GetName(), nullptr) != 0) {
        return 1;
    }
    // One sink serves all tables, so an earlier table's refusal must not count against this one.
    m_sink.failed = false;
    // The count goes out ahead of the rows and must equal the number of rows sent, since the
    // reader finds the next entry by it. Five records with two deleted are written as 3.
    if (m_layout == 1) {
        uint32_t present = 0;
        for (uint32_t i = 0; i < table.Size(); ++i) {
            const DMLRecord* record = table.GetRecord(i);
            if (record != nullptr && !record->IsDeleted()) {
                ++present;
            }
        }
        DMLField count(present);
        std::string bytes;
        count.AppendBinary(DML_UINT, bytes);
        m_sink.Send(bytes);
    }
    // Transmit answers false for a table without rows as well; the sink
    // knows whether a write was refused.
    table.Transmit(m_sink);
    bool failed = m_sink.failed;
    // In layout 1 the table's own end call does nothing, so this flag lasts until the level 1 end:
    // one failed table keeps the whole file from being replaced.
    if (failed) {
        m_saveFailed = true;
    }
    if (AccessEnd(2, 2, table.GetName(), nullptr) != 0) {
        failed = true;
    }
    return failed ? 1 : 0;
}

// The first open only shows that the path can be written; nothing goes through it. It is closed
// before SaveTable, which opens the same stream again for the list.
int FileBinary::DatabaseListSave(DMLDatabase* database, const char* extension) {
    std::string path = m_fullPath + "/_TableList" + extension;
    if (m_stream.Open(path, 2) != 0) {
        QV_LOG(LL_Error, kCategory, kAccessPlace, "Couldn't open %s [%s]", "DATABASE", path.c_str());
        return 1;
    }
    DMLTable list;
    if (database == nullptr || !database->BuildTableList(list)) {
        QV_LOG(LL_Error, kCategory, kAccessPlace, "%s: Failed to build table list for multi-file save.", m_name.c_str());
        m_stream.Close();
        return 1;
    }
    m_stream.Close();
    return SaveTable(list, 0);
}

// Mode 2 saves, other modes load; level 1 is the whole database, level 2 one table. A level that
// differs from the layout succeeds without touching the stream, except that a level 1 save in
// layout 2 writes the table list.
int FileBinary::AccessStart(int mode, int level, const std::string& name, DMLDatabase* database) {
    const bool saving = mode == 2;
    const char* extension = saving && m_writeThroughTemporary ? ".tmp" : ".bin";
    if (saving && level == 1 && m_layout == 2) {
        return DatabaseListSave(database, extension);
    }
    if (level != m_layout) {
        return 0;
    }
    // At level 2 the table name becomes part of a path, so it is checked before a file is opened.
    if (level == 2 && !SafeTableName(name)) {
        QV_LOG(LL_Error, kCategory, kAccessPlace, "%s: Table name refused as a file name.", name.c_str());
        return 1;
    }
    std::string path = PathFor(level, name, extension);
    if (m_stream.Open(path, saving ? 2 : 1) != 0) {
        QV_LOG(LL_Error, kCategory, kAccessPlace, "Couldn't open %s: [%s]", level == 1 ? "DATABASE" : "TABLE",
               path.c_str());
        return 1;
    }
    m_position = 0;
    m_remaining = 0;
    if (!saving) {
        m_streamed = 0;
        // An empty file is not reported here; ReadEntry finds no bytes and fails.
        ReadStream();
        return 0;
    }
    m_savePath = m_writeThroughTemporary ? path : std::string();
    m_saveTarget = PathFor(level, name, ".bin");
    // Has to be reset before the list is saved below, because SaveTable may set it.
    m_saveFailed = false;
    // The list is the first entry of a layout 1 file. SaveTable calls back into AccessStart at
    // level 2, which returns at once, so the list goes into the stream just opened.
    if (level == 1) {
        DMLTable list;
        if (database == nullptr || !database->BuildTableList(list)) {
            QV_LOG(LL_Error, kCategory, kAccessPlace, "FileBinary::AccessStart - BuildTableList call failed. %s",
                   name.c_str());
            m_saveFailed = true;
            AccessEnd(mode, level, name, database);
            return 1;
        }
        if (SaveTable(list, 0) != 0) {
            // Callers do not end an access whose start failed, so it is ended here; the flag set
            // by SaveTable makes that end discard the file.
            AccessEnd(mode, level, name, database);
            return 1;
        }
    }
    return 0;
}

int FileBinary::AccessEnd(int mode, int level, const std::string& /*name*/, DMLDatabase* /*database*/) {
    if (level != m_layout) {
        return 0;
    }
    m_position = 0;
    m_remaining = 0;
    // Loads and memory streams have no file to put in place, so closing is enough. A failed save
    // in memory still answers 1.
    if (mode != 2 || m_stream.IsMemoryMode()) {
        m_stream.Close();
        return mode == 2 && m_saveFailed ? 1 : 0;
    }
    if (m_saveFailed) {
        m_stream.Close();
        QV_LOG(LL_Error, kCategory, "FileBinary::AccessEnd", "%s: Write failed, the file is not replaced.",
               m_saveTarget.c_str());
        // An empty path means the save went straight to the ".bin" file, so there is no temporary
        // to remove.
        if (!m_savePath.empty()) {
            CrossPlatformFile::DeleteFile(m_savePath);
        }
        return 1;
    }
    // Reached only by a file save without a refused write, and with the stream not yet closed
    // here, unlike on the other ways out.
    return FinishSave(m_savePath, m_saveTarget, "FileBinary::AccessEnd");
}
