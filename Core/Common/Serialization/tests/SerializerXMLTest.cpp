/*
 * Checks SerializerXML in both directions between reflected objects and XML text, along with its
 * limits and its text helpers. Saved turns an object into text and LoadInto loads text into an
 * object that already exists; a table of Holder cases runs through both. Other tests load through
 * a SharedPointer, which makes the serializer create the object. The nesting tests share Chain and
 * tie the object limit to the depth allowed in the text. The last tests call the static escaping
 * and hex functions directly, without a document.
 */
#include "Core/Common/Serialization/SerializerXML.h"

#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "Core/Common/ObjectProperty/tests/ReflectTestClasses.h"
#include "Platform/QVCommon/libLog/tests/LogTestSupport.h"
#include "Testing/Support/TempDir.h"

using reflecttest::Holder;
using reflecttest::Inner;
using reflecttest::Node;
using reflecttest::Probe;
using reflecttest::Tracked;

namespace {

const char kXmlProbeCompact[] = "<Objects><Class Name=\"class Probe\"><m_n>5</m_n></Class></Objects>";
const char kXmlProbePretty[] =
    "<Objects>\r\n   <Class Name=\"class Probe\">\r\n      <m_n>5</m_n>\r\n   </Class>\r\n</Objects>";

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure the
// text is still returned, and the caller's comparison fails as well.
std::string Saved(PropertyClass* object, bool pretty = false) {
    SerializerXML serializer;
    EXPECT_TRUE(serializer.Save(object, 0));
    std::string text;
    EXPECT_TRUE(serializer.GetText(text, pretty));
    return text;
}

// Load may replace the pointer it is given, so comparing target with object afterwards proves that
// the existing object was filled in place. The comparison stands last because it must see the
// pointer as Load left it.
bool LoadInto(const std::string& text, PropertyClass* object) {
    SerializerXML serializer;
    if (!serializer.ParseXML(text)) return false;
    PropertyClass* target = object;
    return serializer.Load(&target, 0) && target == object;
}

class SerializerXMLTest : public ::testing::Test {
protected:
    void SetUp() override {
        Probe::StaticPropertyList();
        Holder::StaticPropertyList();
        Node::StaticPropertyList();
        Tracked::StaticPropertyList();
    }
    logtest::LogCapture log;
};

TEST_F(SerializerXMLTest, GoldenTextOfProbe) {
    Probe probe;
    probe.m_n = 5;
    EXPECT_EQ(Saved(&probe), kXmlProbeCompact);
    EXPECT_EQ(Saved(&probe, true), kXmlProbePretty);

    // Indentation and line breaks between elements must make no difference to loading, so both
    // layouts give the same object.
    for (const char* text : {kXmlProbeCompact, kXmlProbePretty}) {
        SerializerXML serializer(text);
        SharedPointer<Probe> loaded;
        ASSERT_TRUE(serializer.Load(loaded, 0)) << text;
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->m_n, 5);
    }
}

// One case: the object saved (when `fill` is given) or the document loaded,
// and the object it is loaded into.
struct XmlCase {
    // Becomes part of the test name, so it must be unique and hold nothing but letters, digits or
    // underscores.
    const char* what;
    // May be empty, but then document has to be given, since no text would be left to load.
    // Without it saves is not looked at.
    std::function<void(Holder&)> fill;
    // Text the compact form of the saved object must hold.
    const char* saves;
    // Loaded instead of the saved text when given: the class's elements.
    const char* document;
    std::function<void(Holder&)> prepare;
    // Called without a test for emptiness, so every case has to supply it; an empty std::function
    // would throw.
    std::function<void(const Holder&)> check;
};

class XmlCaseTest : public SerializerXMLTest, public ::testing::WithParamInterface<XmlCase> {};

