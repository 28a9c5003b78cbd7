// Encoding and decoding one 10-field message (four integers, a GID, a float,
// three texts, a wide text) through DMLRecord in the template form and as a
// raw record, beside a plain codec that writes and reads the same bytes
// to and from a struct (the anchor of the same run).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"

namespace {

// The plain codec numbers these members 0 to 9 in this order, the same as kColumns; a new or moved
// member means changing both, along with PutValue, GetValue and Fill.
struct Message {
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    uint32_t d = 0;
    uint64_t gid = 0;
    float f = 0;
    std::string s1;
    std::string s2;
    std::string s3;
    std::wstring w;
};

// Names and types in message order; the raw form writes them with flags
// XFER|MOD, as fields set through their setters carry.
struct Column {
    const char* name;
    uint8_t type;
};
// The index is the column number that PutValue and GetValue switch on.
const Column kColumns[10] = {{"a", DML_INT},     {"b", DML_INT},     {"c", DML_INT},      {"d", DML_UINT},
                             {"gid", DML_GID},   {"f", DML_FLT},     {"s1", DML_STRING},  {"s2", DML_STRING},
                             {"s3", DML_STRING}, {"w", DML_WSTR}};

Message Sample() {
    Message m;
    m.a = 12345;
    m.b = -7;
    m.c = 1 << 20;
    m.d = 0xDEADBEEF;
    m.gid = 0x0123456789ABCDEFull;
    m.f = 3.25f;
    m.s1 = "PlayerName";
    m.s2 = "a somewhat longer text field of a request";
    m.s3 = "en-US";
    // 12 units, 24 bytes encoded. A hex escape takes in every hex digit that follows, so a letter
    // from A to F right after one would change the character.
    m.w = L"Wide text \x00E9\x00E8";
    return m;
}

// ---- The anchor: a hand-written codec of the same bytes ----------------------

void Put(std::string& out, uint64_t value, int width) {
    // Lowest byte first, whatever the machine's byte order: 0x1234 at width 2 gives 34 12. Bytes
    // above the width are dropped.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
// Moves p past the bytes it read and checks no bounds; GetValue and PlainRawDecode compare with
// the end first.
uint64_t Get(const uint8_t*& p, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += width;
    return value;
}

void PutValue(std::string& out, const Message& m, int column) {
    switch (column) {
    case 0: Put(out, static_cast<uint32_t>(m.a), 4); break;
    case 1: Put(out, static_cast<uint32_t>(m.b), 4); break;
    case 2: Put(out, static_cast<uint32_t>(m.c), 4); break;
    case 3: Put(out, m.d, 4); break;
    case 4: Put(out, m.gid, 8); break;
    case 5: {
        uint32_t bits;
        // Copies the float's bits rather than converting its value: 3.25f is 0x40500000 and is
        // written as 00 00 50 40.
        std::memcpy(&bits, &m.f, 4);
        Put(out, bits, 4);
        break;
    }
    case 6: case 7: case 8: {
        const std::string& s = column == 6 ? m.s1 : column == 7 ? m.s2 : m.s3;
        // A text is a 2-byte length and its bytes, with no closing zero, so it can hold at most
        // 65535 bytes.
        Put(out, s.size(), 2);
        out.append(s);
        break;
    }
    case 9:
        // The length counts units, not bytes; each unit is cut to its low 16 bits.
        Put(out, m.w.size(), 2);
        for (wchar_t u : m.w) Put(out, static_cast<uint32_t>(u), 2);
        break;
    }
}

bool GetValue(const uint8_t*& p, const uint8_t* end, Message& m, int column) {
    // Bytes that must be there before the first read: the whole value for columns 0 to 5, just the
    // length for the texts.
    static const int kWidth[10] = {4, 4, 4, 4, 8, 4, 2, 2, 2, 2};
    if (end - p < kWidth[column]) return false;
    switch (column) {
    case 0: m.a = static_cast<int32_t>(Get(p, 4)); break;
    case 1: m.b = static_cast<int32_t>(Get(p, 4)); break;
    case 2: m.c = static_cast<int32_t>(Get(p, 4)); break;
    case 3: m.d = static_cast<uint32_t>(Get(p, 4)); break;
    case 4: m.gid = Get(p, 8); break;
    case 5: {
        uint32_t bits = static_cast<uint32_t>(Get(p, 4));
        std::memcpy(&m.f, &bits, 4);
        break;
    }
    case 6: case 7: case 8: {
        size_t n = Get(p, 2);
        // The length comes from the data, so it is checked against the remaining bytes before the
        // copy.
        if (static_cast<size_t>(end - p) < n) return false;
        std::string& s = column == 6 ? m.s1 : column == 7 ? m.s2 : m.s3;
        s.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        break;
    }
    case 9: {
        size_t n = Get(p, 2);
        // Halving the rest rounds down: 5 bytes left hold 2 units, so a length of 3 fails.
        if (static_cast<size_t>(end - p) / 2 < n) return false;
        m.w.resize(n);
        for (size_t i = 0; i < n; ++i) m.w[i] = static_cast<wchar_t>(Get(p, 2));
        break;
    }
    }
    return true;
}

// Bytes 2 and 3 of the header hold the total size, header included, low byte first. Has to run
// last, when the size is final: the sample's template form has 120 bytes, written as 78 00.
void Finish(std::string& out) {
    out[2] = static_cast<char>(out.size());
    out[3] = static_cast<char>(out.size() >> 8);
}

void PlainTemplateEncode(const Message& m, std::string& out) {
    // 5 and 7 match the SetHeader call in Fill; the two zeros are room for Finish. Assigning into
    // the caller's string lets repeated calls reuse its memory.
    out.assign({5, 7, 0, 0});
    for (int c = 0; c < 10; ++c) PutValue(out, m, c);
    Finish(out);
}

// Writes name length, name, type and flags before each value, so the message describes itself. For
// the sample that adds 55 bytes to the template form: 4 for each of 10 columns and 15 for the
// names, 175 in all.
void PlainRawEncode(const Message& m, std::string& out) {
    out.assign({2, 1, 0, 0});
    for (int c = 0; c < 10; ++c) {
        size_t n = std::strlen(kColumns[c].name);
        Put(out, n, 2);
        out.append(kColumns[c].name, n);
        out.push_back(static_cast<char>(kColumns[c].type));
        out.push_back(static_cast<char>(DMLField::XFER | DMLField::MOD));
        PutValue(out, m, c);
    }
    Finish(out);
}

// Relies on the fixed column order, as the bytes carry no names. The four header bytes are skipped
// unread, so the input must have at least that many; bytes after the last column are ignored.
bool PlainTemplateDecode(const std::string& bytes, Message& m) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size();
    for (int c = 0; c < 10; ++c) {
        if (!GetValue(p, end, m, c)) return false;
    }
    return true;
}

bool PlainRawDecode(const std::string& bytes, Message& m) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size();
    // Columns are found by name and may come in any order; a missing one keeps its value in m, an
    // unknown one fails the decode.
    while (p < end) {
        if (end - p < 2) return false;
        size_t n = Get(p, 2);
        // The 2 stands for the type and flags bytes behind the name: "gid" needs 5 bytes here.
        if (static_cast<size_t>(end - p) < n + 2) return false;
        int column = -1;
        for (int c = 0; c < 10; ++c) {
            // Lengths are compared first, so memcmp stays inside both names.
            if (std::strlen(kColumns[c].name) == n && std::memcmp(kColumns[c].name, p, n) == 0) column = c;
        }
        p += n + 2;
        if (column < 0 || !GetValue(p, end, m, column)) return false;
    }
    return true;
}

