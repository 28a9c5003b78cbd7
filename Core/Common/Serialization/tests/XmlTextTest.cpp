/*
 * Pins the behaviour of three XML text helpers with GoogleTest. A parameterized suite feeds small
 * documents through XmlParseBuffer and compares XmlNestingDepth with ParsedDepth, so the depth
 * count stays in step with what is really parsed. Plain tests then cover the depth limit, the zero
 * bytes that end a parse buffer, and the layout of XmlPrettyPrint. The last test sends a document
 * through TinyXML twice to show that the added line breaks do not change it.
 */
#include "Core/Common/Serialization/XmlText.h"

#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "Core/Common/Serialization/tests/ParsedDepth.h"

namespace {

// One row of the table below: what becomes the test's name suffix, so GoogleTest needs it unique
// and made of letters, digits or underscores.
struct DepthCase {
    const char* what;
    std::string text;
    int depth;
};

class XmlNestingDepthTest : public ::testing::TestWithParam<DepthCase> {};

// Both counts are held to the same number, so a change in either one shows up. The limit of 1000
// is far above the deepest case, which is 4, and never cuts a result here.
TEST_P(XmlNestingDepthTest, CountsWhatTheParserNests) {
    const DepthCase& c = GetParam();
    const std::string buffer = XmlParseBuffer(c.text.data(), c.text.size());
    EXPECT_EQ(XmlNestingDepth(buffer, 1000), c.depth);
    EXPECT_EQ(ParsedDepth(buffer), c.depth);
}

// Names no encoding; the cases that prepend it expect the UTF-8 reading.
const std::string kDeclaration = "<?xml version=\"1.0\"?>";

// Cases ending in "Stops" expect the depth reached before the fault: "<a></b><c>..." gives 1,
// because nothing after the wrong end tag counts. A hex escape takes every hex digit behind it, so
// a new case with a letter from a to f right after such a byte must split its literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlNestingDepthTest,
    ::testing::Values(
        DepthCase{"Empty", "", 0}, DepthCase{"Blank", " \r\n\t", 0}, DepthCase{"Single", "<a/>", 1},
        DepthCase{"Siblings", "<a><b/><c></c><d x='1'>t</d></a>", 2},
        DepthCase{"Deep", "<a><b><c><d/></c></b><e/></a>", 4},
        DepthCase{"TwoTopLevel", "<a/><b><c/></b>", 2},
        DepthCase{"AttributeHidesTags", "<a x=\"<b><c><d>\" y='</a>'><e/></a>", 2},
        DepthCase{"AttributeHidesEndTag", "<a x='</a></a>'><b><c/></b></a>", 3},
        DepthCase{"CommentHidesTags", "<a><!-- <b><c><d> --><e/></a>", 2},
        DepthCase{"CDataHidesTags", "<a><![CDATA[ <b><c><d> ]]><e/></a>", 2},
        DepthCase{"UnknownHidesNothingAfterGt", "<a><!DOCTYPE x><b/></a>", 2},
        DepthCase{"EndTagWithBlank", "<a><b></b ><c/></a >", 2},
        DepthCase{"WrongEndTagStops", "<a></b><c><d><e/></d></c></a>", 1},
        DepthCase{"EndTagLongerNameStops", "<a><b></bb><c><d/></c></b></a>", 2},
        DepthCase{"EntitiesAndText", "<a>x &lt; &#60; &#x3C; &amp;<b>y</b></a>", 2},
        DepthCase{"BadCharacterReferenceStops", "<a>&#1x2;<b><c/></b></a>", 1},
        DepthCase{"TextEndingAtLtStops", "<a><b>x<", 2},
        // Without a declaration the text is read byte by byte: the lead
        // byte does not hide the end tag behind it.
        DepthCase{"LeadByteWithoutDeclaration", "<a>\xE0</a><b><c/></b>", 2},
        // A declaration switches on UTF-8: a lead byte takes the next two
        // bytes with it, so "</" is text and <b> opens inside <a>.
        DepthCase{"LeadByteHidesEndTagInUtf8", kDeclaration + "<a>\xE0</a><b><c/></b></a>", 3},
        DepthCase{"LeadByteHidesQuoteInUtf8", kDeclaration + "<a x='\xE0'></a>'><b/></a>", 2},
        DepthCase{"ByteOrderMarkSwitchesUtf8", "\xEF\xBB\xBF<a>\xE0</a><b><c/></b></a>", 3},
        DepthCase{"LegacyEncodingStaysBytewise",
                  "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE0</a><b><c/></b>", 2},
        DepthCase{"EncodingNameFromEntities",
                  "<?xml encoding=\"&#85;TF-8\"?><a>\xE0</a><b><c/></b></a>", 3},
        DepthCase{"LeadByteAtTheEnd", kDeclaration + "<a><b>\xF0", 2}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.what); });

