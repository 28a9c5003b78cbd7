/*
 * Exercises IPv4 socket addresses: the 16-byte record and its setters, text forms, address/mask
 * lists, the choice among a host's addresses, loopback replacement, service ports and MAC
 * selection. Small helpers turn dotted text into records and results back into text, so
 * expectations read as plain strings. The loopback tests look names up in a table-driven resolver
 * and take the host name from an environment variable. Both are process-wide state, which scoped
 * objects put back when they are destroyed. The last two tests use the real adapters and resolver,
 * so they depend on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Platform/QVCommon/libKal/QVSystemErrors.h"
#include "Platform/QVNetwork/libSocket/AddressMaskList.h"
#include "Platform/QVNetwork/libSocket/QVInetAddress.h"
#include "Platform/QVNetwork/libSocket/QVOSSocket.h"

namespace {

uint32_t Quad(const char* text) { return ParseDottedQuad(text); }

QVInetAddress Address(const char* text, uint16_t port) {
    QVInetAddress address;
    address.Set(Quad(text), port);
    return address;
}

std::string Numeric(const QVInetAddress& address, bool withPort = true) {
    char text[32];
    const char* result = address.Format(text, sizeof(text), true, withPort);
    return result != nullptr ? result : "(null)";
}

// The family argument labels only the list entry. The copied record keeps its own family of 2, so
// Entry(text, 10) tests filtering by the label.
QV_OS::HostAddress Entry(const char* text, int32_t family = 2) {
    QVInetAddress address = Address(text, 0);
    const auto* bytes = static_cast<const uint8_t*>(address.Record());
    return QV_OS::HostAddress{family, std::vector<uint8_t>(bytes, bytes + 16)};
}

QV_OS::HostAddressList List(std::initializer_list<const char*> texts) {
    QV_OS::HostAddressList list;
    for (const char* text : texts) list.push_back(Entry(text));
    return list;
}

// The choice is written straight into the record of a fresh address, and a non-zero result reads
// as "none". The 2 is the family that entries must carry to be candidates.
std::string Chosen(const QV_OS::HostAddressList& list, bool wantPublic,
                   const AddressMaskPolicy& policy) {
    QVInetAddress chosen;
    if (ChooseHostAddress(chosen.MutableRecord(), list, wantPublic, 2, policy) != 0) return "none";
    return Numeric(chosen, false);
}

// A resolver answering from a table of names; other names are not found.
class TableResolver : public QV_OS::HostResolver {
public:
    // Instances must be destroyed in reverse order of creation, because each one reinstalls the
    // resolver it found. The table is built before this body runs and outlives the destructor
    // body, so the installed resolver never sees a dead table.
    TableResolver() { m_previous = QV_OS::SetHostResolver(this); }
    ~TableResolver() override { QV_OS::SetHostResolver(m_previous); }

    // The family is ignored, and the output list is left untouched when the name is missing. The
    // name must not be null, since the lookup builds a std::string from it. A name mapped to an
    // empty list still succeeds, which is a different case from an unknown name.
    int32_t Resolve(const char* name, int32_t, QV_OS::HostAddressList* out) override {
        auto found = table.find(name);
        if (found == table.end()) return WSAHOST_NOT_FOUND;
        *out = found->second;
        return 0;
    }

    std::map<std::string, QV_OS::HostAddressList> table;

private:
    QV_OS::HostResolver* m_previous = nullptr;
};

// Sets an environment variable for one test.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object; string literals
    // do.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // The separate flag tells a variable that was set but empty from one that was not set at
        // all.
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        setenv(name, value, 1);
    }
    ~ScopedEnv() { m_had ? setenv(m_name, m_old.c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(QVInetAddress, NewAddressIsUnspecified) {
    QVInetAddress address;
    const auto* bytes = static_cast<const uint8_t*>(address.Record());
    const uint8_t expected[16] = {2, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
    EXPECT_EQ(address.Family(), 2);
    EXPECT_EQ(address.Size(), 16u);
    EXPECT_EQ(address.GetPort(), 0);
}

TEST(QVInetAddress, SettersReportAnUnsetAddress) {
    QVInetAddress address;
    EXPECT_EQ(address.SetAnyAddress(0), 1);
    EXPECT_EQ(address.SetAnyAddress(80), 0);
    // A second argument of 23, or of 10 below, gives 1 even though the port is not zero.
    EXPECT_EQ(address.SetAnyAddress(80, 23), 1);
    EXPECT_EQ(address.SetPort(0), 1);  // 0.0.0.0:0 is stored but not set
    EXPECT_EQ(address.SetPort(8080, 10), 1);
    EXPECT_EQ(address.UpdatePort(9), 0);
    EXPECT_EQ(address.GetPort(), 9);
    // The port is stored big-endian.
    const auto* bytes = static_cast<const uint8_t*>(address.Record());
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 9);

    QVInetAddress copy;
    EXPECT_EQ(copy.CopyFrom(Address("10.0.0.1", 0)), 0);
    EXPECT_EQ(copy.CopyFrom(QVInetAddress()), 1);

    uint8_t record[16] = {10, 0};  // sin_family 10 is not IPv4
    // A rejected record must leave the address alone: the port is still the 9 stored earlier, not
    // the 0 in the record.
    EXPECT_EQ(address.SetFromSockaddr(record), 1);
    EXPECT_EQ(address.GetPort(), 9);
}

TEST(QVInetAddress, HashIsPortPlusLittleEndianAddress) {
    const uint8_t bytes[4] = {10, 0, 0, 1};
    uint32_t littleEndian = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                            uint32_t(bytes[3]) << 24;
    EXPECT_EQ(Address("10.0.0.1", 80).Hash(), 80u + littleEndian);
}

TEST(QVInetAddress, OrdersByAddressAsLittleEndianThenPort) {
    struct Case {
        const char* a;
        uint16_t aPort;
        const char* b;
        uint16_t bPort;
        bool less;
    } cases[] = {
        {"10.0.0.1", 80, "10.0.0.1", 81, true},
        {"10.0.0.1", 81, "10.0.0.1", 80, false},
        {"10.0.0.1", 80, "10.0.0.1", 80, false},
        // The first address byte is the least significant one.
        {"11.0.0.1", 0, "10.0.0.2", 0, true},
        {"10.0.0.2", 0, "11.0.0.1", 0, false},
        {"10.0.0.1", 9000, "10.0.0.2", 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Address(c.a, c.aPort).Less(Address(c.b, c.bPort)), c.less)
            << c.a << ":" << c.aPort << " < " << c.b << ":" << c.bPort;
    }
    EXPECT_TRUE(Address("10.0.0.1", 80).Equals(Address("10.0.0.1", 80)));
    EXPECT_TRUE(Address("10.0.0.1", 80).NotEquals(Address("10.0.0.1", 81)));
}

TEST(QVInetAddress, CloneAssignAndBaseText) {
    QVInetAddress original = Address("192.168.0.1", 443);
    // The caller owns the clone and deletes it below, after its last use.
    SocketAddress* clone = original.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->Equals(original));
    QVInetAddress target;
    target.Assign(clone);
    EXPECT_TRUE(target.Equals(original));
    // Assigning null is a no-op: the earlier value must survive.
    target.Assign(nullptr);
    EXPECT_TRUE(target.Equals(original));
    delete clone;
    char text[64];
    EXPECT_STREQ(original.ToString(text), "Addr:type=2 siz=16");
}

TEST(QVInetAddress, FormatsNumericallyWithinTheBuffer) {
    QVInetAddress address = Address("192.168.0.1", 65535);
    EXPECT_EQ(Numeric(address), "192.168.0.1:65535");
    EXPECT_EQ(Numeric(address, false), "192.168.0.1");
    char text[24];
    // "192.168.0.1:65535" is 17 characters: 18 bytes fit, 17 do not.
    EXPECT_NE(address.Format(text, 18, true, true), nullptr);
    EXPECT_EQ(address.Format(text, 17, true, true), nullptr);
    EXPECT_EQ(address.Format(text, 11, true, false), nullptr);
}

TEST(DottedQuad, FormatsAndParses) {
    char text[16];
    // The size is checked against the longest quad, 15 characters plus terminator, and not against
    // the actual text: 15 is refused although this address needs only 12 bytes.
    EXPECT_EQ(FormatDottedQuad(text, 15, Quad("192.168.0.1"), true), -1);
    EXPECT_EQ(FormatDottedQuad(text, 16, Quad("192.168.0.1"), true), 0);
    EXPECT_STREQ(text, "192.168.0.1");
    // With true the value is in network order, as Quad returns it; with false it is a plain number
    // whose top byte comes first in the text: 0xC0, 0xA8, 0x00, 0x01 is 192.168.0.1.
    EXPECT_EQ(FormatDottedQuad(text, 16, 0xC0A80001u, false), 0);
    EXPECT_STREQ(text, "192.168.0.1");

    const uint8_t bytes[4] = {10, 1, 2, 3};
    uint32_t expected;
    std::memcpy(&expected, bytes, 4);
    EXPECT_EQ(ParseDottedQuad("10.1.2.3"), expected);
    EXPECT_EQ(ParseDottedQuad("10.1.2"), 0u);
    EXPECT_EQ(ParseDottedQuad(nullptr), 0u);
    // 256 in the last place spills into the third byte.
    EXPECT_EQ(ParseDottedQuad("10.1.2.256"), ParseDottedQuad("10.1.3.0"));
}

TEST(AddressMaskList, ParsesPairsUntilTheFirstBadOne) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, const char*>> pairs;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"10.1.0.0/255.255.0.0", {{"10.1.0.0", "255.255.0.0"}}},
        {"10.1.0.0/255.255.0.0:172.20.0.0/255.255.0.0",
         {{"10.1.0.0", "255.255.0.0"}, {"172.20.0.0", "255.255.0.0"}}},
        {"0.0.0.0/255.0.0.0", {}},
        {"10.0.0.0/0.0.0.0", {}},
        {"10.1.0.0/255.255.0.0:0.0.0.0/255.0.0.0:11.0.0.0/255.0.0.0", {{"10.1.0.0", "255.255.0.0"}}},
        {"10.1.0.0/255.255.0.0:11.0.0.0", {{"10.1.0.0", "255.255.0.0"}}},
        {"10.1.0.0", {}},
    };
    for (const Case& c : cases) {
        AddressMaskList list;
        list.Parse(c.text);
        // Has to be an ASSERT, because the loop below indexes the entries by the expected count.
        ASSERT_EQ(list.Entries().size(), c.pairs.size()) << (c.text ? c.text : "(null)");
        for (size_t i = 0; i < c.pairs.size(); ++i) {
            EXPECT_EQ(list.Entries()[i].address, Quad(c.pairs[i].first));
            EXPECT_EQ(list.Entries()[i].mask, Quad(c.pairs[i].second));
        }
    }
}

TEST(AddressMaskList, LoadsFromTheEnvironment) {
    ScopedEnv variable("QV_TEST_ADDRMASKS", "10.1.0.0/255.255.0.0");
    AddressMaskList list;
    list.Load("QV_TEST_ADDRMASKS");
    EXPECT_TRUE(list.Matches(Quad("10.1.2.3")));
    // Loading replaces the previous entries, so a variable that is not set leaves an empty list.
    // The test relies on this name being absent from the environment.
    list.Load("QV_TEST_ADDRMASKS_UNSET");
    EXPECT_TRUE(list.Empty());
}

TEST(AddressChoice, PrivateListReplacesTheBuiltInRanges) {
    AddressMaskList none;
    AddressMaskList override;
    override.Parse("10.1.0.0/255.255.0.0");
    AddressMaskPolicy builtIn{&none, &none};
    AddressMaskPolicy overridden{&none, &override};
    struct Case {
        const char* address;
        bool builtInPrivate;
        bool overriddenPrivate;
    } cases[] = {
        {"10.1.2.3", true, true},        {"192.168.1.5", true, false}, {"172.16.0.1", true, false},
        {"172.31.255.255", true, false}, {"172.32.0.1", false, false}, {"8.8.8.8", false, false},
    };
    for (const Case& c : cases) {
        QVInetAddress address = Address(c.address, 0);
        EXPECT_EQ(IsPrivateAddress(address.Record(), builtIn), c.builtInPrivate) << c.address;
        EXPECT_EQ(IsPrivateAddress(address.Record(), overridden), c.overriddenPrivate) << c.address;
    }
}

TEST(AddressChoice, IgnoresLoopbackAndTheIgnoreList) {
    AddressMaskList none;
    AddressMaskList parsesEmpty;
    parsesEmpty.Parse("0.0.0.0/255.0.0.0");
    AddressMaskList ignoreTen;
    ignoreTen.Parse("10.0.0.0/255.0.0.0");
    EXPECT_TRUE(parsesEmpty.Empty());
    AddressMaskPolicy emptyIgnore{&parsesEmpty, &none};
    EXPECT_TRUE(IsIgnoredAddress(Address("127.0.0.1", 0).Record(), emptyIgnore));
    EXPECT_FALSE(IsIgnoredAddress(Address("10.0.0.5", 0).Record(), emptyIgnore));
    EXPECT_FALSE(IsIgnoredAddress(Address("127.0.0.2", 0).Record(), emptyIgnore));
    AddressMaskPolicy tenIgnored{&ignoreTen, &none};
    EXPECT_TRUE(IsIgnoredAddress(Address("10.0.0.5", 0).Record(), tenIgnored));
    EXPECT_EQ(Chosen(List({"10.0.0.5", "192.168.1.10"}), false, tenIgnored), "192.168.1.10");
}

TEST(AddressChoice, PrefersPrefixesInOrderThenTheFirstCandidate) {
    AddressMaskList none;
    AddressMaskPolicy policy{&none, &none};
    struct Case {
        QV_OS::HostAddressList list;
        bool wantPublic;
        const char* chosen;
    } cases[] = {
        {List({"192.168.1.10", "192.168.60.7"}), false, "192.168.60.7"},
        {List({"192.168.1.10", "10.0.0.5"}), false, "192.168.1.10"},
        {List({"192.168.192.1", "192.168.60.7", "192.168.145.3"}), false, "192.168.145.3"},
        {List({"192.168.192.1", "192.168.60.7"}), false, "192.168.60.7"},
        {List({"10.0.0.5", "192.168.192.1"}), false, "192.168.192.1"},
        {List({"127.0.0.1", "10.0.0.5"}), false, "10.0.0.5"},
        {List({"10.0.0.5", "8.8.4.4", "9.9.9.9"}), true, "8.8.4.4"},
        {List({"10.0.0.5", "127.0.0.1"}), true, "none"},
        {List({"8.8.4.4"}), false, "none"},
        {List({}), false, "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Chosen(c.list, c.wantPublic, policy), c.chosen);
    }
    // Entries of another family or without a record are no candidates.
    QV_OS::HostAddressList mixed = {Entry("192.168.60.7", 10), QV_OS::HostAddress{2, {}}, Entry("10.0.0.9")};
    EXPECT_EQ(Chosen(mixed, false, policy), "10.0.0.9");
}

// QV_HOSTNAME names the local host, whose addresses may replace a loopback result. A test controls
// them through the table entry "gamehost"; leaving that out makes the lookup fail.
class LoopbackReplacement : public ::testing::Test {
protected:
    TableResolver resolver;
    ScopedEnv hostName{"QV_HOSTNAME", "gamehost"};
};

TEST_F(LoopbackReplacement, TakesThePublicAddressElseThePrivateOneKeepingThePort) {
    resolver.table["server"] = List({"127.0.0.1"});
    struct Case {
        QV_OS::HostAddressList host;
        const char* expected;
    } cases[] = {
        {List({"10.0.0.5", "8.8.4.4"}), "8.8.4.4:7000"},
        {List({"10.0.0.5", "192.168.60.7"}), "192.168.60.7:7000"},
        {List({"127.0.0.1"}), "127.0.0.1:7000"},
        {List({}), "127.0.0.1:7000"},
    };
    for (const Case& c : cases) {
        resolver.table["gamehost"] = c.host;
        QVInetAddress address;
        EXPECT_EQ(address.SetHostPort("server", 7000), 0);
        EXPECT_EQ(Numeric(address), c.expected);
    }
}

TEST_F(LoopbackReplacement, KeepsLoopbackWhenTheHostNameDoesNotResolve) {
    resolver.table["server"] = List({"127.0.0.1"});
    QVInetAddress address = Address("127.0.0.1", 5);
    EXPECT_EQ(address.ReplaceLoopback(), 0);
    EXPECT_EQ(Numeric(address), "127.0.0.1:5");
}

// Ordinary lookups prefer the opposite way to loopback replacement: a private address wins even
// when a public one is listed first, and a public one is taken only when there is no private one.
TEST_F(LoopbackReplacement, ResolvesToAPrivateAddressFirst) {
    resolver.table["server"] = List({"8.8.4.4", "10.0.0.5", "192.168.60.7"});
    QVInetAddress address;
    EXPECT_EQ(address.SetHostPort("server", 80), 0);
    EXPECT_EQ(Numeric(address), "192.168.60.7:80");
    resolver.table["server"] = List({"8.8.4.4", "9.9.9.9"});
    EXPECT_EQ(address.SetHostPort("server", 80), 0);
    EXPECT_EQ(Numeric(address), "8.8.4.4:80");
    EXPECT_EQ(address.SetHostPort("unknown", 80), 1);
    EXPECT_EQ(address.SetHostPort(nullptr, 80), 1);
    EXPECT_EQ(address.SetHost("server"), 0);  // a bare name has port 0
    EXPECT_EQ(Numeric(address), "8.8.4.4:0");
    EXPECT_EQ(address.SetHostService("server", "8080", "tcp"), 0);
    EXPECT_EQ(Numeric(address), "8.8.4.4:8080");
}

TEST(ServiceNames, ADecimalTextIsAPort) {
    // The port comes back in network order: 8080 is 0x1F90, stored as 0x1F then 0x90. The third
    // argument is returned unchanged for an unknown name and also for "0".
    uint16_t port = QV_OS::GetServByName("8080", "tcp", 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&port);
    EXPECT_EQ(bytes[0], 0x1F);
    EXPECT_EQ(bytes[1], 0x90);
    EXPECT_EQ(QV_OS::GetServByName("no-such-service-name", "tcp", 77), 77);
    EXPECT_EQ(QV_OS::GetServByName("0", "tcp", 77), 77);
}

// Up to 16 adapters are accepted. With 17 the call returns 1 and leaves the output as it was, so
// the last byte is still 0x0C from the previous call. An empty list fails too.
TEST(MacAddress, TheLastAdapterWinsAndSeventeenDoNotFit) {
    auto adapter = [](uint8_t last, uint32_t length = 6) {
        QV_OS::AdapterAddress a;
        a.length = length;
        for (int i = 0; i < 6; ++i) a.bytes[i] = static_cast<uint8_t>(0x10 + i);
        a.bytes[5] = last;
        return a;
    };
    uint8_t out[6] = {};
    int32_t error = -1;
    EXPECT_EQ(QV_OS::ChooseMacAddress({adapter(0xA), adapter(0xB)}, out, &error), 0);
    const uint8_t second[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x0B};
    EXPECT_EQ(std::memcmp(out, second, 6), 0);

    QV_OS::AdapterAddressList sixteen(16, adapter(0xC));
    EXPECT_EQ(QV_OS::ChooseMacAddress(sixteen, out, &error), 0);
    EXPECT_EQ(out[5], 0x0C);
    QV_OS::AdapterAddressList seventeen(17, adapter(0xD));
    EXPECT_EQ(QV_OS::ChooseMacAddress(seventeen, out, &error), 1);
    EXPECT_EQ(out[5], 0x0C);
    EXPECT_EQ(QV_OS::ChooseMacAddress({}, out, &error), 1);

    // A short address is padded with zeros.
    EXPECT_EQ(QV_OS::ChooseMacAddress({adapter(0xE), adapter(0xF, 4)}, out, &error), 0);
    // The adapter's fifth and sixth bytes are 0x14 and 0x0F, so the zeros prove that only the
    // stated length of 4 is copied.
    const uint8_t padded[6] = {0x10, 0x11, 0x12, 0x13, 0, 0};
    EXPECT_EQ(std::memcmp(out, padded, 6), 0);
}

// Also passes on a machine whose adapter list is empty, since only the listing itself must
// succeed.
TEST(MacAddress, AdaptersAreEthernetOnly) {
    QV_OS::AdapterAddressList adapters;
    ASSERT_EQ(QV_OS::ListAdapters(&adapters), 0);
    for (const auto& adapter : adapters) EXPECT_EQ(adapter.length, 6u);
}

TEST(RealResolver, LocalhostStaysLoopback) {
    // With the local host also called localhost, the search for a replacement finds loopback again
    // and the address is kept.
    ScopedEnv hostName("QV_HOSTNAME", "localhost");
    QVInetAddress address;
    EXPECT_EQ(address.SetHostPort("localhost", 40123), 0);
    EXPECT_EQ(Numeric(address), "127.0.0.1:40123");
}

}  // namespace
