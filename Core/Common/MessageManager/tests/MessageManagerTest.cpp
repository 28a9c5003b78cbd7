// The catalogue: numbering, lookups, access levels, coding, table
// descriptions, the module CRC and the global instance.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"
#include "Core/Common/Utility/ClassRegistry/ClassRegistry.h"
#include "Core/Common/Utility/Hash.h"
#include "Testing/Support/TempDir.h"

namespace {

using msgtest::Bytes;
using msgtest::FieldSpec;
using msgtest::Hex;
using msgtest::LogCapture;
using msgtest::MessageSpec;
using msgtest::ModuleXml;
using msgtest::U8;

// Hands the whole string to the decoder. The default access level 255 lets every template through;
// the access test passes a lower one.
int Decode(MessageManager& catalogue, DMLRecord& record, const std::string& bytes, uint8_t access = 255) {
    return catalogue.MessageFromBinary(record, U8(bytes), static_cast<uint32_t>(bytes.size()), access);
}

// One case: a fresh catalogue with services 1 and 2 loaded, and a log
// capture that starts after them.
struct EdgeCase {
    std::string name;
    // Gets the loaded catalogue and the running log capture. A failed ASSERT inside it returns
    // from this function alone, which ends the case because the test body does nothing after the
    // call.
    std::function<void(MessageManager&, LogCapture&)> run;
};

void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }

// Runs each case against its own catalogue while failed assertions are ignored, since some cases
// provoke them on purpose.
class CatalogueEdgeTest : public ::testing::TestWithParam<EdgeCase> {
protected:
    // Loading ExtendedBaseMessages sets message type numbers kept outside the catalogue. They are
    // put back to 0 so that the next test does not start with them; the catalogue, a local of the
    // test body, is gone by then.
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }
    msgtest::IgnoreAssertions ignore;
};

TEST_P(CatalogueEdgeTest, Holds) {
    // Made with the default scope, so it is the global instance while the case runs.
    MessageManager catalogue;
    ASSERT_TRUE(msgtest::LoadModule(catalogue, "BaseMessages"));
    ASSERT_TRUE(msgtest::LoadModule(catalogue, "ExtendedBaseMessages"));
    // Begun after both loads, so a case can demand an empty log without meeting their entries.
    LogCapture log;
    GetParam().run(catalogue, log);
}

