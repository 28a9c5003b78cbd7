#pragma once
// DMLTable: a named, ordered list of DMLRecords with a template record that
// describes its columns, a lock flag, a find cursor and an index of its key
// fields; its query language (clauses of Column, Operator, Value, Logic), its
// dumps and its transmission as service 2 messages.
//
// DMLDatabase: named tables in byte-wise name order, loaded from and saved
// to an attached DMLStorage (the abstract storage interface the table
// storages implement). A table that a load leaves holding nothing is kept by
// its name alone, and becomes a table object again when it is asked for, so
// a stored list naming many empty tables costs about what it weighs.
//
// Threads: a table and its records, and a database, are used by one thread
// at a time; the owner (the message catalogue, a storage, the patcher's
// list) serialises access. Lookups change state too: `GetTable` makes a
// table kept by its name alone an object again, and even the const walks
// (`GetTableNames`, the next-table steps) sort and cache the name set's
// order, so two threads that only look up still race.
//
// Ownership: the table owns its records (each names the table as its owner)
// and its template. The key index maps a copy of each key field's value to
// the record that holds it; the fields keep it up to date themselves, the
// table only empties it. The database is not owned.
//
// Ownership: a database owns its tables (held by value in its map). The
// storage is the creator's: the database never frees it, and after the
// creator destroyed it no storage operation may be called on the database.
//
// Failure: operations report through their results (null, false); tables
// and databases write no log entries of their own (the storages do).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/QVCommon/libUtils/DataLayer/DMLField.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLNameSet.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"

class DMLDatabase;
class DebugOutput;

// The receiver of the dumps' lines: one operation taking a channel, a label
// and a field whose text is the line.
class DMLOutput {
public:
    virtual ~DMLOutput() = default;
    virtual bool Output(const char* channel, const char* label, const DMLField& field) = 0;
};

// A receiver that writes every line on a diagnostic channel.
class DMLDebugOutput : public DMLOutput {
public:
    explicit DMLDebugOutput(DebugOutput& channel) : m_channel(channel) {}
    bool Output(const char* channel, const char* label, const DMLField& field) override;

private:
    DebugOutput& m_channel;
};

// The line sink of the dumps: category, source line, place, source unit,
// text.
using DMLLineSink =
    std::function<void(const char* category, int line, const char* place, const char* unit, const char* text)>;
// A line sink that writes each line through the log call (LL_DebugMed).
DMLLineSink DMLLogLineSink();

// The receiver of a transmitted table's messages.
class TableSink {
public:
    virtual ~TableSink() = default;
    // True when the bytes were taken.
    virtual bool Send(const std::string& bytes) = 0;
};

// Takes the rows that a storage reads into the tables of a database, each
// as soon as it is read whole, so that a large database need not hold every
// row as a record. A taken row leaves its table.
class DMLRowTaker {
public:
    virtual ~DMLRowTaker() = default;
    // True when the taker kept what it needs of the row: the table drops it.
    virtual bool TakeRow(DMLTable& table, DMLRecord& row) = 0;
    // A load of the database has read the table (its rows taken or kept):
    // the taker may let go of what it does not need, such as the template.
    // A table left holding nothing is then kept by its name alone. False
    // stops the load after this table: no further table is read, and the
    // database is not all loaded.
    virtual bool TableRead(DMLTable& table) {
        (void)table;
        return true;
    }
};

// The key index's order. A table may hold key fields of several types, and a
// field's own comparison converts the other field to its type, which orders
// no mixed set consistently; floating values may be NaN. The index orders by
// type first, and within FLT and DBL puts NaN after every number, so that it
// is a strict weak ordering whatever the keys hold.
struct DMLKeyLess {
    bool operator()(const DMLField& a, const DMLField& b) const;
};
using DMLKeyIndex = std::map<DMLField, DMLRecord*, DMLKeyLess>;

class DMLTable {
public:
    DMLTable();
    explicit DMLTable(const std::string& name);
    DMLTable(const DMLTable& other);
    DMLTable& operator=(const DMLTable& other);
    ~DMLTable();

