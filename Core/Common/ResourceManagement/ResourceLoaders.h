#pragma once
// Resource loaders: small function objects that turn the bytes of one
// resource into a typed asset.
//
// The model: a caller hands a loader to ResourceManager::RequestAsset<T>
// (ResourceManager.h). The manager asks the loader for an empty asset
// (Create), resolves the resource to bytes (a package element or a loose
// file), and hands the bytes to the loader's Load, which fills the asset and
// says whether that worked. Only then is the asset cached and returned.
//
// The bytes: a ResourceBuffer, a malloc buffer shared through SharedPointer,
// holding `count` bytes and one more byte behind them that is always 0, so a
// loader may read them as a text and may write that last byte. A loader that
// keeps the bytes (SharedBufferLoader) keeps the buffer itself, not a copy.
// Any other loader must not keep the pointer past Load.
//
// To write a loader for a type T: derive from ResourceLoader<T>, make Create
// return a new empty T, and fill it in Load. Loaders hold no state, so one
// object may be used for any number of requests on any thread; the loader
// thread may call Load.
//
// Failure: a loader reports failure only by returning false; the manager then
// returns false and caches nothing.

#include <cstdint>
#include <string>

#include "Core/Common/Utility/SharedPointer/SharedObject.h"
#include "Core/Common/Utility/SharedPointer/SharedPointer.h"

class PropertyClass;
class TiXmlDocument;

// Frees a malloc buffer; the deleter of resource buffers.
struct FreeDelete {
    void operator()(uint8_t* bytes) const;
};

// The bytes of one resource, with a 0 byte behind them.
using ResourceBuffer = SharedPointer<uint8_t>;

// Takes ownership of a malloc buffer (null gives an empty pointer).
ResourceBuffer MakeResourceBuffer(uint8_t* mallocBytes);

// True when the bytes begin with the four characters "BINd" (the binary
// object form); fewer than four bytes never do.
bool StartsWithBinaryMarker(const uint8_t* bytes, uint32_t count);
// True when the name's last four characters are ".bin"; a shorter name never
// ends so.
bool HasBinaryObjectName(const std::string& name);

// Fills an existing reflected object from the binary object stream (sized
// form) in `count` bytes; `flags` is the stream's flags word: 1 when the
// stream begins with its own flags word, 0 when it does not. Loads with the
// mask 7; false when the stream does not load (the serialiser logs why).
bool LoadBinaryHelper(PropertyClass* object, const uint8_t* bytes, uint32_t count, uint32_t flags);

// Fills an existing reflected object from XML object text in `count` bytes;
// writes a 0 at bytes[count] first, so the buffer must have that byte. Loads
// with the mask 5; logs "Failed to parse xml!" (category "CORE") when the
// text does not parse.
bool LoadXMLHelper(PropertyClass* object, uint8_t* bytes, uint32_t count);

// Fills a reflected object from an object file's bytes: the binary object
// stream behind "BINd" (flags word stored), else XML object text.
bool LoadObjectBytes(PropertyClass* object, uint8_t* bytes, uint32_t count);

// The asset of a raw byte request.
class RawAssetData : public SharedObject {
public:
    std::string m_data;  // the bytes of the resource
    std::string m_name;  // the resource name
};

// A loader's bytes kept as they came (SharedBufferLoader).
struct SharedBuffer {
    ResourceBuffer bytes;
    uint32_t count = 0;
};

template <class T>
class ResourceLoader {
public:
    using Asset = T;

    virtual ~ResourceLoader() = default;

    // A new empty asset, or null when none could be made.
    virtual SharedPointer<T> Create() const = 0;
    // Fills `asset` from `count` bytes of `bytes` (bytes.get()[count] is 0).
    // `world` and `zone` are the location the resource was found under.
    virtual bool Load(const std::string& name, T& asset, const ResourceBuffer& bytes, uint32_t count,
                      const std::string& world, const std::string& zone) const = 0;
};

// The asset's name becomes the resource name and its data a copy of the
// bytes (any former data dropped).
class RawAssetDataLoader : public ResourceLoader<RawAssetData> {
public:
    SharedPointer<RawAssetData> Create() const override;
    bool Load(const std::string& name, RawAssetData& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override;
};

// The text becomes the bytes.
class StringLoader : public ResourceLoader<std::string> {
public:
    SharedPointer<std::string> Create() const override;
    bool Load(const std::string& name, std::string& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override;
};

// The bytes parsed as an XML document (encoding unknown); true when the
// document reports no error.
class XMLDocumentLoader : public ResourceLoader<TiXmlDocument> {
public:
    SharedPointer<TiXmlDocument> Create() const override;
    bool Load(const std::string& name, TiXmlDocument& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override;
};

// The asset shares the loaded buffer: one ownership, one release.
class SharedBufferLoader : public ResourceLoader<SharedBuffer> {
public:
    SharedPointer<SharedBuffer> Create() const override;
    bool Load(const std::string& name, SharedBuffer& asset, const ResourceBuffer& bytes, uint32_t count,
              const std::string& world, const std::string& zone) const override;
};

// A reflected object of class T (one loader per object type): "BINd" and the
// binary stream behind it, else XML object text.
template <class T>
class PropertyClassLoader : public ResourceLoader<T> {
public:
    SharedPointer<T> Create() const override { return SharedPointer<T>(new T); }
    bool Load(const std::string&, T& asset, const ResourceBuffer& bytes, uint32_t count, const std::string&,
              const std::string&) const override {
        return bytes && LoadObjectBytes(&asset, bytes.get(), count);
    }
};

// As PropertyClassLoader, but a resource named "*.bin" is the binary stream
// from its first byte, without a stored flags word.
template <class T>
class PropertyClassFileLoader : public ResourceLoader<T> {
public:
    SharedPointer<T> Create() const override { return SharedPointer<T>(new T); }
    bool Load(const std::string& name, T& asset, const ResourceBuffer& bytes, uint32_t count, const std::string&,
              const std::string&) const override {
        if (!bytes) return false;
        if (HasBinaryObjectName(name)) return LoadBinaryHelper(&asset, bytes.get(), count, 0);
        return LoadObjectBytes(&asset, bytes.get(), count);
    }
};