// The list is built on the first call and lives to the end of the run, so the reference stays
// valid.
const std::vector<EdgeCase>& EdgeCases() {
    static const std::vector<EdgeCase> cases = {
        {"MessagesWithoutOrderAreNumberedInTableNameOrder",
         [](MessageManager& catalogue, LogCapture&) {
             // Listed out of order in the file; the database orders tables by name.
             std::string xml = ModuleXml("Numbered", 9, {{"MSG_C"}, {"MSG_A"}, {"MSG_B"}});
             ASSERT_TRUE(msgtest::LoadXml(catalogue, "Numbered", xml));
             // No table gives an order, so each gets the previous one plus 1, starting from 0:
             // MSG_A 1, MSG_B 2, MSG_C 3.
             EXPECT_EQ(catalogue.GetMessageType("MSG_A"), 1);
             EXPECT_EQ(catalogue.GetMessageType("MSG_B"), 2);
             EXPECT_EQ(catalogue.GetMessageType("MSG_C"), 3);
             EXPECT_EQ(catalogue.GetMessageService("MSG_C"), 9);
         }},
        {"AnOrderIsFollowedByTheNextNumber",
         [](MessageManager& catalogue, LogCapture&) {
             std::string xml = ModuleXml("Ordered", 9, {{"MSG_A", 10}, {"MSG_B"}});
             ASSERT_TRUE(msgtest::LoadXml(catalogue, "Ordered", xml));
             EXPECT_EQ(catalogue.GetMessageType("MSG_A"), 10);
             // MSG_B gives no order and takes 10 + 1.
             EXPECT_EQ(catalogue.GetMessageType("MSG_B"), 11);
             // The types between hold empty records.
             EXPECT_EQ(catalogue.GetMessageTable(9).Size(), 12u);
             // A gap gives an empty record and not null, so a caller has to look at the fields to
             // tell it from a real template.
             EXPECT_EQ(catalogue.GetMessageTemplate(9, 5)->GetFieldCount(), 0u);
         }},
        {"AModuleOfALoadedServiceIsReportedAndNotLoadedTwice",
         [](MessageManager& catalogue, LogCapture& log) {
             std::string xml = ModuleXml("Again", 1, {{"MSG_OTHER", 2}});
             // Loading a service a second time is reported in the log but is no failure: the
             // result is true although nothing was entered.
             EXPECT_TRUE(msgtest::LoadXml(catalogue, "Again", xml));
             EXPECT_TRUE(log.Has("   Message Service Type Already Loaded: #1"));
             EXPECT_EQ(catalogue.GetMessageType("MSG_OTHER"), 0);
             // Index 0 and MSG_RAWTEXT; MSG_OTHER with its order 2 would have made it 3.
             EXPECT_EQ(catalogue.GetMessageTable(1).Size(), 2u);
         }},
        {"AccessLevelAboveTheCallersIsRefused",
         [](MessageManager& catalogue, LogCapture&) {
             // The last number of the spec is the message's access level, 3.
             std::string xml =
                 ModuleXml("Guarded", 9, {{"MSG_SECRET", 1, {{"Value", "INT", "0", ""}}, 3}});
             ASSERT_TRUE(msgtest::LoadXml(catalogue, "Guarded", xml));
             // Service 9, type 1, length 8, then the value 5 in four bytes with the low one first.
             std::string bytes = Bytes({9, 1, 8, 0, 5, 0, 0, 0});
             DMLRecord refused;
             // Level 2 lies below the 3 the message asks for, so decoding gives -1 and leaves the
             // record without fields. The same bytes pass with 255 below.
             EXPECT_EQ(Decode(catalogue, refused, bytes, 2), -1);
             EXPECT_EQ(refused.GetFieldCount(), 0u);
             DMLRecord decoded;
             EXPECT_EQ(Decode(catalogue, decoded, bytes, 255), 8);
             EXPECT_EQ(decoded["Value"].GetInt(), 5);
         }},
        {"TypeBeyondTheTableIsRefusedWithoutLog",
         [](MessageManager& catalogue, LogCapture& log) {
             DMLRecord record;
             // Service 1 has the indexes 0 and 1, so type 2 lies just past the end. Unlike a gap
             // inside the table, this is refused with -1 and no bytes count as used.
             EXPECT_EQ(Decode(catalogue, record, Bytes({1, 2, 4, 0})), -1);
             EXPECT_TRUE(log.Texts().empty());
         }},
        {"GapTypeIsAnUnknownMessageAndItsLengthIsConsumed",
         [](MessageManager& catalogue, LogCapture& log) {
             // The orders 1 and 3 leave an empty record at index 2, which is inside the table.
             std::string xml = ModuleXml("Gapped", 9, {{"MSG_A", 1}, {"MSG_C", 3}});
             ASSERT_TRUE(msgtest::LoadXml(catalogue, "Gapped", xml));
             DMLRecord record;
             // The header gives the length 7, four header bytes and three of content. All 7 count
             // as used, so a reader can step over the unknown message to the next one in its
             // buffer.
             EXPECT_EQ(Decode(catalogue, record, Bytes({9, 2, 7, 0, 1, 2, 3})), 7);
             EXPECT_TRUE(log.Has("Received an unknown message type: 2"));
         }},
        {"InvalidServiceIsRefused",
         [](MessageManager& catalogue, LogCapture& log) {
             DMLRecord record;
             // 7 is within the range of services but has no module loaded; 64 is the first number
             // past the range. Both get the same answer and the same log entry.
             EXPECT_EQ(Decode(catalogue, record, Bytes({7, 1, 4, 0})), -1);
             EXPECT_TRUE(log.Has("Received invalid message service 7 (0x7)."));
             EXPECT_EQ(Decode(catalogue, record, Bytes({64, 1, 4, 0})), -1);
             EXPECT_TRUE(log.Has("Received invalid message service 64 (0x40)."));
             // A single byte cannot hold the four-byte header.
             EXPECT_EQ(Decode(catalogue, record, Bytes({1})), -1);
         }},
        {"RecordWithoutTemplateEncodesToNothing",
         [](MessageManager& catalogue, LogCapture& log) {
             DMLRecord record;
             record["Text"].SetString("hi");
             // No module is loaded for service 5, so the header points at a template that does not
             // exist.
             MessageManager::SetHeader(record, 5, 1);
             EXPECT_EQ(catalogue.MessageToBinary(record), "");
             EXPECT_TRUE(log.Has("MessageManager::MessageToBinary() - No Template Record.  Srv=5 Type=1"));
             // Starts with old content to show that a failed encoding empties the output; a caller
             // that ignores the result finds no bytes of an earlier message in it.
             std::string out = "old";
             EXPECT_FALSE(catalogue.MessageToBinary(record, out));
             EXPECT_EQ(out, "");
         }},
        {"RecordWithoutHeaderEncodesAsARawRecord",
         [](MessageManager& catalogue, LogCapture&) {
             DMLRecord record;
             record["a"].SetInt(1);
             std::string bytes = catalogue.MessageToBinary(record);
             // Without a header the record goes out as service 2, type 1 and carries its own field
             // descriptions: 4 bytes of header, 2 of name length, 1 of name, 1 of type, 1 of flags
             // and 4 of value make 13.
             EXPECT_EQ(Hex(bytes), Hex(Bytes({2, 1, 13, 0, 1, 0, 'a', DML_INT, DMLField::XFER | DMLField::MOD, 1, 0, 0, 0})));
             DMLRecord decoded;
             EXPECT_EQ(Decode(catalogue, decoded, bytes), 13);
             // The decoded record has the header the original lacked, so its event name can be
             // found.
             EXPECT_EQ(catalogue.GetEventName(decoded), "MSG_RawRecord");
             EXPECT_EQ(decoded["a"].GetInt(), 1);
         }},
        {"OversizeMessageIsLoggedAndFails",
         [](MessageManager& catalogue, LogCapture& log) {
             DMLRecord record;
             // The text takes 70000 bytes, its length 2 and the header 4, which gives the 70006 in
             // the entry. The two length bytes of the header reach no further than 65535.
             record["Text"].SetString(std::string(70000, 'x'));
             std::string out;
             EXPECT_FALSE(catalogue.MessageToBinary(record, "MSG_RAWTEXT", out));
             EXPECT_TRUE(log.Has(
                 "MessageManager::::MessageToBinary() - ToBinary encountered an error (message too large?).  "
                 "Name=MSG_RAWTEXT Size=70006"))
                 << testing::PrintToString(log.Entries());
         }},
        {"UnknownNameFailsTheAssertionAndLeavesZeroes",
         [](MessageManager& catalogue, LogCapture& log) {
             DMLRecord record;
             // The header is set even though the name is unknown, so HasHeader() alone does not
             // show that a message was found; service and type are both 0.
             catalogue.SetMessageHeader(record, "MSG_NOWHERE");
             EXPECT_TRUE(record.HasHeader());
             EXPECT_EQ(record.GetService(), 0);
             EXPECT_EQ(record.GetMessageType(), 0);
             EXPECT_EQ(catalogue.GetMessageTemplate("MSG_NOWHERE"), nullptr);
             EXPECT_TRUE(log.Has("MessageManager::GetMessageTemplate() - Unknown message type 'MSG_NOWHERE'!"));
         }},
        {"BadServiceNumbersGiveTheFallbacks",
         [](MessageManager& catalogue, LogCapture& log) {
             // 64 is one past the highest service. The table getter returns a reference and so
             // answers with an empty table, while the template getter can answer with null.
             EXPECT_EQ(catalogue.GetMessageTable(64).Size(), 0u);
             EXPECT_TRUE(log.Has("MessageManager::GetMessageTable: Invalid service parameter."));
             EXPECT_EQ(catalogue.GetMessageTemplate(64, 1), nullptr);
             EXPECT_EQ(catalogue.GetMessageName(64, 1), "UNKNOWN");
             EXPECT_TRUE(log.Has("MessageManager::GetMessageName: Invalid service parameter."));
             EXPECT_EQ(catalogue.GetEventName(200, 1), "UNKNOWN");
             EXPECT_TRUE(log.Has("MessageManager::GetEventName: Invalid service parameter."));
             EXPECT_EQ(catalogue.GetServiceCRC(64), 0u);
             EXPECT_FALSE(catalogue.IsServiceLoaded(0));
             EXPECT_FALSE(catalogue.IsServiceLoaded(64));
             // A record without a header names no service or type, so both lookups fall back to
             // the same text as for a bad service.
             DMLRecord headerless;
             EXPECT_EQ(catalogue.GetMessageName(headerless), "UNKNOWN");
             EXPECT_EQ(catalogue.GetEventName(headerless), "UNKNOWN");
         }},
        {"TypeBeyondALoadedTableHasNoTemplateAndNoName",
         [](MessageManager& catalogue, LogCapture& log) {
             // Service 1 has 2 records, so type 9 lies past its end.
             EXPECT_EQ(catalogue.GetMessageTemplate(1, 9), nullptr);
             EXPECT_TRUE(log.Has("MessageManager::GetMessageTemplate: MessageType for specified service does not exist."));
             // The service number is good here, so the question reaches
             // MessageService::GetMessageName, whose fallback is the empty text and not "UNKNOWN".
             EXPECT_EQ(catalogue.GetMessageName(1, 9), "");
             bool logged = false;
             for (const std::string& text : log.Texts()) {
                 // The entry ends with a call stack that differs between builds, so just its
                 // beginning is compared: rfind with position 0 can match at the start alone.
                 logged |= text.rfind("MessageService::GetMessageName(): Service: 1 Type: 9 Unknown. Stack: ", 0) == 0;
             }
             EXPECT_TRUE(logged);
             // An empty slot has no templates at all, and says nothing.
             EXPECT_EQ(catalogue.GetMessageTemplate(5, 1), nullptr);
             // The handler map answers an unknown type with an empty text, which it enters under
             // that type.
             EXPECT_EQ(catalogue.GetEventName(1, 9), "");
         }},
        {"TableDescriptionBecomesTheTemplateOfTheNextRows",
         [](MessageManager& catalogue, LogCapture&) {
             // Describes the rows that follow: the fields Name and Size give names and types, and
             // their values here are mere placeholders.
             DMLRecord description;
             description["_TargetTable"].SetString("Files");
             description["Name"].SetString("");
             description["Size"].SetUInt(0);
             std::string dict;
             ASSERT_TRUE(description.ToBinary(dict, nullptr));
             // The second byte of an encoded message is its type. Encoded without a template, this
             // record comes out as a table description.
             ASSERT_EQ(static_cast<uint8_t>(dict[1]), GetMsgCustomDict());

             DMLRecord received;
             // Decoding has a side effect on the catalogue: the fields of the description become
             // the row template of service 2. The row below is encoded and decoded by that
             // template, so this step has to come first.
             EXPECT_EQ(Decode(catalogue, received, dict), static_cast<int>(dict.size()));
             EXPECT_EQ(catalogue.GetEventName(received), "MSG_CustomDict");
             EXPECT_EQ(received["_TargetTable"].GetType(), DML_STRING);
             EXPECT_EQ(received["_TargetTable"].ToStr(), "Files");

             DMLRecord row;
             row["Name"].SetString("a.txt");
             row["Size"].SetUInt(12);
             MessageManager::SetHeader(row, 2, GetMsgCustomRecord());
             std::string rowBytes = catalogue.MessageToBinary(row);
             // The row is read by the description alone: name and size, nothing else.
             EXPECT_EQ(Hex(rowBytes), Hex(Bytes({2, 3, 15, 0, 5, 0, 'a', '.', 't', 'x', 't', 12, 0, 0, 0})));
             DMLRecord decoded;
             EXPECT_EQ(Decode(catalogue, decoded, rowBytes), 15);
             EXPECT_EQ(catalogue.GetEventName(decoded), "MSG_CustomRecord");
             EXPECT_EQ(decoded["Name"].ToStr(), "a.txt");
             // The row bytes carry no field types, so this one comes from the description.
             EXPECT_EQ(decoded["Size"].GetType(), DML_UINT);
             EXPECT_EQ(decoded["Size"].GetUInt(), 12u);
             // _TargetTable belongs to the description and is not a field of its rows.
             EXPECT_FALSE(decoded.HasField("_TargetTable"));
         }},
        {"ModuleCrcDropsCarriageReturnsAndStartsFromTheKeptLength",
         [](MessageManager&, LogCapture&) {
             const std::string unix = "<a>\n</a>\n";
             const std::string dos = "<a>\r\n</a>\r\n";
             // The first text has 11 bytes with 2 carriage returns, the second 9. Both keep 9
             // bytes, so the start value and the bytes summed are the same and line endings do not
             // change the CRC.
             EXPECT_EQ(MessageManager::ModuleCRC(dos.data(), dos.size()),
                       MessageManager::ModuleCRC(unix.data(), unix.size()));
             // The CRC starts from the number of kept bytes, here 9; the next check shows that a
             // start value of 0 gives another result.
             EXPECT_EQ(MessageManager::ModuleCRC(unix.data(), unix.size()),
                       Crc32Update(unix.data(), unix.size(), static_cast<uint32_t>(unix.size())));
             EXPECT_NE(MessageManager::ModuleCRC(unix.data(), unix.size()), Crc32Update(unix.data(), unix.size(), 0));
             // The kept bytes count, but the CRC stops at the first zero byte.
             const std::string zero("ab\0cd", 5);
             // All 5 bytes count for the start value, but the sum covers just the 2 before the
             // zero.
             EXPECT_EQ(MessageManager::ModuleCRC(zero.data(), zero.size()), Crc32Update("ab", 2, 5));
         }},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueEdgeTest, ::testing::ValuesIn(EdgeCases()),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST(MessageManagerInstanceTest, DefaultCatalogueIsTheGlobalInstanceAndAPrivateOneLeavesItAlone) {
    // Null before the block and again after it: the global instance lasts exactly as long as the
    // catalogue that set it.
    EXPECT_EQ(MessageManager::GetInstance(), nullptr);
    {
        MessageManager launcher;
        EXPECT_EQ(&MessageManager::GetSingleton(), &launcher);
        {
            // Neither the making nor the destruction of a private catalogue may touch the global
            // pointer, hence one check inside this block and one after it.
            MessageManager server(MessageManager::InstanceScope::kPrivate);
            EXPECT_EQ(&MessageManager::GetSingleton(), &launcher);
        }
        EXPECT_EQ(&MessageManager::GetSingleton(), &launcher);
    }
    EXPECT_EQ(MessageManager::GetInstance(), nullptr);
}

// The object, the static accessor and the registry lookup by name must all lead to the same class
// record; the pointers are compared, not the names alone.
TEST(MessageManagerInstanceTest, ClassRecordIsMessageManagerWithoutParent) {
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    RegisteredClass* record = catalogue.GetClass();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetName(), "MessageManager");
    EXPECT_EQ(record->GetParent(), nullptr);
    EXPECT_EQ(record, MessageManager::StaticClass());
    EXPECT_EQ(ClassRegistry::Find("MessageManager"), record);
}

TEST(MessageManagerInstanceTest, MessagesFileListsEveryTemplate) {
    msgtest::IgnoreAssertions ignore;
    qvtest::TempDir folder;
    MessageManager catalogue(MessageManager::InstanceScope::kPrivate);
    ASSERT_TRUE(msgtest::LoadModule(catalogue, "BaseMessages"));
    // The result is 1 when the file was written and 0 when it could not be, as in the last check,
    // where the folder does not exist.
    ASSERT_EQ(catalogue.WriteMessagesFile(folder.File("messages.txt")), 1);
    std::string text = folder.Read("messages.txt");
    // The empty record at index 0 is written too, so the message numbers in the file match the
    // table's indexes.
    EXPECT_NE(text.find("Service 1, Message 0: \n  <RECORD>\n  </RECORD>\n"), std::string::npos) << text;
    // The LOCK flag is there because the service locks its message table at the end of a load.
    EXPECT_NE(text.find("Service 1, Message 1: \n  <RECORD>\n    <_MsgName NOXFER=\"TRUE\" LOCK=\"TRUE\" TYPE=\"STR\">MSG_RAWTEXT</_MsgName>"),
              std::string::npos)
        << text;
    EXPECT_EQ(catalogue.WriteMessagesFile(folder.File("missing/messages.txt")), 0);
}

}  // namespace
