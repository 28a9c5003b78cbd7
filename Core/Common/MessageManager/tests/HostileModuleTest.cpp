// Modules that must not load: each is refused with its log entry and false,
// what was loaded before stays, and the catalogue goes on working.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"

namespace {

using msgtest::Bytes;
using msgtest::Hex;
using msgtest::MessageSpec;
using msgtest::ModuleXml;
using msgtest::U8;

// One refused module: the text it is loaded from and the exact log entry the refusal must write.
// An empty keptMessage stands for a refusal that comes before any message is entered.
struct HostileModule {
    std::string name;
    std::string xml;
    std::string log;
    // A message of the same module that was entered before the refusal.
    std::optional<std::string> keptMessage;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the struct's bytes.
void PrintTo(const HostileModule& module, std::ostream* out) { *out << module.name; }

// Sorts before MSG_ZZ, and tables are read in name order, so this message is already entered when
// the second one is refused.
const MessageSpec kGood("MSG_GOOD", 1, {{"Value", "INT", "0", ""}});

std::vector<HostileModule> HostileModules() {
    // Varies just the order of the second message. With 255, MSG_GOOD takes type 1 and MSG_ZZ then
    // fails the check against 254; with 1 it meets the slot MSG_GOOD holds.
    auto withOrder = [](int order) {
        return ModuleXml("Hostile", 9, {kGood, {"MSG_ZZ", order}});
    };
    MessageSpec stolenName("MSG_ZZ", 2);
    // The table is still called MSG_ZZ, but its message name is one BaseMessages has already
    // entered. The order 2 is free, so the clash shows up in the catalogue's lookup and not in the
    // table.
    stolenName.name = "MSG_RAWTEXT";
    // The service numbers 0, 64 and 255 lie just outside 1 to 63 and at the top of a byte. The
    // orders 0 and -1 fail the lower check, 255 and 300 the upper one. The last two cases fail
    // before any message is read.
    return {
        {"ServiceZero", ModuleXml("Hostile", 0, {kGood}),
         "MessageManager::LoadMessageModule: 'Hostile.xml' has ServiceID 0; services run from 1 to 63.", {}},
        {"Service64", ModuleXml("Hostile", 64, {kGood}),
         "MessageManager::LoadMessageModule: 'Hostile.xml' has ServiceID 64; services run from 1 to 63.", {}},
        {"Service255", ModuleXml("Hostile", 255, {kGood}),
         "MessageManager::LoadMessageModule: 'Hostile.xml' has ServiceID 255; services run from 1 to 63.", {}},
        {"OrderZero", withOrder(0), "   Message [MSG_ZZ] has type #0; message types run from 1 to 254.", "MSG_GOOD"},
        {"OrderMinusOne", withOrder(-1), "   Message [MSG_ZZ] has type #-1; message types run from 1 to 254.",
         "MSG_GOOD"},
        {"Order255", withOrder(255), "   Trying to add more than 255 messages to service.", "MSG_GOOD"},
        {"Order300", withOrder(300), "   Trying to add more than 255 messages to service.", "MSG_GOOD"},
        {"NameOfAnotherModule", ModuleXml("Hostile", 9, {kGood, stolenName}),
         "ADDING DUPLICATE MESSAGE NAME: MSG_RAWTEXT", "MSG_GOOD"},
        {"TwoMessagesOfOneOrder", withOrder(1),
         "   Trying to add a message [9] as Type #1 which is already used by [MSG_GOOD]", "MSG_GOOD"},
        {"NoProtocolInfo", ModuleXml("Hostile", std::nullopt, {kGood}),
         "MessageManager::LoadMessageModule: 'Hostile.xml' has no _ProtocolInfo record.", {}},
        {"NotADatabase", "<?xml version=\"1.0\"?>\n<Hostile><_ProtocolInfo><RECORD>",
         "MessageManager::LoadMessageModule: RequestAsset failed for 'Hostile.xml'.", {}},
    };
}

using HostileModuleTest = msgtest::FourModulesTest<::testing::TestWithParam<HostileModule>>;

// Runs each case in three steps: the load is refused with its entry, the four earlier modules and
// the kept message are still there, and the same catalogue then codes a message and loads another
// module.
TEST_P(HostileModuleTest, IsRefusedAndTheCatalogueGoesOn) {
    const HostileModule& hostile = GetParam();
    {
        // The inner block ends the capture once the load has been checked.
        msgtest::LogCapture log;
        EXPECT_FALSE(msgtest::LoadXml(catalogue, "Hostile", hostile.xml));
        EXPECT_TRUE(log.Has(hostile.log)) << testing::PrintToString(log.Entries());
        EXPECT_FALSE(log.Has("   Message Module: SAMPLE : Loaded OK"));
    }

    // What was loaded before stays.
    for (uint32_t service = 1; service <= 4; ++service) {
        EXPECT_TRUE(catalogue.IsServiceLoaded(service));
    }
    // This matters most for NameOfAnotherModule: the first owner of the name keeps service 1 and
    // type 1.
    EXPECT_EQ(catalogue.GetMessageService("MSG_RAWTEXT"), 1);
    EXPECT_EQ(catalogue.GetMessageType("MSG_RAWTEXT"), 1);
    EXPECT_FALSE(catalogue.IsServiceLoaded(0));
    if (hostile.keptMessage) {
        // The kept message is MSG_GOOD, whose order is 1 in each case that names one.
        EXPECT_EQ(catalogue.GetMessageType(*hostile.keptMessage), 1);
        DMLRecord* kept = catalogue.GetMessageTemplate(*hostile.keptMessage);
        ASSERT_NE(kept, nullptr);
        // The refusal locked the service's table all the same.
        EXPECT_TRUE(kept->GetField("Value")->GetFlags() & DMLField::LOCK);
        // The refused message left no template behind.
        for (uint32_t type = 2; type < catalogue.GetMessageTable(9).Size(); ++type) {
            // In NameOfAnotherModule the table had grown to 3 records before the lookup refused
            // the name, so index 2 exists and must be empty. In the other cases the table ends at
            // index 1 and the loop makes no pass.
            EXPECT_EQ(catalogue.GetMessageTemplate(9, type)->GetFieldCount(), 0u) << type;
        }
    } else {
        EXPECT_FALSE(catalogue.IsServiceLoaded(9));
        // Type 0 is the answer for a name the lookup does not hold.
        EXPECT_EQ(catalogue.GetMessageType("MSG_GOOD"), 0);
    }
    EXPECT_EQ(catalogue.GetMessageType("MSG_ZZ"), 0);

    // The catalogue goes on coding and loading.
    DMLRecord text;
    text["Text"].SetString("hi");
    std::string bytes = catalogue.MessageToBinary(text, "MSG_RAWTEXT");
    // Service 1, type 1, the total length 8 in two bytes with the low one first, the text length 2
    // in the same form, then the two letters: 4 + 2 + 2 = 8.
    EXPECT_EQ(Hex(bytes), Hex(Bytes({0x01, 0x01, 0x08, 0x00, 0x02, 0x00, 0x68, 0x69})));
    DMLRecord decoded;
    // The result is the number of bytes used, here the whole message.
    EXPECT_EQ(catalogue.MessageFromBinary(decoded, U8(bytes), static_cast<uint32_t>(bytes.size()), 255), 8);
    EXPECT_EQ(catalogue.GetEventName(decoded), "MSG_RawText");
    // A free service number and a new name, so this load can fail just because of what the refused
    // one left behind.
    EXPECT_TRUE(msgtest::LoadXml(catalogue, "Later", ModuleXml("Later", 10, {{"MSG_LATER", 1}})));
    EXPECT_EQ(catalogue.GetMessageService("MSG_LATER"), 10);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Modules, HostileModuleTest, ::testing::ValuesIn(HostileModules()),
                         [](const ::testing::TestParamInfo<HostileModule>& info) { return info.param.name; });

}  // namespace