TEST_P(XmlCaseTest, SavesAndLoads) {
    const XmlCase& c = GetParam();
    std::string text;
    // The saved text is checked even when a document later replaces it, so one case can test
    // saving and loading on different input.
    if (c.fill) {
        Holder source;
        c.fill(source);
        text = Saved(&source);
        EXPECT_NE(text.find(c.saves), std::string::npos) << text;
    }
    if (c.document != nullptr) {
        // A case supplies just the property elements; the root and the class element are the same
        // for all cases.
        text = std::string("<Objects><Class Name=\"class Holder\">") + c.document + "</Class></Objects>";
    }
    Holder target;
    if (c.prepare) c.prepare(target);
    ASSERT_TRUE(LoadInto(text, &target)) << text;
    c.check(target);
}

// Some values take a special path. The name "&lt;" is written as "&amp;lt;", which TinyXML reads
// as "&lt;" and the load then unescapes to "<", so this text does not come back unchanged. A name
// starting with "&#x3C;" is stored as hex, because TinyXML prints such a reference as it stands
// and would read it back as '<'. Kind 2 has no option name and becomes its four bytes, low byte
// first: 02000000.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlCaseTest,
    ::testing::Values(
        XmlCase{"NullPointerSavesEmptyElementAndLoadsAsNull", [](Holder&) {}, "<m_shared /><m_raw />", nullptr,
                nullptr,
                [](const Holder& h) {
                    EXPECT_FALSE(h.m_shared);
                    EXPECT_EQ(h.m_raw, nullptr);
                }},
        XmlCase{"NullPointerLeavesSetObjectInPlace", [](Holder&) {}, "<m_shared />", nullptr,
                [](Holder& h) {
                    // The source pointer is null and writes an empty element. Loading that element
                    // must not clear a pointer that is already set, so the object with 42
                    // survives.
                    h.m_shared = SharedPointer<Inner>(new Inner());
                    h.m_shared->m_value = 42;
                },
                [](const Holder& h) {
                    ASSERT_TRUE(h.m_shared);
                    EXPECT_EQ(h.m_shared->m_value, 42);
                }},
        XmlCase{"PointedObjectIsCreated", [](Holder& h) { h.m_raw = new Inner(); h.m_raw->m_text = "in"; },
                "<m_raw><Class Name=\"class Inner\"><m_value>0</m_value><m_text>in</m_text></Class></m_raw>", nullptr,
                nullptr,
                [](const Holder& h) {
                    ASSERT_NE(h.m_raw, nullptr);
                    EXPECT_EQ(h.m_raw->m_text, "in");
                }},
        XmlCase{"VectorOfThreeIsThreeSiblings", [](Holder& h) { h.m_numbers = {7, 8, 9}; },
                "<m_numbers>7</m_numbers><m_numbers>8</m_numbers><m_numbers>9</m_numbers>", nullptr, nullptr,
                [](const Holder& h) { EXPECT_EQ(h.m_numbers, (std::vector<int>{7, 8, 9})); }},
        XmlCase{"ElementNameInOtherCapitalsLoads", nullptr, "", "<M_COUNT>4</M_COUNT><m_NAME>x</m_NAME>", nullptr,
                [](const Holder& h) {
                    // Property names are matched without regard to case: M_COUNT reaches m_count,
                    // and m_NAME reaches m_name.
                    EXPECT_EQ(h.m_count, 4);
                    EXPECT_EQ(h.m_name, "x");
                }},
        XmlCase{"LessThanRoundTrips", [](Holder& h) { h.m_name = "a<b>c"; }, "<m_name>a&lt;b&gt;c</m_name>", nullptr,
                nullptr, [](const Holder& h) { EXPECT_EQ(h.m_name, "a<b>c"); }},
        XmlCase{"EntityTextLoadsAsItsCharacter", [](Holder& h) { h.m_name = "&lt;"; }, "<m_name>&amp;lt;</m_name>",
                nullptr, nullptr, [](const Holder& h) { EXPECT_EQ(h.m_name, "<"); }},
        XmlCase{"ValueWithoutTextFormIsBinary", [](Holder& h) { h.m_kind = static_cast<reflecttest::Kind>(2); },
                "<m_kind IsBinary=\"1\">02000000</m_kind>", nullptr, nullptr,
                [](const Holder& h) { EXPECT_EQ(h.m_kind, 2); }},
        XmlCase{"EnumerationSavesItsOptionName", [](Holder& h) { h.m_kind = reflecttest::KIND_PACKAGE; },
                "<m_kind>PACKAGE</m_kind>", nullptr, nullptr,
                [](const Holder& h) { EXPECT_EQ(h.m_kind, reflecttest::KIND_PACKAGE); }},
        XmlCase{"EmptyPlainElementSetsNothingAndTakesNoIndex", nullptr, "",
                "<m_count /><m_numbers>1</m_numbers><m_numbers></m_numbers><m_numbers>3</m_numbers>",
                [](Holder& h) { h.m_count = 9; },
                [](const Holder& h) {
                    // An empty element is skipped as if absent: m_count keeps the 9 from prepare,
                    // and the value 3 lands at index 1 rather than 2, giving {1, 3}.
                    EXPECT_EQ(h.m_count, 9);
                    EXPECT_EQ(h.m_numbers, (std::vector<int>{1, 3}));
                }},
        XmlCase{"EmbeddedObjectLoadsInPlace", [](Holder& h) { h.m_embedded.m_value = 11; },
                "<m_embedded><Class Name=\"class Inner\"><m_value>11</m_value>", nullptr, nullptr,
                [](const Holder& h) { EXPECT_EQ(h.m_embedded.m_value, 11); }},
        XmlCase{"StaticArrayAndListRoundTrip",
                [](Holder& h) {
                    // Setting just the last entry shows that a static array writes all its
                    // entries, zeros included. Their position in the text is what brings the 5
                    // back to index 2.
                    h.m_triple[2] = 5;
                    h.m_queue = {4, 6};
                },
                "<m_triple>0</m_triple><m_triple>0</m_triple><m_triple>5</m_triple>", nullptr, nullptr,
                [](const Holder& h) {
                    EXPECT_EQ(h.m_triple[2], 5);
                    EXPECT_EQ(h.m_queue, (std::list<int>{4, 6}));
                }},
        XmlCase{"PrintedCharacterReferenceIsSavedBinary", [](Holder& h) { h.m_name = "&#x3C;x"; },
                "<m_name IsBinary=\"1\">", nullptr, nullptr, [](const Holder& h) { EXPECT_EQ(h.m_name, "&#x3C;x"); }}),
    [](const ::testing::TestParamInfo<XmlCase>& info) { return std::string(info.param.what); });

