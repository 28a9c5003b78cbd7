// The record filters encrypting and decrypting 64 MiB handed over in chunks
// of 4 KiB, 64 KiB and 1 MiB, with the client's transmit records (256
// blocks, 4 KiB) and its receive records (4096 blocks, 64 KiB), beside raw
// Crypto++ GCM<AES> over the same bytes with the same record cutting: one key
// schedule, a counted initial vector per record instead of a freshly seeded
// pool. The difference between the two is what the filter adds, chiefly the
// per-record reseed from the operating system, which RecordVector times
// alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/randpool.h>
#include <cryptopp/secblock.h>

#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionEncryptFilter.h"
#include "Platform/QVNetwork/libSession/ThreadRandom.h"

namespace {

constexpr size_t kTotal = 64u << 20;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

const std::vector<uint8_t>& Plain() {
    static const std::vector<uint8_t> plain = [] {
        std::vector<uint8_t> bytes(kTotal);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
        return bytes;
    }();
    return plain;
}

// The encrypted stream of the 64 MiB with records of `blocks`.
std::vector<uint8_t> Stream(uint32_t blocks) {
    CountedRef<SessionEncryptFilter> filter(new SessionEncryptFilter(kKey, 16, kIv, 16, blocks));
    const uint8_t* out = nullptr;
    uint32_t length = 0;
    filter->Process(Plain().data(), static_cast<uint32_t>(kTotal), &out, &length);
    return std::vector<uint8_t>(out, out + length);
}

// Raw GCM with the filter's record cutting, the bytes handed over in chunks.
class RawRecords {
public:
    explicit RawRecords(uint32_t blocks) : m_record(blocks * 16) {
        m_encrypt.SetKeyWithIV(kKey, 16, kIv, 16);
        m_decrypt.SetKeyWithIV(kKey, 16, kIv, 16);
    }
    // Encrypts a chunk into `out` (room for its trailers); the output length.
    size_t Encrypt(const uint8_t* in, size_t n, uint8_t* out) {
        uint8_t* start = out;
        while (n > 0) {
            const size_t room = m_record - m_produced;
            const size_t count = n < room ? n : room;
            m_encrypt.ProcessData(out, in, count);
            out += count;
            in += count;
            n -= count;
            m_produced += count;
            if (m_produced == m_record) {
                m_encrypt.TruncatedFinal(out, 16);
                NextIv(out + 16);
                m_encrypt.Resynchronize(out + 16, 16);
                out += 32;
                m_produced = 0;
            }
        }
        return static_cast<size_t>(out - start);
    }
    // Decrypts a chunk of the stream in place; the plaintext length.
    size_t Decrypt(uint8_t* data, size_t n) {
        uint8_t* const start = data;
        uint8_t* out = data;
        while (n > 0) {
            if (m_position < m_record) {
                const size_t wanted = m_record - m_position;
                const size_t count = n < wanted ? n : wanted;
                m_decrypt.ProcessData(data, data, count);
                if (out != data) std::memmove(out, data, count);
                out += count;
                data += count;
                n -= count;
                m_position += count;
                continue;
            }
            const size_t at = m_position - m_record;
            const size_t count = n < 32 - at ? n : 32 - at;
            std::memcpy(m_trailer + at, data, count);
            data += count;
            n -= count;
            m_position += count;
            if (m_position == m_record + 32) {
                if (!m_decrypt.TruncatedVerify(m_trailer, 16)) std::abort();
                m_decrypt.Resynchronize(m_trailer + 16, 16);
                m_position = 0;
            }
        }
        return static_cast<size_t>(out - start);
    }

private:
    void NextIv(uint8_t* iv) {
        ++m_counter;
        std::memcpy(iv, kIv, 16);
        std::memcpy(iv, &m_counter, sizeof m_counter);
    }

