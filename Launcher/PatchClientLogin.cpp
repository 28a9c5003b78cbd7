/*
 * Runs one login at a time against the login server, either with name and password or with a user
 * id and passkey. A run connects, waits for the session, sends a request keyed to that session and
 * waits for the reply under a timer. The reply handlers, failures and Stop record a reason and
 * lead to the stop indication, whose handler alone returns the client to idle and reports the
 * result. Timeouts and lost connections are first met with a resend or a limited number of
 * reconnections. m_loginState decides whether a callback belongs to the current run, and
 * Initialize must succeed before the first one.
 */
#include "Launcher/PatchClientLogin.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "Core/Common/MessageManager/MessageManager.h"
#include "Core/Common/Utility/Encoding.h"
#include "Core/Common/Utility/Hash.h"
#include "Launcher/Credentials.h"
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Platform/QVNetwork/libSession/SessionInfo.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

constexpr char kCategory[] = "CORE_PATCH_CLNT";
constexpr char kLoginCategory[] = "LOGIN";
// Deliberately above kLongestShownBanSeconds, so that BanEndText gives no date for a ban that
// lasts "forever".
constexpr uint64_t kForeverSeconds = 630720000;
// This is 3650 days of 86400 seconds; a longer ban is reported without an end date.
constexpr uint64_t kLongestShownBanSeconds = 315360000;
// Far beyond any ban that shows a date, and far from overflowing.
constexpr uint64_t kSaturatedSeconds = uint64_t{1} << 60;

// The string-ID hashes the replies' "Error" is compared with.
struct ErrorHashes {
    int accountBanned = HashStringId("AccountBanned");
    int machineBanned = HashStringId("MachineBanned");
    int ftpCapped = HashStringId("FtpCapped");
    int aisNoLogin = HashStringId("AISNoLogin");
    int authenFailed = HashStringId("AuthenFailed");
    int validateFailed = HashStringId("ValidateFailed");
};

// The hashes are computed on the first call and kept. The constructor makes that call, so they are
// ready before any reply arrives.
const ErrorHashes& Hashes() {
    static const ErrorHashes hashes;
    return hashes;
}

// The field's text, or empty when the reply lacks it.
std::string TextField(DMLRecord& reply, const char* name) {
    DMLField* field = reply.GetField(name);
    return field != nullptr ? field->ToStr() : std::string();
}

// A missing number reads as 0, so a reply without "PayingUser" counts as one from a user who
// doesn't pay.
int32_t IntField(DMLRecord& reply, const char* name) {
    DMLField* field = reply.GetField(name);
    return field != nullptr ? field->GetInt() : 0;
}

// The hardware address as a big-endian number; 0 when it cannot be read.
uint64_t MachineAddress() {
    uint8_t mac[6] = {};
    int32_t error = 0;
    if (QV_OS::GetMacAddress(mac, &error) != 0) return 0;
    uint64_t value = 0;
    // The first byte ends up highest: 00 1A 2B 3C 4D 5E becomes 0x1A2B3C4D5E, and the upper 16
    // bits stay 0.
    for (uint8_t byte : mac) value = (value << 8) | byte;
    return value;
}

}  // namespace

namespace login_reply {

// Adds up each number in the text, weighted by the letter right after it, and skips everything
// else. "1d 2h" gives 86400 + 7200 = 93600; a text without digits gives 0.
uint64_t ReadBanSeconds(const std::string& text) {
    if (text == "forever") return kForeverSeconds;
    uint64_t total = 0;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        uint64_t number = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // The bound is tested before multiplying: a number below 2^60 times 10 plus 9 still
            // fits in 64 bits. Once the bound is reached the number stays there while its
            // remaining digits are consumed.
            number = number >= kSaturatedSeconds ? kSaturatedSeconds : number * 10 + static_cast<uint64_t>(text[at] - '0');
            ++at;
        }
        // A number followed by no letter or by an unknown one counts as seconds, so "90" is 90.
        // The letter itself is skipped as a non-digit in the next round.
        uint64_t unit = 1;
        if (at < text.size()) {
            if (text[at] == 'd') unit = 86400;
            else if (text[at] == 'h') unit = 3600;
            else if (text[at] == 'm') unit = 60;
        }
        // Comparing with the quotient avoids computing a product that could overflow. For days the
        // cut is at 2^60 / 86400.
        number = number >= kSaturatedSeconds / unit ? kSaturatedSeconds : number * unit;
        total = total + number >= kSaturatedSeconds ? kSaturatedSeconds : total + number;
    }
    return total;
}

