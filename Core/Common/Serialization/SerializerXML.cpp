/*
 * Turns a reflected object into a TinyXML element tree and back by walking the property list of
 * its class. Saving runs from Save through SaveObject to SaveProperty, which calls SaveObject
 * again for nested objects; loading mirrors this with LoadObject, LoadProperty and LoadNested.
 * Both directions work below the element that Root finds in the current document and share the
 * nesting count m_depth. Text comes in through ParseXML, LoadXML or LoadFile, which measure its
 * nesting before TinyXML parses it, and leaves through GetText.
 */
#include "Core/Common/Serialization/SerializerXML.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <tinyxml.h>

#include "Core/Common/FileLayer/FileDisk.h"
#include "Core/Common/Serialization/SerializerSupport.h"
#include "Core/Common/Serialization/XmlText.h"
#include "Core/Common/Utility/BitIterator/BitIterator.h"
#include "Core/Common/Utility/TextUtils.h"

namespace {

constexpr const char* kCategory = "CORE";
constexpr const char* kRootName = "Objects";
constexpr const char* kClassName = "Class";

Type* StringType() { return TypeSerialized<std::string>::Instance(); }

// The value's binary encoding: the bytes a fresh iterator with flags 0 holds
// after the property's Write, the unused high bits of a partly used last
// byte cleared.
bool EncodeElement(Property* property, void* element, std::string& bytes) {
    BitIterator writer(0);
    // A borrowed default buffer may hold an earlier user's bytes.
    if (writer.GetStart() != nullptr) std::memset(writer.GetStart(), 0, static_cast<size_t>(writer.GetBufferSize()));
    // Write goes through the property, so the bytes have the layout that Property::Read expects in
    // LoadProperty.
    if (!property->Write(writer, element)) return false;
    bytes.assign(reinterpret_cast<const char*>(writer.GetStart()), static_cast<size_t>(writer.GetWrittenLength()));
    // With a bit offset of 3 the mask is (1 << 3) - 1 = 7, which keeps the low three bits of the
    // last byte. Equal values thus give equal hexadecimal text.
    if (writer.GetBitOffset() != 0 && !bytes.empty()) {
        bytes.back() = static_cast<char>(static_cast<uint8_t>(bytes.back()) & ((1u << writer.GetBitOffset()) - 1));
    }
    return true;
}

// TinyXML prints "&#x" and what follows up to the next ';' as it is, so
// such a text would come back changed or even as markup.
bool PrintsUnchanged(const std::string& text) { return text.find("&#x") == std::string::npos; }

}  // namespace

using namespace serializer_detail;

// ---- The document ---------------------------------------------------------------

SerializerXML::SerializerXML() { NewDocument(); }

// A constructor cannot return the failure, so it is logged. For a well-formed text without the
// root element this is the sole entry, since ParseXML reports just depth and syntax errors.
SerializerXML::SerializerXML(const char* text) {
    if (!ParseXML(text)) QV_LOG(LL_Error, kCategory, "SerializerXML::SerializerXML", "Failed to parse xml!");
}

SerializerXML::SerializerXML(const char* text, size_t length) {
    if (!ParseXML(text, length)) QV_LOG(LL_Error, kCategory, "SerializerXML::SerializerXML", "Failed to parse xml!");
}

SerializerXML::SerializerXML(const std::string& text) {
    if (!ParseXML(text)) QV_LOG(LL_Error, kCategory, "SerializerXML::SerializerXML", "Failed to parse xml!");
}

// m_ownsDocument stays false, so ReleaseDocument only drops the pointer. The caller keeps the
// document alive while the serialiser uses it; a later ParseXML, LoadXML or Reset swaps it for an
// owned one.
SerializerXML::SerializerXML(TiXmlDocument* document) : m_document(document) {}

SerializerXML::~SerializerXML() { ReleaseDocument(); }

// Leaves every member in its empty state, so a second call does nothing. The destructor and each
// replacement of the document rely on that.
void SerializerXML::ReleaseDocument() {
    if (m_ownsDocument) delete m_document;
    m_document = nullptr;
    m_ownsDocument = false;
    std::free(m_textBuffer);
    m_textBuffer = nullptr;
}

