// Baseline JPEG (JFIF) encoder for 24-bit colour and 8-bit DIB handles.
#pragma once

#include <cstdint>
#include <utility>

#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/JpegTables.h"

class CMiniJpeg {
public:
    CMiniJpeg();
    virtual ~CMiniJpeg();
    CMiniJpeg(const CMiniJpeg&) = delete;
    CMiniJpeg& operator=(const CMiniJpeg&) = delete;

    // 0, or -1 out of memory, -2 bad size, -3 unsupported depth. On 0 the bytes are taken
    // with GetJpegMemory.
    int DIBHandleToJpegMemory(void* dib);
    // Hands the block over once; the length stays readable by a later call.
    std::pair<void*, uint32_t> GetJpegMemory();
    // As DIBHandleToJpegMemory, then the bytes go to the file; -4 when it cannot be written.
    // A file that could not be completed is removed.
    int DIBHandleToJpegFile(void* dib, char const* path);

    // Forward DCT of one block of level-shifted samples (natural order) and quantisation with
    // the given divisors (natural order); the result is in zigzag order. On the codec's vector
    // level at the time of the call (JpegSimd.h).
    static void FdctAndQuantization(const int16_t* samples, const float* divisors, int16_t* out);

    short m_nQuality;

    static constexpr const uint8_t (&std_luminance_qt)[64] = minijpeg::kLuminanceQuant;
    static constexpr const uint8_t (&std_chrominance_qt)[64] = minijpeg::kChrominanceQuant;
    static constexpr const uint8_t (&std_dc_luminance_nrcodes)[17] = minijpeg::kDcLuminanceCounts;
    static constexpr const uint8_t (&std_dc_luminance_values)[12] = minijpeg::kDcLuminanceValues;
    static constexpr const uint8_t (&std_dc_chrominance_nrcodes)[17] = minijpeg::kDcChrominanceCounts;
    static constexpr const uint8_t (&std_dc_chrominance_values)[12] = minijpeg::kDcChrominanceValues;
    static constexpr const uint8_t (&std_ac_luminance_nrcodes)[17] = minijpeg::kAcLuminanceCounts;
    static constexpr const uint8_t (&std_ac_luminance_values)[162] = minijpeg::kAcLuminanceValues;
    static constexpr const uint8_t (&std_ac_chrominance_nrcodes)[17] = minijpeg::kAcChrominanceCounts;
    static constexpr const uint8_t (&std_ac_chrominance_values)[162] = minijpeg::kAcChrominanceValues;
    static constexpr const std::array<uint8_t, 64>& m_bZigzag = minijpeg::kZigzag;

private:
    struct SHuffmanCode {
        uint8_t length;
        uint16_t code;
    };

    int RefOrCopyConvertDIB(void* dib, void*& prepared);
    int DIBHandleToJpegMemoryInner(void* dib);
    int LoadInformationFromDIBMemory(void* dib);
    int InitAll();
    void SetDQTInfo();
    void SetQuantTable(const uint8_t* base, uint8_t* zigzagOut, int scale);
    void SetDHTInfo();
    void InitHuffmanTables();
    static void ComputeHuffmanTable(const uint8_t* counts, const uint8_t* values, SHuffmanCode* table);
    int SetNumbersCategoryAndBitcode();
    void PrepareQuantTables();
    int AllocJPGMemory();
    int DIBMemoryToJpegMemory();
    void WriteAPP0Info();
    void WriteDQTInfo();
    void SetSOF0Info();
    void WriteSOF0Info();
    void WriteDHTInfo();
    void SetSOSInfo();
    void WriteSOSInfo();
    int MainEncoder();
    int CompressOneTile(unsigned tileX, unsigned tileY);
    void LoadDataUnitsFromRGBBuffer(unsigned tileX, unsigned tileY);
    void LoadEdgeTileFromRGBBuffer(unsigned x0, unsigned y0);
    void LoadDataUnitsFromGreyBuffer(unsigned tileX, unsigned tileY);
    // The bit writer while a tile is coded: bits waiting in the low count bits of word (any
    // bits above them are stale), the next output byte at out.
    struct SBitSink {
        uint64_t word;
        unsigned count;
        uint8_t* out;
    };
    void ProcessDataUnit(const int16_t* samples, const float* divisors, int16_t& predictor,
                         const SHuffmanCode* dcTable, const SHuffmanCode* acTable, SBitSink& sink);
    static void WriteBits(SBitSink& sink, uint32_t bits, unsigned count);
    void FlushBits();
    void FillLastByte();
    bool EnsureRoom(uint32_t bytes);
    void WriteByte(uint8_t byte);
    void WriteSegment(const uint8_t* bytes, unsigned count);
    void Write16(unsigned value);
    void FreeOutput();

    // Segments as written, marker first.
    uint8_t m_sSOF0[19];
    unsigned m_nSOF0Length;
    uint8_t m_sDQT[4 + 2 * 65];
    unsigned m_nDQTLength;
    uint8_t m_sDHT[4 + 2 * (17 + 12) + 2 * (17 + 162)];
    unsigned m_nDHTLength;
    uint8_t m_sSOS[14];
    unsigned m_nSOSLength;

    void* m_hOutput;
    uint8_t* m_pOutput;
    uint32_t m_nUsed;
    uint32_t m_nCapacity;
    bool m_bGrowFailed;
    // Bits waiting to be written, most significant first; m_nBitCount of them are valid.
    uint64_t m_nBitBuffer;
    unsigned m_nBitCount;

    SHuffmanCode m_sDcLuminance[12];
    SHuffmanCode m_sDcChrominance[12];
    SHuffmanCode m_sAcLuminance[256];
    SHuffmanCode m_sAcChrominance[256];

    // Category and extra bits of every value from -32767 to 32767, indexed by value + 32767.
    void* m_hCategory;
    void* m_hBitcode;
    uint8_t* m_pCategory;
    uint16_t* m_pBitcode;

    alignas(16) float m_fLuminanceDivisors[64];
    alignas(16) float m_fChrominanceDivisors[64];

    const uint8_t* m_pPixels;
    long m_nStride; // bytes from one image row to the next one below it
    uint16_t m_nWidth;
    uint16_t m_nHeight;
    int32_t m_nXResolution;
    int32_t m_nYResolution;
    int16_t m_nDCY, m_nDCCb, m_nDCCr;
    int m_bColour;

    // Level-shifted samples of the tile being coded: four luminance blocks, then Cb and Cr.
    alignas(16) int16_t m_nTile[6][64];
    // The vector level of the encode, chosen when it starts.
    minijpeg::SimdLevel m_eSimd;
};
