/*
 * Turns the bytes of a resource into an asset: raw data, a string, an XML document, a shared
 * buffer or a reflected object. Objects go through LoadObjectBytes, which picks the binary or the
 * XML helper by the marker at the front. The loaders themselves keep no state; what they produce
 * is written into the asset they are given.
 */
#include "Core/Common/ResourceManagement/ResourceLoaders.h"

#include <tinyxml.h>

#include <cstdlib>
#include <cstring>

#include "Core/Common/Serialization/SerializerBinary.h"
#include "Core/Common/Serialization/SerializerXML.h"
#include "Platform/QVCommon/libLog/Log.h"
#include "Core/Common/Serialization/XmlText.h"

// The buffers come from malloc, so `delete` would be the wrong release.
void FreeDelete::operator()(uint8_t* bytes) const { std::free(bytes); }

ResourceBuffer MakeResourceBuffer(uint8_t* mallocBytes) {
    if (mallocBytes == nullptr) return ResourceBuffer();
    return ResourceBuffer(mallocBytes, FreeDelete());
}

namespace {

// TinyXML parses nested elements recursively; a text nested deeper than this
// is refused before it reaches the parser, whose recursion would otherwise
// overflow the stack.
constexpr int kMaxXmlNesting = 1000;

// Gives an empty text for an empty buffer; callers must then use a length of 0 as well, since
// `count` does not describe this text.
const char* AsText(const ResourceBuffer& bytes) {
    return bytes ? reinterpret_cast<const char*>(bytes.get()) : "";
}

}  // namespace

bool StartsWithBinaryMarker(const uint8_t* bytes, uint32_t count) {
    // The length is tested before memcmp, which would otherwise read past a shorter buffer.
    return bytes != nullptr && count >= 4 && std::memcmp(bytes, "BINd", 4) == 0;
}

bool HasBinaryObjectName(const std::string& name) {
    // The size test comes first because size() - 4 would wrap around for a shorter name.
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
}

bool LoadBinaryHelper(PropertyClass* object, const uint8_t* bytes, uint32_t count, uint32_t flags) {
    if (object == nullptr || bytes == nullptr) return false;
    // The explicit length keeps zero bytes inside the stream; a plain C string would end at the
    // first one.
    SerializerBinary serializer(std::string(reinterpret_cast<const char*>(bytes), count), true, flags);
    // A stream of a null object leaves the object as it is.
    PropertyClass* target = object;
    return serializer.Load(&target, 7);
}

bool LoadXMLHelper(PropertyClass* object, uint8_t* bytes, uint32_t count) {
    if (object == nullptr || bytes == nullptr) return false;
    // The parser gets no length and stops at this zero. With a count of 0 it goes to bytes[0],
    // giving an empty text.
    bytes[count] = 0;
    SerializerXML serializer;
    // Quiet: this helper's own entry is the one report of a text that does
    // not parse.
    if (!serializer.ParseXML(reinterpret_cast<const char*>(bytes), true)) {
        QV_LOG(LL_Error, "CORE", "LoadXMLHelper", "Failed to parse xml!");
        return false;
    }
    PropertyClass* target = object;
    return serializer.Load(&target, 5);
}

bool LoadObjectBytes(PropertyClass* object, uint8_t* bytes, uint32_t count) {
    // The four marker bytes are not part of the stream: of 10 bytes, the last 6 are passed on.
    // Null bytes carry no marker and are refused by LoadXMLHelper.
    if (StartsWithBinaryMarker(bytes, count)) return LoadBinaryHelper(object, bytes + 4, count - 4, 1);
    return LoadXMLHelper(object, bytes, count);
}

SharedPointer<RawAssetData> RawAssetDataLoader::Create() const { return SharedPointer<RawAssetData>(new RawAssetData); }

bool RawAssetDataLoader::Load(const std::string& name, RawAssetData& asset, const ResourceBuffer& bytes, uint32_t count,
                              const std::string&, const std::string&) const {
    asset.m_name = name;
    // Takes the length from `count`, so the copy keeps zero bytes within the data.
    asset.m_data.assign(AsText(bytes), bytes ? count : 0);
    return true;
}

SharedPointer<std::string> StringLoader::Create() const { return SharedPointer<std::string>(new std::string); }

bool StringLoader::Load(const std::string&, std::string& asset, const ResourceBuffer& bytes, uint32_t count,
                        const std::string&, const std::string&) const {
    asset.assign(AsText(bytes), bytes ? count : 0);
    return true;
}

SharedPointer<TiXmlDocument> XMLDocumentLoader::Create() const {
    return SharedPointer<TiXmlDocument>(new TiXmlDocument);
}

bool XMLDocumentLoader::Load(const std::string&, TiXmlDocument& asset, const ResourceBuffer& bytes, uint32_t count,
                             const std::string&, const std::string&) const {
    // The bytes as a text: up to the first zero byte.
    const char* text = AsText(bytes);
    // strnlen stops at `count` when the bytes hold no zero.
    const std::string buffer = XmlParseBuffer(text, bytes ? strnlen(text, count) : 0);
    // A nesting of exactly 1000 still reaches the parser; 1001 is refused.
    if (XmlNestingDepth(buffer, kMaxXmlNesting) > kMaxXmlNesting) return false;
    asset.Parse(buffer.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    // Parse gives its verdict through the document's error state, not through a return value used
    // here.
    return !asset.Error();
}

SharedPointer<SharedBuffer> SharedBufferLoader::Create() const { return SharedPointer<SharedBuffer>(new SharedBuffer); }

bool SharedBufferLoader::Load(const std::string&, SharedBuffer& asset, const ResourceBuffer& bytes, uint32_t count,
                              const std::string&, const std::string&) const {
    asset.bytes = bytes;
    asset.count = count;
    return true;
}