void SerializerXML::NewDocument() {
    ReleaseDocument();
    m_document = new TiXmlDocument();
    m_ownsDocument = true;
    // The document takes ownership of the linked element and deletes it with itself.
    m_document->LinkEndChild(new TiXmlElement(kRootName));
}

void SerializerXML::Reset() { NewDocument(); }

// Null without a document or without a top-level root element. Save, Load and Clear turn that into
// false, so they need no other check of the document's state.
TiXmlElement* SerializerXML::Root() const {
    return m_document != nullptr ? m_document->FirstChildElement(kRootName) : nullptr;
}

bool SerializerXML::ParseXML(const char* text, bool quiet) {
    // A null text counts as length 0; the empty buffer made from it is then refused by TinyXML as
    // an empty document.
    return ParseXML(text, text != nullptr ? std::strlen(text) : 0, quiet);
}

bool SerializerXML::ParseXML(const std::string& text, bool quiet) {
    return ParseXML(text.data(), text.size(), quiet);
}

bool SerializerXML::ParseXML(const char* text, size_t length, bool quiet) {
    // The text LoadXML read stays with the new document.
    char* keep = std::exchange(m_textBuffer, nullptr);
    // LoadXML passes m_textBuffer itself as the text. Taking it out of the member first keeps
    // ReleaseDocument from freeing it before it is parsed; a buffer that is not the text belonged
    // to the previous document and goes now.
    if (keep != text) {
        std::free(keep);
        keep = nullptr;
    }
    // The old document is gone before the text is copied, so the text must not point into that
    // document.
    ReleaseDocument();
    m_textBuffer = keep;
    // The new document is in place before the checks. After a refusal for depth it stays empty,
    // and Save, Load and Clear answer false until Reset or a successful parse supplies a root.
    m_document = new TiXmlDocument();
    m_ownsDocument = true;

    // The copy ends in four extra zero bytes, because reading a UTF-8 character steps over its
    // full length. A four-byte lead as the last byte, at n - 1, moves the position to n + 3, which
    // is the last of these zeros.
    const std::string buffer = XmlParseBuffer(text, length);
    // The walk stops at the first element beyond the limit and returns limit + 1. One object with
    // a plain value has three levels (root, class element, value), which is 2 * 1 + 1; an object
    // nested in it makes five.
    if (XmlNestingDepth(buffer, kMaxTextDepth) > kMaxTextDepth) {
        if (!quiet) {
            QV_LOG(LL_Error, "COMMON", "SerializerXML::ParseXML", "XML Parsing Error: elements nested deeper than %d levels",
                   kMaxTextDepth);
        }
        return false;
    }
    m_document->Parse(buffer.c_str());
    if (m_document->Error()) {
        if (!quiet) {
            QV_LOG(LL_Error, "COMMON", "SerializerXML::ParseXML", "XML Parsing Error, Row: %d  Col: %d  Description: %s",
                   m_document->ErrorRow(), m_document->ErrorCol(), m_document->ErrorDesc());
        }
        return false;
    }
    // Well-formed text with another root element also fails, here without a log entry.
    return Root() != nullptr;
}

bool SerializerXML::LoadXML(const char* path, bool quiet) {
    // Released before the file is read, so after an unreadable file there is no document at all,
    // and LoadFile refuses too until Reset or a parse makes one.
    ReleaseDocument();
    uint32_t size = 0;
    auto* text = reinterpret_cast<char*>(FileDisk::LoadFile(path, &size, nullptr));
    if (text == nullptr) return false;
    // From here the member owns the text, and ParseXML recognises it by this pointer.
    m_textBuffer = text;
    if (!ParseXML(text, size, quiet)) {
        if (!quiet) QV_LOG(LL_Error, kCategory, "SerializerXML::LoadXML", "Failed to load xml from %s!", path);
        return false;
    }
    return true;
}

