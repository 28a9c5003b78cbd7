#include "Platform/QVNetwork/libSession/SessionKeyStore.h"

#include <atomic>

namespace {

class EmptyKeyStore : public SessionKeyStore {
public:
    bool HasKeys() const override { return false; }
    uint32_t EntryCount() const override { return 0; }
    bool GetEntry(uint8_t, std::vector<uint8_t>*, uint8_t*) const override { return false; }
};

const EmptyKeyStore g_emptyStore;
std::atomic<const SessionKeyStore*> g_serverStore{nullptr};
std::atomic<const SessionKeyStore*> g_clientStore{nullptr};

const SessionKeyStore& OrEmpty(const SessionKeyStore* store) { return store != nullptr ? *store : g_emptyStore; }

}  // namespace

void SessionKeyStore::Reset() {
    g_serverStore.store(nullptr);
    g_clientStore.store(nullptr);
}

const SessionKeyStore& ServerKeyStore() { return OrEmpty(g_serverStore.load()); }
const SessionKeyStore& ClientKeyStore() { return OrEmpty(g_clientStore.load()); }