TEST_F(SerializerXMLTest, DocumentWithoutObjectsIsRefusedSilently) {
    SerializerXML serializer;
    // The text is well formed, so there is no parse error to log; it is refused for its root name
    // alone. The serializer then has nothing to load from, and Load fails too.
    EXPECT_FALSE(serializer.ParseXML("<Other><Class Name=\"class Probe\" /></Other>"));
    EXPECT_TRUE(log.Entries().empty());
    PropertyClass* target = nullptr;
    EXPECT_FALSE(serializer.Load(&target, 0));
}

TEST_F(SerializerXMLTest, ParseErrorLogsRowAndColumnFromOne) {
    SerializerXML serializer;
    EXPECT_FALSE(serializer.ParseXML("<Objects>\n  <Class>\n</Objects>"));
    // The end tag on the third line does not close the open Class element, and the position
    // reported is where that tag starts. Rows and columns count from one.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"XML Parsing Error, Row: 3  Col: 1  Description: Error reading end tag."});
    // With true as second argument the failure is not logged, so the count stays at the one entry
    // from before.
    EXPECT_FALSE(serializer.ParseXML("<Objects>", true));
    EXPECT_EQ(log.Texts().size(), 1u);
}

TEST_F(SerializerXMLTest, ConstructorReportsTextThatFailsToParse) {
    // A constructor returns no result, so the failure is reported through the log.
    SerializerXML serializer(std::string("<Objects"));
    EXPECT_TRUE(log.Has("Failed to parse xml!"));
}

