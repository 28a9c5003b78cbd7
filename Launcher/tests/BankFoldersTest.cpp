// The lead copy's temporaries beside a sweeper of the same bank folder, as
// when a start given -u sweeps the banks while a running launcher copies.

#include "Launcher/BankFolders.h"

#include <gtest/gtest.h>

#include <string>

#include "Testing/Support/SweepRace.h"
#include "Testing/Support/TempDir.h"

namespace {

// Runs 2000 copies for each creation case, one after another, while the sweeper works on the same
// folder. A round counts as written only when the copy returns 0, so one failure among the 2000
// breaks the test.
TEST(BankFolderCopyTest, NoSweepRemovesALiveTemporaryOfTheLeadCopy) {
    qvtest::TempDir game;
    const std::string source = game.Write("Source.bin", std::string(4096, 's'));
    game.Write("PatchClient/BankA/Gatehouse", "old");
    patch_client::BankFolder folder;
    ASSERT_TRUE(folder.Open(game.Path() + "/", game.Path() + "/PatchClient/BankA/"));
    for (const qvtest::CreationCase& c : qvtest::kCreations) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedTemporaryCreation creation(c.creation);
        constexpr long kRounds = 2000;
        const qvtest::SweepRaceCounts counts =
            qvtest::RunBesideSweeper(game.File("PatchClient/BankA"), 1, {kRounds, {}}, [&](int, long) {
                return patch_client::CopyFileIntoFolder(source.c_str(), folder, "Gatehouse") == 0
                           ? qvtest::RaceWrite::kWritten
                           : qvtest::RaceWrite::kFailed;
            });
        ASSERT_TRUE(counts.sweeperStarted);
        EXPECT_EQ(counts.writes, kRounds);
        EXPECT_EQ(counts.Failed(), 0);
        // A temporary that shows before its lock is taken may be swept in that gap, so removals
        // are not checked for such a case. The copies must succeed there all the same.
        if (!c.visibleBeforeItsLock) {
            EXPECT_EQ(counts.removed, 0);
        }
        // The target began as "old", so 4096 times 's' means a whole replacement.
        EXPECT_EQ(game.Read("PatchClient/BankA/Gatehouse"), std::string(4096, 's'));
    }
}

}  // namespace
