/*
 * Checks the encrypting and decrypting stream filters, which cut the plaintext into fixed-size
 * AES-GCM records and put a 32-byte trailer, the tag and the next record's vector, after each full
 * one. The filters carry their position from call to call, so a test that needs the start of a
 * stream builds a new one through Encryptor or Decryptor. The first tests drive the filters
 * directly, through Process or ProcessInPlace, and compare them with Crypto++'s own GCM. The later
 * ones put them under a framer and a handler over a fake socket, where message boundaries, record
 * boundaries and the filter's storage meet.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include "Platform/QVNetwork/libSession/MessageStreamFramer.h"
#include "Platform/QVNetwork/libSession/SessionDecryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionEncryptFilter.h"
#include "Platform/QVNetwork/libSession/SessionSecurity.h"
#include "Platform/QVNetwork/libSession/tests/FakeSocket.h"
#include "Platform/QVNetwork/libSession/tests/TestMessages.h"
#include "Platform/QVNetwork/libTransport/QVServiceHandlerImpl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both filters start from this key and vector; later vectors travel in the stream.
const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr uint32_t kBlocks = 256;  // R = 4096
constexpr uint32_t kRecord = kBlocks * 16;

// The record size counts 16-byte blocks and must be the same on both sides, since nothing in the
// stream announces it.
CountedRef<SessionEncryptFilter> Encryptor(uint32_t blocks = kBlocks) {
    return CountedRef<SessionEncryptFilter>(new SessionEncryptFilter(kKey, 16, kIv, 16, blocks));
}
CountedRef<SessionDecryptFilter> Decryptor(uint32_t blocks = kBlocks) {
    return CountedRef<SessionDecryptFilter>(new SessionDecryptFilter(kKey, 16, kIv, 16, blocks));
}

Bytes Pattern(size_t length, uint8_t seed = 1) {
    Bytes bytes(length);
    // 31 is odd, so the values repeat only after 256 bytes and a lost, doubled or shifted byte
    // shows up. Different seeds tell messages of the same length apart.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    return bytes;
}

Bytes Filtered(MessageFilter& filter, const Bytes& input) {
    const uint8_t* output = nullptr;
    uint32_t length = 0;
    filter.Process(input.data(), static_cast<uint32_t>(input.size()), &output, &length);
    // Copied at once, because the output lies in the filter's storage and later calls reuse it.
    return Bytes(output, output + length);
}

// The input is taken by value since the filter may overwrite it. Pointer and length go in and come
// out: the result may lie in the filter's storage instead of `input`, so it is read only through
// `data` and `length`.
Bytes RunInPlace(MessageFilter& filter, Bytes input) {
    uint8_t* data = input.data();
    uint32_t length = static_cast<uint32_t>(input.size());
    filter.ProcessInPlace(&data, &length);
    return Bytes(data, data + length);
}

// The encrypted stream of `plain`, encrypted in one call.
Bytes Encrypted(const Bytes& plain) { return Filtered(*Encryptor(), plain); }

// Decrypts `stream` cut at the given offsets, in place.
Bytes DecryptInPieces(const Bytes& stream, const std::vector<size_t>& cuts) {
    // One decryptor sees all the pieces, so its state has to survive each cut. The cuts must
    // ascend; two equal ones produce an empty piece, and none at all means a single call.
    CountedRef<SessionDecryptFilter> decrypt = Decryptor();
    Bytes plain;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const Bytes piece = RunInPlace(*decrypt, Bytes(stream.begin() + from, stream.begin() + end));
        plain.insert(plain.end(), piece.begin(), piece.end());
        from = end;
    }
    return plain;
}

TEST(RecordFilters, OutputLengthsAtTheRecordBoundary) {
    EXPECT_EQ(Filtered(*Encryptor(), Pattern(4096)).size(), 4128u);
    CountedRef<SessionEncryptFilter> split = Encryptor();
    // 4095 bytes leave the record one short, so no trailer appears yet. The next byte completes it
    // and brings the trailer along: 1 + 32 = 33.
    EXPECT_EQ(Filtered(*split, Pattern(4095)).size(), 4095u);
    EXPECT_EQ(Filtered(*split, Pattern(1)).size(), 33u);
    // Across several records in one call: 3 records complete, 100 bytes over.
    EXPECT_EQ(Filtered(*Encryptor(), Pattern(3 * kRecord + 100)).size(), 3 * kRecord + 100 + 3 * 32u);

    // In place: within a record the bytes stay where they are; completing one
    // hands out the filter's storage, grown by the trailer.
    CountedRef<SessionEncryptFilter> inPlace = Encryptor();
    Bytes first = Pattern(4000);
    uint8_t* data = first.data();
    uint32_t length = 4000;
    inPlace->ProcessInPlace(&data, &length);
    EXPECT_EQ(data, first.data());
    EXPECT_EQ(length, 4000u);
    // 4000 + 96 = 4096 completes the record, so 96 + 32 = 128 bytes come out.
    EXPECT_EQ(RunInPlace(*inPlace, Pattern(96)).size(), 128u);
}

TEST(RecordFilters, AStreamCutAnywhereDecryptsToThePlaintext) {
    const Bytes plain = Pattern(3 * kRecord + 777);
    const Bytes stream = Encrypted(plain);

    // One byte per call is the hardest case: each trailer arrives in 32 parts and has to be
    // gathered without any of it reaching the plaintext.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(DecryptInPieces(stream, everyByte), plain);

    // Every cut inside the first and the second trailer, and at their edges.
    for (size_t record = 1; record <= 2; ++record) {
        // Earlier trailers shift the later ones: the first starts at 4096, the second at 2 * 4096
        // + 32 = 8224.
        const size_t trailer = record * kRecord + (record - 1) * 32;
        for (size_t k = 0; k <= 32; ++k) {
            EXPECT_EQ(DecryptInPieces(stream, {trailer + k}), plain) << "record " << record << " cut " << k;
            EXPECT_EQ(DecryptInPieces(stream, {trailer + k / 2, trailer + k}), plain) << "two cuts " << k;
        }
    }

    // Process (into the filter's storage) gives the same, small and large.
    for (size_t chunk : {size_t{1000}, size_t{3000}, size_t{kRecord + 32}}) {
        CountedRef<SessionDecryptFilter> decrypt = Decryptor();
        Bytes out;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            const Bytes piece = Filtered(*decrypt, Bytes(stream.begin() + at, stream.begin() + at + n));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(out, plain) << chunk;
    }
}

TEST(RecordFilters, RawGcmDecodesTheStreamRecordByRecord) {
    const Bytes plain = Pattern(2 * kRecord + 500);
    // Written in uneven pieces: the wire format does not depend on them.
    CountedRef<SessionEncryptFilter> encrypt = Encryptor();
    Bytes stream;
    // The position moves on by the step just used before the step grows: 1, 10, 37, 118 and so on.
    // The pieces thus range from a single byte to several thousand.
    for (size_t at = 0, step = 1; at < plain.size(); at += step, step = step * 3 + 7) {
        const size_t n = std::min(step, plain.size() - at);
        const Bytes piece = Filtered(*encrypt, Bytes(plain.begin() + at, plain.begin() + at + n));
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    // Two full records bring two trailers of 32 bytes; the 500 bytes left over get none until
    // their record is complete.
    ASSERT_EQ(stream.size(), plain.size() + 64);

    Bytes iv(kIv, kIv + 16);
    Bytes ivsSeen;
    size_t at = 0;
    for (int record = 0; record < 2; ++record) {
        CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
        // Each record is a GCM message of its own, so a new object starts with that record's
        // vector.
        gcm.SetKeyWithIV(kKey, 16, iv.data(), 16);
        Bytes out(kRecord);
        // The tag covers the record's ciphertext, so the whole record must be processed before the
        // verification.
        gcm.ProcessData(out.data(), stream.data() + at, kRecord);
        EXPECT_TRUE(gcm.TruncatedVerify(stream.data() + at + kRecord, 16)) << record;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + record * kRecord)) << record;
        // The trailer's second half is the next record's vector, readable without decryption.
        // Reading it from the stream is the only way to go on to the next record.
        iv.assign(stream.begin() + at + kRecord + 16, stream.begin() + at + kRecord + 32);
        EXPECT_NE(iv, ivsSeen) << "each record draws a fresh vector";
        ivsSeen = iv;
        at += kRecord + 32;
    }
    // The unfinished last record has no tag to verify, so only its decrypted bytes are compared.
    CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
    gcm.SetKeyWithIV(kKey, 16, iv.data(), 16);
    Bytes tail(500);
    gcm.ProcessData(tail.data(), stream.data() + at, 500);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), plain.end() - 500));
}

TEST(RecordFilters, ACorruptTagThrowsElevenAtTheEndOfItsRecord) {
    const Bytes plain = Pattern(2 * kRecord);
    Bytes stream = Encrypted(plain);
    stream[kRecord + 5] ^= 0x40;  // a byte of the first tag

    CountedRef<SessionDecryptFilter> decrypt = Decryptor();
    // The record's bytes are handed on before its tag is checked.
    EXPECT_EQ(RunInPlace(*decrypt, Bytes(stream.begin(), stream.begin() + kRecord)),
              Bytes(plain.begin(), plain.begin() + kRecord));
    // With 31 of the 32 trailer bytes present the filter gives out nothing and does not fail yet,
    // although the changed byte has already arrived.
    EXPECT_EQ(RunInPlace(*decrypt, Bytes(stream.begin() + kRecord, stream.begin() + kRecord + 31)).size(), 0u);
    try {
        // The trailer's last byte triggers the check, so the throw comes before anything of the
        // second record is handed out.
        RunInPlace(*decrypt, Bytes(stream.begin() + kRecord + 31, stream.end()));
        ADD_FAILURE() << "no throw";
    } catch (SEC::EncryptionFailureCodes code) {
        EXPECT_EQ(code, SEC::kBadRecordTag);
    }
    // The stream is over: every later call throws again.
    EXPECT_THROW(RunInPlace(*decrypt, Bytes{1}), SEC::EncryptionFailureCodes);

    // A changed data byte fails the same way.
    Bytes data = Encrypted(plain);
    // In counter mode this flips just one bit of the plaintext; only the tag at the record's end
    // reveals it.
    data[17] ^= 0x01;
    EXPECT_THROW(DecryptInPieces(data, {}), SEC::EncryptionFailureCodes);
}

TEST(RecordFilters, BothFiltersOfOneKeyShareTheFirstKeyStream) {
    // Zeros XORed with the key stream give the key stream itself, whether encrypting or
    // decrypting, so the two outputs can be compared directly. One byte less than a record keeps a
    // trailer from being added or expected.
    const Bytes zeros(kRecord - 1, 0);
    const Bytes sent = RunInPlace(*Encryptor(), zeros);
    const Bytes received = RunInPlace(*Decryptor(), zeros);
    EXPECT_EQ(sent, received);
    EXPECT_NE(sent, zeros);
}

TEST(RecordFilters, TheRecordSizesOfTheTwoRoles) {
    // Client transmits 256-block records, the server receives them; the
    // other direction uses 4096 blocks.
    const Bytes plain = Pattern(70000);
    // 4096 blocks are 65536 bytes, so 70000 bytes fill one record and leave 4464 in the next. The
    // decryptor needs the same count, or it would look for the trailer in the wrong place.
    CountedRef<SessionEncryptFilter> serverSend = Encryptor(SessionSecurity::kClientReceiveBlocks);
    const Bytes stream = Filtered(*serverSend, plain);
    EXPECT_EQ(stream.size(), plain.size() + 32u);  // one full 65536-byte record
    EXPECT_EQ(Filtered(*Decryptor(SessionSecurity::kClientReceiveBlocks), stream), plain);
}

TEST(RecordFilters, ResultsNeverOverlapThePreviousOne) {
    CountedRef<SessionEncryptFilter> encrypt = Encryptor();
    // The fixed seed makes a failure repeatable. Sizes of 1 to 6000 bytes let a call end inside a
    // record or complete one or more.
    std::mt19937 random(7);
    const uint8_t* previous = nullptr;
    uint32_t previousLength = 0;
    for (int i = 0; i < 2000; ++i) {
        const Bytes input = Pattern(random() % 6000 + 1, static_cast<uint8_t>(i));
        const uint8_t* output = nullptr;
        uint32_t length = 0;
        encrypt->Process(input.data(), static_cast<uint32_t>(input.size()), &output, &length);
        if (previous != nullptr) {
            // A result must stay intact through the following call, so that a frame's encrypted
            // prefix can still be written after its payload has been encrypted.
            EXPECT_TRUE(output + length <= previous || previous + previousLength <= output) << i;
        }
        previous = output;
        previousLength = length;
    }
}

// A handler over the fake socket that keeps what it receives.
class Receiver : public QVServiceHandlerImpl<FakeSocket, MessageStreamFramerOf<FakeSocket>> {
public:
    Receiver() : QVServiceHandlerImpl(10) {}
    void OnMessage(CountedRef<MsgBuffer>& message) override {
        // The bytes are copied, so the test does not depend on how long the message lives.
        payloads.emplace_back(message->Data(), message->Data() + message->Length());
    }
    std::vector<Bytes> payloads;
};

TEST(RecordFilters, FramesSurviveAPrefixThatCompletesARecordAtTheRingsWrap) {
    CountedRef<SessionEncryptFilter> encrypt = Encryptor();
    FakeSocket wire;
    MessageStreamFramerOf<FakeSocket> sender;
    sender.SetTransmitFilter(encrypt.Get());
    Receiver receiver;
    // The temporary reference ends with this statement; from here the handler's own reference
    // keeps the decryptor alive.
    receiver.SetReceiveFilter(Decryptor().Get());

    std::mt19937 random(11);
    std::vector<Bytes> sent;
    int atTheWrap = 0;
    for (int i = 0; i < 4000; ++i) {
        const Bytes payload = Pattern(random() % 5000 + 1, static_cast<uint8_t>(i));
        // The 8-byte prefix completes the record; its 40-byte result still fits
        // before the ring's end and the block's result wraps to its start.
        const uint32_t fill = encrypt->RingFill();
        const uint32_t produced = encrypt->Produced();
        // 40 is the 8-byte prefix plus the 32-byte trailer it sets off.
        if (produced + 8 >= kRecord && fill + 40 <= encrypt->RingSize()) {
            // What the new record holds after prefix and payload. With 4090 bytes produced and a
            // payload of 5000 it is 4090 + 8 - 4096 + 5000 = 5002, which completes this record
            // too, so the payload's result takes 5032 bytes. Payloads stop at 5000, so a third
            // trailer cannot occur.
            const uint32_t after = produced + 8 - kRecord + static_cast<uint32_t>(payload.size());
            const uint32_t blockOut = static_cast<uint32_t>(payload.size()) + (after >= kRecord ? 32 : 0);
            if (fill + 40 + blockOut > encrypt->RingSize()) ++atTheWrap;
        }
        sent.push_back(payload);
        ASSERT_TRUE(sender.SetMessage(sessiontest::Message(payload)));
        ASSERT_EQ(sender.WriteCurrent(wire), 2);
    }
    // The sizes are random, so this proves that the case in the test's name really came up.
    EXPECT_GT(atTheWrap, 0);

    receiver.GetSocket().Arrive(wire.written);
    // Each return of 2 has delivered one message to OnMessage; the loop ends when the stream has
    // no further complete one.
    while (receiver.ReceiveNext(receiver.GetSocket()) == 2) {
    }
    ASSERT_EQ(receiver.payloads.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(receiver.payloads[i], sent[i]) << i;
}

// The frame a plain framer writes for a message.
Bytes ClearFrame(const Bytes& payload) {
    // A framer and a socket of its own, without a filter, give the reference bytes whatever state
    // the tested handler is in.
    FakeSocket socket;
    MessageStreamFramerOf<FakeSocket> framer;
    EXPECT_TRUE(framer.SetMessage(sessiontest::Message(payload)));
    EXPECT_EQ(framer.WriteCurrent(socket), 2);
    return socket.written;
}

TEST(RecordFilters, AHandlersTransmitFilterWaitsForTheMessagesHandedOverBeforeIt) {
    const Bytes a = Pattern(3000, 1), b = Pattern(20, 2), c = Pattern(700, 3), d = Pattern(10, 4);
    Receiver handler;
    FakeSocket& socket = handler.GetSocket();
    socket.sendLimit = 0;  // everything waits
    uint32_t flags = 0;
    ASSERT_TRUE(handler.Send(sessiontest::Message(a), &flags));
    ASSERT_TRUE(handler.Send(sessiontest::Message(b), &flags));
    EXPECT_EQ(flags, 2u);
    CountedRef<SessionEncryptFilter> encrypt = Encryptor();
    // Messages a and b are still unsent, so the framer must not get the filter yet: they were
    // handed over as clear messages and must reach the wire that way.
    handler.SetTransmitFilter(encrypt.Get());
    EXPECT_EQ(handler.SendingFramer().TransmitFilter(), nullptr);
    ASSERT_TRUE(handler.Send(sessiontest::Message(c), &flags));
    ASSERT_TRUE(handler.Send(sessiontest::Message(d), &flags));

    socket.sendLimit = 1 << 20;
    // A single call drains all four messages, so the switch to the filter happens in the middle of
    // it, between b and c.
    EXPECT_EQ(handler.OnWrite(QVIOHandler::kWrite), 1);
    const Bytes clear = ClearFrame(a);
    const Bytes clearB = ClearFrame(b);
    Bytes expectedClear = clear;
    expectedClear.insert(expectedClear.end(), clearB.begin(), clearB.end());
    // Makes sure that encrypted bytes follow, and that the ranges cut from `written` below stay
    // inside it.
    ASSERT_GT(socket.written.size(), expectedClear.size());
    EXPECT_EQ(Bytes(socket.written.begin(), socket.written.begin() + expectedClear.size()), expectedClear);
    Bytes rest(socket.written.begin() + expectedClear.size(), socket.written.end());
    Bytes expectedRest = ClearFrame(c);
    const Bytes clearD = ClearFrame(d);
    expectedRest.insert(expectedRest.end(), clearD.begin(), clearD.end());
    // A new decryptor begins at the first record, so this matches only if the encryptor saw no
    // byte of a or b. The frames of c and d take 708 + 18 = 726 bytes, well inside one record, so
    // no trailer is involved.
    EXPECT_EQ(RunInPlace(*Decryptor(), rest), expectedRest);
    EXPECT_EQ(handler.SendingFramer().TransmitFilter(), encrypt.Get());

    // With nothing waiting the filter applies at once; null removes it at once,
    // also one still waiting.
    Receiver idle;
    idle.SetTransmitFilter(encrypt.Get());
    // Only which filter is installed matters here, so it does no harm that this one has already
    // encrypted other messages.
    EXPECT_EQ(idle.SendingFramer().TransmitFilter(), encrypt.Get());
    Receiver waiting;
    waiting.GetSocket().sendLimit = 0;
    ASSERT_TRUE(waiting.Send(sessiontest::Message(a), &flags));
    waiting.SetTransmitFilter(encrypt.Get());
    // Null cancels the filter that is waiting behind a, so b, handed over afterwards, must go out
    // in the clear as well.
    waiting.SetTransmitFilter(nullptr);
    ASSERT_TRUE(waiting.Send(sessiontest::Message(b), &flags));
    waiting.GetSocket().sendLimit = 1 << 20;
    EXPECT_EQ(waiting.OnWrite(QVIOHandler::kWrite), 1);
    expectedClear = clear;
    expectedClear.insert(expectedClear.end(), clearB.begin(), clearB.end());
    EXPECT_EQ(waiting.GetSocket().written, expectedClear);
}

}  // namespace
