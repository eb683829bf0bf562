// LZW coding of TIFF strips (compression 5): codes most significant bit first, the code width
// growing one code early. The encoder's ratio checks and table resets decide where clear codes
// fall, so they are kept exactly as they are: other writers' strips compare byte for byte with
// ours. How the table of strings is looked up is the encoder's own affair.
#pragma once

#include <cstdint>

#include "TIFFLib/ImgHeader.h"

class CTiff;

class CTIFFLzw {
public:
    CTIFFLzw();
    virtual ~CTIFFLzw();
    CTIFFLzw(CTIFFLzw const&) = delete;
    CTIFFLzw& operator=(CTIFFLzw const&) = delete;

    int InitLZWEncode(SImgHeader const& page, unsigned rowBytes, CTiff* owner);
    int LZWEncode(unsigned char* row);
    int LZWPostEncode();

    int InitLZWDecode(SImgHeader const& page, unsigned char* data, unsigned length, unsigned rowBytes);
    int LZWDecode(unsigned char* out, unsigned length);

    void Destroy();

    static constexpr int kHashSize = 16411;
    static constexpr int kTableSize = 4096;

private:
    // The encoder's strings by prefix code and next byte: each slot holds the 20-bit key (byte
    // << 12 | prefix code) above the string's own 12-bit code, all ones when empty, so that one
    // load answers a probe. Four slots to a string (64 kB) keep most searches to the first.
    struct HashTable {
        uint32_t slot[kHashSize];
    };
    // Sixteen bytes, so that the whole table (64 kB) stays close to the cache.
    struct CodeEntry {
        // Where the string already stands in the output of the decoding call `call`: a string
        // that does is copied from there instead of walked back along its entries.
        uint32_t at;
        uint32_t call;
        uint16_t prev;  // the entry of the string without its last byte
        uint16_t length;
        uint8_t last;
        uint8_t first;
    };
    static_assert(sizeof(CodeEntry) == 16);

    bool PutCode(unsigned code);
    bool TIFFFlushData();
    void ResetEncoderTable();
    bool ClearBlock();

    // Encoder state.
    uint16_t m_width = 0;
    uint16_t m_maxCode = 0;
    uint16_t m_freeCode = 0;
    uint64_t m_pendingBits = 0;   // the low m_pendingCount bits (under 32) wait to be written
    int32_t m_pendingCount = 0;
    uint16_t m_current = 0xFFFF;
    uint32_t m_checkpoint = 0;
    uint32_t m_ratio = 0;
    uint32_t m_inCount = 0;
    uint32_t m_outBits = 0;
    uint8_t* m_outLimit = nullptr;
    HashTable* m_hash = nullptr;

    // Decoder state, kept between calls.
    uint16_t m_decWidth = 0;
    uint16_t m_decMask = 0;
    uint64_t m_decBits = 0;       // bit cache
    int32_t m_decBitCount = 0;
    uint64_t m_bitsLeft = 0;      // bits of the strip not yet taken into the cache
    CodeEntry* m_prevCode = nullptr;
    CodeEntry* m_freeEntry = nullptr;
    CodeEntry* m_growPoint = nullptr;
    CodeEntry* m_restart = nullptr;   // string whose tail did not fit the last call
    unsigned m_restartSkip = 0;       // bytes of that string still owed
    bool m_decDone = false;
    CodeEntry* m_table = nullptr;
    uint32_t m_call = 0;

    uint8_t* m_out = nullptr;
    uint8_t* m_outPos = nullptr;
    uint32_t m_outHeld = 0;
    unsigned char* m_in = nullptr;
    unsigned char* m_inPos = nullptr;
    uint32_t m_inLength = 0;
    uint32_t m_rowBytes = 0;
    CTiff* m_owner = nullptr;
};