// Gives the local date and time at which the ban ends, or an empty text when there is none to
// show; MSG_UserValidateRsp takes empty as a ban without a date. The bound on the seconds is
// checked first, which also keeps the sum below small.
std::string BanEndText(uint64_t seconds, uint64_t nowMs) {
    if (seconds > kLongestShownBanSeconds) return std::string();
    const time_t end = static_cast<time_t>(nowMs / 1000 + seconds);
    struct tm local {};
    if (localtime_r(&end, &local) == nullptr) return std::string();
    char text[256];
    // strftime returns 0 when the text doesn't fit, which gives an empty string and not an
    // undefined buffer.
    size_t length = std::strftime(text, sizeof text, "%B %d, %Y %I:%M %p", &local);
    return std::string(text, length);
}

}  // namespace login_reply

PatchClientLogin::PatchClientLogin()
    : ClientSession(10000, 0),
      m_replyTimer(this, QVCallbackEvent::Method<&PatchClientLogin::SrvReplyTOHandler>, "login reply"),
      m_stopIndication(this, QVCallbackEvent::Method<&PatchClientLogin::StopIndHandler>, "login stop") {
    SetConnectTimeout(kConnectTimeoutMs);
    SetReconnectDelay(kReconnectDelayMs);
    m_handlers.RegisterHandler("MSG_UserAuthenRsp", this, &PatchClientLogin::MSG_UserAuthenRsp, "PatchClientLogin");
    m_handlers.RegisterHandler("MSG_UserValidateRsp", this, &PatchClientLogin::MSG_UserValidateRsp,
                               "PatchClientLogin");
    m_handlers.RegisterHandler("MSG_RawRecord", this, &PatchClientLogin::MSG_RawRecord, "PatchClientLogin");
    m_handlers.RegisterHandler("MSG_RawText", this, &PatchClientLogin::MSG_RawText, "PatchClientLogin");
    Hashes();
}

// The timer and the indication call back into this object, so both are cancelled before its
// members go away.
PatchClientLogin::~PatchClientLogin() {
    m_replyTimer.Cancel();
    m_stopIndication.Cancel();
    CancelReconnect();
}

// Allowed before the first run and between runs, but not during one. When it fails on a new client
// the state stays kLoginConstructed, and AuthenticateUser and ValidateUser go on refusing.
bool PatchClientLogin::Initialize(const PatchClientConfig*, const MachineId& machineId, uint64_t steamId) {
    static constexpr char kPlace[] = "PatchClientLogin::Initialize";
    if (m_loginState != kLoginConstructed && m_loginState != kLoginIdle) {
        QV_LOG(LL_Error, kCategory, kPlace, "Unable to initialize PatchClientLogin: Invalid state");
        return false;
    }
    m_machineId = machineId;
    if (m_machineId.GetId().empty()) {
        // An empty machine id is logged but doesn't stop the set-up; the requests then carry an
        // empty "PatchClientID".
        QV_LOG(LL_Error, kCategory, kPlace, "Failed to initialize PatchClientID");
    }
    m_steamId = steamId;
    MessageManager& catalogue = MessageManager::GetSingleton();
    for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "LoginMessages", "PatchMessages"}) {
        if (!catalogue.LoadMessageModule(module)) {
            QV_LOG(LL_Error, kCategory, kPlace, "Unable to initialize PatchClientLogin: Fail to load message modules");
            return false;
        }
    }
    m_loginState = kLoginIdle;
    return true;
}

void PatchClientLogin::SetLocale(const std::string& code) { m_locale = code == "en-GB" ? "en-US" : code; }

