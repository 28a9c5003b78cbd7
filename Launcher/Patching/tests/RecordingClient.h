/*
 * Gives the download tests a client that turns callbacks into a list they can search, plus helpers
 * for file contents and checksums. A test opens, fills and starts the client, then calls Pump,
 * which runs the current thread's loop until a condition such as allProcessed > 0 holds. The
 * overrides append one ClientEvent per file callback, and failures and interruptions then take
 * their return value from action. The list and the counter have no lock, so callbacks must not run
 * at the same time as the test's reads.
 */
#pragma once
// A download client for tests: it records every callback with the request's
// counters and answers failures and interruptions with a scripted action.

#include <functional>
#include <string>
#include <vector>

#include "Core/Common/Utility/Hash.h"
#include "Launcher/Patching/QVHttpFileClient.h"
#include "Platform/QVCommon/libKal/QVThread.h"
#include "Testing/Support/WaitFor.h"

namespace qvtest {

// File contents that differ per seed and have no short period.
inline std::string Pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    // The factor 131 alone would repeat after 256 bytes; i / 97 shifts the sequence every 97
    // bytes. With seed 1 the first bytes are 7, 138 and 13. Seeds that differ by a multiple of 256
    // give the same contents.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 97) & 0xFF);
    return data;
}

inline uint32_t Crc(const std::string& data) { return Crc32Update(data.data(), data.size(), 0); }

// Fields a callback does not supply keep their zeros, so a 0 here can also mean "not reported by
// this kind of event".
struct ClientEvent {
    std::string name;  // "started", "skipped", "interrupted", "progress", "downloaded", "failed"
    std::string source;
    std::string target;
    uint32_t code = 0;  // failure code, or the kind of a download
    uint32_t bytes = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint32_t counters[4] = {0, 0, 0, 0};  // connection, transfer, file, verification
    uint32_t nameHash = 0;
};

class RecordingClient : public QVHttpFileClient {
public:
    using QVHttpFileClient::QVHttpFileClient;
    // Stops while the members below still exist and virtual calls still reach this class; once
    // this destructor is done, both are gone.
    ~RecordingClient() override { Stop(); }

    std::vector<ClientEvent> events;
    int allProcessed = 0;
    // The answer to failures and interruptions; UA_STOP unless a test says.
    std::function<int(const ClientEvent&)> action = [](const ClientEvent&) { return UA_STOP; };

    std::vector<ClientEvent> Named(const std::string& name) const {
        std::vector<ClientEvent> found;
        for (const ClientEvent& e : events) {
            if (e.name == name) found.push_back(e);
        }
        return found;
    }

    // Runs the owner's loop until the condition holds.
    static bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDefaultTimeout) {
        return PumpUntil([] { QVThread::Current()->RunOnce(false, false); }, condition, timeout);
    }

protected:
    void OnFileDownloadStarted(const char* source, const char* target, uint32_t nameHash) override {
        events.push_back(Event("started", source, target, nameHash));
    }
    void OnFileDownloadSkipped(const char* source, const char* target, uint32_t bytes, uint32_t crc, uint32_t,
                               uint32_t, uint32_t nameHash) override {
        ClientEvent e = Event("skipped", source, target, nameHash);
        e.bytes = bytes;
        e.crc = crc;
        events.push_back(e);
    }
    int OnFileDownloadInterrupted(const char* source, const char* target, uint32_t bytes, uint32_t size,
                                  uint32_t nameHash) override {
        ClientEvent e = Event("interrupted", source, target, nameHash);
        e.bytes = bytes;
        e.size = size;
        // Recorded before action runs, so an action that counts events finds the current one
        // included. It is handed the local e, which stays valid even if the list grows.
        events.push_back(e);
        return action(e);
    }
    void OnFileDownloadProgress(const char* source, const char* target, uint32_t bytes, uint32_t size,
                                uint32_t nameHash) override {
        ClientEvent e = Event("progress", source, target, nameHash);
        e.bytes = bytes;
        e.size = size;
        events.push_back(e);
    }
    int OnFileDownloaded(const char* source, const char* target, uint32_t kind, uint32_t bytes, uint32_t crc,
                         uint32_t, uint32_t, uint32_t, uint32_t nameHash) override {
        ClientEvent e = Event("downloaded", source, target, nameHash);
        e.code = kind;
        e.bytes = bytes;
        e.crc = crc;
        events.push_back(e);
        return 0;
    }
    int OnFileDownloadFailed(uint32_t code, const char* source, const char* target, uint32_t bytes, uint32_t size,
                             uint32_t connection, uint32_t transfer, uint32_t file, uint32_t verification,
                             uint32_t nameHash) override {
        ClientEvent e = Event("failed", source, target, nameHash);
        e.code = code;
        e.bytes = bytes;
        e.size = size;
        e.counters[0] = connection;
        e.counters[1] = transfer;
        e.counters[2] = file;
        e.counters[3] = verification;
        events.push_back(e);
        return action(e);
    }
    void OnAllFilesProcessed() override { ++allProcessed; }

private:
    // Source and target must not be null, since they are assigned to std::string.
    static ClientEvent Event(const char* name, const char* source, const char* target, uint32_t nameHash) {
        ClientEvent e;
        e.name = name;
        e.source = source;
        e.target = target;
        e.nameHash = nameHash;
        return e;
    }
};

}  // namespace qvtest
