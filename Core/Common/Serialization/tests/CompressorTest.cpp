/*
 * Checks the one-shot Compressor and the stateful StreamCompressor against each other and against
 * input they must refuse. Data goes from a text or seeded noise into a caller-sized buffer, and
 * the returned length then bounds what is handed to the inflating side. A result above 0 is a byte
 * count, 0 means there was nothing to do, and -1 is a failure. One StreamCompressor carries its
 * state from call to call, so its pieces have to be inflated in the order they were deflated.
 */
#include "Core/Common/Serialization/Compressor.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The engine's sequence is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failure can be repeated. The cast keeps the low byte of each 32-bit draw.
std::string RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

TEST(CompressorTest, ModesChooseTheirLevels) {
    // The results are zlib levels: 9 packs hardest, -1 is zlib's own default and 0 stores without
    // compressing. A mode outside the table, such as 7, falls back on the default.
    EXPECT_EQ(Compressor::LevelOfMode(0), 9);
    EXPECT_EQ(Compressor::LevelOfMode(1), -1);
    EXPECT_EQ(Compressor::LevelOfMode(2), 3);
    EXPECT_EQ(Compressor::LevelOfMode(3), 0);
    EXPECT_EQ(Compressor::LevelOfMode(7), -1);
}

TEST(CompressorTest, CompressAndUncompressRoundTrip) {
    const std::string text = std::string(2000, 'a') + "tail";
    for (const int mode : {0, 1, 2, 3}) {
        // The 64 spare bytes are for mode 3: stored data grows by zlib's header, block header and
        // checksum, so the 2004 bytes of text would not fit a buffer of their own size.
        std::string packed(text.size() + 64, '\0');
        Compressor compressor;
        const int length = compressor.Compress(text.data(), static_cast<int>(text.size()), packed.data(),
                                               static_cast<int>(packed.size()), mode);
        ASSERT_GT(length, 0) << mode;
        if (mode == 3) {
            EXPECT_GT(length, static_cast<int>(text.size())) << "stored";
        } else {
            // 2000 equal letters shrink to a few dozen bytes at each compressing level, so 100 is
            // a loose bound that does not depend on zlib's exact output.
            EXPECT_LT(length, 100) << mode;
        }
        std::string unpacked(text.size(), '\0');
        EXPECT_EQ(compressor.Uncompress(packed.data(), length, unpacked.data(), static_cast<int>(unpacked.size())),
                  static_cast<int>(text.size()));
        EXPECT_EQ(unpacked, text);
    }
}

TEST(CompressorTest, RandomBytesDoNotFitADestinationAsLargeAsThem) {
    // Noise cannot shrink, and the zlib framing comes on top, so 4096 bytes need more than 4096.
    // The call has to answer -1 instead of a cut-off result.
    const std::string noise = RandomBytes(4096, 7);
    std::string packed(noise.size(), '\0');
    EXPECT_EQ(Compressor().Compress(noise.data(), static_cast<int>(noise.size()), packed.data(),
                                    static_cast<int>(packed.size()), 1),
              -1);
}

TEST(CompressorTest, UncompressOfNothingIsZeroAndOfGarbageMinusOne) {
    char out[16];
    // A length of zero or below counts as nothing to do and gives 0, so a caller can tell it from
    // the -1 of data that is not zlib.
    EXPECT_EQ(Compressor().Uncompress("", 0, out, sizeof out), 0);
    EXPECT_EQ(Compressor().Uncompress("x", -3, out, sizeof out), 0);
    EXPECT_EQ(Compressor().Uncompress("not zlib at all", 15, out, sizeof out), -1);
}

TEST(CompressorTest, PiecesOfSeveralDeflatesInflateThroughOneState) {
    const std::vector<std::string> pieces = {std::string(300, 'x'), "middle piece", RandomBytes(200, 3),
                                             std::string(50, 'y')};
    // A single writer deflates all four pieces, so a later piece may refer back to earlier ones
    // and cannot be inflated by itself.
    StreamCompressor writer;
    std::vector<std::string> deflated;
    for (const std::string& piece : pieces) {
        std::string out(piece.size() + 64, '\0');
        const int length = writer.Deflate(piece.data(), static_cast<int>(piece.size()), out.data(),
                                          static_cast<int>(out.size()));
        ASSERT_GT(length, 0);
        deflated.push_back(out.substr(0, static_cast<size_t>(length)));
    }
    // Empty input returns 0 before an output is needed, which is why a null buffer of size 0 is
    // accepted here.
    EXPECT_EQ(writer.Deflate("", 0, nullptr, 0), 0);

    // The matching reader also lives across the loop. Each call must give back exactly one whole
    // piece, which shows that Deflate leaves no bytes pending for the next call.
    StreamCompressor reader;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string out(pieces[i].size() + 16, '\0');
        const int length = reader.Inflate(deflated[i].data(), static_cast<int>(deflated[i].size()), out.data(),
                                          static_cast<int>(out.size()));
        ASSERT_EQ(length, static_cast<int>(pieces[i].size())) << i;
        EXPECT_EQ(out.substr(0, static_cast<size_t>(length)), pieces[i]) << i;
    }
}

TEST(CompressorTest, DeflateIntoTooSmallAnOutputFails) {
    const std::string noise = RandomBytes(1000, 11);
    char out[8];
    // A thousand random bytes cannot fit in eight, so Deflate reports -1 and not the part that was
    // written.
    EXPECT_EQ(StreamCompressor().Deflate(noise.data(), static_cast<int>(noise.size()), out, sizeof out), -1);
    // The low four bits of the first byte name the method in a zlib header; 0xFF gives 15 where
    // deflate is 8, so the inflater refuses at once.
    EXPECT_EQ(StreamCompressor().Inflate("\xff\xff\xff\xff", 4, out, sizeof out), -1);
}

TEST(CompressorTest, InflateReadsWhatCompressWrote) {
    // The serialiser falls back on the stream inflater for one-shot zlib data.
    const std::string text(500, 'k');
    std::string packed(600, '\0');
    // Mode 1 writes a complete zlib stream with its end marker and checksum, unlike the open-ended
    // pieces of StreamCompressor. Inflate has to accept both.
    const int length = Compressor().Compress(text.data(), static_cast<int>(text.size()), packed.data(), 600, 1);
    ASSERT_GT(length, 0);
    std::string out(text.size(), '\0');
    EXPECT_EQ(StreamCompressor().Inflate(packed.data(), length, out.data(), static_cast<int>(out.size())),
              static_cast<int>(text.size()));
    EXPECT_EQ(out, text);
}

}  // namespace
