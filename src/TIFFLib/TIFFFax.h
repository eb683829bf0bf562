// CCITT bi-level coding of TIFF strips: modified Huffman (compression 2), Group 3 with
// one-dimensional rows (3) and Group 4 (4). Rows are bits with 0 for white and 1 for black;
// what that means for the picture is the page's photometric value.
#pragma once

#include <cstdint>

#include "TIFFLib/ImgHeader.h"

class CTiff;
struct FaxCode;

// Reverses the bit order of every byte: strips of FillOrder 2 hold their first bit in the
// lowest place.
void TIFFReverseBits(unsigned char* bytes, uint64_t count);

class CTIFFFax {
public:
    explicit CTIFFFax(CTiff* owner);
    virtual ~CTIFFFax();
    CTIFFFax(CTIFFFax const&) = delete;
    CTIFFFax& operator=(CTIFFFax const&) = delete;

    int InitRLE(SImgHeader const& page, unsigned rowBytes);
    int InitFax3(SImgHeader const& page, unsigned rowBytes);
    int InitFax4(SImgHeader const& page, unsigned rowBytes);
    int RLEEncode(unsigned char* row);
    int Fax3Encode(unsigned char* row);
    int Fax4Encode(unsigned char* row);
    int RLEPostEncode();
    int Fax3PostEncode();
    int Fax4PostEncode();

    int InitFax3Decode(SImgHeader const& page, unsigned char* data, unsigned length, unsigned rowBytes,
                       int fillOrder);
    int Decode(unsigned char* out, unsigned length);

    void Destroy();

private:
    enum class RowEnd { Complete, Short, OutOfData, EndOfBlock };

    int Init(SImgHeader const& page, unsigned rowBytes);
    void PutBits(unsigned bits, unsigned length);
    void PutCode(FaxCode const& code) ;
    void PutSpan(int run, FaxCode const* table);
    void PutByte(uint8_t byte);
    void FlushBits();
    bool TIFFFlushData();
    void Fax3Encode1DRow(unsigned char const* row);
    void Fax3Encode2DRow(unsigned char const* row, unsigned char const* ref);
    int Finish(bool endOfBlock);

    // The decoder's bit cache, held in a local while a strip is decoded and kept in the
    // members between calls.
    struct BitIn {
        uint64_t acc;
        int bits;
        unsigned char const* in;
        unsigned char const* end;
        unsigned char const* rev;
        bool Fill(unsigned need);
        void Drop(unsigned n) {
            acc >>= n;
            bits -= static_cast<int>(n);
        }
    };
    struct RunList {
        int32_t* runs;
        uint32_t count;
    };

    int Fax3DecodeRLE(BitIn& bi, unsigned char* out, unsigned rows);
    int Fax3Decode1D(BitIn& bi, unsigned char* out, unsigned rows);
    int Fax4Decode(BitIn& bi, unsigned char* out, unsigned rows);
    RowEnd DecodeRow1D(BitIn& bi, RunList& cur, bool& endOfLine) const;
    RowEnd DecodeRow2D(BitIn& bi, RunList& cur, int32_t const* ref) const;
    bool DecodeRun(BitIn& bi, bool black, int32_t& run, RowEnd& end, bool& endOfLine) const;
    static bool FindEndOfLine(BitIn& bi, int zeros);
    void _TIFFFax3fillruns(unsigned char* row, RunList const& cur) const;

    int32_t m_mode = 0;
    uint32_t m_acc = 0;
    int32_t m_freeBits = 8;
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint8_t* m_pos = nullptr;
    uint32_t m_held = 0;
    uint8_t* m_reference = nullptr;
    uint32_t m_rowBytes = 0;
    uint32_t m_width = 0;
    int32_t m_compression = 0;
    CTiff* m_owner = nullptr;
    bool m_failed = false;

    int32_t m_decMode = 0;
    uint32_t m_decRowBytes = 0;
    uint32_t m_decWidth = 0;
    unsigned char const* m_bitRev = nullptr;
    uint64_t m_decAcc = 0;
    int32_t m_decBits = 0;
    int32_t m_eolCount = 0;
    unsigned char const* m_in = nullptr;
    unsigned char const* m_inEnd = nullptr;
    // Colour changes of a row (positions where the colour flips, starting with white to
    // black); the reference list ends with sentinels at the width.
    int32_t* m_runs = nullptr;
    int32_t* m_refRuns = nullptr;
    int32_t* m_curRuns = nullptr;
    uint32_t m_runCapacity = 0;
    uint32_t m_refCount = 0;
    uint32_t m_curCount = 0;
};