// A true result only means that the connection attempt has started; the outcome comes later
// through OnLoginSuccessful or OnLoginFailed. After a false result neither is called for this
// attempt.
bool PatchClientLogin::AuthenticateUser(const std::string& host, uint16_t port, const std::string& userName,
                                        const std::string& password, uint32_t timeoutMs) {
    static constexpr char kPlace[] = "PatchClientLogin::AuthenticateUser";
    if (m_loginState != kLoginIdle || userName.empty()) {
        QV_LOG(LL_Error, kCategory, kPlace, "Unable to authenticate user: Invalid login state or username is missing");
        return false;
    }
    // The name is checked before connecting, so that a refused name starts
    // nothing.
    size_t characters = 0;
    if (!Utf8Length(userName, &characters)) {
        QV_LOG(LL_Status, kCategory, kPlace, "Username was corrupted when converted to UTF-8");
        return false;
    }
    std::string sent = userName;
    // The limit counts characters and not bytes, so a name in a multi-byte script may be longer
    // than 320 bytes and still go out whole.
    if (characters > kMaxUserNameCharacters) {
        QV_LOG(LL_Status, kCategory, kPlace,
               "Username is longer than account limit of 320 characters, truncating to 320.");
        sent = Utf8Substring(userName, 0, kMaxUserNameCharacters);
    }
    if (!ConnectServer(host, port, timeoutMs)) {
        QV_LOG(LL_Status, kCategory, kPlace, "Unable to authenticate user: Fail to connect to the login server");
        return false;
    }
    // These fields are set after the connect has started and are read by ConnectComplete and
    // BuildRequest. This relies on the session calling back only after StartConnect has returned.
    m_userName = sent;
    m_mode = 0;
    m_reason = 0;
    m_password = password;
    m_replyTimeout = timeoutMs;
    return true;
}

// Works like AuthenticateUser but proves the user with the id and passkey that an earlier login
// handed out.
bool PatchClientLogin::ValidateUser(const std::string& host, uint16_t port, uint64_t userId,
                                    const std::string& passKey, uint32_t timeoutMs) {
    static constexpr char kPlace[] = "PatchClientLogin::ValidateUser";
    if (m_loginState != kLoginIdle || passKey.empty()) {
        QV_LOG(LL_Error, kCategory, kPlace, "Unable to validate user: Invalid login state or passkey is missing");
        return false;
    }
    if (!ConnectServer(host, port, timeoutMs)) {
        QV_LOG(LL_Status, kCategory, kPlace, "Unable to authenticate user: Fail to connect to the login server");
        return false;
    }
    // The mode picks the message in BuildRequest: 1 for the passkey request, 0 for name and
    // password.
    m_mode = 1;
    m_reason = 0;
    m_userId = userId;
    m_passKey = passKey;
    m_replyTimeout = timeoutMs;
    return true;
}

bool PatchClientLogin::ConnectServer(const std::string& host, uint16_t port, uint32_t timeoutMs) {
    static constexpr char kPlace[] = "PatchClientLogin::ConnectServer";
    QV_LOG(LL_Status, kCategory, kPlace, "Connecting to Login Server");
    // Nothing of an earlier run is resent or reported in this one.
    m_lastRequest = DMLRecord();
    m_detailNumber = 0;
    m_detailText.clear();
    SetServer(host, port);
    if (StartConnect(timeoutMs)) {
        // Only now does the run exist; the session callbacks ignore or close connections while the
        // state is neither connecting nor established.
        m_loginState = kLoginConnecting;
        return true;
    }
    QV_LOG(LL_Error, kCategory, kPlace, "Error connecting to the Login Server");
    m_loginState = kLoginIdle;
    return false;
}

// Returns true even when no run is active, in which case nothing is reported. For an active run
// the end is reported later by StopIndHandler with kReasonStopped.
bool PatchClientLogin::Stop() {
    if (m_loginState != kLoginConnecting && m_loginState != kLoginEstablished) return true;
    m_reason = kReasonStopped;
    StopRun();
    return true;
}

// Common end of a run. The caller sets m_reason first, because StopIndHandler reports whatever it
// holds by then.
void PatchClientLogin::StopRun() {
    static constexpr char kPlace[] = "PatchClientLogin::Stop";
    // The state has to change before Close: AppCloseConnection uses it to tell a wanted close from
    // a lost connection, and would otherwise try to reconnect.
    m_loginState = kLoginStopping;
    m_replyTimer.Cancel();
    const uint32_t state = GetState();
    if (state == kConnected || state == kEstablished) {
        QV_LOG(LL_Status, kCategory, kPlace, "Disconnecting from Login Server");
        Close(/*now=*/true);  // the closed connection posts the stop indication
        return;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "Already disconnected from Login Server");
    // With no connection left to close, no close callback would post the indication, so it is
    // posted here.
    m_stopIndication.Post();
}

