/*
 * Checks the translation between Windows-style system error numbers and Linux errno values, and
 * the helpers built around it. Many system errors share one errno, so the forward table is checked
 * number by number and the way back for selected values. The last error belongs to a thread and
 * errno takes precedence over it, so tests that use both set both first and clear errno
 * afterwards. The remaining tests cover error texts, error printing and setting environment
 * variables.
 */
#include "Platform/QVCommon/libKal/QVOS.h"
#include "Platform/QVCommon/libKal/QVSystemErrors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The whole system-error table, by number, against the Linux errno names.
TEST(ErrnoTableTest, MapsEverySystemErrorOfTheTable) {
    // One errno with all the system errors that map to it, for example 5, 32 and 33 to EACCES.
    struct Row {
        int errnoValue;
        std::initializer_list<uint32_t> systemErrors;
    };
    const Row rows[] = {
        {EBADRQC, {1}},
        {ENOENT, {2, 3, 123, 161}},
        {EMFILE, {4, 18}},
        {EACCES, {5, 32, 33}},
        {EBADF, {6}},
        {ENOMEM, {8, 14}},
        {EINVAL, {13, 87, 131, 206, 208, 209, 210, 230, 1008, 2202}},
        {ENODEV, {15, 20, 1200}},
        {EXDEV, {17}},
        {EROFS, {19}},
        {ENOMEDIUM, {21}},
        {EIO, {23, 110, 156, 205, 1117}},
        {ENOLCK, {36}},
        {ENODATA, {38}},
        {ENOSPC, {39, 112, 1100, 1104, 1129}},
        {ENOSYS, {50, 120}},
        {ENONET, {51, 53, 67}},
        {ENOTUNIQ, {52}},
        {EEXIST, {80, 183}},
        {EPERM, {82, 288}},
        {EAGAIN, {89, 164, 234, 2401, 2402, 2404}},
        {EINTR, {104}},
        {EPIPE, {109, 232}},
        {ENFILE, {113}},
        {ECHILD, {128}},
        {EBUSY, {129, 162, 170, 231, 535}},
        {ENOTEMPTY, {145}},
        {ECOMM, {233, 536}},
        {ENOTDIR, {267}},
        {EFAULT, {998, 1067}},
        {ENXIO, {1006}},
        {ESPIPE, {1102, 1103}},
        {EDEADLK, {1131}},
        {ENOLINK, {2250}},
    };
    for (const Row& row : rows) {
        for (uint32_t systemError : row.systemErrors) {
            EXPECT_EQ(QV_OS::ErrnoFromSystemError(systemError), row.errnoValue) << "system error " << systemError;
        }
    }
    // Numbers outside the table give 0, among them 0 itself, gaps such as 2403 between 2402 and
    // 2404, and the largest 32-bit value.
    for (uint32_t unknown : {0u, 7u, 12u, 24u, 999u, 2403u, 0xFFFFFFFFu}) {
        EXPECT_EQ(QV_OS::ErrnoFromSystemError(unknown), 0) << "system error " << unknown;
    }
}

