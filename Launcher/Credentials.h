#pragma once
// The login credentials: how the login messages' credential fields are made
// and how the pass key in the authentication reply is opened.
//
// Everything depends on the session: the session id and the server's time
// (seconds and milliseconds) from the session offer. The session text is the
// three numbers written one after the other ("%u%u%u"); the session cipher
// is Twofish keyed with the session key (CredentialPatterns.h), run as a
// byte stream over the session initialisation vector, so sealing and
// opening are one operation and keep the length.
//
// Two hash operations make the client key: HashPassword (password) and
// SecondaryEncrypt (hash, session text). On the first MakeClientKey of the
// process they are taken from the optional library "HA.dll" where it
// exports them (extern "C", filling a std::string, see below), each missing
// one being the built-in SHA-512 form: Base64 of SHA-512 of the bytes.
// "PassKey3" always uses the built-in form.
//
// Threads: the selection of the hash operations is guarded; the rest keeps
// no state. Keys and pass keys never reach the log.

#include <cstdint>
#include <string>

// The library's exports, when it has them.
extern "C" {
// Fills `out` with the hash of `password`; returns `out`.
using PasswordHashFunction = std::string* (*)(std::string* out, const std::string* password);
// Fills `out` with the session-bound form of `hash`; returns `out`.
using SecondaryEncryptFunction = std::string* (*)(std::string* out, const std::string* hash,
                                                  const std::string* sessionText);
}

namespace credentials {

// The longest text the session cipher takes.
inline constexpr size_t kMaxSealedLength = 1535;

// "%u%u%u" of the three values.
std::string SessionText(uint32_t sessionId, uint32_t seconds, uint32_t milliseconds);
// The 32-byte session key: the key pattern with the session values written in.
void BuildSessionKey(uint32_t sessionId, uint32_t seconds, uint32_t milliseconds, uint8_t key[32]);
// The session cipher over `bytes`: seals clear bytes, opens sealed ones.
std::string ApplySessionCipher(const std::string& bytes, uint32_t sessionId, uint32_t seconds,
                               uint32_t milliseconds);

// The built-in hash operations.
std::string BuiltinHashPassword(const std::string& password);
std::string BuiltinSecondaryEncrypt(const std::string& hash, const std::string& sessionText);

// SecondaryEncrypt (HashPassword (password), session text), with the
// operations selected on the first call.
std::string MakeClientKey(const std::string& password, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds);
// The session cipher over "%u %s %s" (session id, user name, client key),
// cut to 1535 characters: the field "Rec1" of the authentication.
std::string MakeCredentialRecord(const std::string& userName, const std::string& clientKey, uint32_t sessionId,
                                 uint32_t seconds, uint32_t milliseconds);
// The built-in SecondaryEncrypt (pass key, session text): "PassKey3".
std::string MakeSessionPassKey(const std::string& passKey, uint32_t sessionId, uint32_t seconds,
                               uint32_t milliseconds);
// Opens the reply's "Rec1" (1 to 1535 bytes) and takes its first word (at
// most 255 characters, up to a blank or a zero byte); false for an empty or
// longer field or one without a word.
bool OpenReplyPassKey(const std::string& field, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds,
                      std::string* passKey);

// Operations the launcher's own flows do not call, completing the module.
// The session cipher over `text` (MakeCredentialRecord without the format).
std::string SealText(const std::string& text, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds);
// Opens 1 to 1535 bytes and reads "%u %1399s %255s"; true when all three
// were read and the number is `expected`, with the two words.
bool OpenDetailedRecord(const std::string& field, uint32_t sessionId, uint32_t seconds, uint32_t milliseconds,
                        uint32_t expected, std::string* first, std::string* second);
// Base64 of SHA-512 over `prefix`, the decimal form of `id` and `suffix`
// (either text may be null).
std::string SaltedIdDigest(const char* prefix, uint64_t id, const char* suffix);
// The salted id digest bound to the session as "PassKey3" is.
std::string SessionIdDigest(const char* prefix, uint64_t id, const char* suffix, uint32_t sessionId,
                            uint32_t seconds, uint32_t milliseconds);

// Forgets the selected hash operations, so that the next MakeClientKey
// looks for `library` (a name or path). For tests.
void ResetHashOperations(const char* library);
// Whether the selected operations came from the library (after a
// MakeClientKey): for tests and the diagnostics.
bool HashPasswordFromLibrary();
bool SecondaryEncryptFromLibrary();

}  // namespace credentials