TEST_F(SerializerXMLTest, UnknownClassAndWrongClassFail) {
    Holder holder;
    EXPECT_FALSE(LoadInto("<Objects><Class Name=\"class Nowhere\" /></Objects>", &holder));
    EXPECT_TRUE(log.Has("SerializerXML::LoadObject() - Failed to find type class Nowhere!"));
    // Here the class is known but differs from that of the object to be filled, which is a
    // different failure from the unknown name above.
    EXPECT_FALSE(LoadInto(kXmlProbeCompact, &holder));
    EXPECT_TRUE(log.Has("Type mismatch between class Probe and class Holder!"));
}

TEST_F(SerializerXMLTest, ClassNameMayBeTheElementName) {
    // An XML element name cannot hold a space, so the dot stands in for the one in "class Probe".
    SerializerXML serializer("<Objects><class.Probe><m_n>3</m_n></class.Probe></Objects>");
    SharedPointer<Probe> loaded;
    ASSERT_TRUE(serializer.Load(loaded, 0));
    EXPECT_EQ(loaded->m_n, 3);
}

TEST_F(SerializerXMLTest, EmptyRootLoadsNull) {
    SerializerXML serializer;
    ASSERT_TRUE(serializer.Save(nullptr, 0));
    std::string text;
    ASSERT_TRUE(serializer.GetText(text, false));
    EXPECT_EQ(text, "<Objects />");
    Probe probe;
    // Starts as a valid pointer to show that an empty root is a successful load that sets the
    // target to null. An empty element of a pointer property, by contrast, leaves a set object in
    // place.
    PropertyClass* target = &probe;
    ASSERT_TRUE(serializer.Load(&target, 0));
    EXPECT_EQ(target, nullptr);
}

TEST_F(SerializerXMLTest, PointerTypeNamesMakeNoObject) {
    // Both names denote pointer types, not classes with properties. The second is escaped because
    // it sits in an attribute; the parser turns it back into angle brackets.
    for (const char* name : {"class Probe*", "class SharedPointer&lt;class Probe&gt;"}) {
        SerializerXML serializer(std::string("<Objects><Class Name=\"") + name + "\"><m_n>1</m_n></Class></Objects>");
        PropertyClass* target = nullptr;
        EXPECT_FALSE(serializer.Load(&target, 0)) << name;
        EXPECT_EQ(target, nullptr);
    }
    EXPECT_TRUE(log.Has("Failed to allocate class Probe*!"));

    // The binary stream names Types by hash: the pointer Type's hash fails
    // the same way.
    const uint32_t hash = Type::Find("class Probe*")->GetNameHash();
    // The hash goes in low byte first, so 0x11223344 would become 44 33 22 11. The braces build
    // the string from single characters, which keeps the zero bytes, and the casts are needed
    // because braces do not allow the narrowing to char.
    const std::string stream{static_cast<char>(hash), static_cast<char>(hash >> 8), static_cast<char>(hash >> 16),
                             static_cast<char>(hash >> 24), 5, 0, 0, 0};
    SerializerBinary binary(stream, false, 0);
    PropertyClass* target = nullptr;
    EXPECT_FALSE(binary.Load(&target, 0));
    EXPECT_EQ(target, nullptr);
}

TEST_F(SerializerXMLTest, EnumerationValueOutsideItsRangeRoundTrips) {
    Holder holder;
    ASSERT_TRUE(LoadInto("<Objects><Class Name=\"class Holder\"><m_kind IsBinary=\"1\">07000000</m_kind></Class></Objects>",
                         &holder));
    int32_t stored = 0;
    // Copies the raw bytes out, so the check does not rely on how an enumeration behaves with a
    // value outside its range.
    std::memcpy(&stored, &holder.m_kind, sizeof stored);
    EXPECT_EQ(stored, 7);
    // No option name fits 7, so the save must fall back to the same hex form the value was loaded
    // from.
    EXPECT_NE(Saved(&holder).find("<m_kind IsBinary=\"1\">07000000</m_kind>"), std::string::npos);
}

