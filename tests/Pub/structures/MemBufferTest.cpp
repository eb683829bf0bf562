/*
 * Drives CMemBuffer through three kinds of storage: memory it allocates and grows itself, attached
 * content to read, and attached room to write into. A typical test writes frames or raw bytes,
 * seeks back to the start and reads them again, checking position as well as data, because one
 * wrong step would misplace the reads after it. Blocks that a buffer hands over are freed here
 * with GlobalFree, while attached arrays stay with the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "BlockLeakCheck.h"
#include "Pub/WinTypes.h"

namespace {

class MemBuffer : public kvtest::BlockLeakCheck {};

using Bytes = std::vector<unsigned char>;

// Shows the storage fields and counts the writes that reach the slot.
class ProbeBuffer : public CMemBuffer {
public:
    using CMemBuffer::CMemBuffer;
    unsigned Capacity() const { return m_nBufferSize; }
    void* Handle() const { return m_hMemory; }
    unsigned Write(const void* data, unsigned count) override {
        ++writes;
        return CMemBuffer::Write(data, count);
    }
    Bytes Content() const { return Bytes(m_lpBuffer, m_lpBuffer + m_nFileSize); }
    int writes = 0;
};

constexpr unsigned kStep = 0x80000;

// A string frame is a four-byte length, lowest byte first, followed by the text without a
// terminator: "abc" becomes 3 0 0 0 a b c.
TEST_F(MemBuffer, StringFramesHaveTheirExactBytes) {
    struct Case {
        const char* text;
        int length;  // -1: the text's own length
        int result;
        Bytes bytes;
    };
    // A null text passes as empty when its length is -1 or 0. With length 3 it fails after the
    // length field has gone in, so four bytes remain; -5 is refused before anything is written.
    for (const Case& c : {Case{"", -1, TRUE, {0, 0, 0, 0}}, Case{"abc", -1, TRUE, {3, 0, 0, 0, 'a', 'b', 'c'}},
                          Case{"abcdef", 2, TRUE, {2, 0, 0, 0, 'a', 'b'}}, Case{nullptr, -1, TRUE, {0, 0, 0, 0}},
                          Case{nullptr, 0, TRUE, {0, 0, 0, 0}}, Case{"xyz", 0, TRUE, {0, 0, 0, 0}},
                          Case{nullptr, 3, FALSE, {3, 0, 0, 0}}, Case{"abc", -5, FALSE, {}}}) {
        ProbeBuffer buffer(kStep);
        int result = c.length == -1 ? buffer.WriteString(c.text) : buffer.WriteString(c.text, c.length);
        EXPECT_EQ(result, c.result) << (c.text ? c.text : "(null)") << " " << c.length;
        EXPECT_EQ(buffer.Content(), c.bytes) << (c.text ? c.text : "(null)") << " " << c.length;
    }
    ProbeBuffer buffer(kStep);
    EXPECT_TRUE(buffer.WriteStringContent("ab"));
    EXPECT_TRUE(buffer.WriteStringContent(""));
    EXPECT_TRUE(buffer.WriteStringContent(nullptr));
    int32_t number = 0x01020304;
    EXPECT_EQ(buffer.Write(&number, sizeof(number)), 4u);
    EXPECT_EQ(buffer.Content(), (Bytes{'a', 'b', 4, 3, 2, 1}));
    // One write for "ab" and one for the number: the empty and null texts succeed without calling
    // Write.
    EXPECT_EQ(buffer.writes, 2);
}

TEST_F(MemBuffer, GrowsInWholeStepsWithinOneMovableBlock) {
    ProbeBuffer buffer(kStep);
    EXPECT_EQ(buffer.Capacity(), 0u);
    unsigned char byte = 1;
    EXPECT_EQ(buffer.Write(&byte, 1), 1u);
    EXPECT_EQ(buffer.Capacity(), kStep);
    void* handle = buffer.Handle();
    ASSERT_NE(handle, nullptr);
    std::vector<unsigned char> big(kStep + 5, 7);
    // One byte is already stored, so this needs kStep + 6 bytes in all and a second step is added.
    EXPECT_EQ(buffer.Write(big.data(), static_cast<unsigned>(big.size())), big.size());
    EXPECT_EQ(buffer.Capacity(), 2 * kStep);
    EXPECT_EQ(buffer.Handle(), handle);
    EXPECT_EQ(buffer.GetLength(), kStep + 6);
    // One byte past four steps rounds up to five: 2,097,153 bytes need 2,621,440.
    EXPECT_TRUE(buffer.SetLength(4 * kStep + 1));
    EXPECT_EQ(buffer.Capacity(), 5 * kStep);
    EXPECT_TRUE(buffer.SetLength(3));
    EXPECT_EQ(buffer.GetPosition(), 3u);
    EXPECT_EQ(buffer.GetLength(), 3u);
}

TEST_F(MemBuffer, AttachedContentIsReadToItsEnd) {
    unsigned char data[5] = {1, 2, 3, 4, 5};
    // A growth step of 0 marks the memory as content to read, so its length counts at once. FALSE
    // keeps ownership with the test, whose array is on the stack.
    CMemBuffer buffer(data, sizeof(data), FALSE, 0);
    EXPECT_EQ(buffer.GetLength(), 5u);
    unsigned char out[8] = {};
    EXPECT_EQ(buffer.Read(out, 3), 3u);
    EXPECT_EQ(buffer.Read(out, 8), 2u);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(buffer.Read(out, 8), 0u);
    // Content to read does not grow.
    EXPECT_EQ(buffer.Write(out, 1), 0u);
    EXPECT_EQ(buffer.Seek(10, 0), 5u);
}

TEST_F(MemBuffer, AttachedRoomTakesWritesUpToItsSize) {
    unsigned char room[6] = {};
    // With a nonzero step the attached memory is empty room: the length starts at 0, and writes
    // may fill the six bytes but not go past them.
    CMemBuffer buffer(room, sizeof(room), FALSE, kStep);
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.Write("abcd", 4), 4u);
    // 4 + 3 would need seven bytes, and a write that does not fit is refused whole: position,
    // length and the last two bytes stay as they were.
    EXPECT_EQ(buffer.Write("xyz", 3), 0u);
    EXPECT_EQ(buffer.GetPosition(), 4u);
    EXPECT_EQ(buffer.GetLength(), 4u);
    EXPECT_EQ(std::memcmp(room, "abcd\0\0", 6), 0);
    EXPECT_EQ(buffer.Write("yz", 2), 2u);
    // Detach gives back the caller's own array, not a copy, so there is nothing to free.
    EXPECT_EQ(buffer.Detach(), room);
    EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST_F(MemBuffer, SeekRules) {
    struct Case {
        int64_t offset;
        unsigned origin;
        uint64_t expected;  // from position 2 of a 4-byte owning buffer
    };
    // Origins 0, 1 and 2 count from the start, the position and the end. Targets before the start,
    // past the end when counted from the end, or with an unknown origin leave the position at 2:
    // -3 from the end gives 1, but -5 is refused. The last two targets do not fit in 32 bits and
    // land on the length, 4.
    for (Case c : {Case{5, 2, 2}, Case{-1, 0, 2}, Case{0, 2, 4}, Case{-3, 2, 1}, Case{-5, 2, 2}, Case{1, 1, 3},
                   Case{-3, 1, 2}, Case{0, 3, 2}, Case{3, 0, 3}, Case{14, 0, 14},
                   Case{INT64_MAX, 1, 4}, Case{int64_t(1) << 32, 0, 4}}) {
        CMemBuffer buffer(kStep);
        buffer.Write("abcd", 4);
        buffer.Seek(2, 0);
        EXPECT_EQ(buffer.Seek(c.offset, c.origin), c.expected) << c.offset << " from " << c.origin;
        EXPECT_EQ(buffer.GetLength(), 4u);
    }
    CMemBuffer buffer(kStep);
    buffer.Write("abcd", 4);
    EXPECT_EQ(buffer.Seek(14, 0), 14u);
    EXPECT_EQ(buffer.Write("z", 1), 1u);
    EXPECT_EQ(buffer.GetLength(), 15u);
}

TEST_F(MemBuffer, StringsReadBackAsFramed) {
    CMemBuffer buffer(kStep);
    buffer.WriteString("");
    buffer.WriteString("abc");
    buffer.WriteString("abc");
    buffer.WriteString("");
    buffer.WriteString("hello");
    buffer.Seek(0, 0);
    char* text = nullptr;
    // An empty frame succeeds but allocates nothing, so a null pointer is not a failure by itself.
    EXPECT_TRUE(buffer.ReadStringEx(&text, 0, -1));
    EXPECT_EQ(text, nullptr);
    EXPECT_TRUE(buffer.ReadStringEx(&text, 0, -1));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(GlobalSize(text), 4u);
    GlobalFree(text);
    char field[5];
    std::memset(field, '#', sizeof(field));
    EXPECT_TRUE(buffer.ReadString(field, 5));
    EXPECT_STREQ(field, "abc");
    EXPECT_EQ(field[4], '#');
    EXPECT_TRUE(buffer.ReadString(field, 5));
    EXPECT_STREQ(field, "");
    char wide[8] = {'[', 0, 0, 0, 0, 0, 0, 0};
    // Offset 1 puts the text behind the bracket already there; -1 sets no limit, so the field must
    // have room: "[hello" and its terminator take seven of eight bytes.
    EXPECT_TRUE(buffer.ReadString(wide, 1, -1));
    EXPECT_STREQ(wide, "[hello");
    EXPECT_EQ(buffer.GetPosition(), buffer.GetLength());
}

TEST_F(MemBuffer, LongTextInAFixedFieldIsRefusedAndSkipped) {
    CMemBuffer buffer(kStep);
    buffer.WriteString("0123456789");
    int32_t next = 77;
    buffer.Write(&next, sizeof(next));
    buffer.WriteString("abcde");
    buffer.WriteString("abcd");
    buffer.Seek(0, 0);
    char field[8];
    std::memset(field, '#', sizeof(field));
    EXPECT_FALSE(buffer.ReadString(field, 5));  // never a shortened text that passes for whole
    EXPECT_STREQ(field, "");
    EXPECT_EQ(field[1], '#');
    int32_t read = 0;
    // The refusal used up the whole frame of 4 + 10 bytes, so the number comes next.
    EXPECT_EQ(buffer.Read(&read, sizeof(read)), 4u);  // the stream stays in step
    EXPECT_EQ(read, 77);
    char exact[5];
    EXPECT_FALSE(buffer.ReadString(exact, 5));  // 5 bytes leave no room for the terminator
    EXPECT_TRUE(buffer.ReadString(exact, 5));
    EXPECT_STREQ(exact, "abcd");
}

// The fields of the records that cross the worker socket: a 1,024-byte path and a 33-byte
// camera name. Written as their writers write them, they come back whole; a text one byte
// longer than the field holds is refused on reading, and cut to fit on writing.
TEST_F(MemBuffer, FixedFieldsRoundTripAtTheirCapacity) {
    struct Case {
        unsigned capacity;
        char fill;
    } cases[] = {{1024, 'p'}, {33, 'n'}, {65, 'd'}, {256, 'i'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        // The longest text leaves one byte for the terminator: 32 characters for a capacity of 33.
        const std::string longest(c.capacity - 1, c.fill);
        const std::string tooLong(c.capacity, c.fill);
        CMemBuffer buffer(kStep);
        ASSERT_TRUE(buffer.WriteFieldString(longest.c_str(), c.capacity));
        ASSERT_TRUE(buffer.WriteFieldString(tooLong.c_str(), c.capacity));  // cut as lstrcpyn cuts
        ASSERT_TRUE(buffer.WriteString(tooLong.c_str()));  // a writer that did not cut
        ASSERT_TRUE(buffer.WriteString("end"));
        buffer.Seek(0, 0);
        std::vector<char> field(c.capacity);
        EXPECT_TRUE(buffer.ReadString(field.data(), static_cast<int>(c.capacity)));
        EXPECT_EQ(std::string(field.data()), longest);
        EXPECT_TRUE(buffer.ReadString(field.data(), static_cast<int>(c.capacity)));
        EXPECT_EQ(std::string(field.data()), longest);
        EXPECT_FALSE(buffer.ReadString(field.data(), static_cast<int>(c.capacity)));
        EXPECT_EQ(std::string(field.data()), "");
        char end[4];
        EXPECT_TRUE(buffer.ReadString(end, 4));
        EXPECT_STREQ(end, "end");
    }
    CMemBuffer empty(kStep);
    EXPECT_TRUE(empty.WriteFieldString(nullptr, 33));
    EXPECT_TRUE(empty.WriteFieldString("abc", 0));
    EXPECT_EQ(empty.GetLength(), 8u);  // two empty frames
}

// Records that lie about their lengths, each in a heap block of exactly its size so that any
// read past its end is caught.
TEST_F(MemBuffer, HostileOrTruncatedStringsAreRefusedWithoutReadingPastTheEnd) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The first has two of the four length bytes; the others claim 2,147,483,647, -2 and 9 bytes
    // with one, two and three present.
    for (const Case& c : {Case{"short length field", {3, 0}}, Case{"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
                          Case{"negative length", {0xFE, 0xFF, 0xFF, 0xFF, 'a', 'b'}},
                          Case{"text cut short", {9, 0, 0, 0, 'a', 'b', 'c'}}}) {
        for (int limit : {-1, 64, 1}) {
            auto* block = static_cast<unsigned char*>(GlobalAlloc(0, c.bytes.size()));
            std::memcpy(block, c.bytes.data(), c.bytes.size());
            // TRUE hands the block to the buffer, so the loop must not free it and needs a new one
            // for each limit.
            CMemBuffer buffer(block, static_cast<unsigned>(c.bytes.size()), TRUE, 0);
            char* allocated = nullptr;
            EXPECT_FALSE(buffer.ReadStringEx(&allocated, 0, -1)) << c.name;
            EXPECT_EQ(allocated, nullptr) << c.name;
            buffer.Seek(0, 0);
            char field[64];
            std::memset(field, '#', sizeof(field));
            EXPECT_FALSE(buffer.ReadString(field, limit)) << c.name << " " << limit;
            EXPECT_EQ(field[1], '#') << c.name;
            EXPECT_FALSE(buffer.ReadString(nullptr, limit)) << c.name;
            // A frame with an impossible length uses up the rest of the content, so no later read
            // starts inside it.
            EXPECT_EQ(buffer.GetPosition(), buffer.GetLength()) << c.name;
        }
    }
    CMemBuffer empty(kStep);
    char* none = nullptr;
    EXPECT_FALSE(empty.ReadStringEx(nullptr, 0, -1));
    EXPECT_FALSE(empty.ReadStringEx(&none, 0, -1));
}

TEST_F(MemBuffer, WrongTargetsSkipTheTextAndKeepTheStreamInStep) {
    CMemBuffer buffer(kStep);
    buffer.WriteString("abc");
    buffer.WriteString("def");
    buffer.WriteString("ghi");
    buffer.Seek(0, 0);
    char* none = nullptr;
    EXPECT_FALSE(buffer.ReadStringEx(&none, 0, 10));  // a limited read needs a field
    EXPECT_FALSE(buffer.ReadStringEx(&none, 2, -1));  // only offset 0 allocates
    char field[4];
    EXPECT_TRUE(buffer.ReadString(field, 4));
    EXPECT_STREQ(field, "ghi");
}

TEST_F(MemBuffer, DetachExHandsOverExactlyTheContent) {
    ProbeBuffer buffer(kStep);
    buffer.Write("1234567", 7);
    EXPECT_EQ(buffer.Capacity(), kStep);
    // DetachEx trims the block from 0x80000 bytes to the 7 written, so its size tells the
    // content's length. The caller now owns it, and the buffer is back to having no storage.
    void* block = buffer.DetachEx();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 7u);
    EXPECT_EQ(std::memcmp(block, "1234567", 7), 0);
    GlobalFree(block);
    EXPECT_EQ(buffer.GetLength(), 0u);
    EXPECT_EQ(buffer.Capacity(), 0u);
    // A closed buffer takes writes again; an empty one detaches as an empty block.
    EXPECT_EQ(buffer.Write("x", 1), 1u);
    buffer.Close();
    // Even with no content the result is a real block of size 0, which must still be freed.
    void* empty = buffer.DetachEx();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalSize(empty), 0u);
    GlobalFree(empty);
}

TEST_F(MemBuffer, DetachedGrownStorageIsABlockTheCallerCanFree) {
    CMemBuffer buffer(kStep);
    buffer.Write("abc", 3);
    unsigned char* data = buffer.Detach();
    ASSERT_NE(data, nullptr);
    // Plain Detach also trims storage the buffer grew itself: 3 bytes, not a whole step.
    EXPECT_EQ(GlobalSize(data), 3u);
    EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
    EXPECT_EQ(buffer.GetLength(), 0u);
    GlobalFree(data);
}

}  // namespace