// Unlike LoadXML, this keeps the document object and its ownership, so it also fills a borrowed
// document. An unreadable or too deeply nested file leaves the old content as it was.
bool SerializerXML::LoadFile(const char* path) {
    if (m_document == nullptr || path == nullptr || *path == 0) return false;
    uint32_t size = 0;
    auto* text = reinterpret_cast<char*>(FileDisk::LoadFile(path, &size, nullptr));
    if (text == nullptr) return false;
    const std::string buffer = XmlParseBuffer(text, size);
    // The parse buffer is a copy, so the file's text can go at once.
    std::free(text);
    if (XmlNestingDepth(buffer, kMaxTextDepth) > kMaxTextDepth) return false;
    // As TinyXML's own loader, the document drops what it held first.
    m_document->Clear();
    m_document->Parse(buffer.c_str());
    // The root element is not checked here; without one, a later Save or Load answers false.
    return !m_document->Error();
}

bool SerializerXML::GetText(std::string& out, bool pretty) const {
    if (m_document == nullptr) return false;
    TiXmlPrinter printer;
    // Stream printing adds no line breaks or indent. XmlPrettyPrint needs that, as it puts its own
    // break in front of tags.
    printer.SetStreamPrinting();
    m_document->Accept(&printer);
    out = pretty ? XmlPrettyPrint(printer.Str()) : printer.Str();
    return true;
}

// ---- Saving ---------------------------------------------------------------------

bool SerializerXML::Save(PropertyClass* object, uint32_t flagMask) {
    // The document must already have its root; saving replaces only what is inside it.
    TiXmlElement* root = Root();
    if (root == nullptr) return false;
    root->Clear();
    m_depth = 0;
    try {
        return SaveObject(object, root, flagMask);
    } catch (const Value::CanNotConvert&) {
        return false;
    }
}

bool SerializerXML::Clear() {
    TiXmlElement* root = Root();
    if (root == nullptr) return false;
    root->Clear();
    return true;
}

bool SerializerXML::SaveObject(PropertyClass* object, TiXmlElement* parent, uint32_t flagMask) {
    // A null object succeeds and adds nothing. The empty parent is what LoadObject reads back as
    // null.
    if (object == nullptr) return true;
    PropertyList* list = object->GetPropertyList();
    if (parent == nullptr || list == nullptr) return false;
    if (m_depth >= SerializerBinary::kMaxDepth) {
        // Deeper is a cycle of pointers or a hostile graph.
        QV_LOG(LL_Error, kCategory, "SerializerXML::SaveObject", "Objects nested deeper than %d levels (%s)",
               SerializerBinary::kMaxDepth, object->GetClassName());
        return false;
    }
    // Counts this object until the function is left by any path, an exception included, so
    // siblings start from the same depth.
    DepthScope depth(m_depth);
    Type* type = SavedType(list->GetClassType());
    // Runs before any property is read, so the object can bring its values up to date. OnPostSave
    // follows only when every property was saved.
    object->OnPreSave();
    auto* classElement = new TiXmlElement(kClassName);
    classElement->SetAttribute("Name", type != nullptr ? type->GetName() : std::string());
    // Linked before it is filled, so the tree owns the element and the early returns leak nothing.
    parent->LinkEndChild(classElement);
    for (int i = 0; i < list->GetPropertyCount(); ++i) {
        Property* property = list->GetProperty(i);
        if (!property->IsSelected(flagMask) || (property->GetFlags() & PF_NotSized) != 0) continue;
        // An unchanged tracked property gets no element, and loading then leaves the target's
        // value alone. A changed one has its last value updated before it is written.
        if ((property->GetFlags() & PF_ChangeTracked) != 0) {
            if (!object->HasChanged(i)) continue;
            if (!object->UpdateLastValue(i)) {
                QV_LOG(LL_Error, kCategory, "SerializerXML::SaveObject", "Failed to update last value of property %s, Class = %s",
                       property->GetName(), object->GetClassName());
                return false;
            }
        }
        if (!SaveProperty(object, property, classElement, flagMask)) return false;
    }
    object->OnPostSave();
    return true;
}

