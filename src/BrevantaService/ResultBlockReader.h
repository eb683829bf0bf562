// Reads the result blocks that the engine hands to the hand-built replies: 32-bit numbers in host
// byte order and pieces (a 32-bit length, then that many bytes), front to back. A length that
// claims more than the block still holds is cut to what it holds, and a number that does not fit
// reads as 0, so a short or damaged block never leads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Pub/MemoryBlocks.h"

class CResultBlockReader {
public:
    // The block stays locked while the reader lives; null reads as an empty block.
    explicit CResultBlockReader(void* block) : m_hBlock(block) {
        if (block == nullptr) return;
        m_pBytes = static_cast<const unsigned char*>(GlobalLock(block));
        m_nSize = m_pBytes ? GlobalSize(block) : 0;
    }
    ~CResultBlockReader() {
        if (m_pBytes) GlobalUnlock(m_hBlock);
    }
    CResultBlockReader(const CResultBlockReader&) = delete;
    CResultBlockReader& operator=(const CResultBlockReader&) = delete;

    int32_t Number() {
        int32_t value = 0;
        if (Left() < sizeof value) {
            m_nAt = m_nSize;
            return 0;
        }
        std::memcpy(&value, m_pBytes + m_nAt, sizeof value);
        m_nAt += sizeof value;
        return value;
    }

    std::string Piece() {
        const uint32_t stated = static_cast<uint32_t>(Number());
        const size_t take = stated < Left() ? stated : Left();
        std::string piece(reinterpret_cast<const char*>(m_pBytes) + m_nAt, take);
        m_nAt += take;
        return piece;
    }

private:
    size_t Left() const { return m_nSize - m_nAt; }

    void* m_hBlock;
    const unsigned char* m_pBytes = nullptr;
    size_t m_nSize = 0;
    size_t m_nAt = 0;
};
