/*
 * Puts one kind of entry at a time under the name Lang.txt, reads it with LanguageCode::ReadFile
 * and compares all four fields of the reading. Each row of the table names the entry, its contents
 * and the expected status, code, text and error number. Every status other than kRead comes with
 * the code en-US, so a caller has a usable code even when the file gives none.
 */
#include "Platform/QVCommon/libKal/LanguageCode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Testing/Support/TempDir.h"

namespace {

using LanguageCode::Status;

// What stands at the file's name.
enum class LangEntry { kNone, kFile, kFolder, kFifo, kDanglingLink };

TEST(LanguageCodeTest, ReadsTheFirstLineAsACodeOrSaysWhyNot) {
    const std::string huge(1024 * 1024, 'a');
    struct Case {
        const char* name;
        LangEntry entry;
        // A std::string and not a C string, because one row carries a zero byte inside its
        // contents and gives the length 4 to keep what follows it.
        std::string contents;
        Status status;
        std::string code;
        std::string text;  // the text read up to its end byte
        int error;
    };
    // Control bytes, zero and bytes above 0x7F end the text, but a space does not: " de" is read
    // whole and then refused as a code. An empty line counts as read, with an empty code. The
    // limit is 32 bytes without the line end, so 32 letters plus "\r\n" pass and 33 letters are
    // too long, with no text kept. Only the first line is measured: "sv" passes with 1 MiB behind
    // it.
    const Case cases[] = {
        {"line feed", LangEntry::kFile, "de\n", Status::kRead, "de", "de", 0},
        {"carriage return and line feed", LangEntry::kFile, "de\r\n", Status::kRead, "de", "de", 0},
        {"no line end", LangEntry::kFile, "pt-BR", Status::kRead, "pt-BR", "pt-BR", 0},
        {"only the first line", LangEntry::kFile, "fr\nit\n", Status::kRead, "fr", "fr", 0},
        {"a tab ends it", LangEntry::kFile, "es\tx", Status::kRead, "es", "es", 0},
        {"a zero byte ends it", LangEntry::kFile, std::string("it\0x", 4), Status::kRead, "it", "it", 0},
        {"a byte above 0x7F ends it", LangEntry::kFile, "fr\x80x", Status::kRead, "fr", "fr", 0},
        {"underscore and digits", LangEntry::kFile, "es_419", Status::kRead, "es_419", "es_419", 0},
        {"empty", LangEntry::kFile, "", Status::kRead, "", "", 0},
        {"a line end only", LangEntry::kFile, "\r\n", Status::kRead, "", "", 0},
        {"a space before", LangEntry::kFile, " de\n", Status::kNotACode, "en-US", " de", 0},
        {"a space after", LangEntry::kFile, "de \r\n", Status::kNotACode, "en-US", "de ", 0},
        {"a path", LangEntry::kFile, "../../etc", Status::kNotACode, "en-US", "../../etc", 0},
        {"a backslash", LangEntry::kFile, "a\\b", Status::kNotACode, "en-US", "a\\b", 0},
        {"a format", LangEntry::kFile, "%s%n", Status::kNotACode, "en-US", "%s%n", 0},
        {"32 bytes", LangEntry::kFile, std::string(32, 'b') + "\r\n", Status::kRead, std::string(32, 'b'),
         std::string(32, 'b'), 0},
        {"33 bytes", LangEntry::kFile, std::string(33, 'b'), Status::kTooLong, "en-US", "", 0},
        {"1 MiB in one line", LangEntry::kFile, huge, Status::kTooLong, "en-US", "", 0},
        {"1 MiB after a short line", LangEntry::kFile, "sv\n" + huge, Status::kRead, "sv", "sv", 0},
        {"missing", LangEntry::kNone, "", Status::kMissing, "en-US", "", 0},
        {"a folder", LangEntry::kFolder, "", Status::kUnreadable, "en-US", "", EISDIR},
        // Nobody writes to the FIFO: a wait for a writer would never end.
        {"a FIFO", LangEntry::kFifo, "", Status::kUnreadable, "en-US", "", EINVAL},
        {"a link to nothing", LangEntry::kDanglingLink, "", Status::kUnreadable, "en-US", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, since all rows use the same file name and a link or FIFO left
        // from the row before would get in the way.
        qvtest::TempDir dir;
        const std::string path = dir.File("Lang.txt");
        switch (c.entry) {
            case LangEntry::kNone:
                break;
            case LangEntry::kFile:
                dir.Write("Lang.txt", c.contents);
                break;
            case LangEntry::kFolder:
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                break;
            case LangEntry::kFifo:
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                break;
            case LangEntry::kDanglingLink:
                // The target is never made. The name itself exists, so the row expects kUnreadable
                // with ENOENT, whereas a name that isn't there gives kMissing with error 0.
                ASSERT_EQ(symlink(dir.File("nothing").c_str(), path.c_str()), 0);
                break;
        }
        const LanguageCode::Reading reading = LanguageCode::ReadFile(path.c_str());
        EXPECT_EQ(reading.status, c.status);
        EXPECT_EQ(reading.code, c.code);
        EXPECT_EQ(reading.text, c.text);
        EXPECT_EQ(reading.error, c.error);
    }
}

}  // namespace