void PatchClientLogin::ConnectComplete() {
    // A connection that comes up after its run ended is not used.
    if (m_loginState != kLoginConnecting && m_loginState != kLoginEstablished) {
        Close(/*now=*/true);
        return;
    }
    QV_LOG(LL_Status, kCategory, "PatchClientLogin::ConnectComplete", "Connected to Login Server (Phase 1)");
    m_replyTimer.Cancel();
    // This timer covers the wait for the session, and AppSessionEstablished cancels it. If it runs
    // out on a run's first connection, no request exists yet, so SendLastRequest fails and the
    // handler goes straight on to CommunicationError.
    m_replyTimer.StartTimer(static_cast<int32_t>(m_replyTimeout));
}

void PatchClientLogin::ConnectFailed() {
    if (m_loginState != kLoginConnecting && m_loginState != kLoginEstablished) {
        // An attempt left over from an ended run: the indication only
        // cancels the session's retry.
        m_stopIndication.Post();
        return;
    }
    QV_LOG(LL_Status, kCategory, "PatchClientLogin::ConnectFailed", "Unable to connect Login Server");
    // The session's own failure code becomes the reason of the run. The state stays active until
    // StopIndHandler runs, so the failure is still reported.
    m_reason = GetFailureReason();
    m_replyTimer.Cancel();
    m_stopIndication.Post();
}

// Also runs for a session that came up through a reconnection, so a run may pass here more than
// once.
void PatchClientLogin::AppSessionEstablished() {
    static constexpr char kPlace[] = "PatchClientLogin::AppSessionEstablished";
    m_replyTimer.Cancel();
    if (m_loginState != kLoginConnecting && m_loginState != kLoginEstablished) {
        Close(/*now=*/true);
        return;
    }
    QV_LOG(LL_Status, kCategory, kPlace, "Connected to Login Server (Phase 2)");
    m_loginState = kLoginEstablished;
    OnLoginConnected();
    DMLRecord request;
    // The request is built anew for each session because its keys depend on the session id and the
    // server's times; one from an earlier session would not match.
    BuildRequest(request);
    // The copy is kept so that a timeout can resend the same request within this session.
    m_lastRequest = request;
    if (SendLastRequest()) {
        m_replyTimer.StartTimer(static_cast<int32_t>(m_replyTimeout));
    } else {
        CommunicationError();
    }
}

// Fills one of two messages by m_mode and then the fields both share. It may only run once the
// session is established, since the session id and server times go into the keys.
void PatchClientLogin::BuildRequest(DMLRecord& request) {
    static constexpr char kPlace[] = "PatchClientLogin::BuildRequest";
    MessageManager& catalogue = MessageManager::GetSingleton();
    const SessionInfo& info = GetSessionInfo();
    const uint32_t sid = info.sessionId;
    const uint32_t seconds = info.serverSeconds;
    const uint32_t millis = info.serverMilliseconds;
    if (m_mode == 0) {
        catalogue.SetMessageHeader(request, "MSG_USER_AUTHEN_V3");
        const std::string clientKey = credentials::MakeClientKey(m_password, sid, seconds, millis);
        request["Rec1"].SetString(credentials::MakeCredentialRecord(m_userName, clientKey, sid, seconds, millis));
        request["MachineID"].SetInt64(MachineAddress());
        // The key itself stays out of the log.
        QV_LOG(LL_DebugMed, kCategory, kPlace, "   SID:        %u", sid);
        QV_LOG(LL_DebugMed, kCategory, kPlace, "   TimeSecs:   %u", seconds);
        QV_LOG(LL_DebugMed, kCategory, kPlace, "   TimeMillis: %u", millis);
        QV_LOG(LL_DebugMed, kCategory, kPlace, "   ClientKey:  %s", "***");
    } else {
        catalogue.SetMessageHeader(request, "MSG_USER_VALIDATE");
        request["UserID"].SetInt64(m_userId);
        request["PassKey3"].SetString(credentials::MakeSessionPassKey(m_passKey, sid, seconds, millis));
        QV_LOG(LL_Status, kCategory, kPlace, "Remote SID is %d", static_cast<int>(sid));
        QV_LOG(LL_Status, kCategory, kPlace, "PassKey 2 is  %s", "***");
        QV_LOG(LL_Status, kCategory, kPlace, "PassKey 3 is  %s", "***");
    }
    request["Locale"].SetString(m_locale);
    request["PatchClientID"].SetString(m_machineId.GetId());
    request["IsSteamPatcher"].SetInt(0);
    char steamId[24];
    // 24 bytes are enough: the largest 64-bit number has 20 digits plus the terminator.
    std::snprintf(steamId, sizeof steamId, "%" PRIu64, m_steamId);
    request["SteamID"].SetString(steamId);
    request["SteamAuthTicket"].SetString(m_steamTicket);
    QV_LOG(LL_Status, kLoginCategory, kPlace, "Is Steam Build = %d", 0);
    QV_LOG(LL_Status, kLoginCategory, kPlace, "Message Data: IsSteamPatcher %d", request["IsSteamPatcher"].GetInt());
}

