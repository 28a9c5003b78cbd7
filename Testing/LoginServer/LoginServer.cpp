/*
 * Plays the server side of a login: it decodes messages from client sessions, checks the proof
 * they carry and answers with the outcome scripted for the account. Each connection gets a
 * Session, which joins and decodes incoming bytes and passes the record to LoginServer::Handle,
 * where the account is found, a script step chosen and the reply sent through the same session.
 * Proofs and sealed text depend on the session's id and creation time, so both ends must use the
 * same values. Accounts, script positions and issued pass keys belong to the LoginServer and so
 * carry over from one connection to the next.
 */
#include "Testing/LoginServer/LoginServer.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "Core/Common/Utility/Cipher.h"
#include "Core/Common/Utility/Digest.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/CredentialPatterns.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"

namespace {

constexpr const char* kModules[] = {"BaseMessages", "ExtendedBaseMessages", "LoginMessages", "PatchMessages"};

// The digest is returned as base64 text, so a nested call hashes that text and not the raw digest
// bytes.
std::string Sha512Base64(const std::string& bytes) { return Sha512(bytes.data(), bytes.size()).GetDigestBase64(); }

}  // namespace

// One connection's server end: the offer as every ServerSession sends it
// (or an immediate close), and requests handed to the LoginServer.
class LoginServer::Session : public ServerSession {
public:
    Session(SessionServer& server, uint16_t id, LoginServer& owner) : ServerSession(server, id), m_owner(owner) {}

    // The values the offer carried, which the credentials depend on.
    uint32_t Seconds() const { return const_cast<Session*>(this)->GetSessionInfo().creationSeconds; }
    uint32_t Milliseconds() const { return const_cast<Session*>(this)->GetSessionInfo().creationMilliseconds; }
    // Joins the decimal numbers without separators or padding: id 7, seconds 1700000000 and
    // milliseconds 45 give "7170000000045". The client must build the same string, or neither its
    // client key nor its "PassKey3" will match.
    std::string SessionText() const {
        return std::to_string(Id()) + std::to_string(Seconds()) + std::to_string(Milliseconds());
    }

protected:
    void ConnectComplete() override {
        // Returning before the base class's ConnectComplete is what holds back the offer. With the
        // counter at 2, two connections close and the third proceeds.
        if (m_owner.m_closeOnConnect > 0) {
            --m_owner.m_closeOnConnect;
            CloseNow();
            return;
        }
        ServerSession::ConnectComplete();
    }
    void ProcessMessage(CountedRef<MsgBuffer>& message) override {
        std::vector<uint8_t> payload;
        // A message can arrive as a chain of buffers; the decoder takes one pointer and length, so
        // the parts are joined first.
        for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
            if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
        }
        DMLRecord request;
        if (m_owner.m_catalogue.MessageFromBinary(request, payload.data(), static_cast<uint32_t>(payload.size()),
                                                  255) < 0) {
            // A payload that does not decode gets no reply and does not appear in Requests().
            return;
        }
        m_owner.Handle(*this, request);
    }

private:
    LoginServer& m_owner;
};

LoginServer::LoginServer(const std::string& modulesFolder) : m_modulesFolder(modulesFolder) {}

LoginServer::~LoginServer() = default;