bool SerializerXML::SaveProperty(PropertyClass* object, Property* property, TiXmlElement* classElement,
                                 uint32_t flagMask) {
    Type* type = property->GetType();
    if (type == nullptr) return false;
    const int count = property->GetCount(object);
    // Each element becomes a sibling of the same name. A count of 3 gives three children, which
    // LoadObject numbers 0, 1 and 2 again by their order.
    for (int i = 0; i < count; ++i) {
        void* element = property->GetElement(object, i);
        if (element == nullptr) return false;
        auto* valueElement = new TiXmlElement(property->GetName());
        classElement->LinkEndChild(valueElement);
        if (type->GetPropertyList() == nullptr) {
            std::string text;
            // The conditions run in order: a property marked for binary is never converted, and
            // the printing test sees only a text that Copy produced. Whatever text a failed
            // attempt leaves is cleared by HexEncode.
            const bool asText = (property->GetFlags() & PF_XmlBinary) == 0 &&
                                object->Copy(&text, StringType(), element, type, property, i, false) &&
                                PrintsUnchanged(text);
            if (!asText) {
                std::string bytes;
                if (!EncodeElement(property, element, bytes)) {
                    QV_LOG(LL_Error, kCategory, "SerializerXML::SaveObject", "SerializerXML::SaveObject() - Failed to save property %s",
                           property->GetName());
                    return false;
                }
                HexEncode(bytes, text);
                valueElement->SetAttribute("IsBinary", "1");
            }
            // TinyXML escapes markup characters when it prints, so the text goes in raw and
            // EscapeText is not needed.
            valueElement->LinkEndChild(new TiXmlText(text));
            continue;
        }
        // Stays null when the pointer property holds null. An embedded object is never null, as
        // its address is computed from the element's storage.
        PropertyClass* nested = nullptr;
        if (!type->IsPointer()) {
            nested = EmbeddedObject(element, type);
        } else if (!object->Copy(&nested, ObjectPointerType(), element, type, property, i, false)) {
            QV_LOG(LL_Error, kCategory, "SerializerXML::SaveObject", "Failed to get property %s", property->GetName());
            return false;
        }
        // The recursion hangs the nested class element below the property's element, which is why
        // one object level costs two element levels.
        if (!SaveObject(nested, valueElement, flagMask)) {
            QV_LOG(LL_Error, kCategory, "SerializerXML::SaveObject", "Failed to save object %s", property->GetName());
            return false;
        }
    }
    return true;
}

// ---- Loading --------------------------------------------------------------------

bool SerializerXML::Load(PropertyClass** target, uint32_t flagMask) {
    TiXmlElement* root = Root();
    if (root == nullptr) return false;
    m_depth = 0;
    bool loaded = false;
    try {
        loaded = LoadObject(target, root, flagMask);
    } catch (const Value::CanNotConvert&) {
        loaded = false;
    }
    // Runs once, after the whole tree has loaded, never after a failure. A direct call of
    // LoadObject does not reach it.
    if (loaded) FinishLoad();
    return loaded;
}

