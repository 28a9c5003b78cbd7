// The four shipped message modules: what they catalogue, and the bytes their
// messages take on the wire.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/MessageManager/tests/MessageTestSupport.h"

namespace {

using msgtest::Bytes;
using msgtest::Hex;
using msgtest::U8;

using MessageModulesTest = msgtest::FourModulesTest<>;

// The fixture has already loaded the four modules, so the three loads here are repeats. A repeat
// has to return true and log that the service is already loaded, because two programs that share
// modules may each load their own list. Service 3 is not in the second list, so no log line is
// expected for it.
TEST_F(MessageModulesTest, ServicesLoadInTheLoginClientsOrderAndAgainInThePatchersOrder) {
    msgtest::LogCapture log;
    for (const char* module : {"BaseMessages", "ExtendedBaseMessages", "PatchMessages"}) {
        EXPECT_TRUE(msgtest::LoadModule(catalogue, module)) << module;
    }
    EXPECT_TRUE(log.Has("   Message Service Type Already Loaded: #1"));
    EXPECT_TRUE(log.Has("   Message Service Type Already Loaded: #2"));
    EXPECT_TRUE(log.Has("   Message Service Type Already Loaded: #4"));

    // Service numbers follow the load order: module index 0 holds service 1 and index 3 holds
    // service 4. The loop relies on this when it looks up the file with number - 1.
    const std::vector<std::pair<uint32_t, std::string>> services = {
        {1, "BASE"}, {2, "EXTENDEDBASE"}, {3, "LOGIN"}, {4, "PATCH"}};
    for (const auto& [number, protocolType] : services) {
        EXPECT_TRUE(catalogue.IsServiceLoaded(number));
        EXPECT_EQ(catalogue.GetService(number)->GetProtocolType(), protocolType);
        // The checksum is computed afresh from the file's bytes, so this also shows that the
        // repeated load left the stored value matching the file.
        std::string bytes = msgtest::ReadModule(msgtest::LoginClientModules()[number - 1]);
        EXPECT_EQ(catalogue.GetServiceCRC(number), MessageManager::ModuleCRC(bytes.data(), bytes.size()));
    }
    EXPECT_FALSE(catalogue.IsServiceLoaded(5));
    // These three numbers are global state rather than part of the catalogue. They must equal the
    // types that the protocol table below gives for service 2, and the fixture sets them back to 0
    // after each test.
    EXPECT_EQ(GetMsgRawRecord(), 1);
    EXPECT_EQ(GetMsgCustomDict(), 2);
    EXPECT_EQ(GetMsgCustomRecord(), 3);
}

// One expected message: the catalogue is looked up by name, and the answers are compared with the
// other members.
struct ProtocolEntry {
    std::string name;
    uint32_t service;
    uint32_t type;
    std::string handler;
    // Every field that travels, in wire order, with its type.
    std::vector<std::pair<std::string, DMLType>> fields;
};

// Every message the login client and the patcher send or read, with every
// field they set or read.
const std::vector<ProtocolEntry>& Protocol() {
    // The list is built on the first call and shared by reference afterwards. It has to be
    // complete, since the test below compares its length with the catalogue's: a message added to
    // a module needs a row here. The order of fields within a row matters too, because the two
    // field lists are compared element by element.
    static const std::vector<ProtocolEntry> entries = {
        {"MSG_RAWTEXT", 1, 1, "MSG_RawText", {{"Text", DML_STRING}}},
        {"MSG_RAWRECORD", 2, 1, "MSG_RawRecord", {}},
        {"MSG_CUSTOMDICT", 2, 2, "MSG_CustomDict", {}},
        {"MSG_CUSTOMRECORD", 2, 3, "MSG_CustomRecord", {}},
        {"MSG_USER_AUTHEN_V3",
         3,
         1,
         "MSG_UserAuthenV3",
         {{"Rec1", DML_STRING},
          {"MachineID", DML_GID},
          {"Locale", DML_STRING},
          {"PatchClientID", DML_STRING},
          {"IsSteamPatcher", DML_INT},
          {"SteamID", DML_STRING},
          {"SteamAuthTicket", DML_STRING}}},
        {"MSG_USER_AUTHEN_RSP",
         3,
         2,
         "MSG_UserAuthenRsp",
         {{"Error", DML_INT},
          {"Reason", DML_STRING},
          {"TimeStamp", DML_STRING},
          {"UserID", DML_GID},
          {"Rec1", DML_STRING},
          {"PayingUser", DML_UBYT}}},
        {"MSG_USER_VALIDATE",
         3,
         3,
         "MSG_UserValidate",
         {{"UserID", DML_GID},
          {"PassKey3", DML_STRING},
          {"Locale", DML_STRING},
          {"PatchClientID", DML_STRING},
          {"IsSteamPatcher", DML_INT},
          {"SteamID", DML_STRING},
          {"SteamAuthTicket", DML_STRING}}},
        {"MSG_USER_VALIDATE_RSP",
         3,
         4,
         "MSG_UserValidateRsp",
         {{"Error", DML_INT}, {"TimeStamp", DML_STRING}, {"PayingUser", DML_UBYT}}},
        {"MSG_NEXT_VERSION",
         4,
         1,
         "MSG_NextVersion",
         {{"PkgName", DML_STRING},
          {"Version", DML_UINT},
          {"FileType", DML_UINT},
          {"FileName", DML_STRING},
          {"URLPrefix", DML_STRING}}},
        {"MSG_LATEST_FILE_LIST_V2",
         4,
         2,
         "MSG_LatestFileListV2",
         {{"Locale", DML_STRING},
          {"ListFileSize", DML_UINT},
          {"URLPrefix", DML_STRING},
          {"URLSuffix", DML_STRING},
          {"ListFileName", DML_STRING},
          {"ListFileURL", DML_STRING},
          {"ListFileCRC", DML_UINT},
          {"LatestVersion", DML_UINT},
          {"ListFileType", DML_UINT}}},
    };
    return entries;
}

TEST_F(MessageModulesTest, CatalogueHoldsEveryMessageFieldAndHandlerOfTheProtocol) {
    // Counts the entries whose checks ran to the end of the loop body; the total is compared with
    // the catalogue's own size after the loop.
    size_t catalogued = 0;
    for (const ProtocolEntry& entry : Protocol()) {
        SCOPED_TRACE(entry.name);
        // The lookup is checked in both directions: name to service and type, then service and
        // type back to name and handler.
        EXPECT_EQ(catalogue.GetMessageService(entry.name), entry.service);
        EXPECT_EQ(catalogue.GetMessageType(entry.name), entry.type);
        EXPECT_EQ(catalogue.GetMessageName(entry.service, entry.type), entry.name);
        EXPECT_EQ(catalogue.GetEventName(entry.service, entry.type), entry.handler);
        DMLRecord* templ = catalogue.GetMessageTemplate(entry.name);
        // A null template has to end the test here, since the following lines dereference it.
        ASSERT_NE(templ, nullptr);
        EXPECT_EQ(templ->GetService(), entry.service);
        EXPECT_EQ(templ->GetMessageType(), entry.type);
        EXPECT_EQ(templ->GetAccessLevel(), 2);
        std::vector<std::pair<std::string, DMLType>> travelling;
        // Splits the template's fields in two. Those flagged XFER are gathered in template order
        // and must equal the expected list; the rest must be the template's own bookkeeping
        // fields.
        for (uint32_t i = 0; i < templ->GetFieldCount(); ++i) {
            const DMLField& field = templ->GetFieldAt(i);
            // Every template field's type is locked once the service is loaded.
            EXPECT_TRUE(field.GetFlags() & DMLField::LOCK) << templ->GetFieldName(i);
            if (field.GetFlags() & DMLField::XFER) {
                travelling.emplace_back(templ->GetFieldName(i), static_cast<DMLType>(field.GetType()));
            } else {
                // Searching backwards from position 0 can only match at the very start, so a
                // result of 0 means that the name begins with "_Msg".
                EXPECT_EQ(std::string(templ->GetFieldName(i)).rfind("_Msg", 0), 0u) << templ->GetFieldName(i);
            }
        }
        EXPECT_EQ(travelling, entry.fields);
        ++catalogued;
    }
    // Nothing else is catalogued.
    EXPECT_EQ(catalogue.GetNameToType().size(), catalogued);
    // Both name maps must have exactly as many entries as the table, so a message missing from the
    // table shows up as a size difference.
    EXPECT_EQ(catalogue.GetNameToService().size(), catalogued);
}

// One message with its exact encoding. The fill function sets some fields, the bytes are what
// encoding must produce, and the check function reads the record decoded from those same bytes.
struct Golden {
    std::string name;
    std::function<void(DMLRecord&)> fill;
    std::string bytes;
    std::function<void(DMLRecord&)> check;
    std::string handler;
};

TEST_F(MessageModulesTest, GoldenMessagesEncodeAndDecodeBack) {
    const std::vector<Golden> goldens = {
        {"MSG_NEXT_VERSION",
         [](DMLRecord& r) {
             // The expected bytes are service 4, type 1 and the total length 0x16, low byte first.
             // Length 22 is 4 header bytes, 2 + 4 for "Root", 4 for Version, 4 for the unset
             // FileType and 2 for each of the two empty strings.
             r["PkgName"].SetString("Root");
             r["Version"].SetUInt(7);
         },
         Bytes({0x04, 0x01, 0x16, 0x00, 0x04, 0x00, 0x52, 0x6F, 0x6F, 0x74, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         [](DMLRecord& r) {
             EXPECT_EQ(r["PkgName"].ToStr(), "Root");
             EXPECT_EQ(r["Version"].GetUInt(), 7u);
             EXPECT_EQ(r["FileType"].GetUInt(), 0u);
             EXPECT_EQ(r["FileName"].ToStr(), "");
             EXPECT_EQ(r["URLPrefix"].ToStr(), "");
         },
         "MSG_NextVersion"},
        {"MSG_LATEST_FILE_LIST_V2",
         [](DMLRecord& r) {
             // Length 0x23 is 35: 15 bytes are written out and 20 zeros follow. The zeros are the
             // seven unset fields, four empty strings of 2 bytes and three numbers of 4 bytes.
             r["Locale"].SetString("en-US");
             r["ListFileSize"].SetUInt(1);
         },
         Bytes({0x04, 0x02, 0x23, 0x00, 0x05, 0x00, 0x65, 0x6E, 0x2D, 0x55, 0x53, 0x01, 0x00, 0x00, 0x00}) +
             std::string(20, '\0'),
         [](DMLRecord& r) {
             EXPECT_EQ(r["Locale"].ToStr(), "en-US");
             EXPECT_EQ(r["ListFileSize"].GetUInt(), 1u);
             for (const char* text : {"URLPrefix", "URLSuffix", "ListFileName", "ListFileURL"}) {
                 EXPECT_EQ(r[text].GetType(), DML_STRING) << text;
                 EXPECT_EQ(r[text].ToStr(), "") << text;
             }
             for (const char* number : {"ListFileCRC", "LatestVersion", "ListFileType"}) {
                 EXPECT_EQ(r[number].GetType(), DML_UINT) << number;
                 EXPECT_EQ(r[number].GetUInt(), 0u) << number;
             }
         },
         "MSG_LatestFileListV2"},
        {"MSG_USER_VALIDATE_RSP",
         [](DMLRecord& r) {
             // Length 0x0F is 4 header bytes, 4 for Error, 2 + 4 for the time text and a single
             // byte for PayingUser.
             r["Error"].SetInt(0);
             r["TimeStamp"].SetString("2d3h");
             r["PayingUser"].SetUByte(1);
         },
         Bytes({0x03, 0x04, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x32, 0x64, 0x33, 0x68, 0x01}),
         [](DMLRecord& r) {
             EXPECT_EQ(r["Error"].GetType(), DML_INT);
             EXPECT_EQ(r["Error"].GetInt(), 0);
             EXPECT_EQ(r["TimeStamp"].ToStr(), "2d3h");
             EXPECT_EQ(r["PayingUser"].GetType(), DML_UBYT);
             EXPECT_EQ(r["PayingUser"].GetUByte(), 1);
         },
         "MSG_UserValidateRsp"},
        {"MSG_RAWTEXT", [](DMLRecord& r) { r["Text"].SetString("hi"); },
         Bytes({0x01, 0x01, 0x08, 0x00, 0x02, 0x00, 0x68, 0x69}),
         [](DMLRecord& r) { EXPECT_EQ(r["Text"].ToStr(), "hi"); }, "MSG_RawText"},
    };
    for (const Golden& golden : goldens) {
        SCOPED_TRACE(golden.name);
        // This record gets only the fields that fill sets, and no header. The message name passed
        // to the encoder selects the template, and unset fields still appear in the output as
        // zeros or empty strings.
        DMLRecord out;
        golden.fill(out);
        EXPECT_EQ(Hex(catalogue.MessageToBinary(out, golden.name)), Hex(golden.bytes));

        DMLRecord in;
        // Decoding starts from the golden bytes and not from the encoder's output, so an error
        // made the same way in both directions cannot cancel out. The result must equal the full
        // length, meaning that the whole message was consumed.
        ASSERT_EQ(catalogue.MessageFromBinary(in, U8(golden.bytes), static_cast<uint32_t>(golden.bytes.size()), 255),
                  static_cast<int>(golden.bytes.size()));
        // Name and handler are looked up from the decoded record alone, so its header must have
        // been restored from the first bytes.
        EXPECT_EQ(catalogue.GetMessageName(in), golden.name);
        EXPECT_EQ(catalogue.GetEventName(in), golden.handler);
        golden.check(in);
    }
}

TEST_F(MessageModulesTest, AuthenticationRequestTravelsWithEveryFieldTheLoginClientSets) {
    DMLRecord request;
    // The header is set first because the encoding call below passes no message name; the record
    // itself has to say which message it is.
    catalogue.SetMessageHeader(request, "MSG_USER_AUTHEN_V3");
    request["Rec1"].SetString("sealed");
    // Written as a 64-bit integer and read back as a GID further down: the same 64 bits must
    // survive the change of type. Eight different bytes make a swapped order visible.
    request["MachineID"].SetInt64(0x0011223344556677ULL);
    request["Locale"].SetString("en-US");
    request["PatchClientID"].SetString("machine");
    request["IsSteamPatcher"].SetInt(0);
    request["SteamID"].SetString("0");
    request["SteamAuthTicket"].SetString("");
    std::string bytes = catalogue.MessageToBinary(request);
    // Decoding needs some bytes to work on, so an empty encoding ends the test here.
    ASSERT_FALSE(bytes.empty());

    DMLRecord received;
    ASSERT_EQ(catalogue.MessageFromBinary(received, U8(bytes), static_cast<uint32_t>(bytes.size()), 255),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(catalogue.GetEventName(received), "MSG_UserAuthenV3");
    EXPECT_EQ(received["Rec1"].ToStr(), "sealed");
    EXPECT_EQ(received["MachineID"].GetGID(), 0x0011223344556677ULL);
    EXPECT_EQ(received["Locale"].ToStr(), "en-US");
    EXPECT_EQ(received["PatchClientID"].ToStr(), "machine");
    EXPECT_EQ(received["SteamID"].ToStr(), "0");
}

}  // namespace
