// The system's TIFF codec over DIB blocks. The writer turns one DIB into one little-endian
// page held in a single strip, as a new file, behind the pages of an existing file, or in a
// memory block that grows page by page. The reader decodes the pages of a file, of bytes or
// of a block back into DIBs.
#pragma once

#include <cstdint>
#include <cstdio>

#include <vector>

#include "Pub/Events.h"
#include "TIFFLib/ImgHeader.h"

// Progress of a multi-page decode, raised through the page event with size 0; it travels in a
// zeroed block of nine 32-bit values of which these are the first three.
struct SPageProgress {
    int32_t total;
    int32_t index;
    int32_t result;
    int32_t reserved[6];
};
static_assert(sizeof(SPageProgress) == 36);

class CTiff {
public:
    CTiff();
    virtual ~CTiff();
    CTiff(CTiff const&) = delete;
    CTiff& operator=(CTiff const&) = delete;

    // Writer. Each answers 0 or a negative code.
    int SaveBMPAsTIFF(char const* path, void* dib, signed char newFile, int compression);
    int SaveBMPAsTIFFInMemory(void* dib, unsigned* size, int compression);
    int AddBMPToMultiTIFFInMemory(void* dib, unsigned* size, int compression);
    // The TIFF built in memory; the caller owns it (GlobalFree).
    void* GetTIFFMemoryHandle() const { return m_tiffBlock; }
    bool SetCustomTag(int tag, void* block);
    void SetIgnoreBlackWhite(signed char on) { m_ignoreBlackWhite = on ? 1 : 0; }
    void SetPDFFlag(signed char raw, signed char ignoreBlackWhite, signed char dpiFloor, unsigned t4Options);
    SImgHeader GetImgHeaderInMemory() const;

    // Every byte of a page goes through here; the coders write their output the same way.
    bool WriteMemory(void const* bytes, unsigned length);
    // Bytes in the chunk list, and a copy of them into dst (which holds at least that many).
    unsigned ChunkBytes() const { return m_chunkBytes; }
    void CopyChunks(uint8_t* dst) const;
    // The chunk list written to a file in order; false when a write fails.
    bool WriteChunks(FILE* file) const;
    void ReleaseMemBlock();

    // Reader. Each answers 0 or a negative code; page -1 decodes every page through the page
    // event, page n keeps the n-th page for GetBMPMemoryHandle.
    int DecodeTIFF(char const* path, int page);
    int DecodeTIFF(unsigned size, unsigned char const* data, int page);
    int DecodeTIFF(void* block, int page);
    // A DIB made by the last decode; the caller owns it from then on.
    void* GetBMPMemoryHandle(unsigned* size, int index) const;

    // Raised by the reader: a DIB (size = its block size, the receiver owns it) or, with size 0,
    // an SPageProgress record.
    events::event2_base<void const*, unsigned int> m_PageEvent;

    struct STIFFDirEntry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint32_t value;
    };
    static constexpr int kMaxEntries = 64;
    static constexpr int kMaxCustomTags = 32;

