#pragma once
// Values between pages and the launcher as tagged JSON: every value is an
// array whose first element names its kind, in the order of the list
// values' types: ["a", elements...] a list, ["s", text], ["b", bool],
// ["i", int32], ["d", the double as text, so NaN, Infinity and -0 survive],
// ["o"] anything else (null here). A page's call of a native function is
// {"f": name, "a": [values...]}; lists the render side sends travel as one
// ["a", ...] value.
//
// Texts stay UTF-16: a \uXXXX escape gives its unit as it stands, so a lone
// surrogate a page wrote arrives as that unit (a general JSON library
// refuses it). The reader is the project's own, written for this grammar
// alone; it accepts nothing else.
//
// Decoding is of outside input: more than 1 MiB of text, a nesting deeper
// than 64 lists, or more than 10000 values refuses the whole payload, as
// does anything malformed (unknown tags, wrong arity, a number out of
// range). Pure functions, callable from any thread; nothing logs here.

#include <string>
#include <string_view>

#include "Platform/BrowserEngine/CefValues.h"

namespace qvbrowser {

struct PayloadLimits {
    size_t maxBytes = size_t{1} << 20;
    int maxDepth = 64;
    size_t maxValues = 10000;
};

// A call {"f": name, "a": [...]}: its function name and its arguments.
bool DecodeCall(std::string_view text, std::wstring* name, CefRefPtr<CefListValue>* arguments,
                const PayloadLimits& limits = {});
// One ["a", ...] value into a list.
bool DecodeList(std::string_view text, CefRefPtr<CefListValue>* list, const PayloadLimits& limits = {});
// A process message of that name whose arguments are one ["a", ...] value;
// null when the text is refused.
CefRefPtr<CefProcessMessage> DecodeMessage(const CefString& name, std::string_view arguments,
                                           const PayloadLimits& limits = {});
// A list as one ["a", ...] value; nulls are written ["o"].
std::string EncodeList(const CefListValue& list);
// A process message's name as one JSON string, its UTF-16 units kept as the
// arguments' texts are (a lone surrogate included); DecodeName takes that
// string alone and refuses anything else.
std::string EncodeName(const CefString& name);
bool DecodeName(std::string_view text, CefString* name, const PayloadLimits& limits = {});

}  // namespace qvbrowser