TEST(SetErrnoFromLastErrorTest, KeepsASetErrnoAndMapsOnlyWhenClear) {
    struct Case {
        int errnoBefore;
        uint32_t lastError;
        int expected;
    };
    // In the first row errno is already set and wins, although the last error alone would give
    // ENOENT. In the last row the number is unknown, so errno stays 0.
    const Case cases[] = {
        {EACCES, ERROR_FILE_NOT_FOUND, EACCES},
        {0, ERROR_SHARING_VIOLATION, EACCES},
        {0, ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
        {0, 424242, 0},
    };
    for (const Case& c : cases) {
        QV_OS::SetLastError(c.lastError);
        // Set after the last error, so nothing runs in between that could change errno before the
        // call under test.
        errno = c.errnoBefore;
        EXPECT_EQ(QV_OS::SetErrnoFromLastError(), c.expected) << c.lastError;
        EXPECT_EQ(errno, c.expected);
    }
    // A leftover errno would take precedence over the last error in later code on this thread.
    errno = 0;
}

TEST(LastErrorTest, BelongsToTheCallingThread) {
    QV_OS::SetLastError(ERROR_DISK_FULL);
    // Starts at 1 so that the 0 expected below proves the other thread really read a fresh last
    // error.
    uint32_t seenByOther = 1;
    std::thread other([&] {
        seenByOther = QV_OS::GetLastError();
        QV_OS::SetLastError(ERROR_ACCESS_DENIED);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(QV_OS::GetLastError(), ERROR_DISK_FULL);
}

TEST(LastErrorTest, ErrnoValuesGiveTheNumbersCallersCompare) {
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(0), ERROR_SUCCESS);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(EACCES), 5u);
    // The two directions are not exact inverses: EBUSY gives 32, which maps back to EACCES, and
    // EDQUOT gives 112, which maps back to ENOSPC. That is why neither is in the round-trip list
    // below.
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(EBUSY), 32u);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(ENOSPC), 112u);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(EDQUOT), 112u);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(EEXIST), 183u);
    EXPECT_EQ(QV_OS::SystemErrorFromErrno(ENOTEMPTY), 145u);
    // Mapping back gives the errno family the value came from.
    for (int value : {ENOENT, EACCES, ENOSPC, EEXIST, ENOTEMPTY, EXDEV, EPIPE, EBADF}) {
        EXPECT_EQ(QV_OS::ErrnoFromSystemError(QV_OS::SystemErrorFromErrno(value)), value) << value;
    }
}

TEST(StrErrorTest, WritesTheTextCutToTheBuffer) {
    char buffer[64];
    EXPECT_EQ(QV_OS::StrError(ENOENT, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "No such file or directory");

    char small[5];
    // Filled with a visible character so that a missing terminator would show. Five bytes hold
    // four characters and the final null, hence "No s".
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(QV_OS::StrError(ENOENT, small, sizeof small), 0);
    EXPECT_STREQ(small, "No s");

    // A null buffer or a zero size is refused through the return value.
    EXPECT_EQ(QV_OS::StrError(ENOENT, nullptr, 10), EINVAL);
    EXPECT_EQ(QV_OS::StrError(ENOENT, buffer, 0), EINVAL);
}

TEST(PError, PrintsThePrefixAndTheMappedError) {
    // With errno clear, the text comes from the last error, here mapped to ENOENT.
    errno = 0;
    QV_OS::SetLastError(ERROR_FILE_NOT_FOUND);
    ::testing::internal::CaptureStderr();
    QV_OS::PError("opening");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "opening: No such file or directory\n");
    errno = 0;
}

TEST(PutEnvTest, SetsCopiesAndRemovesVariables) {
    // The process id keeps the name apart from variables already in the environment.
    const std::string name = "QVTEST_PUTENV_" + std::to_string(getpid());
    std::string text = name + "=first";
    ASSERT_EQ(QV_OS::PutEnv(text.c_str()), 0);
    // Overwrites the text in place at the same length. If the environment still pointed into this
    // buffer, the lookup below would fail.
    text.assign(text.size(), '#');  // the variable must not follow the caller's buffer
    ASSERT_NE(std::getenv(name.c_str()), nullptr);
    EXPECT_STREQ(std::getenv(name.c_str()), "first");

    // An empty value removes the variable instead of setting it to an empty string.
    EXPECT_EQ(QV_OS::PutEnv((name + "=").c_str()), 0);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);

    // The text needs an equals sign with a name before it; anything else, null included, gives -1.
    EXPECT_EQ(QV_OS::PutEnv("NO_EQUALS_SIGN"), -1);
    EXPECT_EQ(QV_OS::PutEnv("=value"), -1);
    EXPECT_EQ(QV_OS::PutEnv(nullptr), -1);
}

}  // namespace
