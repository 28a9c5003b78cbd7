// The main of the test programs that run the realm's launchers: the tests
// run in process namespaces of their own (OwnProcesses.h), so that launchers
// elsewhere on the machine and these never see each other.

#include "Testing/SampleRealm/OwnProcesses.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    samplerealm::RunInOwnProcesses(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
