/*
 * Turns passwords, pass keys and ids into the values a login exchanges with its server, and opens
 * the sealed fields that come back. Each of these values is bound to one session by its id,
 * seconds and milliseconds, which are either hashed in as decimal text or mixed into a cipher key.
 * Sealing and opening are the same call, ApplySessionCipher. MakeClientKey hashes the password,
 * then hashes that result with the session text, taking either step from an optional library where
 * it exports one. The library choice is shared by the process and guarded by a lock.
 */
#include "Launcher/Credentials.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Core/Common/Utility/Cipher.h"
#include "Core/Common/Utility/Digest.h"
#include "Launcher/CredentialPatterns.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"
#include "Platform/QVCommon/libKal/QVOS.h"

namespace credentials {
namespace {

// The hash operations of the process, chosen once.
struct HashOperations {
    std::mutex lock;
    // Set once a load was tried, whether or not it worked.
    bool selected = false;
    std::string library = ProgramNames::kPasswordHashLibrary;
    QV_OS::ModuleHandle module = nullptr;
    PasswordHashFunction hashPassword = nullptr;
    SecondaryEncryptFunction secondaryEncrypt = nullptr;
};

// Built at the first call, so it is ready however early another static object asks for it.
HashOperations& Operations() {
    static HashOperations operations;
    return operations;
}

// Takes each export the library has; the others stay built in.
void SelectLocked(HashOperations& operations) {
    // The caller holds the lock. The flag goes up before the load, so a missing library is not
    // looked for again at each login, only after ResetHashOperations.
    if (operations.selected) return;
    operations.selected = true;
    operations.module = QV_OS::LoadLibrary(operations.library.c_str());
    if (operations.module == nullptr) return;
    operations.hashPassword =
        reinterpret_cast<PasswordHashFunction>(QV_OS::GetProcAddress(operations.module, "HashPassword"));
    operations.secondaryEncrypt =
        reinterpret_cast<SecondaryEncryptFunction>(QV_OS::GetProcAddress(operations.module, "SecondaryEncrypt"));
}

}  // namespace

// The numbers run together without separators: 7, 1000 and 25 give "7100025". Three values of at
// most ten digits and the closing zero need 31 bytes, so 40 hold them.
std::string SessionText(uint32_t sessionId, uint32_t seconds, uint32_t milliseconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%u%u%u", sessionId, seconds, milliseconds);
    return text;
}

void BuildSessionKey(uint32_t sessionId, uint32_t seconds, uint32_t milliseconds, uint8_t key[32]) {
    std::memcpy(key, credential_patterns::kSessionKeyPattern, 32);
    // Session id 0x01020304 puts 0x04 at 5, 0x03 at 17 and 0x02 at 26; its top byte does not enter
    // the key.
    for (int i = 0; i < 3; ++i) key[credential_patterns::kSessionIdPositions[i]] = static_cast<uint8_t>(sessionId >> (8 * i));
    for (int i = 0; i < 4; ++i) key[credential_patterns::kSecondsPositions[i]] = static_cast<uint8_t>(seconds >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        // 999 is 0x03E7, so 0xE7 goes to position 8 and 0x03 to 14.
        key[credential_patterns::kMillisecondsPositions[i]] = static_cast<uint8_t>(milliseconds >> (8 * i));
    }
}

std::string ApplySessionCipher(const std::string& bytes, uint32_t sessionId, uint32_t seconds,
                               uint32_t milliseconds) {
    uint8_t keyBytes[32];
    uint8_t iv[32];
    BuildSessionKey(sessionId, seconds, milliseconds, keyBytes);
    std::memcpy(iv, credential_patterns::kSessionIvPattern, sizeof iv);
    TwofishKey key(keyBytes, sizeof keyBytes);
    Twofish cipher;
    BlockCipherStream stream(cipher, key, iv);
    // The output has the input's length, so a length limit on the text is also the limit on the
    // sealed field.
    std::string out(bytes.size(), '\0');
    if (!bytes.empty()) stream.Process(bytes.data(), bytes.size(), out.data(), 0);
    // The key is rebuilt for each use; leave no copy of it behind.
    volatile uint8_t* wipe = keyBytes;
    // Written through a volatile pointer, as the compiler could otherwise drop stores to an array
    // that is not read again.
    for (size_t i = 0; i < sizeof keyBytes; ++i) wipe[i] = 0;
    return out;
}

std::string BuiltinHashPassword(const std::string& password) {
    return Sha512(password.data(), password.size()).GetDigestBase64();
}

// The hash goes in as its base64 text, not as raw digest bytes, and ahead of the session text;
// another form or order gives another key.
std::string BuiltinSecondaryEncrypt(const std::string& hash, const std::string& sessionText) {
    Sha512 digest;
    digest.Update(hash.data(), hash.size());
    digest.Update(sessionText.data(), sessionText.size());
    return digest.GetDigestBase64();
}

std::string MakeClientKey(const std::string& password, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds) {
    const std::string sessionText = SessionText(sessionId, seconds, milliseconds);
    PasswordHashFunction hashPassword = nullptr;
    SecondaryEncryptFunction secondaryEncrypt = nullptr;
    {
        // The lock covers the choice only; the hashing below works on the copied pointers.
        HashOperations& operations = Operations();
        std::lock_guard<std::mutex> guard(operations.lock);
        SelectLocked(operations);
        hashPassword = operations.hashPassword;
        secondaryEncrypt = operations.secondaryEncrypt;
    }
    std::string hash;
    if (hashPassword != nullptr) {
        hashPassword(&hash, &password);
    } else {
        hash = BuiltinHashPassword(password);
    }
    // Chosen apart from the first step, so a library hash may be followed by the built-in second
    // step, or the reverse.
    std::string key;
    if (secondaryEncrypt != nullptr) {
        secondaryEncrypt(&key, &hash, &sessionText);
    } else {
        key = BuiltinSecondaryEncrypt(hash, sessionText);
    }
    return key;
}

std::string MakeCredentialRecord(const std::string& userName, const std::string& clientKey, uint32_t sessionId,
                                 uint32_t seconds, uint32_t milliseconds) {
    // The c_str() calls end the name and the key at their first zero byte.
    std::string text = std::to_string(sessionId) + " " + userName.c_str() + " " + clientKey.c_str();
    // Cut before sealing, because the readers here refuse a field above this length.
    if (text.size() > kMaxSealedLength) text.resize(kMaxSealedLength);
    return ApplySessionCipher(text, sessionId, seconds, milliseconds);
}

// Takes the built-in step even when the library exports its own.
std::string MakeSessionPassKey(const std::string& passKey, uint32_t sessionId, uint32_t seconds,
                               uint32_t milliseconds) {
    return BuiltinSecondaryEncrypt(passKey, SessionText(sessionId, seconds, milliseconds));
}

bool OpenReplyPassKey(const std::string& field, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds,
                      std::string* passKey) {
    passKey->clear();
    if (field.empty() || field.size() > kMaxSealedLength) return false;
    std::string open = ApplySessionCipher(field, sessionId, seconds, milliseconds);
    // As "%255s" reads the opened text: blanks skipped, then a word that ends
    // at a blank, a zero byte or 255 characters.
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t at = 0;
    while (at < open.size() && isBlank(open[at])) ++at;
    size_t end = at;
    while (end < open.size() && end - at < 255 && open[end] != '\0' && !isBlank(open[end])) ++end;
    // "  abc def" starts at 2, ends at 5 and yields "abc"; a text of blanks alone fails here and
    // leaves the pass key empty.
    if (end == at) return false;
    passKey->assign(open, at, end - at);
    return true;
}

std::string SealText(const std::string& text, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds) {
    return ApplySessionCipher(text, sessionId, seconds, milliseconds);
}

bool OpenDetailedRecord(const std::string& field, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds,
                        uint32_t expected, std::string* first, std::string* second) {
    first->clear();
    second->clear();
    if (field.empty() || field.size() > kMaxSealedLength) return false;
    const std::string open = ApplySessionCipher(field, sessionId, seconds, milliseconds);
    unsigned number = 0;
    char one[1400] = {};
    char two[256] = {};
    // The widths leave one byte of each buffer for the closing zero. All three parts must be read
    // and the number must match before either result is written, so a failure leaves both empty.
    if (std::sscanf(open.c_str(), "%u %1399s %255s", &number, one, two) != 3 || number != expected) return false;
    *first = one;
    *second = two;
    return true;
}

// The id is hashed as decimal digits between prefix and suffix: 42 goes in as "42".
std::string SaltedIdDigest(const char* prefix, uint64_t id, const char* suffix) {
    Sha512 digest;
    digest.UpdateString(prefix);
    const std::string decimal = std::to_string(id);
    digest.Update(decimal.data(), decimal.size());
    digest.UpdateString(suffix);
    return digest.GetDigestBase64();
}

// The salted digest takes the place of a pass key and is hashed again with the session text, so
// the same id gives a different result in another session.
std::string SessionIdDigest(const char* prefix, uint64_t id, const char* suffix, uint32_t sessionId,
                            uint32_t seconds, uint32_t milliseconds) {
    return MakeSessionPassKey(SaltedIdDigest(prefix, id, suffix), sessionId, seconds, milliseconds);
}

void ResetHashOperations(const char* library) {
    HashOperations& operations = Operations();
    std::lock_guard<std::mutex> guard(operations.lock);
    QV_OS::FreeLibrary(operations.module);
    operations.module = nullptr;
    operations.hashPassword = nullptr;
    operations.secondaryEncrypt = nullptr;
    // The next MakeClientKey selects afresh, from the library named here or, for null, the default
    // one.
    operations.selected = false;
    operations.library = library != nullptr ? library : ProgramNames::kPasswordHashLibrary;
}

// Reports the choice without making it: false until a MakeClientKey has run, even if the library
// has the export.
bool HashPasswordFromLibrary() {
    HashOperations& operations = Operations();
    std::lock_guard<std::mutex> guard(operations.lock);
    return operations.hashPassword != nullptr;
}

bool SecondaryEncryptFromLibrary() {
    HashOperations& operations = Operations();
    std::lock_guard<std::mutex> guard(operations.lock);
    return operations.secondaryEncrypt != nullptr;
}

}  // namespace credentials
