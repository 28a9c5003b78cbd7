/*
 * Exercises the resource loaders on their own, without a manager: each test builds a buffer in
 * memory, passes it to Load with an explicit byte count, and looks at the asset. The count, not
 * the zero behind the bytes, sets how much belongs to the resource. Raw assets copy the bytes
 * while a SharedBuffer keeps a reference to them, and the XML loader turns down broken or very
 * deeply nested text.
 */
#include "Core/Common/ResourceManagement/ResourceLoaders.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tinyxml.h>

#include <gtest/gtest.h>

namespace {

// A resource buffer as the manager hands it out: the bytes and a 0 behind.
ResourceBuffer BufferOf(const std::string& bytes) {
    // One byte more than the contents, so that even an empty resource has a valid block with its
    // zero at index 0.
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = 0;
    return MakeResourceBuffer(data);
}

TEST(ResourceLoaders, BinaryMarkerAndNameTestsCheckTheLengthFirst) {
    struct Case {
        std::string bytes;
        bool binary;
    };
    for (const Case& c : {Case{"BINd", true}, Case{"BINdrest", true}, Case{"BIN", false}, Case{"B", false},
                          Case{"", false}, Case{"BINx", false}, Case{"<BINd", false}}) {
        // Exactly the bytes, without the zero behind, so that a read past the
        // count is caught under AddressSanitizer.
        std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
        // For the empty case data() may be null, with a count of 0.
        EXPECT_EQ(StartsWithBinaryMarker(exact.data(), static_cast<uint32_t>(exact.size())), c.binary) << c.bytes;
    }
    // The count alone would allow a four-byte comparison, so the null pointer has to be caught
    // separately.
    EXPECT_FALSE(StartsWithBinaryMarker(nullptr, 4));
    for (const char* name : {"a.bin", ".bin", "x/y.bin"}) EXPECT_TRUE(HasBinaryObjectName(name)) << name;
    // "ab" and "bin" are shorter than the four-character ending, "a.bin.xml" has it in the wrong
    // place, and "a.BIN" shows that case counts.
    for (const char* name : {"ab", "bin", "", "a.xml", "a.bin.xml", "a.BIN"}) EXPECT_FALSE(HasBinaryObjectName(name)) << name;
}

TEST(ResourceLoaders, RawAssetTakesNameAndACopyOfTheBytes) {
    RawAssetDataLoader loader;
    SharedPointer<RawAssetData> asset = loader.Create();
    ASSERT_TRUE(asset);
    // Old contents show that a load replaces the data and does not append to it.
    asset->m_data = "former";
    // The length is given because the constructor would otherwise stop at the embedded zero and
    // keep just "a".
    const std::string bytes("a\0b", 3);
    ResourceBuffer buffer = BufferOf(bytes);
    ASSERT_TRUE(loader.Load("n.bin", *asset, buffer, 3, "", ""));
    EXPECT_EQ(asset->m_data, bytes);
    EXPECT_EQ(asset->m_name, "n.bin");
    buffer.get()[0] = 'z';
    EXPECT_EQ(asset->m_data[0], 'a') << "a copy, not the buffer";
}

TEST(ResourceLoaders, ZeroBytesGiveEmptyRawAndTextAssets) {
    ResourceBuffer empty = BufferOf("");
    RawAssetDataLoader raw;
    SharedPointer<RawAssetData> asset = raw.Create();
    asset->m_data = "former";
    EXPECT_TRUE(raw.Load("e", *asset, empty, 0, "", ""));
    EXPECT_EQ(asset->m_data, "");
    StringLoader text;
    SharedPointer<std::string> string = text.Create();
    EXPECT_TRUE(text.Load("e", *string, empty, 0, "", ""));
    EXPECT_EQ(*string, "");
    EXPECT_TRUE(text.Load("e", *string, ResourceBuffer(), 0, "", "")) << "no buffer at all";
}

TEST(ResourceLoaders, XmlDocumentReportsParseErrors) {
    XMLDocumentLoader loader;
    SharedPointer<TiXmlDocument> good = loader.Create();
    // 17 is the text's exact length: 3 for <a>, 10 for the inner element and 4 for </a>.
    ASSERT_TRUE(loader.Load("g.xml", *good, BufferOf("<a><b x='1'/></a>"), 17, "", ""));
    ASSERT_NE(good->RootElement(), nullptr);
    EXPECT_STREQ(good->RootElement()->Value(), "a");
    SharedPointer<TiXmlDocument> bad = loader.Create();
    EXPECT_FALSE(loader.Load("b.xml", *bad, BufferOf("<a><b></a>"), 10, "", ""));
}

// TinyXML parses nested elements by recursion, so 200000 open tags could exhaust the stack; the
// refusal has to come first. The 100 closed levels show that ordinary nesting passes, and that the
// same document can be used after a refusal.
TEST(ResourceLoaders, XmlNestedTooDeeplyIsRefusedBeforeParsing) {
    XMLDocumentLoader loader;
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    SharedPointer<TiXmlDocument> document = loader.Create();
    EXPECT_FALSE(loader.Load("deep.xml", *document, BufferOf(deep), static_cast<uint32_t>(deep.size()), "", ""));
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += "<a>";
    for (int i = 0; i < 100; ++i) nested += "</a>";
    EXPECT_TRUE(loader.Load("ok.xml", *document, BufferOf(nested), static_cast<uint32_t>(nested.size()), "", ""));
}

TEST(ResourceLoaders, SharedBufferSharesTheLoadedBytes) {
    SharedBufferLoader loader;
    SharedPointer<SharedBuffer> asset = loader.Create();
    ResourceBuffer buffer = BufferOf("abc");
    ASSERT_TRUE(loader.Load("s", *asset, buffer, 3, "", ""));
    EXPECT_EQ(asset->bytes.get(), buffer.get());
    EXPECT_EQ(asset->count, 3u);
    // One reference is held by `buffer` and one by the asset.
    EXPECT_EQ(buffer.use_count(), 2);
}

}  // namespace