bool SerializerXML::LoadObject(PropertyClass** target, TiXmlElement* element, uint32_t flagMask) {
    if (element == nullptr || target == nullptr) return false;
    TiXmlElement* objectElement = element->FirstChildElement();
    // No child stands for a null pointer, so this is success. Any child element is accepted as the
    // object, whatever its tag.
    if (objectElement == nullptr) {
        *target = nullptr;
        return true;
    }
    // Needed besides the text limit, because a borrowed document never went through ParseXML's
    // measurement.
    if (m_depth >= SerializerBinary::kMaxDepth) {
        QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Objects nested deeper than %d levels",
               SerializerBinary::kMaxDepth);
        return false;
    }
    DepthScope depth(m_depth);

    const char* attribute = objectElement->Attribute("Name");
    std::string className = attribute != nullptr ? attribute : objectElement->ValueStr();
    // Without the attribute the tag itself names the class. A tag cannot hold blanks, so a dot
    // stands for one: class.Item is looked up as "class Item".
    if (attribute == nullptr) ReplaceAll(className, ".", " ");
    ReplaceAll(className, "&lt;", "<");
    ReplaceAll(className, "&gt;", ">");
    Type* type = Type::Find(className.c_str());
    if (type == nullptr) {
        // A name on the skip list counts as no object: null and success, so the rest of the text
        // still loads.
        if (Type::IsSkippedName(className.c_str())) {
            *target = nullptr;
            return true;
        }
        QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "SerializerXML::LoadObject() - Failed to find type %s!",
               className.c_str());
        return false;
    }
    type = LoadedType(type);
    // An object supplied by the caller is filled in place and must pass IsA for the named type,
    // since the property elements that follow belong to that type. OnCreated runs only for objects
    // made here.
    if (*target != nullptr) {
        PropertyList* own = (*target)->GetPropertyList();
        if (own == nullptr || !own->IsA(type)) {
            QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Type mismatch between %s and %s!",
                   type->GetName().c_str(), (*target)->GetClassName());
            return false;
        }
    } else {
        PropertyClass* created = AllocatePropertyClass(type);
        // An object that refuses creation is deleted before the target is set, so this failure
        // leaves the target null.
        if (created != nullptr && !created->OnCreated()) {
            delete created;
            created = nullptr;
        }
        if (created == nullptr) {
            QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Failed to allocate %s!", type->GetName().c_str());
            return false;
        }
        *target = created;
    }
    PropertyClass* object = *target;
    PropertyList* list = object->GetPropertyList();
    object->OnPreLoad();
    // The element index of each property: how many of its elements came
    // before.
    std::map<int, int> counted;
    for (TiXmlElement* child = objectElement->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        const int index = list->FindPropertyIndex(child->Value());
        Property* property = list->GetProperty(index);
        // Unknown or unselected names are passed over without an error and take no index, so text
        // with extra elements still loads.
        if (property == nullptr || !property->IsSelected(flagMask) || property->GetType() == nullptr) continue;
        // A plain element without text neither sets a value nor takes an
        // index.
        if (property->GetType()->GetPropertyList() == nullptr && child->GetText() == nullptr) continue;
        if (!LoadProperty(object, property, counted[index]++, child, flagMask)) return false;
    }
    // Nested objects have finished their own OnPostLoad and been recorded by now, since they load
    // inside the loop. Containers therefore follow their contents.
    object->OnPostLoad();
    RecordLoaded(object);
    return true;
}

bool SerializerXML::LoadProperty(PropertyClass* object, Property* property, int index, TiXmlElement* element,
                                 uint32_t flagMask) {
    Type* type = property->GetType();
    if (type->GetPropertyList() != nullptr) return LoadNested(object, property, index, element, flagMask);
    void* storage = property->GetElement(object, index);
    // GetText must not be null here, as a string cannot be built from null; LoadObject has already
    // skipped plain elements without text.
    std::string text = element->GetText();
    if (storage == nullptr) {
        QV_LOG(LL_Warning, kCategory, "SerializerXML::LoadObject", "SerializerXML::LoadObject() - Failed to set property %s with value %s",
               property->GetName(), text.c_str());
        return false;
    }
    // An empty text node occurs when the document was filled by Save and not parsed. The
    // property's default option, if it has one, then supplies the value.
    if (text.empty()) {
        const int option = property->FindOption("__DEFAULT", true);
        if (option >= 0) text = property->GetOptionValueText(option);
    }
    const char* binary = element->Attribute("IsBinary");
    if (binary != nullptr && std::atoi(binary) != 0) {
        std::string bytes;
        HexDecode(text, bytes);
        // A value of no bytes still gets a readable byte to fail on.
        if (bytes.empty()) bytes.push_back('\0');
        BitIterator reader(bytes.data(), static_cast<int32_t>(bytes.size()), 0, 0, 0);
        // Both tests are needed: Read reports its own failure, while the second catches
        // hexadecimal text too short for the value.
        if (!property->Read(reader, storage) || reader.HasReadPastEnd()) {
            QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Read Failed on property %s! (%s)", property->GetName(),
                   object->GetClassName());
            return false;
        }
        return true;
    }
    // Only the text form is un-escaped; the hexadecimal form has returned above.
    UnescapeText(text);
    // The entry is a warning, but the false result still ends the whole load.
    if (!object->Copy(storage, type, &text, StringType(), property, index, true)) {
        QV_LOG(LL_Warning, kCategory, "SerializerXML::LoadObject", "SerializerXML::LoadObject() - Failed to set property %s with value %s",
               property->GetName(), text.c_str());
        return false;
    }
    return true;
}