    void Clear();
    uint32_t Size() const { return static_cast<uint32_t>(m_records.size()); }
    DMLRecord* GetRecord(uint32_t index) const { return index < m_records.size() ? m_records[index] : nullptr; }
    DMLRecord* GetTemplate();
    DMLRecord& GetTemplateRecord() { return m_template; }
    // Removes the template's fields and gives back their room.
    void ClearTemplate() { m_template.ReleaseFields(); }
    DMLRecord* AddRecords(uint32_t count, bool fromTemplate);
    bool RemoveRecord(DMLRecord* record);
    bool RemoveRecordAt(uint32_t index);
    // A storage hands over each row it has read whole, the table's last: the
    // database's row taker, when it has one, may take it out of the table.
    void RowLoaded(DMLRecord& row);
    void SetLocked(bool locked);
    bool IsLocked() const { return m_locked; }
    // No records, no template fields and the settings of a new table: the
    // table is its name and nothing else.
    bool HoldsNothing() const;

    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    DMLDatabase* GetDatabase() const { return m_database; }
    void SetDatabase(DMLDatabase* database) { m_database = database; }
    int GetColumnWidth() const { return m_columnWidth; }
    void SetColumnWidth(int width) { m_columnWidth = width; }
    uint32_t GetCursor() const { return m_cursor; }
    DMLKeyIndex& GetKeyIndex() { return m_keyIndex; }

    // ---- Search ------------------------------------------------------------
    DMLRecord* FindNextRecord(const DMLFieldName& name, const std::string& text, bool continueSearch);
    bool ParseQuery(const std::string& text);
    // Status 1: a bad logic word; 2: a bad operator (only with `status`).
    DMLRecord* FindNextMatch(DMLTable& query, bool continueSearch, int* status = nullptr);
    uint32_t Sort(const char* column, int direction, bool ignoreCase);

    // ---- Description and transmission -------------------------------------
    void Describe(DMLRecord& out) const;
    bool Transmit(TableSink& sink);

    // ---- Dumps -------------------------------------------------------------
    void DumpLoop(DMLOutput& output, int form, int width, const std::string& query);
    void DumpLoop(DMLOutput& output, const std::string& query) { DumpLoop(output, 3, 0, query); }
    void DumpXML(DMLOutput& output, const std::string& query);
    void DumpTAB(DMLOutput& output, bool information, const std::string& query);
    void Dump(DMLOutput& output, int style, bool information, const std::string& query);
    void DumpLoop(const DMLLineSink& sink, int form, int width, const std::string& query);
    void DumpXML(const DMLLineSink& sink, const std::string& query);
    void DumpTAB(const DMLLineSink& sink, bool information, const std::string& query);
    void Dump(const DMLLineSink& sink, int style, bool information, const std::string& query);
    std::string ToTableText();

private:
    static constexpr int32_t kDefaultColumnWidth = 15;

    // Calls `line` with every line of a dump form.
    void LoopLines(int form, int width, const std::string& query, const std::function<void(const std::string&)>& line);
    void TabLines(bool information, const std::string& query, const std::function<void(const std::string&)>& line);

    std::vector<DMLRecord*> m_records;
    std::string m_name;
    uint32_t m_cursor = 0;
    bool m_locked = false;
    int32_t m_columnWidth = kDefaultColumnWidth;
    DMLDatabase* m_database = nullptr;
    // Given fields only when a storage or a caller describes the columns.
    DMLRecord m_template;
    DMLKeyIndex m_keyIndex;
};

