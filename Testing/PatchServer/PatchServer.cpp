/*
 * Answers patch requests in tests from scripted state. Start loads the message catalogue and has
 * the session server build a Session for each connection. A Session joins and decodes incoming
 * messages, queues them until its client has accepted, then passes them to PatchServer::Handle,
 * which records each one and replies, closes or stays silent. The lists, the version reply, the
 * request log and the close counters live in the PatchServer, so all connections share them.
 */
#include "Testing/PatchServer/PatchServer.h"

#include <fstream>
#include <sstream>

#include "Core/Common/Utility/Hash.h"

namespace {

// Each name serves twice in Start: as the file's stem ("BaseMessages" reads BaseMessages.xml) and
// as the module name given to the catalogue.
constexpr const char* kModules[] = {"BaseMessages", "ExtendedBaseMessages", "PatchMessages"};

// A file that can't be opened gives an empty string, just like an empty file; both callers treat
// that as failure. Binary mode keeps the size and CRC true to the bytes on disk.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace

// One connection's server end: the offer as every ServerSession sends it (or
// an immediate close); requests go to the PatchServer once the accept came.
class PatchServer::Session : public ServerSession {
public:
    Session(SessionServer& server, uint16_t id, PatchServer& owner) : ServerSession(server, id), m_owner(owner) {}

protected:
    void ConnectComplete() override {
        // The counter belongs to the owner, so it runs across connections: with 2 set, the next
        // two close here without an offer and the third goes on.
        if (m_owner.m_closeOnConnect > 0) {
            --m_owner.m_closeOnConnect;
            CloseNow();
            return;
        }
        ServerSession::ConnectComplete();
    }
    bool ProcessControlMessage(CountedRef<MsgBuffer>& message) override {
        const bool result = ServerSession::ProcessControlMessage(message);
        // The base call must come first, since it may be what turns IsAccepted true; requests that
        // came early are then answered at once. With an empty queue this does nothing.
        if (IsAccepted()) HandleWaiting();
        return result;
    }
    void ProcessMessage(CountedRef<MsgBuffer>& message) override {
        std::vector<uint8_t> payload;
        // A message may span a chain of buffers, so the parts are joined before decoding; parts
        // without data are skipped.
        for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
            if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
        }
        DMLRecord request;
        if (m_owner.m_catalogue.MessageFromBinary(request, payload.data(), static_cast<uint32_t>(payload.size()),
                                                  255) < 0) {
            // A message that fails to decode is dropped before Handle, so it never shows in
            // Requests().
            return;
        }
        m_waiting.push_back(request);
        if (IsAccepted()) HandleWaiting();
    }

private:
    void HandleWaiting() {
        std::vector<DMLRecord> waiting;
        // Emptying the member first means a nested call can't handle a request twice or change the
        // vector being walked.
        waiting.swap(m_waiting);
        for (DMLRecord& request : waiting) m_owner.Handle(*this, request);
    }

    PatchServer& m_owner;
    std::vector<DMLRecord> m_waiting;
};

PatchServer::PatchServer(std::string modulesFolder) : m_modulesFolder(std::move(modulesFolder)) {}

PatchServer::~PatchServer() = default;

bool PatchServer::Start() {
    for (const char* module : kModules) {
        const std::string text = ReadFile(m_modulesFolder + "/" + module + ".xml");
        if (text.empty() || !m_catalogue.LoadMessageModuleFromMemory(module, text.data(), text.size())) return false;
    }
    // Set before the server starts, so that the first connection already gets a Session.
    m_server.SetSessionFactory([this](SessionServer& server, uint16_t id) {
        return CountedRef<ServerSession>(new Session(server, id, *this));
    });
    return m_server.Start();
}

bool PatchServer::SetListFromTree(const std::string& locale, const std::string& folder,
                                  const std::string& listFileName, const std::string& urlPrefix, uint32_t version,
                                  uint32_t listFileType) {
    // Size and CRC are taken now; a later change to the file needs another call. On failure the
    // locale keeps any list it had.
    const std::string bytes = ReadFile(folder + "/" + listFileName);
    if (bytes.empty()) return false;
    ListReply reply;
    reply.urlPrefix = urlPrefix;
    reply.listFileName = listFileName;
    reply.listFileUrl = urlPrefix + "/" + listFileName;
    reply.listFileSize = static_cast<uint32_t>(bytes.size());
    reply.listFileCrc = Crc32Update(bytes.data(), bytes.size(), 0);
    reply.latestVersion = version;
    reply.listFileType = listFileType;
    m_lists[locale] = reply;
    return true;
}

size_t PatchServer::RequestCount(const std::string& message) const {
    size_t count = 0;
    for (const Request& request : m_requests) count += request.message == message ? 1 : 0;
    return count;
}

bool PatchServer::Reply(Session& session, DMLRecord& reply, const char* name) {
    std::string bytes;
    if (!m_catalogue.MessageToBinary(reply, name, bytes)) return false;
    return session.SendData(bytes.data(), static_cast<uint32_t>(bytes.size()), RemoteSession::kChannelTcp);
}

void PatchServer::Handle(Session& session, DMLRecord& request) {
    Request seen;
    seen.message = m_catalogue.GetMessageName(request);
    seen.sessionId = session.Id();
    seen.fields = request;
    // Recorded before the scripts apply, so RequestCount includes requests that were ignored or
    // closed on.
    m_requests.push_back(seen);
    // Silence wins over closing: a silent request doesn't use up m_closeOnRequest.
    if (m_silent) return;
    if (m_closeOnRequest > 0) {
        --m_closeOnRequest;
        session.CloseNow();
        return;
    }
    DMLRecord reply;
    if (seen.message == "MSG_LATEST_FILE_LIST_V2") {
        const std::string locale = request["Locale"].ToStr();
        auto found = m_lists.find(locale);
        if (found == m_lists.end()) {
            reply["Locale"].SetString(std::string("ERROR1"));
        } else {
            const ListReply& list = found->second;
            reply["Locale"].SetString(locale);
            reply["URLPrefix"].SetString(list.urlPrefix);
            reply["URLSuffix"].SetString(list.urlSuffix);
            reply["ListFileName"].SetString(list.listFileName);
            reply["ListFileURL"].SetString(list.listFileUrl);
            reply["ListFileSize"].SetUInt(list.listFileSize);
            reply["ListFileCRC"].SetUInt(list.listFileCrc);
            reply["LatestVersion"].SetUInt(list.latestVersion);
            reply["ListFileType"].SetUInt(list.listFileType);
        }
        Reply(session, reply, "MSG_LATEST_FILE_LIST_V2");
    } else if (seen.message == "MSG_NEXT_VERSION") {
        reply["PkgName"].SetString(m_version.pkgName.empty() ? request["PkgName"].ToStr() : m_version.pkgName);
        reply["Version"].SetUInt(m_version.version);
        reply["FileType"].SetUInt(m_version.fileType);
        Reply(session, reply, "MSG_NEXT_VERSION");
    }
}