// Opens all elements before closing any, so the nesting equals the argument: Nested(2) is
// "<a><a></a></a>".
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// A depth equal to the limit is reported as it is; one more gives limit + 1, so a caller can tell
// "too deep" by a result above the limit.
TEST(XmlNestingDepthLimitTest, StopsOnePastTheLimit) {
    const std::string atLimit = Nested(256);
    EXPECT_EQ(XmlNestingDepth(XmlParseBuffer(atLimit.data(), atLimit.size()), 256), 256);
    const std::string beyond = Nested(257);
    EXPECT_EQ(XmlNestingDepth(XmlParseBuffer(beyond.data(), beyond.size()), 256), 257);
}

// Here the real depth is far beyond the limit, so 513 can only come from stopping at 512 + 1. The
// tags are never closed, which must not matter.
TEST(XmlNestingDepthLimitTest, MillionNestedTagsEndAtTheLimit) {
    std::string text;
    for (int i = 0; i < 1000000; ++i) text += "<a>";
    EXPECT_EQ(XmlNestingDepth(XmlParseBuffer(text.data(), text.size()), 512), 513);
}

TEST(XmlParseBufferTest, EndsInFourZeroBytes) {
    const std::string buffer = XmlParseBuffer("<a/>", 4);
    // The length 8 is needed: without it the string would end at the literal's first zero byte.
    EXPECT_EQ(buffer, std::string("<a/>\0\0\0\0", 8));
    EXPECT_EQ(XmlParseBuffer(nullptr, 0), std::string(4, '\0'));
}

// Three spaces per level and CRLF between lines, with none after the last. An element that holds
// just text stays on one line with its end tag.
TEST(XmlPrettyPrintTest, IndentsEachElementOnItsOwnLine) {
    EXPECT_EQ(XmlPrettyPrint("<Objects><Class Name=\"class Probe\"><m_n>5</m_n></Class></Objects>"),
              "<Objects>\r\n   <Class Name=\"class Probe\">\r\n      <m_n>5</m_n>\r\n   </Class>\r\n</Objects>");
}

// A self-closing tag must not deepen what follows: m_v stays at six spaces after m_p, while B,
// three levels down, gets nine.
TEST(XmlPrettyPrintTest, EmptyElementsCloseTheirLevel) {
    EXPECT_EQ(XmlPrettyPrint("<Objects><Class Name=\"A\"><m_p /><m_v>1</m_v><m_o><Class Name=\"B\" /></m_o>"
                             "</Class></Objects>"),
              "<Objects>\r\n"
              "   <Class Name=\"A\">\r\n"
              "      <m_p />\r\n"
              "      <m_v>1</m_v>\r\n"
              "      <m_o>\r\n"
              "         <Class Name=\"B\" />\r\n"
              "      </m_o>\r\n"
              "   </Class>\r\n"
              "</Objects>");
    EXPECT_EQ(XmlPrettyPrint("<Objects />"), "<Objects />");
    EXPECT_EQ(XmlPrettyPrint(""), "");
}

// Two unmatched end tags would take the level to -2; it has to stay at 0, so that <c> starts at
// the margin.
TEST(XmlPrettyPrintTest, StrayClosingTagsNeverIndentBelowZero) {
    EXPECT_EQ(XmlPrettyPrint("</a></b><c>"), "</a>\r\n</b>\r\n<c>");
}

// Compares two stream prints, which carry no layout of their own, so a difference could only come
// from the pretty text. The entities check that escaped characters survive the trip.
TEST(XmlPrettyPrintTest, PrintedDocumentParsesBackTheSame) {
    TiXmlDocument document;
    document.Parse("<Objects><Class Name=\"x &lt; y\"><m_s>a &amp; b</m_s><m_e /></Class></Objects>");
    ASSERT_FALSE(document.Error());
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    const std::string pretty = XmlPrettyPrint(printer.CStr());

    TiXmlDocument reparsed;
    reparsed.Parse(pretty.c_str());
    ASSERT_FALSE(reparsed.Error());
    TiXmlPrinter again;
    again.SetStreamPrinting();
    reparsed.Accept(&again);
    EXPECT_EQ(std::string(again.CStr()), std::string(printer.CStr()));
}

}  // namespace
