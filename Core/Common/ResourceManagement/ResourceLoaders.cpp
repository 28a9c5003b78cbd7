#include "Core/Common/ResourceManagement/ResourceLoaders.h"

#include <tinyxml.h>

#include <cstdlib>

void FreeDelete::operator()(uint8_t* bytes) const { std::free(bytes); }

ResourceBuffer MakeResourceBuffer(uint8_t* mallocBytes) {
    if (mallocBytes == nullptr) return ResourceBuffer();
    return ResourceBuffer(mallocBytes, FreeDelete());
}

namespace {

const char* AsText(const ResourceBuffer& bytes) {
    return bytes ? reinterpret_cast<const char*>(bytes.get()) : "";
}

}  // namespace

SharedPointer<RawAssetData> RawAssetDataLoader::Create() const { return SharedPointer<RawAssetData>(new RawAssetData); }

bool RawAssetDataLoader::Load(const std::string& name, RawAssetData& asset, const ResourceBuffer& bytes, uint32_t count,
                              const std::string&, const std::string&) const {
    asset.m_name = name;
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

bool XMLDocumentLoader::Load(const std::string&, TiXmlDocument& asset, const ResourceBuffer& bytes, uint32_t,
                             const std::string&, const std::string&) const {
    asset.Parse(AsText(bytes), nullptr, TIXML_ENCODING_UNKNOWN);
    return !asset.Error();
}

SharedPointer<SharedBuffer> SharedBufferLoader::Create() const { return SharedPointer<SharedBuffer>(new SharedBuffer); }

bool SharedBufferLoader::Load(const std::string&, SharedBuffer& asset, const ResourceBuffer& bytes, uint32_t count,
                              const std::string&, const std::string&) const {
    asset.bytes = bytes;
    asset.count = count;
    return true;
}