bool LoginServer::Start() {
    for (const char* module : kModules) {
        std::ifstream file(m_modulesFolder + "/" + module + ".xml", std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        const std::string text = bytes.str();
        // A missing file reads as empty text, so it fails here, before the server listens.
        if (text.empty() || !m_catalogue.LoadMessageModuleFromMemory(module, text.data(), text.size())) return false;
    }
    // Set before the server starts, so that the first connection already gets a Session. The
    // factory and its sessions refer to this object, which must stay in place while they exist.
    m_server.SetSessionFactory([this](SessionServer& server, uint16_t id) {
        return CountedRef<ServerSession>(new Session(server, id, *this));
    });
    return m_server.Start();
}

void LoginServer::AddAccount(const Account& account) {
    m_accounts.push_back(account);
    if (!account.passKey.empty()) m_issued.push_back(account.passKey);
}

// Both opens and seals: Handle passes it the client's "Rec1" to read it and a new pass key to hide
// it. The key is the fixed pattern with nine bytes replaced by session values, low byte first: an
// id of 258 puts 2, 1 and 0 at its three positions. Each call starts a new stream from the same
// IV, so no call depends on an earlier one.
std::string LoginServer::Seal(const std::string& text, const Session& session) const {
    uint8_t key[32];
    std::memcpy(key, credential_patterns::kSessionKeyPattern, sizeof key);
    const uint32_t id = session.Id();
    const uint32_t seconds = session.Seconds();
    const uint32_t millis = session.Milliseconds();
    for (int i = 0; i < 3; ++i) key[credential_patterns::kSessionIdPositions[i]] = static_cast<uint8_t>(id >> (8 * i));
    for (int i = 0; i < 4; ++i) key[credential_patterns::kSecondsPositions[i]] = static_cast<uint8_t>(seconds >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        key[credential_patterns::kMillisecondsPositions[i]] = static_cast<uint8_t>(millis >> (8 * i));
    }
    TwofishKey twofishKey(key, sizeof key);
    Twofish cipher;
    BlockCipherStream stream(cipher, twofishKey, credential_patterns::kSessionIvPattern);
    std::string out(text.size(), '\0');
    if (!text.empty()) stream.Process(text.data(), text.size(), out.data(), 0);
    return out;
}

std::string LoginServer::NewPassKey() {
    // A word without blanks; a counter keeps every key of a run apart.
    std::string key = "PK" + std::to_string(++m_passKeyCounter) + "-" + Md5::RandomHexDigest();
    m_issued.push_back(key);
    return key;
}

bool LoginServer::Reply(Session& session, DMLRecord& reply, const char* name) {
    std::string bytes;
    if (!m_catalogue.MessageToBinary(reply, name, bytes)) return false;
    return session.SendData(bytes.data(), static_cast<uint32_t>(bytes.size()), RemoteSession::kChannelTcp);
}

void LoginServer::Handle(Session& session, DMLRecord& request) {
    // Ends the silence left by an earlier kSilence step, whatever the new message is.
    session.SetSilent(false);
    Request seen;
    seen.message = m_catalogue.GetMessageName(request);
    seen.sessionId = session.Id();
    seen.fields = request;
    const bool authenticate = seen.message == "MSG_USER_AUTHEN_V3";
    if (!authenticate && seen.message != "MSG_USER_VALIDATE") {
        m_requests.push_back(seen);
        return;
    }

    const Account* account = nullptr;
    if (authenticate) {
        // "<session id> <user name> <client key>"; the name may hold blanks.
        const std::string text = Seal(request["Rec1"].ToStr(), session);
        // For "7 Jo Ann abc=" the blanks are at 1 and 8, so the name is the six characters from 2,
        // "Jo Ann". Base64 has no blanks, so the last one must precede the client key.
        const size_t first = text.find(' ');
        const size_t last = text.rfind(' ');
        if (first != std::string::npos && last > first) {
            seen.userName = text.substr(first + 1, last - first - 1);
            for (const Account& candidate : m_accounts) {
                if (candidate.name != seen.userName) continue;
                const std::string clientKey = Sha512Base64(Sha512Base64(candidate.password) + session.SessionText());
                if (text.substr(0, first) == std::to_string(session.Id()) && text.substr(last + 1) == clientKey) {
                    account = &candidate;
                }
            }
        }
        seen.credentialsValid = account != nullptr;
    } else {
        const uint64_t userId = request["UserID"].GetGID();
        const std::string passKey3 = request["PassKey3"].ToStr();
        for (const Account& candidate : m_accounts) {
            if (candidate.userId != userId) continue;
            for (const std::string& issued : m_issued) {
                // The client sends a hash, not the pass key, so each issued key is hashed with
                // this session's text and compared.
                if (Sha512Base64(issued + session.SessionText()) == passKey3) account = &candidate;
            }
        }
        seen.passKeyValid = account != nullptr;
    }
    // Recorded after the checks, so the flags are filled in, and before the reply, so silenced and
    // closed requests are listed too.
    m_requests.push_back(seen);

    DMLRecord reply;
    // A refusal returns before the script is consulted and uses up no step.
    if (account == nullptr) {
        reply["Error"].SetInt(HashStringId(authenticate ? "AuthenFailed" : "ValidateFailed"));
        Reply(session, reply, authenticate ? "MSG_USER_AUTHEN_RSP" : "MSG_USER_VALIDATE_RSP");
        return;
    }
    // Starts at 0 for a new name and is shared by authentications and validations. A script of two
    // steps runs as 0, 1, 1, 1; it must hold at least one step.
    size_t& next = m_nextStep[account->name];
    const Step step = account->script[std::min(next, account->script.size() - 1)];
    ++next;

    switch (step.action) {
    case Action::kSilence:
        session.SetSilent(true);
        return;
    case Action::kClose:
        session.CloseNow();
        return;
    case Action::kSuccess:
    case Action::kFtpCapped:
    // Differs from kSuccess only further down, where no "Rec1" is set.
    case Action::kNoPassKey:
        reply["Error"].SetInt(step.action == Action::kFtpCapped ? HashStringId("FtpCapped") : 0);
        break;
    case Action::kAccountBanned:
        reply["Error"].SetInt(HashStringId("AccountBanned"));
        reply["TimeStamp"].SetString(step.text);
        break;
    case Action::kMachineBanned:
        reply["Error"].SetInt(HashStringId("MachineBanned"));
        reply["TimeStamp"].SetString(step.text);
        break;
    case Action::kNoLogin:
        reply["Error"].SetInt(HashStringId("AISNoLogin"));
        break;
    case Action::kAuthenFailed:
        reply["Error"].SetInt(HashStringId("AuthenFailed"));
        reply["Reason"].SetString(step.text);
        break;
    case Action::kValidateFailed:
        reply["Error"].SetInt(HashStringId("ValidateFailed"));
        break;
    }
    reply["PayingUser"].SetUByte(account->paying ? 1 : 0);
    if (authenticate) {
        reply["UserID"].SetInt64(account->userId);
        if (step.action == Action::kSuccess || step.action == Action::kFtpCapped) {
            // The blank is sealed with the key but is not part of the copy in m_issued, which
            // later validations are compared with.
            reply["Rec1"].SetString(Seal(NewPassKey() + " ", session));
        }
    }
    Reply(session, reply, authenticate ? "MSG_USER_AUTHEN_RSP" : "MSG_USER_VALIDATE_RSP");
}