// ---- The same message as a DMLRecord ---------------------------------------

void Fill(DMLRecord& r, const Message& m) {
    // Header and field order must agree with the plain encoders, or Setup aborts.
    r.SetHeader(5, 7);
    r["a"].SetInt(m.a);
    r["b"].SetInt(m.b);
    r["c"].SetInt(m.c);
    r["d"].SetUInt(m.d);
    r["gid"].SetInt64(m.gid);
    r["f"].SetFloat(m.f);
    r["s1"].SetString(m.s1);
    r["s2"].SetString(m.s2);
    r["s3"].SetString(m.s3);
    r["w"].SetWString(m.w);
}

// Builds the shared input once and proves that both codecs produce identical bytes in both forms;
// without that the timings would compare different work. It uses abort because an assert vanishes
// in builds with NDEBUG.
struct Setup {
    Setup() {
        SetLogLevel(LL_None);
        SetService2MessageTypes(1, 2, 3);
        message = Sample();
        Fill(record, message);
        // Copied after Fill, so the template has the same fields in the same order as the record.
        templ = record;
        record.ToBinary(templateBytes, &templ);
        record.ToBinary(rawBytes, nullptr);
        std::string plain;
        PlainTemplateEncode(message, plain);
        if (plain != templateBytes) std::abort();
        PlainRawEncode(message, plain);
        if (plain != rawBytes) std::abort();
    }
    Message message;
    DMLRecord record;
    DMLRecord templ;
    std::string templateBytes;
    std::string rawBytes;
};