TEST_F(SerializerXMLTest, EmptyTextTakesTheDefaultOption) {
    // The option is added to the class's property list, not to the holder below, which is why it
    // can be set up before the object exists.
    ASSERT_TRUE(Holder::StaticPropertyList()->AddOption("m_words", "fallback", "__DEFAULT"));
    Holder holder;
    // An empty CDATA section is a text node with no characters, unlike an element with no content,
    // which is skipped. It therefore takes index 0 with the default value, and "given" follows at
    // index 1.
    ASSERT_TRUE(LoadInto("<Objects><Class Name=\"class Holder\"><m_words><![CDATA[]]></m_words>"
                         "<m_words>given</m_words></Class></Objects>",
                         &holder));
    EXPECT_EQ(holder.m_words, (std::vector<std::string>{"fallback", "given"}));
}

TEST_F(SerializerXMLTest, BadValueTextFailsTheLoad) {
    Holder holder;
    // SIDEWAYS is not the name of an option, so the text cannot be converted to a value.
    EXPECT_FALSE(LoadInto("<Objects><Class Name=\"class Holder\"><m_kind>SIDEWAYS</m_kind></Class></Objects>", &holder));
    EXPECT_TRUE(log.Has("SerializerXML::LoadObject() - Failed to set property m_kind with value SIDEWAYS"));
    // The hex text yields a single byte, too few for m_count, so the read fails and the log names
    // the property and its class.
    EXPECT_FALSE(LoadInto("<Objects><Class Name=\"class Holder\"><m_count IsBinary=\"1\">01</m_count></Class></Objects>",
                          &holder));
    EXPECT_TRUE(log.Has("Read Failed on property m_count! (class Holder)"));
}

TEST_F(SerializerXMLTest, UnchangedTrackedPropertiesAreLeftOut) {
    Tracked tracked;
    tracked.OnCreated();
    // Changed after OnCreated, while m_value is left alone; that difference decides which of the
    // two is written.
    tracked.m_label = "new";
    const std::string text = Saved(&tracked);
    EXPECT_EQ(text.find("<m_value>"), std::string::npos) << text;
    EXPECT_NE(text.find("<m_label>new</m_label>"), std::string::npos) << text;
    // Written although it still holds zero, so leaving out unchanged values applies to tracked
    // properties and not to the class as a whole.
    EXPECT_NE(text.find("<m_plain>0</m_plain>"), std::string::npos) << text;
    // Saving recorded the last value: a second save leaves it out too.
    EXPECT_EQ(Saved(&tracked).find("<m_label>"), std::string::npos);
}

// Nodes linked through m_next, `count` deep.
SharedPointer<Node> Chain(int count) {
    SharedPointer<Node> head;
    for (int i = count; i > 0; --i) {
        SharedPointer<Node> node(new Node());
        node->m_id = i;
        node->m_next = head;
        head = node;
    }
    return head;
}