// Encodes the kept record again for each send. ConnectServer clears the record, so this returns
// false until AppSessionEstablished has built a request for the run.
bool PatchClientLogin::SendLastRequest() {
    std::string bytes;
    if (!m_lastRequest.HasHeader()) return false;
    if (!MessageManager::GetSingleton().MessageToBinary(m_lastRequest, bytes) || bytes.empty()) return false;
    return SendData(bytes.data(), static_cast<uint32_t>(bytes.size()), kChannelTcp);
}

void PatchClientLogin::AppProcessMessage(CountedRef<MsgBuffer>& message) {
    std::vector<uint8_t> payload;
    // A message may arrive as a chain of buffers; the parts are joined first because the decoder
    // takes one contiguous block. Parts without data are skipped.
    for (CountedRef<MsgBuffer> part = message; part; part = part->Next()) {
        if (part->Data() != nullptr) payload.insert(payload.end(), part->Data(), part->Data() + part->Length());
    }
    MessageManager& catalogue = MessageManager::GetSingleton();
    DMLRecord record;
    // Bytes that don't decode are dropped without ending the run; the reply timer keeps running
    // and deals with the missing answer.
    if (catalogue.MessageFromBinary(record, payload.data(), static_cast<uint32_t>(payload.size()), 255) < 0) return;
    m_dispatcher.SendEvent(catalogue.GetEventName(record), record);
}

// Tells three closes apart: one made by CommunicationError in order to reconnect, one that hit an
// active run, and one asked for by StopRun. Only the last posts the stop indication directly.
bool PatchClientLogin::AppCloseConnection() {
    static constexpr char kPlace[] = "PatchClientLogin::AppCloseConnection";
    QV_LOG(LL_Status, kCategory, kPlace, "Disconnected from Login Server");
    if (m_closingToReconnect) {
        // The client's own reconnection after error 108; the session
        // connects again right away.
        m_closingToReconnect = false;
        return false;
    }
    if (m_loginState == kLoginConnecting || m_loginState == kLoginEstablished) {
        m_reason = kReasonClosed;
        // The counter is shared with CommunicationError, so a reconnection made here uses up one
        // of those allowed there.
        if (m_reconnections == 0) {
            m_reconnections = 1;
            QV_LOG(LL_Status, kCategory, kPlace, "Attempting to reconnect after error 109");
            Reconnect();
        } else if (m_loginState == kLoginConnecting) {
            // Closed again after the one reconnection with no request out:
            // nothing else would end the run.
            StopRun();
        }
        // With a request out, the reply timer ends the run.
    } else if (m_loginState == kLoginStopping) {
        // This completes StopRun: the run is reported only once the connection is really closed.
        m_stopIndication.Post();
    }
    return false;
}

