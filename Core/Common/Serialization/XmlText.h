#pragma once
// Text-level helpers of the XML serialiser, around TinyXML 1.
//
// TinyXML parses nested elements recursively without any limit, so a
// document of a few hundred thousand nested tags overflows the stack before
// any caller sees it. XmlNestingDepth walks the text once, the way TinyXML's
// parser reads it (white space, names, attribute values in either quote,
// entities, comments, CDATA, declarations, the UTF-8 mode that a byte-order
// mark or a declaration switches on), and counts how deep the parser's
// element recursion will go, without recursing itself. The count never falls
// below the parser's real depth; callers refuse a text deeper than their
// limit before it reaches TinyXML.
//
// In its UTF-8 mode TinyXML steps over a whole multi-byte character at
// once, even past a terminating zero. XmlParseBuffer gives the text to parse
// with four zero bytes behind it, so such a step lands inside the buffer.
// Hand TinyXML and XmlNestingDepth the same buffer.
//
// XmlPrettyPrint lays out the compact text of TiXmlPrinter's stream printing
// (no white space between tags) as object files hold it: every element on
// its own line, "\r\n" line ends, three blanks of indent per level, an
// element holding only text kept on one line.
//
// All functions are pure and may be called from any thread.

#include <cstddef>
#include <string>

// `length` bytes of `text` followed by four zero bytes.
std::string XmlParseBuffer(const char* text, size_t length);

// The deepest element nesting TinyXML reaches when parsing `buffer` (a
// buffer from XmlParseBuffer; 0 when it holds no element). The walk stops as
// soon as the depth passes `limit` and then answers limit + 1. Where the
// parser would stop at an error, the walk stops too.
int XmlNestingDepth(const std::string& buffer, int limit);

// The indented form of a compact XML text.
std::string XmlPrettyPrint(const std::string& compact);
