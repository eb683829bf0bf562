// Baseline JPEG decoder: sequential Huffman-coded frames with 8-bit samples, one (grey) or
// three (YCbCr) components, into a bottom-up DIB handle.
#pragma once

#include <cstdint>

#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/JpegTables.h"

class CMiniJpegDecoder {
public:
    CMiniJpegDecoder();
    virtual ~CMiniJpegDecoder();
    CMiniJpegDecoder(const CMiniJpegDecoder&) = delete;
    CMiniJpegDecoder& operator=(const CMiniJpegDecoder&) = delete;

    // 0 success, 1 out of memory, 2 data this decoder does not read. No byte at or after
    // data + length is read.
    int JpgMemoryToDibHandle(unsigned char* data, long length);
    // The DIB of the last successful decode, handed over to the caller.
    void* GetDIBHandle();

    // Inverse DCT of one block of coefficients (natural order, 16-byte aligned) with a
    // quantisation table that carries the transform's scale factors; 64 samples out. On the
    // codec's vector level at the time of the call (JpegSimd.h).
    static void IDCTTransform(const int16_t* coefficients, const float* quant, uint8_t* out);
    // The same for a block whose AC terms are all 0.
    static void DCOnlyBlock(int16_t dc, const float* quant, uint8_t* out);
    // The quantisation table as the decoder keeps it, from the 64 stored (zigzag) entries.
    static void ScaleQuantTable(const uint8_t* zigzagEntries, float* out);
    // The colour terms of 64 chroma sample pairs as the vector forms compute them, and the
    // decoder's tables of them for every sample value (green for Cb = Cr).
    static void ChromaTerms(const uint8_t* cb, const uint8_t* cr, int16_t* toBlue, int16_t* toGreen, int16_t* toRed);
    static void ChromaTables(int16_t* toBlue, int16_t* toGreen, int16_t* toRed);

    static constexpr const std::array<uint8_t, 64>& m_bZigzag = minijpeg::kZigzag;

private:
    struct SHuffmanTable {
        uint8_t counts[17];
        int32_t minCode[17];
        int32_t maxCode[17];
        uint16_t firstIndex[17];
        uint8_t symbols[256];
        // Codes of up to kFastBits bits, looked up by the next kFastBits bits: length in the
        // high byte, symbol in the low one; 0 when no code that short matches.
        uint16_t fast[512];
        // A code and the value bits after it that together fit in the next kValueBits bits,
        // looked up by those bits: the value in the high half, the run in bits 8-11 (AC), a mark
        // for the end of the block or sixteen zeros above them (AC), the bits used in the low
        // byte; 0 where the slower steps must decide.
        uint32_t fastValue[1024];
    };

    int AnalyseJPEGHeader();
    int ReadSegments(uint32_t pos, bool betweenScans, bool* haveFrame);
    int ReadScanHeader(uint32_t body, uint32_t end);
    int LoadQuantTable(unsigned at, unsigned end);
    int LoadHuffmanTable(unsigned at, unsigned end);
    int DecodeJPEGImage();
    int DecodeScansIntoPlanes();
    void DecodeScan(uint8_t* const* planes, const uint32_t* planeStride);
    template <typename Fill>
    void StoreMcus(Fill&& fill);
    void DecodeBlock(int component, uint8_t* out, int16_t* coefficients);
    bool ProcessHuffmanDataUnit(const SHuffmanTable& dc, const SHuffmanTable& ac, int16_t& predictor,
                                int16_t* coefficients);
    void Convert8x8YCbCrToRGBTab(const uint8_t* blocks, uint8_t* out, long stride) const;
    void ConvertScalar(const uint8_t* blocks, uint8_t* out, long stride) const;
    void ReSync();
    int DecodeSymbol(const SHuffmanTable& table);
    void FillBits();
    uint8_t NextByte();
    void SkipKBits(unsigned k);
    int GetKBits(unsigned k);
    void PrecalculateCrCbTables();
    int CreateDIB();
    void ClearRowPadding();
    void FreeResult();

    const uint8_t* m_pData;
    uint32_t m_nLength;
    uint32_t m_nPosition;
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    int32_t m_nXResolution;
    int32_t m_nYResolution;
    uint32_t m_nPaddedWidth;
    uint32_t m_nPaddedHeight;
    void* m_hDIB;
    uint8_t* m_pDIBHeader;
    uint8_t* m_pDIBPixels;
    uint32_t m_nRowStride;
    // From one image row to the next one down in the bottom-up DIB.
    long m_nRowStep;
    uint8_t m_bSampling[3][2];
    uint16_t m_nMcuH;
    uint16_t m_nMcuV;
    alignas(16) float m_fQuant[4][64];
    void* m_hDcTables;
    void* m_hAcTables;
    SHuffmanTable* m_pDcTables;
    SHuffmanTable* m_pAcTables;
    uint8_t m_bQuantOf[3];
    uint8_t m_bDcOf[3];
    uint8_t m_bAcOf[3];
    // The components of the current scan in their coding order (0 Y, 1 Cb, 2 Cr).
    uint8_t m_nScanCount;
    uint8_t m_bScanComp[3];
    uint8_t m_bRestart;
    uint16_t m_nRestartInterval;
    int16_t m_nDC[3];
    // Colour terms for every sample value, truncated toward zero.
    int16_t m_nCrToR[256];
    int16_t m_nCbToB[256];
    int16_t m_nCrToG[256];
    int16_t m_nCbToG[256];
    // Bit reader: the next m_nBitCount bits of entropy-coded data, most significant first.
    uint64_t m_nBits;
    unsigned m_nBitCount;
    int m_bGrey;
    short m_nComponents;
    // The vector level of the decode, chosen when it starts.
    minijpeg::SimdLevel m_eSimd;
};