// Translates the "Error" hash into a reason and leaves the reporting to StopRun. Only the last
// branch can end in success, and only if the passkey in the reply can be opened.
int PatchClientLogin::MSG_UserAuthenRsp(DMLRecord& reply) {
    static constexpr char kPlace[] = "PatchClientLogin::MSG_UserAuthenRsp";
    m_replyTimer.Cancel();
    m_detailNumber = 0;
    m_detailText.clear();
    const ErrorHashes& hashes = Hashes();
    const int error = IntField(reply, "Error");
    if (error == hashes.accountBanned || error == hashes.machineBanned) {
        const bool account = error == hashes.accountBanned;
        // Here "TimeStamp" is shown as the server wrote it, whereas the validate reply treats the
        // field as a duration. An empty one selects the reason without a date.
        m_detailText = TextField(reply, "TimeStamp");
        if (!m_detailText.empty()) {
            QV_LOG(LL_DebugMed, kCategory, kPlace,
                   account ? "MSG_USER_AUTHEN_RSP: User banned until %s" : "MSG_USER_AUTHEN_RSP: Machine banned until %s",
                   m_detailText.c_str());
            m_reason = account ? kReasonAccountBannedUntil : kReasonMachineBannedUntil;
        } else {
            QV_LOG(LL_DebugMed, kCategory, kPlace,
                   account ? "MSG_USER_AUTHEN_RSP: User banned" : "MSG_USER_AUTHEN_RSP: Machine banned");
            m_reason = account ? kReasonAccountBanned : kReasonMachineBanned;
        }
    } else if (error == hashes.aisNoLogin) {
        m_reason = kReasonNoLogin;
    } else if (error == hashes.authenFailed) {
        const std::string cause = TextField(reply, "Reason");
        if (cause == "AuthDown") {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: Authen server down");
            m_reason = kReasonAuthDown;
        } else if (cause == "AuthBanned") {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: User banned (auth)");
            m_reason = kReasonAuthBanned;
        } else if (cause == "AuthQuarantined") {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: User quarantined");
            m_reason = kReasonQuarantined;
        } else if (cause == "AccountClientMismatch") {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: Account/Client missmatch");
            m_reason = kReasonClientMismatch;
        } else {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: Wrong name//password");
            // An unknown or missing "Reason" also lands here, as a wrong name or password.
            m_reason = kReasonWrongNameOrPassword;
        }
    } else {
        // The reason starts as a refusal and changes only after Rec1 has been opened, so a reply
        // without a usable passkey can't pass as a success.
        m_reason = kReasonWrongNameOrPassword;
        const SessionInfo& info = GetSessionInfo();
        std::string passKey;
        DMLField* sealed = reply.GetField("Rec1");
        // Opening needs the id and server times of the same session that the request was keyed
        // with.
        if (sealed != nullptr && credentials::OpenReplyPassKey(sealed->ToStr(), info.sessionId, info.serverSeconds,
                                                               info.serverMilliseconds, &passKey)) {
            m_userId = reply.GetField("UserID") != nullptr ? reply["UserID"].GetGID() : 0;
            m_passKey = passKey;
            m_paying = IntField(reply, "PayingUser") != 0;
            // A capped account still gets its user id and passkey stored, so OnLoginFailed
            // receives them along with kReasonFtpCapped.
            if (error == hashes.ftpCapped) {
                m_reason = kReasonFtpCapped;
                QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: FTP capped. Paying=%d", m_paying ? 1 : 0);
            } else {
                m_reason = kReasonSuccess;
                QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: Success. Paying=%d", m_paying ? 1 : 0);
            }
        }
        if (m_reason == kReasonWrongNameOrPassword) {
            QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_AUTHEN_RSP: Invalid passKey");
        }
    }
    StopRun();
    return 1;
}

