/*
 * Checks how login keys, sealed records and id digests are built and opened, against fixed values
 * and at the limits of length. A session is three numbers that feed both the session text for the
 * digests and the key for the cipher. Records are sealed with these numbers and opened again with
 * the same or changed ones. The source of the hash operations is state that outlasts a test, so
 * the tests that look at it choose the library first with ResetHashOperations.
 */
#include <string>

#include <gtest/gtest.h>

#include "Core/Common/Utility/Hash.h"
#include "Launcher/CredentialPatterns.h"
#include "Launcher/Credentials.h"
#include "Platform/QVCommon/libKal/ProgramNames.h"

namespace {

using namespace credentials;

TEST(CredentialsTest, ClientKeyIsTheBuiltInDigestOfDigestAndSessionText) {
    ResetHashOperations(ProgramNames::kPasswordHashLibrary);
    // The three numbers are joined in decimal with no separator or padding, so the widest id, a 0
    // and 65535 run together.
    EXPECT_EQ(SessionText(1, 2, 3), "123");
    EXPECT_EQ(SessionText(4294967295u, 0, 65535), "4294967295065535");
    EXPECT_EQ(MakeClientKey("secret", 1, 2, 3),
              "vIk5qMCkua+P0ahqbA0iu211xJH87O0LolbbLxwV2EFCqoNHoEFTuw871xzgYpEUxVXl2kgvsOkl6US9OWSieA==");
    EXPECT_FALSE(HashPasswordFromLibrary());
    EXPECT_FALSE(SecondaryEncryptFromLibrary());
    // Another session, another key.
    EXPECT_NE(MakeClientKey("secret", 1, 2, 4), MakeClientKey("secret", 1, 2, 3));
    // "PassKey3": Base64 (SHA-512 ("pk" "123")).
    EXPECT_EQ(MakeSessionPassKey("pk", 1, 2, 3), BuiltinSecondaryEncrypt("pk", "123"));
    // A SHA-512 digest has 64 bytes; Base64 turns them into 22 groups of 4 characters, 88 in all.
    EXPECT_EQ(MakeSessionPassKey("pk", 1, 2, 3).size(), 88u);
}

// The id gives its low three bytes and the milliseconds their low two, lowest byte first:
// 0xFFABCDEF becomes EF CD AB, and 0xFFFF5566 becomes 66 55. The high FF bytes must not reach the
// key, and bytes outside the three position lists keep the pattern's value.
TEST(CredentialsTest, SessionKeyHoldsTheSessionValuesAtTheirPlaces) {
    uint8_t key[32];
    BuildSessionKey(0xFFABCDEF, 0x11223344, 0xFFFF5566, key);
    uint8_t expected[32];
    std::copy(std::begin(credential_patterns::kSessionKeyPattern), std::end(credential_patterns::kSessionKeyPattern),
              expected);
    const uint8_t id[] = {0xEF, 0xCD, 0xAB};
    const uint8_t seconds[] = {0x44, 0x33, 0x22, 0x11};
    const uint8_t millis[] = {0x66, 0x55};
    for (int i = 0; i < 3; ++i) expected[credential_patterns::kSessionIdPositions[i]] = id[i];
    for (int i = 0; i < 4; ++i) expected[credential_patterns::kSecondsPositions[i]] = seconds[i];
    for (int i = 0; i < 2; ++i) expected[credential_patterns::kMillisecondsPositions[i]] = millis[i];
    EXPECT_EQ(std::string(key, key + 32), std::string(expected, expected + 32));
}

// Applying the cipher twice with one session gives the text back, so the same call seals and
// opens. The record is as long as its text, with no padding or terminator added.
TEST(CredentialsTest, CredentialRecordOpensWithTheSameCipher) {
    const std::string clientKey = MakeClientKey("secret", 7, 1700000000, 250);
    const std::string record = MakeCredentialRecord("Player One", clientKey, 7, 1700000000, 250);
    const std::string text = "7 Player One " + clientKey;
    ASSERT_EQ(record.size(), text.size());
    EXPECT_NE(record, text);
    EXPECT_EQ(ApplySessionCipher(record, 7, 1700000000, 250), text);
    // Only the same session opens it.
    EXPECT_NE(ApplySessionCipher(record, 7, 1700000000, 251), text);
    // The text is cut to 1535 characters.
    EXPECT_EQ(MakeCredentialRecord(std::string(2000, 'u'), clientKey, 7, 1, 2).size(), 1535u);
}

TEST(CredentialsTest, ReplyPassKeyOpensFromOneTo1535Bytes) {
    // The cipher undoes itself, so sealing a chosen text here gives the field that a reply would
    // carry.
    auto seal = [](const std::string& text) { return ApplySessionCipher(text, 3, 4, 5); };
    struct Case {
        const char* name;
        std::string field;
        bool opens;
        std::string passKey;
    } cases[] = {
        {"0 bytes", "", false, ""},
        {"1 byte", seal("K"), true, "K"},
        {"blank", seal(" "), false, ""},
        {"leading blanks and a second word", seal("  \tkey-1 rest"), true, "key-1"},
        {"a zero byte ends the word", seal(std::string("ab\0cd", 5)), true, "ab"},
        {"a zero byte first", seal(std::string("\0cd", 3)), false, ""},
        {"a word of 300 characters gives 255", seal(std::string(300, 'w')), true, std::string(255, 'w')},
        {"1535 bytes", seal("last" + std::string(1531, ' ')), true, "last"},
        {"1536 bytes", seal("last" + std::string(1532, ' ')), false, ""},
    };
    for (const Case& c : cases) {
        // The old value shows that a failed opening empties the output instead of leaving it
        // alone.
        std::string passKey = "stale";
        EXPECT_EQ(OpenReplyPassKey(c.field, 3, 4, 5, &passKey), c.opens) << c.name;
        EXPECT_EQ(passKey, c.passKey) << c.name;
    }
}

TEST(CredentialsTest, DetailedRecordOpensWithTheExpectedNumberOnly) {
    struct Case {
        const char* name;
        std::string text;
        uint32_t expected;
        bool opens;
        std::string first;
        std::string second;
    } cases[] = {
        {"three items", "42 alpha beta gamma", 42, true, "alpha", "beta"},
        {"another number", "41 alpha beta", 42, false, "", ""},
        {"two items", "42 alpha", 42, false, "", ""},
        // As the format reads it: a word beyond 1399 characters goes on as the second.
        {"a long first word", "7 " + std::string(1500, 'a') + " " + std::string(30, 'b'), 7, true,
         std::string(1399, 'a'), std::string(101, 'a')},
        {"words at their limits", "7 " + std::string(1399, 'a') + " " + std::string(100, 'b'), 7, true,
         std::string(1399, 'a'), std::string(100, 'b')},
    };
    for (const Case& c : cases) {
        std::string first = "stale";
        std::string second = "stale";
        // The longest text of the table has 2 + 1500 + 1 + 30 = 1533 characters. Of its 1500
        // letters, 1399 fill the first word and the other 101 become the second, so the b's are
        // never reached.
        const std::string field = SealText(c.text.substr(0, kMaxSealedLength), 5, 6, 7);
        EXPECT_EQ(OpenDetailedRecord(field, 5, 6, 7, c.expected, &first, &second), c.opens) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(second, c.second) << c.name;
    }
    std::string first;
    std::string second;
    // The expected number is 0 here, so an empty field must not pass as a record numbered 0.
    EXPECT_FALSE(OpenDetailedRecord("", 5, 6, 7, 0, &first, &second));
}

TEST(CredentialsTest, IdDigestsHashTheDecimalIdBetweenTheTexts) {
    // The largest 64-bit id must keep all its 20 digits. A null text before or after the id counts
    // as empty.
    EXPECT_EQ(SaltedIdDigest("pre", 18446744073709551615ULL, "post"),
              BuiltinHashPassword("pre18446744073709551615post"));
    EXPECT_EQ(SaltedIdDigest(nullptr, 0, nullptr), BuiltinHashPassword("0"));
    EXPECT_EQ(SessionIdDigest("a", 12, nullptr, 1, 2, 3), BuiltinSecondaryEncrypt(BuiltinHashPassword("a12"), "123"));
}

TEST(CredentialsTest, LibraryWithOnlyHashPasswordIsUsedForThatOperation) {
    ResetHashOperations(QV_PASSWORD_HASH_STANDIN);
    const std::string key = MakeClientKey("secret", 1, 2, 3);
    EXPECT_TRUE(HashPasswordFromLibrary());
    EXPECT_FALSE(SecondaryEncryptFromLibrary());
    EXPECT_EQ(key, BuiltinSecondaryEncrypt("standin:secret", "123"));
    // "PassKey3" never asks the library.
    EXPECT_EQ(MakeSessionPassKey("secret", 1, 2, 3), BuiltinSecondaryEncrypt("secret", "123"));
    ResetHashOperations(ProgramNames::kPasswordHashLibrary);
    EXPECT_EQ(MakeClientKey("secret", 1, 2, 3),
              "vIk5qMCkua+P0ahqbA0iu211xJH87O0LolbbLxwV2EFCqoNHoEFTuw871xzgYpEUxVXl2kgvsOkl6US9OWSieA==");
}

}  // namespace
