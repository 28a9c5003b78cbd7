#pragma once
// LoginServer: a scripted login server for tests, on SessionServer.
//
// It holds accounts (name, password, user id, paying flag, pass key) and
// answers MSG_USER_AUTHEN_V3 and MSG_USER_VALIDATE from each account's
// script, one step per request (the last step repeats). It opens "Rec1"
// with the credential patterns of the launcher and checks the client key
// with SHA-512 of its own, seals a fresh pass key into each accepted
// authentication's "Rec1", and checks "PassKey3" against the pass keys it
// issued. A request whose credentials do not check is refused ("AuthenFailed"
// or "ValidateFailed") whatever the script says.
//
// Its catalogue is private (the four message modules read from a folder),
// so a client's global catalogue in the same process is left alone. It
// records every request and counts every accepted connection.
//
// Threads: Start binds it to the calling thread's loop; it is used on that
// thread only (tests drive client and server with one loop).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Testing/SessionServer/SessionServer.h"

class LoginServer {
public:
    enum class Action {
        kSuccess,         // Error 0 and a sealed pass key
        kFtpCapped,       // "FtpCapped" and a sealed pass key
        kNoPassKey,       // Error 0 with an empty "Rec1"
        kAccountBanned,   // "AccountBanned" with the step's text as "TimeStamp"
        kMachineBanned,   // "MachineBanned" likewise
        kNoLogin,         // "AISNoLogin"
        kAuthenFailed,    // "AuthenFailed" with the step's text as "Reason"
        kValidateFailed,  // "ValidateFailed"
        kSilence,         // no reply, and the session silent until the next request
        kClose,           // the connection closed at once
    };
    struct Step {
        Action action = Action::kSuccess;
        std::string text;
    };
    struct Account {
        std::string name;
        std::string password;
        uint64_t userId = 0;
        bool paying = false;
        // A pass key issued before (for validations); may be empty.
        std::string passKey;
        std::vector<Step> script{{Action::kSuccess, ""}};
    };
    // One request as the server saw it.
    struct Request {
        std::string message;
        uint16_t sessionId = 0;
        DMLRecord fields;
        // Authentication: the user name read from "Rec1" (between the first
        // and the last blank) and whether session id and client key checked.
        std::string userName;
        bool credentialsValid = false;
        // Validation: whether "PassKey3" matched an issued pass key.
        bool passKeyValid = false;
    };

    // Reads the message modules from `modulesFolder`.
    explicit LoginServer(const std::string& modulesFolder);
    ~LoginServer();
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    // Loads the catalogue and starts listening; false when either fails.
    bool Start();
    uint16_t Port() const { return m_server.TcpPort(); }
    void AddAccount(const Account& account);
    // The next `count` connections are closed as soon as they come up,
    // before the session offer.
    void CloseNextConnections(int count) { m_closeOnConnect = count; }

    size_t AcceptCount() const { return m_server.SessionCount(); }
    const std::vector<Request>& Requests() const { return m_requests; }
    // The pass keys handed out, in order.
    const std::vector<std::string>& IssuedPassKeys() const { return m_issued; }
    SessionServer& Sessions() { return m_server; }

private:
    class Session;
    friend class Session;

    // Answers one decoded request on `session`.
    void Handle(Session& session, DMLRecord& request);
    std::string Seal(const std::string& text, const Session& session) const;
    std::string NewPassKey();
    bool Reply(Session& session, DMLRecord& reply, const char* name);

    std::string m_modulesFolder;
    MessageManager m_catalogue{MessageManager::InstanceScope::kPrivate};
    SessionServer m_server;
    std::vector<Account> m_accounts;
    std::map<std::string, size_t> m_nextStep;  // by account name
    std::vector<Request> m_requests;
    std::vector<std::string> m_issued;
    int m_closeOnConnect = 0;
    uint32_t m_passKeyCounter = 0;
};