int PatchClientLogin::MSG_UserValidateRsp(DMLRecord& reply) {
    static constexpr char kPlace[] = "PatchClientLogin::MSG_UserValidateRsp";
    m_replyTimer.Cancel();
    const ErrorHashes& hashes = Hashes();
    const int error = IntField(reply, "Error");
    if (error == hashes.validateFailed) {
        QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_VALIDATE_RSP: Wrong passkey");
        m_reason = kReasonWrongPassKey;
    } else if (error == hashes.aisNoLogin) {
        m_reason = kReasonNoLogin;
    } else if (error == hashes.accountBanned || error == hashes.machineBanned) {
        const bool account = error == hashes.accountBanned;
        // The duration in the reply becomes a local end time: "2d" is 172800 seconds from now.
        // "forever" gives an empty text and so the reason without a date.
        m_detailText = login_reply::BanEndText(login_reply::ReadBanSeconds(TextField(reply, "TimeStamp")),
                                               QV_OS::GetWallTimeMs());
        if (!m_detailText.empty()) {
            QV_LOG(LL_DebugMed, kCategory, kPlace,
                   account ? "MSG_USER_VALIDATE_RSP: User banned until %s"
                           : "MSG_USER_VALIDATE_RSP: Machine banned until %s",
                   m_detailText.c_str());
            m_reason = account ? kReasonAccountBannedUntil : kReasonMachineBannedUntil;
        } else {
            QV_LOG(LL_DebugMed, kCategory, kPlace,
                   account ? "MSG_USER_VALIDATE_RSP: User banned" : "MSG_USER_VALIDATE_RSP: Machine banned");
            m_reason = account ? kReasonAccountBanned : kReasonMachineBanned;
        }
    } else if (error == hashes.ftpCapped) {
        m_reason = kReasonFtpCapped;
        QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_VALIDATE_RSP: FTP capped. Paying=%d", m_paying ? 1 : 0);
    } else {
        m_paying = IntField(reply, "PayingUser") != 0;
        QV_LOG(LL_DebugMed, kCategory, kPlace, "MSG_USER_VALIDATE_RSP: Success. Paying=%d", m_paying ? 1 : 0);
    }
    // The reply has settled the run, so the connection is closed; the result goes out from
    // StopIndHandler after that.
    StopRun();
    return 1;
}

// The first timeout resends the kept request and waits another full m_replyTimeout. A further
// timeout, or a resend that fails, is treated as a broken connection.
void PatchClientLogin::SrvReplyTOHandler() {
    QV_LOG(LL_Status, kCategory, "PatchClientLogin::SrvReplyTOHandler",
           "Timed out waiting for response from Login Server (error 108)");
    if (m_resends == 0) {
        m_resends = 1;
        if (SendLastRequest()) {
            m_replyTimer.StartTimer(static_cast<int32_t>(m_replyTimeout));
            return;
        }
    }
    CommunicationError();
}

void PatchClientLogin::CommunicationError() {
    // Set before the counter is tested, so that a run ended below is reported as unanswered. A
    // reply after a reconnection can still replace it.
    m_reason = kReasonNoReply;
    m_replyTimer.Cancel();
    // Counting from 0, the first two calls reconnect and the third ends the run. If
    // AppCloseConnection has already reconnected once, only one more attempt is left here.
    if (m_reconnections > 1) {
        StopRun();
        return;
    }
    ++m_reconnections;
    QV_LOG(LL_Status, kCategory, "PatchClientLogin::CommunicationError", "Attempting to reconnect after error 108");
    const uint32_t state = GetState();
    if (state == kConnected || state == kEstablished) {
        // The silent connection goes first; the session connects again as
        // soon as it has closed.
        m_closingToReconnect = true;
        if (CloseAndReconnect()) return;
        // The close wasn't carried out, so the flag is taken back; left set, it would hide the
        // next real loss of the connection.
        m_closingToReconnect = false;
    }
    Reconnect();
}

// The single place where a run ends. It arrives as a posted indication, so the result is not
// reported from inside the reply or close handling that led to it.
void PatchClientLogin::StopIndHandler() {
    QV_LOG(LL_Status, kCategory, "PatchClientLogin::StopIndHandler", "Post Login stopped");
    // A finished run leaves no reconnection of the session's behind.
    CancelReconnect();
    // An indication left over from a run that has already ended stops here, so no result is
    // reported twice.
    if (m_loginState == kLoginIdle) return;
    m_replyTimer.Cancel();
    // The client is idle before the result is reported, so a result handler may start the next
    // login at once; AuthenticateUser and ValidateUser refuse any other state.
    m_loginState = kLoginIdle;
    if (m_reason == kReasonSuccess) {
        OnLoginSuccessful(m_userId, m_passKey, m_paying);
    } else {
        OnLoginFailed(m_userId, m_passKey, m_reason, m_detailNumber, m_detailText);
    }
}

void PatchClientLogin::OnLoginSuccessful(uint64_t, const std::string&, bool) {}

void PatchClientLogin::OnLoginFailed(uint64_t, const std::string&, uint32_t, uint32_t, const std::string&) {}
