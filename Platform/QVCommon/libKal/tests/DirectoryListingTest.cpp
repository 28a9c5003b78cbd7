/*
 * Lists a small folder tree through DirectoryListing and compares the names found with exact
 * lists. The fixture builds the tree afresh before each test, in a temporary folder it owns. The
 * tests list through the constructor or through List, which is expected to replace the results of
 * the call before, and they compare sorted copies of the names, so the order of a listing doesn't
 * matter.
 */
#include "Platform/QVCommon/libKal/DirectoryListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVOSFile.h"
#include "Testing/Support/TempDir.h"

namespace {

class DirectoryListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.Write("logs/a.txt", "");
        m_dir.Write("logs/B.TXT", "");
        m_dir.Write("logs/c.log", "");
        m_dir.Write("logs/noext", "");
        m_dir.Write("logs/.hidden", "");
        // Also makes the visible folder old. No expected list holds inside.txt, so a listing that
        // went down into folders would fail.
        m_dir.Write("logs/old/inside.txt", "");
        ASSERT_EQ(QV_OS::MakeDirectory(m_dir.File("logs/.cache").c_str()), 0);
        const QV_OS::FileHandle h = QV_OS::OpenFile(m_dir.File("logs/a.txt").c_str(), 2, 1);
        ASSERT_EQ(QV_OS::SetFileTime(h, 1600000000123ULL), 0);
        QV_OS::CloseFile(h);
    }

    static std::vector<std::string> FileNames(const DirectoryListing& listing) {
        std::vector<std::string> names;
        for (const auto& f : listing.files) names.push_back(f.name);
        // Sorts by byte value, capitals before small letters, hence B.TXT ahead of a.txt in the
        // expected lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::vector<std::string> Folders(const DirectoryListing& listing) {
        std::vector<std::string> names = listing.folders;
        std::sort(names.begin(), names.end());
        return names;
    }

    qvtest::TempDir m_dir;
};

using Names = std::vector<std::string>;

TEST_F(DirectoryListingTest, StarDotStarListsEveryVisibleEntry) {
    // noext is expected although it has no dot: the pattern *.* stands for every name, while the
    // dot entries stay out with both flags false.
    const DirectoryListing listing((m_dir.Path() + "/logs/*.*").c_str(), false, false);
    EXPECT_EQ(FileNames(listing), (Names{"B.TXT", "a.txt", "c.log", "noext"}));
    EXPECT_EQ(Folders(listing), (Names{"old"}));
    const auto a = std::find_if(listing.files.begin(), listing.files.end(),
                                [](const auto& f) { return f.name == "a.txt"; });
    ASSERT_NE(a, listing.files.end());
    EXPECT_EQ(a->writeTime, 1600000000123ULL);
}

TEST_F(DirectoryListingTest, PatternMatchesWithoutCase) {
    const DirectoryListing listing((m_dir.Path() + "/logs/*.txt").c_str(), false, false);
    EXPECT_EQ(FileNames(listing), (Names{"B.TXT", "a.txt"}));
    EXPECT_TRUE(listing.folders.empty());
}

TEST_F(DirectoryListingTest, PrependsFolderAsWrittenAndHidesDotEntries) {
    // The prefix must come back with these backslashes, not turned into forward slashes.
    const std::string folder = m_dir.Path() + "\\logs\\";
    DirectoryListing listing((folder + "*").c_str(), true, true);
    EXPECT_EQ(Folders(listing), (Names{folder + ".cache", folder + "old"}));
    EXPECT_EQ(FileNames(listing), (Names{folder + ".hidden", folder + "B.TXT", folder + "a.txt",
                                         folder + "c.log", folder + "noext"}));

    listing.List((folder + "*").c_str(), false, true, true);
    EXPECT_EQ(Folders(listing), (Names{folder + "old"}));
    EXPECT_TRUE(listing.files.empty());

    DirectoryListing copy(listing);
    listing.Clear();
    EXPECT_TRUE(listing.folders.empty());
    EXPECT_EQ(copy.folders.size(), 1u);
}

TEST_F(DirectoryListingTest, NothingFoundLeavesListsEmpty) {
    DirectoryListing listing((m_dir.Path() + "/logs/*").c_str(), false, false);
    // Makes sure there are old results to lose; otherwise the empty lists below would not show
    // that List drops them.
    ASSERT_FALSE(listing.files.empty());
    listing.List((m_dir.Path() + "/logs/*.none").c_str(), true, false, false);
    EXPECT_TRUE(listing.files.empty());
    EXPECT_TRUE(listing.folders.empty());
    listing.List((m_dir.Path() + "/missing/*").c_str(), true, false, false);
    EXPECT_TRUE(listing.files.empty());
}

}  // namespace
