#pragma once
// The nesting TinyXML's parser really reached on a buffer: the deepest
// element of the document it built (it links every element whose parse
// began, also when the parse failed later). The tests and the fuzz target
// hold XmlNestingDepth against it.

#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

inline int ParsedDepth(const std::string& buffer) {
    TiXmlDocument document;
    document.Parse(buffer.c_str());
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{&document, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node->ToElement() != nullptr && ++depth > deepest) deepest = depth;
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling()) {
            pending.emplace_back(child, depth);
        }
    }
    return deepest;
}
