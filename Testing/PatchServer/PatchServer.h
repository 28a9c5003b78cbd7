#pragma once
// PatchServer: a scripted patch server for tests, on SessionServer.
//
// It answers MSG_LATEST_FILE_LIST_V2 with the description of a latest file
// list served over HTTP, per locale ("ERROR1" as the Locale of the reply for
// a locale it lacks), and MSG_NEXT_VERSION with a version. Scripts: silence
// (requests get no answer), closing the connection in place of the next
// answers, and closing the next connections as soon as they come up. It
// records every request.
//
// A client may ask before it has accepted the session offer; a server
// session sends nothing between its offer and the accept, so an answer
// waits until the accept arrived.
//
// Its catalogue is private (the message modules read from a folder), so a
// client's global catalogue in the same process is left alone.
//
// Threads: Start binds it to the calling thread's loop; it is used on that
// thread only (tests drive client and server with one loop).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Testing/SessionServer/SessionServer.h"

class PatchServer {
public:
    // What a list reply says.
    struct ListReply {
        std::string urlPrefix;
        std::string urlSuffix;
        std::string listFileName;
        std::string listFileUrl;
        uint32_t listFileSize = 0;
        uint32_t listFileCrc = 0;
        uint32_t latestVersion = 0;
        uint32_t listFileType = 2;
    };
    // What a version reply says.
    struct VersionReply {
        std::string pkgName;  // empty: the package asked for
        uint32_t version = 0;
        uint32_t fileType = 0;
    };
    // One request as the server saw it.
    struct Request {
        std::string message;
        uint16_t sessionId = 0;
        DMLRecord fields;
    };

    // Reads the message modules from `modulesFolder`.
    explicit PatchServer(std::string modulesFolder);
    ~PatchServer();
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;

    // Loads the catalogue and starts listening; false when either fails.
    bool Start();
    uint16_t Port() const { return m_server.TcpPort(); }

    // The list of a locale.
    void SetList(const std::string& locale, const ListReply& reply) { m_lists[locale] = reply; }
    // The list of a locale from a server tree: the list file `listFileName`
    // in `folder`, served below `urlPrefix` (its size and CRC read from the
    // file). False when the file can't be read.
    bool SetListFromTree(const std::string& locale, const std::string& folder, const std::string& listFileName,
                         const std::string& urlPrefix, uint32_t version, uint32_t listFileType);
    void SetVersionReply(const VersionReply& reply) { m_version = reply; }

    // Scripts.
    void SetSilent(bool silent) { m_silent = silent; }
    // The next `count` requests are answered by closing the connection.
    void CloseOnNextRequests(int count) { m_closeOnRequest = count; }
    // The next `count` connections are closed as soon as they come up.
    void CloseNextConnections(int count) { m_closeOnConnect = count; }

    size_t AcceptCount() const { return m_server.SessionCount(); }
    const std::vector<Request>& Requests() const { return m_requests; }
    size_t RequestCount(const std::string& message) const;
    SessionServer& Sessions() { return m_server; }

private:
    class Session;
    friend class Session;

    void Handle(Session& session, DMLRecord& request);
    bool Reply(Session& session, DMLRecord& reply, const char* name);

    std::string m_modulesFolder;
    MessageManager m_catalogue{MessageManager::InstanceScope::kPrivate};
    SessionServer m_server;
    std::map<std::string, ListReply> m_lists;
    VersionReply m_version;
    std::vector<Request> m_requests;
    bool m_silent = false;
    int m_closeOnRequest = 0;
    int m_closeOnConnect = 0;
};
