// The reader of the size and content result blocks, on blocks the engine would never make:
// every length is cut to what the block holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BrevantaService/ResultBlockReader.h"
#include "Pub/MemoryBlocks.h"

namespace {

// The four bytes are in the machine's own order, as they lie in memory, so the reader has to take
// them the same way.
std::string Number(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// The caller must free the block. An empty text gives a block of size 0, and the copy is skipped.
void* BlockOf(const std::string& bytes) {
    void* block = GlobalAlloc(0u, bytes.size());
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

TEST(ResultBlockReader, LengthsAreCutToWhatTheBlockHolds) {
    // A block holds a code, then a length and its text, then a length and its data. A length of 50
    // with two bytes left gives those two, and -1 gives all that remains.
    struct SCase {
        const char* name;
        std::string block;
        int32_t code;
        std::string text;
        std::string data;
    } const cases[] = {
        {"whole", Number(-5) + Number(3) + "abc" + Number(3) + std::string("\0\1\2", 3), -5, "abc",
         std::string("\0\1\2", 3)},
        {"text longer than the block", Number(7) + Number(1000) + "abc", 7, "abc", ""},
        {"data longer than the block", Number(0) + Number(0) + Number(50) + "xy", 0, "", "xy"},
        {"length of all ones", Number(1) + Number(-1) + "rest", 1, "rest", ""},
        {"length cut inside its own four bytes", Number(2) + std::string("\5\0", 2), 2, "", ""},
        {"shorter than a code", std::string("\1\2", 2), 0, "", ""},
        {"empty", "", 0, "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* block = BlockOf(c.block);
        {
            // The inner scope ends the reader before its block is freed.
            CResultBlockReader reader(block);
            // Each call moves on through the block, so the order must be the code, the text and
            // then the data.
            EXPECT_EQ(reader.Number(), c.code);
            EXPECT_EQ(reader.Piece(), c.text);
            EXPECT_EQ(reader.Piece(), c.data);
            // Past the end everything reads as nothing.
            EXPECT_EQ(reader.Number(), 0);
            EXPECT_EQ(reader.Piece(), "");
        }
        GlobalFree(block);
    }
    // A null block reads like an empty one.
    CResultBlockReader none(nullptr);
    EXPECT_EQ(none.Number(), 0);
    EXPECT_EQ(none.Piece(), "");
}

}  // namespace
