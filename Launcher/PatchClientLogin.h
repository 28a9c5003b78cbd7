#pragma once
// PatchClientLogin: the launcher's client of the login server, a
// ClientSession.
//
// A run connects to the login server, waits for the session to be
// established, sends one request (MSG_USER_AUTHEN_V3 for a user name and
// password, or MSG_USER_VALIDATE for a pass key a previous launcher handed
// over), waits for the reply, disconnects and reports the outcome exactly
// once: OnLoginSuccessful, or OnLoginFailed with a reason (1 to 4 the
// session's connect failure, 5 no reply, 6 closed, 7 to 19 the server's
// refusals, 17 stopped by the user). Login states: 0 constructed,
// 1 connecting, 2 established (request sent), 3 stopping, 4 idle.
//
// Reconnections are the client's own: after an unrequested close one
// reconnection (reason 6 stands if that one closes too), after a reply
// time-out a resend once per process and then up to two reconnections per
// process (reason 5 after that). The session's own reconnect timer never
// adds attempts, and a finished run leaves none pending.
//
// Messages come from the catalogue (MessageManager::GetSingleton) with the
// modules "BaseMessages", "ExtendedBaseMessages", "LoginMessages" and
// "PatchMessages", loaded by Initialize through the process's resource
// manager; replies reach the handlers through the client's own
// EventDispatcher.
//
// Threads: the thread that built it (the launcher's main thread); all
// callbacks, timers and the stop indication run there. Passwords, pass keys
// and client keys are never logged. Reference counted like every session;
// a callback must not drop the last reference.

#include <cstdint>
#include <string>

#include "Core/Common/Utility/EventDispatcher/EventDispatcher.h"
#include "Launcher/MachineId.h"
#include "Platform/QVCommon/libKal/QVEvent.h"
#include "Platform/QVCommon/libKal/QVTimedEvent.h"
#include "Platform/QVCommon/libUtils/DataLayer/DMLRecord.h"
#include "Platform/QVNetwork/libSession/ClientSession.h"

class PatchClientConfig;

class PatchClientLogin : public ClientSession {
public:
    enum LoginState : uint32_t {
        kLoginConstructed = 0,
        kLoginConnecting = 1,
        kLoginEstablished = 2,
        kLoginStopping = 3,
        kLoginIdle = 4,
    };
    enum Reason : uint32_t {
        kReasonSuccess = 0,
        kReasonNoReply = 5,
        kReasonClosed = 6,
        kReasonAuthDown = 7,
        kReasonWrongNameOrPassword = 8,
        kReasonWrongPassKey = 9,
        kReasonAccountBanned = 10,
        kReasonAccountBannedUntil = 11,
        kReasonMachineBanned = 12,
        kReasonMachineBannedUntil = 13,
        kReasonFtpCapped = 14,
        kReasonAuthBanned = 15,
        kReasonQuarantined = 16,
        kReasonStopped = 17,
        kReasonNoLogin = 18,
        kReasonClientMismatch = 19,
    };
    static constexpr uint32_t kConnectTimeoutMs = 10000;
    static constexpr uint32_t kReconnectDelayMs = 1000;
    // The longest user name sent, in UTF-8 characters.
    static constexpr size_t kMaxUserNameCharacters = 319;

    PatchClientLogin();
    ~PatchClientLogin() override;

    // Copies the identity and the Steam id and loads the message modules;
    // allowed in states 0 and 4. False (with an ERRO line) otherwise or
    // when a module does not load.
    bool Initialize(const PatchClientConfig* config, const MachineId& machineId, uint64_t steamId);
    // "en-GB" is sent as "en-US".
    void SetLocale(const std::string& code);
    const MachineId& GetMachineId() const { return m_machineId; }
    const std::string& GetLocale() const { return m_locale; }
    // Starts a run; false (nothing started) in a state other than 4, for an
    // empty or invalid user name, or when the connection cannot start.
    bool AuthenticateUser(const std::string& host, uint16_t port, const std::string& userName,
                          const std::string& password, uint32_t timeoutMs);
    bool ValidateUser(const std::string& host, uint16_t port, uint64_t userId, const std::string& passKey,
                      uint32_t timeoutMs);
    // Ends a run in states 1 and 2 with reason 17; true at once otherwise.
    bool Stop();

    uint32_t GetLoginState() const { return m_loginState; }
    uint32_t GetReason() const { return m_reason; }

    // Outcome callbacks, on the client's thread.
    virtual void OnLoginSuccessful(uint64_t userId, const std::string& passKey, bool paying);
    virtual void OnLoginFailed(uint64_t userId, const std::string& passKey, uint32_t reason, uint32_t detailNumber,
                               const std::string& detailText);
    virtual void OnLoginConnected() {}

    // Reply handlers (registered under the catalogue's handler names).
    int MSG_UserAuthenRsp(DMLRecord& reply);
    int MSG_UserValidateRsp(DMLRecord& reply);
    int MSG_RawRecord(DMLRecord&) { return 0; }
    int MSG_RawText(DMLRecord&) { return 0; }

protected:
    void ConnectComplete() override;
    void ConnectFailed() override;
    void AppSessionEstablished() override;
    void AppProcessMessage(CountedRef<MsgBuffer>& message) override;
    bool AppCloseConnection() override;

private:
    bool ConnectServer(const std::string& host, uint16_t port, uint32_t timeoutMs);
    void BuildRequest(DMLRecord& request);
    bool SendLastRequest();
    void CommunicationError();
    // The stopping form of Stop: state 3 and disconnect.
    void StopRun();
    void SrvReplyTOHandler();
    void StopIndHandler();

    EventDispatcher m_dispatcher;
    EventHandlerList m_handlers{&m_dispatcher};
    QVTimedEvent m_replyTimer;
    QVCallbackEvent m_stopIndication;
    uint32_t m_loginState = kLoginConstructed;
    uint32_t m_mode = 0;  // 0 authenticate, 1 validate
    uint32_t m_reason = 0;
    uint32_t m_detailNumber = 0;
    std::string m_detailText;
    std::string m_userName;
    std::string m_password;
    uint64_t m_userId = 0;
    std::string m_passKey;
    uint32_t m_replyTimeout = 0;
    bool m_paying = false;
    std::string m_locale;
    MachineId m_machineId;
    uint64_t m_steamId = 0;
    std::string m_steamTicket;
    uint32_t m_reconnections = 0;
    uint32_t m_resends = 0;
    DMLRecord m_lastRequest;
    // Set while a reconnection of the client's own closes the connection
    // first, so that the close is not taken for a lost connection.
    bool m_closingToReconnect = false;
};

// The readers of the replies' texts, apart for tests and the fuzz target.
namespace login_reply {

// The seconds a "TimeStamp" text stands for: "forever" is 630720000; each
// run of digits is a number, times 86400, 3600 or 60 when "d", "h" or "m"
// follows; other characters are skipped. Saturates instead of overflowing.
uint64_t ReadBanSeconds(const std::string& text);
// The date a ban of `seconds` from `nowMs` (milliseconds since 1970) ends,
// in local time as "%B %d, %Y %I:%M %p"; empty for a ban more than
// 315360000 seconds away (no end shown).
std::string BanEndText(uint64_t seconds, uint64_t nowMs);

}  // namespace login_reply
