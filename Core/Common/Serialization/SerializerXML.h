#pragma once
// SerializerXML: a reflected object as XML text, and back.
//
// The serialiser holds a TinyXML document whose root element "Objects"
// holds one element "Class" per saved object, its attribute "Name" the class
// Type's name. Inside it each saved element of each saved property is a
// child element named like the property, holding the value's text form, or
// the hexadecimal of its binary encoding with IsBinary="1" (flag 0x200, a
// value without text form, or a text that TinyXML would not print back
// unchanged), or, for a reflected class, a nested "Class" element (none for
// a null pointer). Element counts are not written: a dynamic container gets
// as many elements as there are elements of its name.
//
// Loading finds the class by the "Name" text (Type::Find), so a loader first
// asks for the list of the class it loads (the typed Load does). Property
// elements match names ignoring the case of A to Z; text values are
// un-escaped ("&lt;", "&gt;", "&#NN;") after TinyXML's own decoding, so a
// saved "&lt;" loads back as "<". TinyXML condenses white space.
//
// Texts are outside input. ParseXML measures the nesting of every text
// before TinyXML, which recurses per level, may see it (XmlText.h): a text
// deeper than kMaxTextDepth is refused with an error entry. Objects nest at
// most SerializerBinary::kMaxDepth levels when saved and loaded.
//
// A serialiser is made per use, on one thread. Failures are log entries and
// false; a failed load may leave a partly loaded object in the target.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Common/Serialization/Serializer.h"
#include "Core/Common/Serialization/SerializerBinary.h"

class TiXmlDocument;
class TiXmlElement;

class SerializerXML : public Serializer {
public:
    // The deepest element nesting a text may have: the root, two levels for
    // each nested object (its "Class" element and the property element that
    // holds it) and the value element of the innermost object.
    static constexpr int kMaxTextDepth = 2 * SerializerBinary::kMaxDepth + 1;

    // An owned document with an empty root "Objects".
    SerializerXML();
    // ParseXML of the text; a failure logs "Failed to parse xml!".
    explicit SerializerXML(const char* text);
    SerializerXML(const char* text, size_t length);
    explicit SerializerXML(const std::string& text);
    // Works on `document` without owning it.
    explicit SerializerXML(TiXmlDocument* document);
    ~SerializerXML() override;
    SerializerXML(const SerializerXML&) = delete;
    SerializerXML& operator=(const SerializerXML&) = delete;

    // Replaces the document by a new owned one parsed from the text. False
    // for a text nested too deep, a parse error (logged with its row and
    // column unless quiet) and a document without a top-level "Objects".
    bool ParseXML(const char* text, bool quiet = false);
    bool ParseXML(const char* text, size_t length, bool quiet = false);
    bool ParseXML(const std::string& text, bool quiet = false);
    // Releases the document and parses the whole file; an unreadable file
    // gives false without a log entry.
    bool LoadXML(const char* path, bool quiet = false);
    // Parses the file into the current document (measured like ParseXML).
    bool LoadFile(const char* path);
    // The document as compact text, or in the indented form of object files.
    bool GetText(std::string& out, bool pretty) const;
    // A new owned document with an empty root "Objects".
    void Reset();
    TiXmlDocument* GetDocument() const { return m_document; }

    using Serializer::Load;
    // Replaces the root's children with the object.
    bool Save(PropertyClass* object, uint32_t flagMask) override;
    // Loads the root's first element (see Serializer for the target).
    bool Load(PropertyClass** target, uint32_t flagMask) override;
    // Removes every child of the root.
    bool Clear() override;

    // Appends the object's "Class" element to `parent`.
    bool SaveObject(PropertyClass* object, TiXmlElement* parent, uint32_t flagMask);
    // Loads the first child element of `element`; none sets the target to
    // null.
    bool LoadObject(PropertyClass** target, TiXmlElement* element, uint32_t flagMask);

    // "<" and ">" as entities, and '&', the zero character and every
    // character the global locale classes as none of letter, digit,
    // punctuation, blank or hexadecimal digit as "&#NN;" (signed value).
    static void EscapeText(std::string& text);
    // "&#NN;" (decimal, a negative NN giving the bytes 128 to 255), "&gt;"
    // and "&lt;" back to their characters; any other '&' stays.
    static void UnescapeText(std::string& text);
    // Two uppercase hexadecimal digits per byte, high nibble first.
    static void HexEncode(const std::string& bytes, std::string& text);
    // Pairs of digits (0-9, A-F, a-f; any other character counts as 0); an
    // odd last character is ignored.
    static void HexDecode(const std::string& text, std::string& bytes);

private:
    void ReleaseDocument();
    void NewDocument();
    TiXmlElement* Root() const;
    bool SaveProperty(PropertyClass* object, Property* property, TiXmlElement* classElement, uint32_t flagMask);
    bool LoadProperty(PropertyClass* object, Property* property, int index, TiXmlElement* element, uint32_t flagMask);
    bool LoadNested(PropertyClass* object, Property* property, int index, TiXmlElement* element, uint32_t flagMask);

    TiXmlDocument* m_document = nullptr;
    bool m_ownsDocument = false;
    // The text of the file LoadXML read (malloc), kept with its document.
    char* m_textBuffer = nullptr;
    // While a save or load runs: the nesting of objects.
    int m_depth = 0;
};
