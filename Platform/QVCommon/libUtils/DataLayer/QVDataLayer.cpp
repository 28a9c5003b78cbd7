/*
 * Keeps records in named tables and the tables in a database that a DMLStorage can fill and save.
 * A table owns its records through raw pointers, and its searches share one cursor, m_cursor. The
 * database holds a table as an object in m_tables or, when there is nothing in it, as a bare name
 * in m_emptyTables; GetTable turns such a name back into an object on demand. LoadStorage drives
 * loading: MakeTable notes the table in m_made, the storage fills it, and TableRead hands it to
 * the row taker and may shrink it to a name. OpenStorage has to succeed before a load or save can.
 * The status numbers that the storage calls return mean success when 0.
 */
#include "Platform/QVCommon/libUtils/DataLayer/QVDataLayer.h"

#include <cmath>
#include <cstring>

#include "Core/Common/Debug/DebugOutput.h"
#include "Core/Common/Utility/TextUtils.h"
#include "Platform/QVCommon/libLog/Log.h"

namespace {

constexpr const char* kCategory = "CORE_DATALAYER";

// The comparisons that FindNextMatch carries out. A new operator needs an entry here and a branch
// there, since a caller that passes a status gets an error for an operator missing from this list.
const char* const kOperators[] = {"=", "!=", ">", "<", ">=", "<=", "=~"};

bool KnownOperator(const std::string& op) {
    for (const char* known : kOperators) {
        if (op == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- Receivers --------------------------------------------------------------

bool DMLDebugOutput::Output(const char* /*channel*/, const char* label, const DMLField& field) {
    // The receiver's own m_channel decides where the text goes, so the "DEBUG" that the table
    // dumps pass has no effect here.
    DebugOutputField(m_channel, label, field);
    return true;
}

// Makes a sink that writes at medium debug level. The level is tested first, so a filtered line is
// counted but costs no copying or formatting.
DMLLineSink DMLLogLineSink() {
    return [](const char* category, int line, const char* place, const char* unit, const char* text) {
        if (GetLogLevel() > LL_DebugMed) {
            CountFilteredLog();
            return;
        }
        char buffer[kLogCategorySize];
        CopyLogCategory(buffer, category, kLogCategorySize - 1);
        // The text goes in as an argument of "%s" and not as the format, because table contents
        // may hold percent signs.
        LogWrite(buffer, LT_Application, LL_DebugMed, 0, 0, static_cast<uint32_t>(line), place, unit, "%s", text);
    };
}

// ---- Construction and contents ----------------------------------------------

DMLTable::DMLTable() = default;

DMLTable::DMLTable(const std::string& name) : m_name(name) {}

DMLTable::DMLTable(const DMLTable& other) { *this = other; }

// Appends copies of the other table's records to those already here; RenameTable calls Clear on
// its target first. The copy constructor starts from an empty list, so there the result has just
// the other table's records. Self-assignment has to return early, as the loop would otherwise push
// into the vector it is walking.
DMLTable& DMLTable::operator=(const DMLTable& other) {
    if (&other == this) {
        return *this;
    }
    m_name = other.m_name;
    m_locked = other.m_locked;
    m_cursor = 0;
    m_records.reserve(m_records.size() + other.m_records.size());
    for (DMLRecord* record : other.m_records) {
        if (record == nullptr) {
            // Empty slots are copied too, so that records keep their relative positions.
            m_records.push_back(nullptr);
            continue;
        }
        DMLRecord* copy = new DMLRecord(*record);
        // The new record belongs to this table, so its table pointer must not go on naming the
        // source.
        copy->SetTable(this);
        m_records.push_back(copy);
    }
    return *this;
}

// Orders keys by type first and by value within a type, so an int 5 and an unsigned 5 are
// different keys.
bool DMLKeyLess::operator()(const DMLField& a, const DMLField& b) const {
    if (a.GetType() != b.GetType()) {
        return a.GetType() < b.GetType();
    }
    if (a.GetType() == DML_FLT || a.GetType() == DML_DBL) {
        double x = a.GetDouble();
        double y = b.GetDouble();
        // NaN sorts after the numbers and equals another NaN: (1.0, NaN) gives true, (NaN, 1.0)
        // and (NaN, NaN) give false. A plain < would make NaN equivalent to every number, which
        // breaks the strict weak ordering that sorted containers rely on.
        if (std::isnan(x) || std::isnan(y)) {
            return !std::isnan(x);
        }
        return x < y;
    }
    return a < b;
}

DMLTable::~DMLTable() { Clear(); }

// Deletes the records, so pointers to them die here. The name, the template, the lock and the
// cursor stay as they are.
void DMLTable::Clear() {
    m_keyIndex.clear();
    for (DMLRecord* record : m_records) {
        delete record;
    }
    m_records.clear();
}

// Prefers m_template once it has fields and falls back to the first record. The result can
// therefore be a live row of the table, and it is null for an empty table or when the first slot
// is null.
DMLRecord* DMLTable::GetTemplate() {
    if (m_template.GetFieldCount() > 0) {
        return &m_template;
    }
    return m_records.empty() ? nullptr : m_records.front();
}

// Returns the last record added, null for a count of 0. The template is looked up again after each
// push: with an empty table and no m_template, the first new record is a blank one and the
// following ones are copies of it.
DMLRecord* DMLTable::AddRecords(uint32_t count, bool fromTemplate) {
    DMLRecord* last = nullptr;
    DMLRecord* templ = fromTemplate ? GetTemplate() : nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        DMLRecord* record = templ ? new DMLRecord(*templ) : new DMLRecord(16);
        record->SetTable(this);
        m_records.push_back(record);
        last = record;
        // The template may be the first record, which a later push can move.
        templ = fromTemplate ? GetTemplate() : nullptr;
    }
    return last;
}

// Finds the record by address and frees it; the later records move down one index. A null argument
// returns false even when the table has null slots.
bool DMLTable::RemoveRecord(DMLRecord* record) {
    for (size_t i = 0; i < m_records.size(); ++i) {
        if (m_records[i] == record && record != nullptr) {
            m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(i));
            delete record;
            return true;
        }
    }
    return false;
}

bool DMLTable::RemoveRecordAt(uint32_t index) {
    if (index >= m_records.size()) {
        return false;
    }
    DMLRecord* record = m_records[index];
    m_records.erase(m_records.begin() + index);
    delete record;
    return true;
}

// Offers a freshly read row to the database's row taker. Only the last record qualifies, so that
// dropping a taken row is a removal at the end. When the taker returns true the row is deleted,
// and the caller must not touch its reference afterwards.
void DMLTable::RowLoaded(DMLRecord& row) {
    DMLRowTaker* taker = m_database != nullptr ? m_database->GetRowTaker() : nullptr;
    if (taker == nullptr || m_records.empty() || m_records.back() != &row) {
        return;
    }
    if (taker->TakeRow(*this, row)) {
        RemoveRecordAt(Size() - 1);
    }
}

// Tells whether the table could be thrown away and made again from its name without loss.
// TableRead relies on this, so a new member with state worth keeping must be tested here as well.
bool DMLTable::HoldsNothing() const {
    return m_records.empty() && m_template.GetFieldCount() == 0 && m_keyIndex.empty() && !m_locked &&
           m_cursor == 0 && m_columnWidth == kDefaultColumnWidth;
}

void DMLTable::SetLocked(bool locked) {
    m_locked = locked;
    for (DMLRecord* record : m_records) {
        if (record != nullptr) {
            record->SetLocked(locked);
        }
    }
}

// ---- Search -----------------------------------------------------------------

DMLRecord* DMLTable::FindNextRecord(const DMLFieldName& name, const std::string& text, bool continueSearch) {
    if (!continueSearch) {
        m_cursor = 0;
    }
    // The cursor moves past a record before it is compared, so a continued search starts behind
    // the last hit. Unlike FindNextMatch, this search also returns records marked deleted.
    while (m_cursor < m_records.size()) {
        DMLRecord* record = m_records[m_cursor++];
        if (record != nullptr && record->FieldEquals(name, text)) {
            return record;
        }
    }
    m_cursor = Size();
    return nullptr;
}

// Turns the query text into one record per clause, taking the parsed arguments in groups of four:
// column, operator, value and logic word.
bool DMLTable::ParseQuery(const std::string& text) {
    Clear();
    DMLRecord tokens;
    int count = tokens.ParseArguments(text, 1, " <>!=,~", -1);
    static const char* const kClauseFields[] = {"Column", "Operator", "Value", "Logic"};
    // A last group that is not full still makes a clause: 7 arguments give two groups, and arg7,
    // which does not exist, becomes a default field. All four clause fields are thus present,
    // which FindNextMatch needs.
    for (int group = 0; group * 4 < count; ++group) {
        DMLRecord* clause = AddRecords(1, false);
        for (int k = 0; k < 4; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "arg%d", group * 4 + k);
            DMLField missing;
            const DMLField* token = tokens.GetField(name);
            DMLField value(token ? *token : missing);
            (*clause)[kClauseFields[k]].Assign(value);
        }
    }
    return true;
}

// Tests records from the cursor on against the clauses in order. A clause's logic word says how it
// joins the next one: with OR, a clause that holds accepts the record at once and one that fails
// passes on to the next; otherwise a failing clause rejects the record.
DMLRecord* DMLTable::FindNextMatch(DMLTable& query, bool continueSearch, int* status) {
    if (!continueSearch) {
        m_cursor = 0;
    }
    for (; m_cursor < m_records.size(); ++m_cursor) {
        DMLRecord* record = m_records[m_cursor];
        if (record == nullptr || record->IsDeleted()) {
            continue;
        }
        bool matches = true;
        for (uint32_t q = 0; q < query.Size(); ++q) {
            DMLRecord* clause = query.GetRecord(q);
            if (clause == nullptr) {
                continue;
            }
            std::string column = (*clause)["Column"].ToStr();
            // In a locked table a record without the column is no match. In an unlocked one the
            // operator[] below adds the missing column to the record, so a search can widen
            // records.
            if (m_locked && !record->HasField(column.c_str())) {
                matches = false;
                break;
            }
            // This reference points into the clause's field array, and adding a field could move
            // that array. The query table must therefore already have the Operator and Logic
            // fields read next, as ParseQuery makes sure.
            DMLField& value = (*clause)["Value"];
            std::string op = (*clause)["Operator"].ToUpper();
            std::string logic = (*clause)["Logic"].ToUpper();
            DMLField& field = (*record)[column.c_str()];
            // Logic words and operators are checked only for callers that pass a status, and only
            // in clauses that are reached; 1 reports the logic word, 2 the operator. Without a
            // status, an unknown operator counts as holding.
            if (status != nullptr) {
                if (!logic.empty() && logic != "AND" && logic != "OR" && logic != "0") {
                    *status = 1;
                    return nullptr;
                }
                if (!KnownOperator(op)) {
                    *status = 2;
                    return nullptr;
                }
            }
            bool holds = true;
            // Equality and =~ work on the text of both fields, while the ordering operators use
            // DMLField's own comparisons. The text "01" is therefore not equal to "1", and =~ is a
            // plain substring test, not a pattern.
            if (op == "=") {
                holds = field.ToStr() == value.ToStr();
            } else if (op == "!=") {
                holds = field.ToStr() != value.ToStr();
            } else if (op == "=~") {
                holds = field.ToStr().find(value.ToStr()) != std::string::npos;
            } else if (op == ">") {
                holds = field > value;
            } else if (op == "<") {
                holds = field < value;
            } else if (op == ">=") {
                holds = field >= value;
            } else if (op == "<=") {
                holds = field <= value;
            }
            if (holds) {
                if (logic == "OR") {
                    break;
                }
            } else if (logic != "OR") {
                matches = false;
                break;
            }
        }
        if (matches) {
            // Returning skips the loop's own increment, so the cursor is moved here; a match at
            // index 3 leaves 4, and a continued search does not find the same record again.
            ++m_cursor;
            return record;
        }
    }
    return nullptr;
}

namespace {

// -1, 0 or 1 by the comparison type.
int CompareForSort(const DMLField& a, const DMLField& b, uint8_t type, bool ignoreCase) {
    // Two less-than tests avoid the overflow that subtracting large values could give. A NaN is
    // less than nothing, so it compares as equal to whatever it meets.
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (type) {
    case DML_INT:
        return three(a.GetInt(), b.GetInt());
    case DML_BYT:
        return three(a.GetByte(), b.GetByte());
    case DML_UINT:
        return three(a.GetUInt(), b.GetUInt());
    case DML_UBYT:
        return three(a.GetUByte(), b.GetUByte());
    case DML_USHRT:
        return three(a.GetUShort(), b.GetUShort());
    case DML_GID:
        return three(a.GetGID(), b.GetGID());
    case DML_FLT:
        return three(a.GetFloat(), b.GetFloat());
    case DML_DBL:
        return three(a.GetDouble(), b.GetDouble());
    default: {
        int c = ignoreCase ? CompareNoCase(a.ToStr().c_str(), b.ToStr().c_str())
                           : std::strcmp(a.ToStr().c_str(), b.ToStr().c_str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    }
}

}  // namespace

// Sorts in place, ascending for direction 0 and descending for 1; another direction changes no
// order. The first record's field type decides how the whole column is compared, and text is used
// when the first slot is null. Returns the record count in each case.
uint32_t DMLTable::Sort(const char* column, int direction, bool ignoreCase) {
    if (m_records.empty() || column == nullptr) {
        return Size();
    }
    DMLRecord* first = m_records.front();
    // Reading through operator[] adds the column to the first record when it is missing there. The
    // lambda below uses GetField instead, so the other records are not widened and a missing value
    // compares as a default field.
    uint8_t type = first ? (*first)[column].GetType() : static_cast<uint8_t>(DML_STRING);
    if (direction != 0 && direction != 1) {
        return Size();
    }
    const DMLField missing;
    auto value = [&](DMLRecord* record) -> const DMLField& {
        const DMLField* field = record->GetField(column);
        return field ? *field : missing;
    };
    // Exchange sort: each position i is compared with the later ones and swapped whenever the pair
    // is out of order. Ascending, 3 1 2 becomes 1 3 2 and then 1 2 3. The time grows with the
    // square of the record count, equal records may change their order, and null slots stay where
    // they are.
    for (size_t i = 0; i < m_records.size(); ++i) {
        for (size_t j = i + 1; j < m_records.size(); ++j) {
            if (m_records[i] == nullptr || m_records[j] == nullptr) {
                continue;
            }
            int c = CompareForSort(value(m_records[i]), value(m_records[j]), type, ignoreCase);
            if ((direction == 0 && c > 0) || (direction == 1 && c < 0)) {
                std::swap(m_records[i], m_records[j]);
            }
        }
    }
    return Size();
}

// ---- Description and transmission -------------------------------------------

void DMLTable::Describe(DMLRecord& out) const {
    out["Name"].SetString(m_name);
    DMLStorage* storage = m_database ? m_database->GetStorage() : nullptr;
    // A table without a database, or whose database has no open storage, reports SCRATCH as its
    // source.
    out["Source"].SetString(storage ? storage->GetStorageType() : "SCRATCH");
    out["Locked"].SetString(m_locked ? "LOCKED" : "UNLOCKED");
    out["Size"].SetUInt(Size());
}

// Sends a description first and then the records that are not deleted. The description is the
// template plus _TargetTable in self-describing form; the records follow in template form, their
// values in the description's field order, so a receiver needs the description to read them. An
// empty table sends its description and returns false.
bool DMLTable::Transmit(TableSink& sink) {
    DMLRecord* templ = GetTemplate();
    DMLRecord description = templ ? DMLRecord(*templ) : DMLRecord();
    description.SetTable(nullptr);
    description.SetLocked(false);
    description["_TargetTable"].SetString(m_name);
    std::string bytes;
    if (description.ToBinary(bytes, nullptr)) {
        sink.Send(bytes);
    }
    if (m_records.empty()) {
        return false;
    }
    for (DMLRecord* record : m_records) {
        if (record == nullptr || record->IsDeleted()) {
            continue;
        }
        // The header is set on the stored record itself and stays there after sending.
        record->SetHeader(2, GetMsgCustomRecord());
        if (!record->ToBinary(bytes, &description) || !sink.Send(bytes)) {
            return false;
        }
    }
    return true;
}

// ---- Dumps ------------------------------------------------------------------

void DMLTable::LoopLines(int form, int width, const std::string& query,
                         const std::function<void(const std::string&)>& line) {
    // Deleted and hidden records are left out, with a query as well as without one.
    auto wanted = [](const DMLRecord* record) {
        return record != nullptr && !record->IsDeleted() && !record->IsHidden();
    };
    if (query.empty()) {
        for (DMLRecord* record : m_records) {
            if (wanted(record)) {
                line(record->Dump(form, width));
            }
        }
        return;
    }
    DMLTable clauses;
    clauses.ParseQuery(query);
    // FindNextMatch moves the table's cursor, so it is put back after the loop; a dump must not
    // disturb a search that a caller has under way.
    uint32_t cursor = m_cursor;
    for (DMLRecord* record = FindNextMatch(clauses, false); record != nullptr;
         record = FindNextMatch(clauses, true)) {
        if (wanted(record)) {
            line(record->Dump(form, width));
        }
    }
    m_cursor = cursor;
}

// Builds the table layout for the sinks and for ToTableText: an optional block describing the
// table, then rule, column names, rule, rows and rule. The column heads come from the template
// alone, so fields that just some rows have get no heading.
void DMLTable::TabLines(bool information, const std::string& query,
                        const std::function<void(const std::string&)>& line) {
    if (information) {
        DMLRecord describe;
        Describe(describe);
        line(describe.DumpHeader(false, 15));
        line(describe.DumpHeader(true, 15));
        line(describe.Dump(2, 15));
        line(describe.DumpHeader(false, 15));
        line("");
    }
    DMLRecord empty;
    DMLRecord* templ = GetTemplate();
    if (templ == nullptr) {
        templ = &empty;
    }
    std::string rule = templ->DumpHeader(false, m_columnWidth);
    line(rule);
    line(templ->DumpHeader(true, m_columnWidth));
    line(rule);
    LoopLines(2, m_columnWidth, query, line);
    line(rule);
}

// Wraps each line in a DMLField, which is what a DMLOutput takes. The field lives only for the
// call, so a receiver that wants to keep it has to copy it.
void DMLTable::DumpLoop(DMLOutput& output, int form, int width, const std::string& query) {
    LoopLines(form, width, query, [&](const std::string& text) {
        DMLField field(text);
        output.Output("DEBUG", "", field);
    });
}

void DMLTable::DumpXML(DMLOutput& output, const std::string& query) {
    DMLField open("\n<" + m_name + ">");
    output.Output("DEBUG", "", open);
    DumpLoop(output, 1, m_columnWidth, query);
    DMLField close("\n</" + m_name + ">");
    output.Output("DEBUG", "", close);
}

void DMLTable::DumpTAB(DMLOutput& output, bool information, const std::string& query) {
    TabLines(information, query, [&](const std::string& text) {
        DMLField field(text);
        output.Output("DEBUG", "", field);
    });
}

// Style 1 is XML, 2 the table layout and 3 one text dump per record; other styles write nothing.
// The information flag matters for style 2 alone.
void DMLTable::Dump(DMLOutput& output, int style, bool information, const std::string& query) {
    switch (style) {
    case 1:
        DumpXML(output, query);
        break;
    case 2:
        DumpTAB(output, information, query);
        break;
    case 3:
        DumpLoop(output, 3, 0, query);
        break;
    default:
        break;
    }
}

void DMLTable::DumpLoop(const DMLLineSink& sink, int form, int width, const std::string& query) {
    LoopLines(form, width, query, [&](const std::string& text) {
        // The text pointer is valid only during the call. The line and place passed on name this
        // function, not the code that asked for the dump.
        sink(kCategory, __LINE__, "DMLTable::DumpLoop", __FILE__, text.c_str());
    });
}

void DMLTable::DumpXML(const DMLLineSink& sink, const std::string& query) {
    sink(kCategory, __LINE__, "DMLTable::DumpXML", __FILE__, ("<" + m_name + ">").c_str());
    LoopLines(1, m_columnWidth, query, [&](const std::string& text) {
        sink(kCategory, __LINE__, "DMLTable::DumpXML", __FILE__, text.c_str());
    });
    sink(kCategory, __LINE__, "DMLTable::DumpXML", __FILE__, ("</" + m_name + ">").c_str());
}

void DMLTable::DumpTAB(const DMLLineSink& sink, bool information, const std::string& query) {
    TabLines(information, query, [&](const std::string& text) {
        sink(kCategory, __LINE__, "DMLTable::DumpTAB", __FILE__, text.c_str());
    });
}

void DMLTable::Dump(const DMLLineSink& sink, int style, bool information, const std::string& query) {
    switch (style) {
    case 1:
        DumpXML(sink, query);
        break;
    case 2:
        DumpTAB(sink, information, query);
        break;
    case 3:
        DumpLoop(sink, 3, 0, query);
        break;
    default:
        break;
    }
}

std::string DMLTable::ToTableText() {
    std::string text;
    TabLines(false, "", [&](const std::string& line) {
        text += line;
        text += "\n";
    });
    return text;
}

// ---- Databases ----------------------------------------------------------------

bool DMLDatabase::OpenStorage(DMLStorage* storage, const std::string& root, const std::string& name,
                              const std::string& third, const std::string& fourth) {
    m_storage = storage;
    m_root = root;
    m_name = name;
    m_third = third;
    m_fourth = fourth;
    // A failed open clears m_storage, so later loads and saves return false instead of using a
    // storage that is not open. The names stay set.
    if (storage == nullptr || storage->Open(root, name, third, fourth) != 0) {
        m_storage = nullptr;
        return false;
    }
    return true;
}

// Takes the rows of the stored table list as the storage reads them and keeps
// only their names, in one block of text, so that a long list never exists as
// records. A row the database's own row taker takes is dropped; rows of other
// tables go to that taker.
class DMLDatabase::ListNames : public DMLRowTaker {
public:
    // The outer taker is the one the database had before the load. It sees each row first, and a
    // name it takes does not become a table.
    ListNames(const DMLTable& list, DMLRowTaker* outer) : m_list(list), m_outer(outer) {}

    bool TakeRow(DMLTable& table, DMLRecord& row) override {
        if (m_outer != nullptr && m_outer->TakeRow(table, row)) {
            return true;
        }
        // Tables are told apart by address, so a stored table that happens to have the list's name
        // is not mistaken for the list. Returning false leaves the row in its table.
        if (&table != &m_list) {
            return false;
        }
        const DMLField* field = row.GetField("Name");
        const std::string name = field != nullptr ? field->ToStr() : std::string();
        // The end positions are 32-bit, so a name that would push the text past that range stays
        // behind as a record, which LoadStorage reads in its second loop.
        if (m_text.size() + name.size() > UINT32_MAX) {
            return false;  // left in the list table
        }
        m_text += name;
        m_ends.push_back(static_cast<uint32_t>(m_text.size()));
        return true;
    }

    DMLRowTaker* Outer() const { return m_outer; }
    size_t Count() const { return m_ends.size(); }
    size_t Bytes() const { return m_text.size(); }
    // Each entry of m_ends is where a name stops and the next begins. "Ab" and "Cde" give the text
    // "AbCde" with ends 2 and 5, so name 1 starts at 2 and is 3 long.
    std::string Name(size_t index) const {
        const uint32_t start = index == 0 ? 0 : m_ends[index - 1];
        return m_text.substr(start, m_ends[index] - start);
    }

private:
    const DMLTable& m_list;
    DMLRowTaker* m_outer;
    std::string m_text;
    std::vector<uint32_t> m_ends;
};

// Reads the tables by the storage's list when it has one, otherwise one after another. A row taker
// can stop the load early; the result is still true then, and m_allLoaded stays false.
bool DMLDatabase::LoadStorage() {
    m_allLoaded = false;
    if (m_storage == nullptr) {
        return false;
    }
    if (m_storage->AccessStart(1, 1, m_name, this) != 0) {
        return false;
    }
    if (m_storage->HasTableList()) {
        // The stored list belongs to this load: its rows reach the row taker
        // too, which may drop names it will not have made into tables.
        DMLTable list;
        list.SetDatabase(this);
        ListNames names(list, m_rowTaker);
        m_rowTaker = &names;
        const int listed = m_storage->GetTableList(list);
        // The collector is a local object, so the former taker must be back before this block can
        // be left, and also before the tables are read, whose rows are meant for that taker.
        m_rowTaker = names.Outer();
        if (listed != 0) {
            return false;
        }
        m_emptyTables.Reserve(names.Count() + list.Size(), names.Bytes());
        auto make = [this](const std::string& name) {
            // Forgetting the previous table first keeps TableRead from handling it twice.
            m_made.reset();
            MakeTable(name, true);
            return TableRead();
        };
        bool goesOn = true;
        for (size_t i = 0; goesOn && i < names.Count(); ++i) {
            goesOn = make(names.Name(i));
        }
        // A storage that does not hand its rows over leaves them as records.
        for (uint32_t i = 0; goesOn && i < list.Size(); ++i) {
            DMLRecord* record = list.GetRecord(i);
            if (record != nullptr) {
                goesOn = make((*record)["Name"].ToStr());
            }
        }
        m_allLoaded = goesOn;
    } else {
        // This loop does not set m_allLoaded; it ends when LoadTable, which gets this database,
        // brings that about. TableRead runs before the result is tested, so a table made by the
        // last call is still handed on.
        while (!m_allLoaded) {
            m_made.reset();
            const int result = m_storage->LoadTable(nullptr, this);
            const bool goesOn = TableRead();
            if (result != 0 || !goesOn) {
                break;
            }
        }
    }
    m_made.reset();
    m_storage->AccessEnd(1, 1, m_name, this);
    return true;
}

// Finishes the table noted in m_made and returns false when the row taker wants no more. The taker
// sees the table before it may be erased.
bool DMLDatabase::TableRead() {
    if (!m_made) {
        return true;
    }
    auto it = m_tables.find(*m_made);
    if (it == m_tables.end()) {
        return true;
    }
    const bool goesOn = m_rowTaker == nullptr || m_rowTaker->TableRead(it->second);
    // Only a table that this load created is shrunk to its name, since callers may hold pointers
    // to an older one. The name goes into m_emptyTables first; if it cannot be stored there, the
    // object stays.
    if (m_madeNew && it->second.HoldsNothing() && m_emptyTables.Insert(*m_made)) {
        m_tables.erase(it);
    }
    return goesOn;
}

bool DMLDatabase::SaveStorage() {
    if (m_storage == nullptr) {
        return false;
    }
    if (m_storage->AccessStart(2, 1, m_root, this) != 0) {
        return false;
    }
    bool result = true;
    // Works on a copy of the names, because SaveTable calls GetTable, which moves names from
    // m_emptyTables to m_tables during the loop. One failed table makes the result false but does
    // not stop the rest.
    for (const std::string& name : GetTableNames()) {
        if (!SaveTable(name, 0)) {
            result = false;
        }
    }
    // The access end puts the written file in place; a failure there loses
    // the save.
    if (m_storage->AccessEnd(2, 1, m_root, this) != 0) {
        result = false;
    }
    return result;
}

// Gives the existing table or a new one. It does not look in m_emptyTables, so the callers here
// first take the name out of it or know that it is not there; otherwise the name would be in both
// stores.
DMLTable& DMLDatabase::AddTable(const std::string& name) {
    DMLTable& table = m_tables.try_emplace(name).first->second;
    table.SetName(name);
    table.SetDatabase(this);
    return table;
}

// Finds or creates the table and notes in m_made and m_madeNew what TableRead needs. The load
// result is not passed on, so a non-null return does not mean that the storage had the table.
DMLTable* DMLDatabase::MakeTable(const std::string& name, bool loadFromStorage) {
    DMLTable* table = nullptr;
    auto it = m_tables.find(name);
    m_made = name;
    m_madeNew = it == m_tables.end();
    if (!m_madeNew) {
        table = &it->second;
    } else {
        m_emptyTables.Erase(name);
        table = &AddTable(name);
    }
    if (loadFromStorage && m_storage != nullptr) {
        m_storage->LoadTable(table, nullptr);
    }
    return table;
}

DMLTable* DMLDatabase::MakeTableQuery(const std::string& name, const std::string& query) {
    DMLTable* table = MakeTable(name, false);
    if (m_storage != nullptr && m_storage->LoadTableQuery(*table, query) == 0) {
        return table;
    }
    // A failed query leaves no table of that name, not even one that existed before the call.
    RemoveTable(name);
    return nullptr;
}

DMLTable* DMLDatabase::GetTable(const std::string& name) {
    auto it = m_tables.find(name);
    if (it != m_tables.end()) {
        return &it->second;
    }
    return m_emptyTables.Erase(name) ? &AddTable(name) : nullptr;
}

bool DMLDatabase::RemoveTable(const std::string& name) {
    return m_tables.erase(name) != 0 || m_emptyTables.Erase(name);
}

// Fails when the new name is taken, which includes renaming a table to its own name. Records are
// copied into a new table object, so pointers to the old table or its records are dead afterwards.
bool DMLDatabase::RenameTable(const std::string& oldName, const std::string& newName) {
    if (m_tables.count(newName) != 0 || m_emptyTables.Contains(newName)) {
        return false;
    }
    if (m_emptyTables.Erase(oldName)) {
        if (!m_emptyTables.Insert(newName)) {
            AddTable(newName);
        }
        return true;
    }
    auto old = m_tables.find(oldName);
    if (old == m_tables.end()) {
        return false;
    }
    DMLTable& renamed = AddTable(newName);
    renamed.Clear();
    renamed = old->second;
    // The assignment has just copied the old name, so the new one must be set after it.
    renamed.SetName(newName);
    m_tables.erase(old);
    return true;
}

bool DMLDatabase::Clear() {
    m_tables.clear();
    m_emptyTables.Clear();
    // Without a valid cursor NextTable returns null until FirstTable starts a new walk.
    m_cursorValid = false;
    return true;
}

// Merges the two sorted stores into one order by taking the smaller of their next names. With
// objects A and D and the empty name B, the walk gives A, B, D and then false. A null `after`
// starts at the beginning.
bool DMLDatabase::NextName(const std::string* after, std::string& name) const {
    auto object = after != nullptr ? m_tables.upper_bound(*after) : m_tables.begin();
    std::string empty;
    const bool hasEmpty = m_emptyTables.Next(after, empty);
    if (object != m_tables.end() && (!hasEmpty || object->first < empty)) {
        name = object->first;
        return true;
    }
    if (hasEmpty) {
        name = std::move(empty);
    }
    return hasEmpty;
}

DMLTable* DMLDatabase::FirstTable() {
    m_cursorValid = NextName(nullptr, m_cursor);
    return m_cursorValid ? GetTable(m_cursor) : nullptr;
}

// The walk remembers a name and not an iterator, so it survives the removal of the current table
// and GetTable's move of a name between the stores. Walking turns the empty names it visits into
// objects.
DMLTable* DMLDatabase::NextTable() {
    if (m_cursorValid) {
        std::string name;
        m_cursorValid = NextName(&m_cursor, name);
        m_cursor = std::move(name);
    }
    return m_cursorValid ? GetTable(m_cursor) : nullptr;
}

bool DMLDatabase::BuildTableList(DMLTable& list) {
    list.Clear();
    list.SetName("_TableList");
    for (const std::string& name : GetTableNames()) {
        (*list.AddRecords(1, false))["Name"].SetString(name);
    }
    return true;
}

std::vector<std::string> DMLDatabase::GetTableNames() const {
    std::vector<std::string> names;
    names.reserve(GetTableCount());
    std::string name;
    // The step runs after the push, so names.back() exists whenever it is read.
    for (bool more = NextName(nullptr, name); more; more = NextName(&names.back(), name)) {
        names.push_back(name);
    }
    return names;
}

bool DMLDatabase::SaveTable(const std::string& name, int flag) {
    DMLTable* table = GetTable(name);
    if (m_storage == nullptr || table == nullptr) {
        return false;
    }
    return m_storage->SaveTable(*table, flag) == 0;
}

// Returns 0 for a missing table or a missing record, so 0 cannot stand for a real ID. The search
// restarts the table's cursor and thereby ends a search in progress, and a record without an ID
// field gets one added.
uint32_t DMLDatabase::GetID(const std::string& tableName, const std::string& nameValue) {
    DMLTable* table = GetTable(tableName);
    if (table == nullptr) {
        return 0;
    }
    DMLRecord* record = table->FindNextRecord(DMLFieldName("Name"), nameValue, false);
    return record ? (*record)["ID"].GetUInt() : 0;
}
