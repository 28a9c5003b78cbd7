#pragma once
// What the catalogue's tests share: the shipped modules' bytes, a builder of
// small modules in the storage's one-file form, assertions answered with
// Ignore, and byte helpers.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Common/Debug/AskUser.h"
#include "Core/Common/MessageManager/MessageManager.h"
#include "Platform/QVCommon/libUtils/DataLayer/tests/DataLayerTestSupport.h"

namespace msgtest {

using dmltest::Bytes;
using dmltest::Hex;
using dmltest::LogCapture;
using dmltest::U8;

inline std::string ModulePath(const std::string& module) {
    return std::string(QV_MESSAGE_MODULES) + "/" + module + ".xml";
}

inline std::string ReadModule(const std::string& module) {
    std::ifstream in(ModulePath(module), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool LoadModule(MessageManager& catalogue, const std::string& module) {
    std::string bytes = ReadModule(module);
    return catalogue.LoadMessageModuleFromMemory(module, bytes.data(), bytes.size());
}

// The login client's order; the patcher's leaves out "LoginMessages".
inline const std::vector<std::string>& LoginClientModules() {
    static const std::vector<std::string> modules = {"BaseMessages", "ExtendedBaseMessages", "LoginMessages",
                                                     "PatchMessages"};
    return modules;
}

// Failed assertions are answered with Ignore for the scope.
class IgnoreAssertions {
public:
    IgnoreAssertions() : m_previous(SetAskUserFunction(&Ignore)) {}
    ~IgnoreAssertions() { SetAskUserFunction(m_previous); }
    IgnoreAssertions(const IgnoreAssertions&) = delete;
    IgnoreAssertions& operator=(const IgnoreAssertions&) = delete;

private:
    static AskAnswer Ignore(const char*, const char*, AskButtons) { return AskAnswer::kIgnore; }
    AskUserFunction m_previous;
};

// A catalogue with the four shipped modules loaded, in the login client's
// order; the service 2 numbers go back to unknown afterwards.
template <class Base = ::testing::Test>
class FourModulesTest : public Base {
protected:
    void SetUp() override {
        for (const std::string& module : LoginClientModules()) {
            ASSERT_TRUE(LoadModule(catalogue, module)) << module;
        }
    }
    void TearDown() override { SetService2MessageTypes(0, 0, 0); }

    IgnoreAssertions ignore;
    MessageManager catalogue;
};

// A field of a message template: name, type token, value, extra attributes.
struct FieldSpec {
    std::string name;
    std::string type;
    std::string value;
    std::string attributes;
};

struct MessageSpec {
    MessageSpec(std::string table_, std::optional<int> order_ = std::nullopt, std::vector<FieldSpec> fields_ = {},
                std::optional<int> accessLevel_ = std::nullopt)
        : table(std::move(table_)), order(order_), fields(std::move(fields_)), accessLevel(accessLevel_) {}

    std::string table;  // also the message name unless `name` is given
    std::optional<int> order;
    std::vector<FieldSpec> fields;
    std::optional<int> accessLevel;
    std::optional<std::string> name;
    std::string handler;
};

// A module in the storage's one-file form. `serviceId` empty leaves out the
// "_ProtocolInfo" table.
inline std::string ModuleXml(const std::string& module, std::optional<int> serviceId,
                             const std::vector<MessageSpec>& messages, const std::string& protocolType = "sample") {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" << module << ">\n<_TableList>\n";
    for (const MessageSpec& message : messages) {
        xml << "  <RECORD>\n    <Name TYPE=\"STR\">" << message.table << "</Name>\n  </RECORD>\n";
    }
    if (serviceId) {
        xml << "  <RECORD>\n    <Name TYPE=\"STR\">_ProtocolInfo</Name>\n  </RECORD>\n";
    }
    xml << "</_TableList>\n";
    for (const MessageSpec& message : messages) {
        xml << "<" << message.table << ">\n  <RECORD>\n";
        xml << "    <_MsgName NOXFER=\"TRUE\" TYPE=\"STR\">" << message.name.value_or(message.table) << "</_MsgName>\n";
        if (message.order) {
            xml << "    <_MsgOrder NOXFER=\"TRUE\" TYPE=\"INT\">" << *message.order << "</_MsgOrder>\n";
        }
        xml << "    <_MsgHandler NOXFER=\"TRUE\" TYPE=\"STR\">"
            << (message.handler.empty() ? "On_" + message.table : message.handler) << "</_MsgHandler>\n";
        if (message.accessLevel) {
            xml << "    <_MsgAccessLvl NOXFER=\"TRUE\" TYPE=\"UBYT\">" << *message.accessLevel << "</_MsgAccessLvl>\n";
        }
        for (const FieldSpec& field : message.fields) {
            xml << "    <" << field.name << field.attributes << " TYPE=\"" << field.type << "\">" << field.value << "</"
                << field.name << ">\n";
        }
        xml << "  </RECORD>\n</" << message.table << ">\n";
    }
    if (serviceId) {
        xml << "<_ProtocolInfo>\n  <RECORD>\n    <ServiceID TYPE=\"UBYT\">" << *serviceId
            << "</ServiceID>\n    <ProtocolType TYPE=\"STR\">" << protocolType
            << "</ProtocolType>\n    <ProtocolDescription TYPE=\"STR\">Test module " << module
            << "</ProtocolDescription>\n  </RECORD>\n</_ProtocolInfo>\n";
    }
    xml << "</" << module << ">\n";
    return xml.str();
}

inline bool LoadXml(MessageManager& catalogue, const std::string& module, const std::string& xml) {
    return catalogue.LoadMessageModuleFromMemory(module, xml.data(), xml.size());
}

}  // namespace msgtest