Setup& Shared() {
    // Built at the first call, which each benchmark makes before its timed loop, so the setup is
    // not measured.
    static Setup setup;
    return setup;
}

void BM_TemplateEncode(benchmark::State& state) {
    Setup& s = Shared();
    // Declared outside the loop so that its memory can be reused between rounds; the plain
    // encoders are measured the same way.
    std::string out;
    for (auto _ : state) {
        s.record.ToBinary(out, &s.templ);
        benchmark::DoNotOptimize(out.data());
    }
    // One item is one message, so the report shows messages per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_TemplateDecode(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        // A new record each round, so building and destroying it is part of the time, as it is for
        // Message in the plain decoders.
        DMLRecord record;
        int n = record.FromBinary(reinterpret_cast<const uint8_t*>(s.templateBytes.data()),
                                  static_cast<uint32_t>(s.templateBytes.size()), &s.templ);
        // Keeps the compiler from treating the result as unused and dropping the work.
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawEncode(benchmark::State& state) {
    Setup& s = Shared();
    std::string out;
    for (auto _ : state) {
        s.record.ToBinary(out, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawDecode(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        DMLRecord record;
        // With no template, names and types have to come from the bytes themselves.
        int n = record.FromBinary(reinterpret_cast<const uint8_t*>(s.rawBytes.data()),
                                  static_cast<uint32_t>(s.rawBytes.size()), nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainTemplateEncode(benchmark::State& state) {
    Setup& s = Shared();
    std::string out;
    for (auto _ : state) {
        PlainTemplateEncode(s.message, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainTemplateDecode(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        Message m;
        // Reads the bytes that DMLRecord wrote, the same input as BM_TemplateDecode.
        bool ok = PlainTemplateDecode(s.templateBytes, m);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainRawEncode(benchmark::State& state) {
    Setup& s = Shared();
    std::string out;
    for (auto _ : state) {
        PlainRawEncode(s.message, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainRawDecode(benchmark::State& state) {
    Setup& s = Shared();
    for (auto _ : state) {
        Message m;
        bool ok = PlainRawDecode(s.rawBytes, m);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

// Registered in pairs, so each DMLRecord result stands right above its plain anchor in the report.
BENCHMARK(BM_TemplateEncode);
BENCHMARK(BM_PlainTemplateEncode);
BENCHMARK(BM_TemplateDecode);
BENCHMARK(BM_PlainTemplateDecode);
BENCHMARK(BM_RawEncode);
BENCHMARK(BM_PlainRawEncode);
BENCHMARK(BM_RawDecode);
BENCHMARK(BM_PlainRawDecode);

}  // namespace
