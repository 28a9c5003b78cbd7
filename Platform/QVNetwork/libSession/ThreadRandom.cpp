#include "Platform/QVNetwork/libSession/ThreadRandom.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include <cryptopp/osrng.h>
#include <cryptopp/randpool.h>
#include <cryptopp/secblock.h>

#include "Platform/QVCommon/libKal/QVPerThreadData.h"

namespace {

constexpr size_t kSeedBytes = 32;

// The kernel's non-blocking source (the one behind /dev/urandom), read with
// getrandom: one system call for a seed, where opening the device costs three.
// A request of up to 256 bytes is never cut short once the pool is ready;
// longer ones are read in turns.
bool SystemRandom(uint8_t* output, size_t size) {
    while (size > 0) {
        ssize_t got = getrandom(output, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        output += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

std::atomic<OSRandomSource> g_osSource{nullptr};

// The thread's generator. The kind tag names the generator it holds; there
// is one kind.
struct ThreadRandom {
    enum Kind : uint32_t { kRandomPool = 1 };
    uint32_t kind = kRandomPool;
    CryptoPP::RandomPool pool;
};

class ThreadRandomSlot : public QVPerThreadData<ThreadRandom> {
public:
    ThreadRandomSlot() : QVPerThreadData<ThreadRandom>("PTD RNG") {}

protected:
    // Null when the operating system's source fails: no generator without
    // real entropy.
    ThreadRandom* Create() override {
        CryptoPP::SecByteBlock seed(kSeedBytes);
        if (!ReadOSRandom(seed.data(), seed.size())) return nullptr;
        auto random = std::make_unique<ThreadRandom>();
        random->pool.IncorporateEntropy(seed.data(), seed.size());
        return random.release();
    }
};

ThreadRandomSlot& Slot() {
    static auto* slot = new ThreadRandomSlot;
    return *slot;
}

}  // namespace

bool ReadOSRandom(uint8_t* output, size_t size) {
    OSRandomSource source = g_osSource.load(std::memory_order_acquire);
    return source != nullptr ? source(output, size) : SystemRandom(output, size);
}

OSRandomSource SetOSRandomSource(OSRandomSource source) { return g_osSource.exchange(source); }

void ReadOSRandomOrThrow(uint8_t* output, size_t size) {
    if (!ReadOSRandom(output, size)) {
        throw CryptoPP::OS_RNG_Err("the operating system's random source failed");
    }
}

CryptoPP::RandomNumberGenerator& GetThreadRandom() {
    ThreadRandom* random = Slot().Peek();
    if (random == nullptr) random = Slot().Get().get();
    if (random == nullptr) throw CryptoPP::OS_RNG_Err("no random generator for this thread");
    if (random->kind != ThreadRandom::kRandomPool) throw CryptoPP::NotImplemented("Not Implemented");
    return random->pool;
}

uint32_t RandomWord32(uint32_t minimum, uint32_t maximum) { return GetThreadRandom().GenerateWord32(minimum, maximum); }