private:
    struct SCustomTag {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint32_t valueOffset;
        void* block;
    };
    struct SChunk {
        uint8_t* data;
        uint32_t length;
        uint32_t index;
        SChunk* next;
    };

    int SaveTiffMemory(void* dib, signed char newFile, int compression);
    void Init();
    void InitForMultiPage();
    int InitImgHeaderInfo(uint8_t const* dib, uint64_t blockSize, tagBITMAPINFOHEADER const& header);
    void FixBitmapInfo(tagBITMAPINFOHEADER& header, uint64_t blockSize) const;
    int GetLastIFDOffsetPos(FILE* file, uint32_t& fileSize);
    int PrepareDirEntry();
    static int CompareColors(tagRGBQUAD const& a, tagRGBQUAD const& b);
    bool SetTIFFTag(uint16_t tag, uint16_t type, uint32_t count, uint32_t value);
    void BuildEntries(uint32_t compression);
    void CalEntryOffset();
    int WriteTiffDirEntry();
    int WriteEntryOffset();
    int WriteData();
    int WriteTIFF1BitData(unsigned rowBytes);
    int WriteTIFF4And8BitData(unsigned rowBytes);
    int WriteTIFF24BitData(unsigned rowBytes);
    template <class Coder>
    int EncodeRows(Coder& coder, int (Coder::*encode)(unsigned char*), int (Coder::*finish)(), unsigned rowBytes,
                   bool swapRgb);
    bool RemoveFileReadOnlyAttribute(char const* path) const;

    struct SDib {
        void* block;
        unsigned size;
        int index;
    };
    struct SPageInfo;
    int DecodeTIFF(int page);
    int DecodeTIFF();
    int IsValidPage(std::vector<uint32_t>& offsets);
    int ReadDirEntry(uint32_t offset);
    void SwapDirectoryForRead(uint8_t const* raw);
    STIFFDirEntry const* FindEntry(uint16_t tag) const;
    uint32_t EntryValue(uint16_t tag, uint32_t absent) const;
    bool TiffIsTiled() const;
    int ReadStripInfo(SPageInfo& info);
    int ReadArray(STIFFDirEntry const& entry, uint32_t count, uint32_t* out);
    double GetXResolution(SPageInfo const& info) const;
    double GetYResolution(SPageInfo const& info) const;
    double ReadResolution(uint16_t tag, SPageInfo const& info) const;
    void UpdatePhotoInter();
    int CreateBMP(SPageInfo& info);
    void SetPalette(SPageInfo const& info, tagRGBQUAD* palette);
    int DecodeTIFF(SImgHeader& page, unsigned char* src, unsigned srcLength, unsigned char* dst, unsigned dstLength);
    int DecodeStrips(SPageInfo& info);
    void AddBMP(void* block);
    bool CusReadFile(void* buffer, unsigned count) const;
    bool CusSetFilePointer(uint64_t offset) const;
    bool ReadAt(uint64_t offset, void* buffer, unsigned count) const;
    uint16_t Swap16(uint16_t v) const;
    uint32_t Swap32(uint32_t v) const;
    void ReleaseSMemBlockStruct();
    void ReleaseDibList();
    void ResetRowTransforms();

    // Directory of the page being built.
    STIFFDirEntry m_directory[kMaxEntries] = {};
    SCustomTag m_customTags[kMaxCustomTags] = {};
    uint16_t m_customTagCount = 0;
    uint16_t m_samplesPerPixel = 1;
    uint8_t m_is24Bit = 0;
    FILE* m_file = nullptr;
    uint32_t m_dibSize = 0;
    uint32_t m_linkPosition = 0;
    uint32_t m_directoryOffset = 0;
    uint32_t m_base = 0;
    int16_t m_photometric = 0;
    uint16_t m_colorMapLength = 0;
    int16_t m_bitsPerSampleLength = 0;
    uint32_t m_bitsPerSampleOffset = 0;
    uint32_t m_xResolutionOffset = 0;
    uint32_t m_yResolutionOffset = 0;
    uint32_t m_customEndOffset = 0;
    uint32_t m_stripOffset = 0;
    SChunk* m_chunkHead = nullptr;
    SChunk* m_chunkTail = nullptr;
    SChunk* m_directoryChunk = nullptr;
    uint32_t m_chunkBytes = 0;
    uint8_t m_append = 1;
    uint16_t m_entryCount = 0;
    void* m_tiffBlock = nullptr;
    uint32_t m_tiffLength = 0;
    uint16_t m_lastEntryCount = 0;
    // How the page's rows reach the coder: inverted (a 1-bit page whose palette is swapped)
    // and taken from the top (a top-down DIB).
    uint8_t m_invertRows = 0;
    uint8_t m_topDownRows = 0;
    SImgHeader m_page = {};
    SImgHeader m_lastPage = {};
    uint8_t m_raw = 0;
    uint8_t m_ignoreBlackWhite = 0;
    uint8_t m_dpiFloor = 0;
    uint32_t m_t4Options = 0;
    uint32_t m_leadingFill = 0;

    // Reader state.
    uint8_t m_dirRaw[kMaxEntries][4] = {};   // the value fields as stored, for inline arrays
    uint8_t m_swap = 0;
    uint8_t const* m_srcBase = nullptr;
    mutable uint8_t const* m_srcPos = nullptr;
    mutable uint64_t m_srcRemaining = 0;
    uint64_t m_srcTotal = 0;
    uint64_t m_fileSize = 0;
    uint32_t* m_stripOffsets = nullptr;
    uint32_t* m_stripCounts = nullptr;
    uint32_t m_stripCount = 0;
    uint32_t m_fillOrder = 1;
    std::vector<SDib> m_dibs;
    int32_t m_dibCount = 0;
};