// The storage interface. Results of the int operations: 0 success, non-zero
// failure. Modes of the access operations: 1 load, 2 save; levels: 1 the
// database, 2 one table.
class DMLStorage {
public:
    virtual ~DMLStorage() = default;
    virtual const char* GetStorageType() const { return "UNDEFINED"; }
    virtual int Open(const std::string& root, const std::string& name, const std::string& third,
                     const std::string& fourth) = 0;
    virtual int SetName(const std::string& name) = 0;
    virtual bool HasTableList() = 0;
    // Fills `table` with the stored table list ("_TableList", one record per
    // table with the text field "Name").
    virtual int GetTableList(DMLTable& table) = 0;
    virtual int LoadTableQuery(DMLTable& table, const std::string& query) = 0;
    // With a null table and a database: reads the next table of the
    // database, whatever its name, and creates it.
    virtual int LoadTable(DMLTable* table, DMLDatabase* database) = 0;
    virtual int SaveTable(DMLTable& table, int flag) = 0;
    virtual int AccessStart(int mode, int level, const std::string& name, DMLDatabase* database) = 0;
    virtual int AccessEnd(int mode, int level, const std::string& name, DMLDatabase* database) = 0;
};

class DMLDatabase {
public:
    DMLDatabase() = default;
    explicit DMLDatabase(const std::string& name) : m_name(name) {}
    virtual ~DMLDatabase() = default;
    DMLDatabase(const DMLDatabase&) = delete;
    DMLDatabase& operator=(const DMLDatabase&) = delete;

    bool OpenStorage(DMLStorage* storage, const std::string& root, const std::string& name,
                     const std::string& third, const std::string& fourth);
    bool LoadStorage();
    bool SaveStorage();

    DMLTable* MakeTable(const std::string& name, bool loadFromStorage);
    DMLTable* MakeTableQuery(const std::string& name, const std::string& query);
    // The table of that name, or null. A table kept by its name alone is made
    // an object again here (empty, as it was loaded); the pointer then stays
    // valid until the table is removed.
    DMLTable* GetTable(const std::string& name);
    bool RemoveTable(const std::string& name);
    bool RenameTable(const std::string& oldName, const std::string& newName);
    bool Clear();
    DMLTable* FirstTable();
    DMLTable* NextTable();
    bool BuildTableList(DMLTable& list);
    // Every table's name in table order, without making any table an object.
    std::vector<std::string> GetTableNames() const;
    bool SaveTable(const std::string& name, int flag);
    uint32_t GetID(const std::string& tableName, const std::string& nameValue);

    const std::string& GetRoot() const { return m_root; }
    const std::string& GetName() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    DMLStorage* GetStorage() const { return m_storage; }
    // Forgets the storage, for a creator that destroys it after a load.
    void DetachStorage() { m_storage = nullptr; }
    // Receives the rows storages read into this database's tables; not owned.
    void SetRowTaker(DMLRowTaker* taker) { m_rowTaker = taker; }
    DMLRowTaker* GetRowTaker() const { return m_rowTaker; }
    bool IsAllLoaded() const { return m_allLoaded; }
    void SetAllLoaded(bool loaded) { m_allLoaded = loaded; }
    size_t GetTableCount() const { return m_tables.size() + m_emptyTables.Size(); }

private:
    class ListNames;

    // The name of the next table after `after` (the first when null) among
    // the table objects and the names of empty tables; false after the last.
    bool NextName(const std::string* after, std::string& name) const;
    // A new table object of that name, in the map.
    DMLTable& AddTable(const std::string& name);
    // After a step of a load that read a table: tells the row taker, and
    // keeps the table by its name alone when the step made it and it holds
    // nothing. False when the row taker stopped the load.
    bool TableRead();

    std::string m_root;
    std::string m_name;
    std::string m_third;
    std::string m_fourth;
    std::map<std::string, DMLTable> m_tables;
    // Tables that hold nothing, by name; never also in m_tables.
    DMLNameSet m_emptyTables;
    // The table MakeTable last gave during the running load's step, and
    // whether it made the object then.
    std::optional<std::string> m_made;
    bool m_madeNew = false;
    DMLStorage* m_storage = nullptr;
    DMLRowTaker* m_rowTaker = nullptr;
    // The name of the cursor's table; the next table is the first after it,
    // so removing tables never leaves the cursor dangling.
    std::string m_cursor;
    bool m_cursorValid = false;
    bool m_allLoaded = false;
};