    size_t m_record;
    size_t m_produced = 0;
    size_t m_position = 0;
    uint64_t m_counter = 0;
    uint8_t m_trailer[32] = {};
    CryptoPP::GCM<CryptoPP::AES>::Encryption m_encrypt;
    CryptoPP::GCM<CryptoPP::AES>::Decryption m_decrypt;
};

void EncryptFilter(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const uint32_t blocks = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t>& plain = Plain();
    CountedRef<SessionEncryptFilter> filter(new SessionEncryptFilter(kKey, 16, kIv, 16, blocks));
    for (auto _ : state) {
        for (size_t at = 0; at < kTotal; at += chunk) {
            const uint8_t* out = nullptr;
            uint32_t length = 0;
            filter->Process(plain.data() + at, static_cast<uint32_t>(chunk), &out, &length);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void EncryptRaw(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const uint32_t blocks = static_cast<uint32_t>(state.range(1));
    const std::vector<uint8_t>& plain = Plain();
    RawRecords raw(blocks);
    std::vector<uint8_t> out(chunk + 32 * (chunk / 64 + 2));
    for (auto _ : state) {
        for (size_t at = 0; at < kTotal; at += chunk) {
            benchmark::DoNotOptimize(raw.Encrypt(plain.data() + at, chunk, out.data()));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Decryption needs the stream fresh each pass (it is decrypted in place, as
// the framer does); the copy is not timed.
template <class Decrypt>
void DecryptLoop(benchmark::State& state, uint32_t blocks, Decrypt decrypt) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> stream = Stream(blocks);
    std::vector<uint8_t> work(stream.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), stream.data(), stream.size());
        state.ResumeTiming();
        decrypt(work, chunk);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void DecryptFilter(benchmark::State& state) {
    const uint32_t blocks = static_cast<uint32_t>(state.range(1));
    CountedRef<SessionDecryptFilter> filter;
    DecryptLoop(state, blocks, [&](std::vector<uint8_t>& work, size_t chunk) {
        filter.Assign(new SessionDecryptFilter(kKey, 16, kIv, 16, blocks));
        for (size_t at = 0; at < work.size(); at += chunk) {
            uint8_t* data = work.data() + at;
            uint32_t length = static_cast<uint32_t>(std::min(chunk, work.size() - at));
            filter->ProcessInPlace(&data, &length);
            benchmark::DoNotOptimize(data);
        }
    });
}

void DecryptRaw(benchmark::State& state) {
    const uint32_t blocks = static_cast<uint32_t>(state.range(1));
    DecryptLoop(state, blocks, [&](std::vector<uint8_t>& work, size_t chunk) {
        RawRecords raw(blocks);
        for (size_t at = 0; at < work.size(); at += chunk) {
            benchmark::DoNotOptimize(raw.Decrypt(work.data() + at, std::min(chunk, work.size() - at)));
        }
    });
}

// What the encrypt filter does at each record's end beyond raw GCM: a fresh
// pool seeded with 32 bytes of the operating system's source, one vector.
void RecordVector(benchmark::State& state) {
    uint8_t iv[16];
    for (auto _ : state) {
        CryptoPP::SecByteBlock seed(32);
        ReadOSRandomOrThrow(seed.data(), seed.size());
        CryptoPP::RandomPool pool;
        pool.IncorporateEntropy(seed.data(), seed.size());
        pool.GenerateBlock(iv, sizeof iv);
        benchmark::DoNotOptimize(iv);
    }
}

void Sizes(benchmark::internal::Benchmark* bench) {
    for (int64_t blocks : {256, 4096}) {
        for (int64_t chunk : {4 << 10, 64 << 10, 1 << 20}) bench->Args({chunk, blocks});
    }
    bench->ArgNames({"chunk", "blocks"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(EncryptFilter)->Apply(Sizes);
BENCHMARK(EncryptRaw)->Apply(Sizes);
BENCHMARK(DecryptFilter)->Apply(Sizes);
BENCHMARK(DecryptRaw)->Apply(Sizes);
BENCHMARK(RecordVector);

}  // namespace