bool SerializerXML::LoadNested(PropertyClass* object, Property* property, int index, TiXmlElement* element,
                               uint32_t flagMask) {
    Type* type = property->GetType();
    void* storage = property->GetElement(object, index);
    if (storage == nullptr) {
        QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Failed to get pointer property %s!", property->GetName());
        return false;
    }
    if (!type->IsPointer()) {
        // The local pointer lets LoadObject treat the embedded object as an existing target.
        // Should an empty element set it to null, only this local changes and the embedded object
        // stays as it was.
        PropertyClass* embedded = EmbeddedObject(storage, type);
        return LoadObject(&embedded, element, flagMask);
    }
    PropertyClass* current = nullptr;
    if (!object->Copy(&current, ObjectPointerType(), storage, type, property, index, false)) {
        QV_LOG(LL_Error, kCategory, "SerializerXML::LoadObject", "Failed to get pointer property %s!", property->GetName());
        return false;
    }
    PropertyClass* loaded = current;
    if (!LoadObject(&loaded, element, flagMask)) {
        // Only an object made during this call is deleted, partly loaded or not. One that the
        // property already held still belongs to it.
        if (current == nullptr) delete loaded;
        return false;
    }
    // An existing object was filled in place, so there is nothing to store; with no object loaded
    // the property keeps what it held.
    if (current != nullptr || loaded == nullptr) return true;
    if (!object->Copy(storage, type, &loaded, ObjectPointerType(), property, index, true)) {
        QV_LOG(LL_Warning, kCategory, "SerializerXML::LoadObject", "SerializerXML::LoadObject() - Failed to set property %s with object %s",
               property->GetName(), loaded->GetClassName());
        delete loaded;
    }
    return true;
}

// ---- Text helpers ---------------------------------------------------------------

void SerializerXML::EscapeText(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The character class functions need a non-negative value, which a plain char above 127
        // may not be.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&' || c == 0 ||
                   !(std::isalpha(byte) || std::isdigit(byte) || std::ispunct(byte) || std::isblank(byte) ||
                     std::isxdigit(byte))) {
            // The signed value makes high bytes negative: in the C locale byte 0xE9 (233) becomes
            // "&#-23;", a line feed "&#10;" and an ampersand "&#38;".
            out += FormatString("&#%d;", static_cast<int>(static_cast<signed char>(c)));
        } else {
            out += c;
        }
    }
    text = std::move(out);
}

void SerializerXML::UnescapeText(std::string& text) {
    std::string out;
    out.reserve(text.size());
    // One pass that never rereads its output: "&#38;lt;" gives "&lt;" and not "<".
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        if (text.compare(i, 4, "&gt;") == 0) {
            out += '>';
            i += 4;
            continue;
        }
        if (text.compare(i, 4, "&lt;") == 0) {
            out += '<';
            i += 4;
            continue;
        }
        if (text.compare(i, 2, "&#") == 0) {
            // A decimal number, with an optional sign, up to ';'.
            size_t end = i + 2;
            if (end < text.size() && (text[end] == '-' || text[end] == '+')) ++end;
            const size_t digits = end;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            // At least one digit and the closing semicolon are required; otherwise the ampersand
            // is copied as it stands and the scan goes on behind it.
            if (end > digits && end < text.size() && text[end] == ';') {
                // For "&#-23;" the substring is "-23", and the cast to char gives byte 0xE9 back,
                // the reverse of EscapeText.
                out += static_cast<char>(std::atoi(text.substr(i + 2, end - i - 2).c_str()));
                i = end + 1;
                continue;
            }
        }
        out += text[i++];
    }
    text = std::move(out);
}

void SerializerXML::HexEncode(const std::string& bytes, std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    text.clear();
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Unsigned, so that the shift yields an index from 0 to 15: byte 0x9F gives 9 and 15, the
        // text "9F".
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
}

void SerializerXML::HexDecode(const std::string& text, std::string& bytes) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return 0;
    };
    bytes.clear();
    bytes.reserve(text.size() / 2);
    // Comparing i + 1 with the size, not i with size - 1, keeps an empty text from wrapping
    // around. "4a7" gives the one byte 4 * 16 + 10 = 74.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
    }
}