// Runs `work` on a thread with the stack of the resource loader's thread.
void RunOnSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The entry lambda captures nothing, which is what lets it convert to the plain function
    // pointer pthread_create takes. The const_cast is needed for the void pointer argument; the
    // lambda restores the const.
    ASSERT_EQ(pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST_F(SerializerXMLTest, ObjectsNestedToTheLimitLoadOnALoaderThreadStack) {
    // Exactly the largest depth allowed. The text has one level for the root and two per object,
    // Class and m_next, so 256 objects need 513 levels, the most ParseXML accepts.
    SharedPointer<Node> chain = Chain(SerializerBinary::kMaxDepth);
    const std::string text = Saved(chain.get());
    // Written on the other thread and read here after the join, so no lock is needed.
    bool loaded = false;
    int last = 0;
    RunOnSmallStack([&] {
        SerializerXML serializer(text);
        SharedPointer<Node> copy;
        loaded = serializer.Load(copy, 0);
        // Ids count up from the head, so ending at kMaxDepth proves that the whole chain arrived
        // and not just its start.
        for (Node* node = copy.get(); node != nullptr; node = node->m_next.get()) last = node->m_id;
        // The chain is released iteratively: its destructors nest as deep.
        while (copy) copy = SharedPointer<Node>(copy->m_next);
    });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(last, SerializerBinary::kMaxDepth);
    while (chain) chain = SharedPointer<Node>(chain->m_next);
}

TEST_F(SerializerXMLTest, DeeperObjectsFailCleanly) {
    // Saving: one object more than the limit.
    SharedPointer<Node> chain = Chain(SerializerBinary::kMaxDepth + 1);
    SerializerXML saver;
    // The limit must hold when saving as well, or a file could be written that cannot be loaded
    // again.
    EXPECT_FALSE(saver.Save(chain.get(), 0));
    while (chain) chain = SharedPointer<Node>(chain->m_next);

    // Loading a document built in memory, past the text check.
    TiXmlDocument document;
    // LinkEndChild hands each new element over to its parent, so the tree is freed along with the
    // document and the loop needs no delete.
    TiXmlElement* parent = new TiXmlElement("Objects");
    document.LinkEndChild(parent);
    // Each round hangs a Class under the current parent and an m_next under that Class, which
    // becomes the parent for the next round. This gives 257 nested objects, one beyond the limit.
    // As text they would take 515 levels and be refused by ParseXML, so the object limit itself
    // could not be reached that way.
    for (int i = 0; i < SerializerBinary::kMaxDepth + 1; ++i) {
        auto* object = new TiXmlElement("Class");
        object->SetAttribute("Name", "class Node");
        parent->LinkEndChild(object);
        parent = new TiXmlElement("m_next");
        object->LinkEndChild(parent);
    }
    SerializerXML loader(&document);
    SharedPointer<Node> loaded;
    EXPECT_FALSE(loader.Load(loaded, 0));
    EXPECT_TRUE(log.Has("Objects nested deeper than 256 levels"));
}

TEST_F(SerializerXMLTest, CycleOfPointersFailsToSave) {
    Node node;
    // The node points to itself, so following the pointers has no end. Save has to give up and
    // return false instead of recursing until the stack runs out.
    node.m_back = &node;
    SerializerXML serializer;
    EXPECT_FALSE(serializer.Save(&node, 0));
    // A node deletes what its back pointer holds.
    node.m_back = nullptr;
}

TEST_F(SerializerXMLTest, TextNestedTooDeepIsRefusedBeforeParsing) {
    std::string text = "<Objects>";
    // TinyXML parses nested elements by recursion, so the depth has to be found from the text
    // beforehand; a million levels could exhaust the stack during parsing.
    for (int i = 0; i < 1000000; ++i) text += "<a>";
    SerializerXML serializer;
    EXPECT_FALSE(serializer.ParseXML(text));
    EXPECT_TRUE(log.Has("XML Parsing Error: elements nested deeper than 513 levels"));

    std::string classes = "<Objects>";
    // Each pair adds two levels: 300 pairs and the root make 601, above the 513 allowed, although
    // the names are ones the serializer knows.
    for (int i = 0; i < 300; ++i) classes += "<Class Name=\"class Node\"><m_next>";
    EXPECT_FALSE(serializer.ParseXML(classes));
}

TEST_F(SerializerXMLTest, LoadXMLReadsAFile) {
    qvtest::TempDir dir;
    const std::string path = dir.Write("probe.xml", kXmlProbePretty);
    SerializerXML serializer;
    ASSERT_TRUE(serializer.LoadXML(path.c_str()));
    SharedPointer<Probe> loaded;
    ASSERT_TRUE(serializer.Load(loaded, 0));
    EXPECT_EQ(loaded->m_n, 5);

    // A missing file is an ordinary result that is not logged, and the document loaded earlier is
    // gone afterwards. A file that exists but does not parse is logged with its path.
    EXPECT_FALSE(serializer.LoadXML(dir.File("missing.xml").c_str()));
    EXPECT_EQ(serializer.GetDocument(), nullptr);
    // Has to come before the broken file is loaded, since that adds an entry.
    EXPECT_TRUE(log.Entries().empty());

    const std::string broken = dir.Write("broken.xml", "<Objects><Class>");
    EXPECT_FALSE(serializer.LoadXML(broken.c_str()));
    EXPECT_TRUE(log.Has("Failed to load xml from " + broken + "!"));
}

TEST_F(SerializerXMLTest, LoadFileParsesIntoTheCurrentDocument) {
    qvtest::TempDir dir;
    const std::string path = dir.Write("probe.xml", kXmlProbeCompact);
    SerializerXML serializer;
    EXPECT_FALSE(serializer.LoadFile(""));
    EXPECT_FALSE(serializer.LoadFile(dir.File("missing.xml").c_str()));
    // Follows two failed calls on the same serializer, so a failed LoadFile must leave it able to
    // load.
    ASSERT_TRUE(serializer.LoadFile(path.c_str()));
    std::string text;
    ASSERT_TRUE(serializer.GetText(text, false));
    EXPECT_EQ(text, kXmlProbeCompact);

    std::string deep;
    // A thousand levels exceed the 513 that ParseXML accepts, and the elements are not closed
    // either, so LoadFile must refuse the file.
    for (int i = 0; i < 1000; ++i) deep += "<a>";
    EXPECT_FALSE(serializer.LoadFile(dir.Write("deep.xml", deep).c_str()));
}

TEST_F(SerializerXMLTest, ResetAndClearLeaveAnEmptyRoot) {
    Probe probe;
    SerializerXML serializer;
    ASSERT_TRUE(serializer.Save(&probe, 0));
    // Clear removes the saved object but keeps the root, so the document can still be printed.
    ASSERT_TRUE(serializer.Clear());
    std::string text;
    serializer.GetText(text, false);
    EXPECT_EQ(text, "<Objects />");
    EXPECT_FALSE(serializer.ParseXML("<x/>", true));
    // The refused parse left no root to empty, so Clear fails until Reset has set up a fresh
    // document.
    EXPECT_FALSE(serializer.Clear());
    serializer.Reset();
    EXPECT_TRUE(serializer.Clear());
}

struct TextCase {
    const char* in;
    const char* out;
};

TEST(SerializerXMLTextTest, UnescapeText) {
    // Just &lt;, &gt; and decimal references are decoded; &amp;, the hex form, an empty number and
    // a missing semicolon stay as they are. Numbers may be negative: -61 is the signed value of
    // byte 0xC3, since 256 - 61 = 195. The text is scanned once, so "&#38;lt;" gives "&lt;" and is
    // not decoded again to "<".
    const TextCase cases[] = {
        {"a &lt; b &gt; c", "a < b > c"}, {"&#65;&#-61;", "A\xC3"}, {"&amp; &#; &#x41; &#12", "&amp; &#; &#x41; &#12"},
        {"&&lt;", "&<"},                  {"&#38;lt;", "&lt;"},    {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        SerializerXML::UnescapeText(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(SerializerXMLTextTest, EscapeTextRoundTripsThroughUnescape) {
    std::string text("a<b>&c\n\xC3", 8);
    // Appended separately to make a ninth byte of zero, which must survive as data and not end the
    // text.
    text += '\0';
    SerializerXML::EscapeText(text);
    // The ampersand becomes &#38; because UnescapeText leaves &amp; alone. The newline, the byte
    // 0xC3 and the zero byte are written as signed decimal numbers: 10, -61 and 0.
    EXPECT_EQ(text, "a&lt;b&gt;&#38;c&#10;&#-61;&#0;");
    SerializerXML::UnescapeText(text);
    EXPECT_EQ(text, std::string("a<b>&c\n\xC3\0", 9));
}

TEST(SerializerXMLTextTest, HexForms) {
    std::string text;
    SerializerXML::HexEncode(std::string("\x00\x7F\xAB", 3), text);
    EXPECT_EQ(text, "007FAB");
    std::string bytes;
    // Digits are taken in pairs and may be of either case. The nine characters give four bytes:
    // 00, 7F, AB, then 00 for "zz", which is not hex; the odd last digit adds nothing.
    SerializerXML::HexDecode("007fABzz1", bytes);
    EXPECT_EQ(bytes, std::string("\x00\x7F\xAB\x00", 4));
}

}  // namespace
