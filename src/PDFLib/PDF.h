// The system's PDF codec. The writer turns buffered images into an image-only document, one
// page per image shown at the image's physical size, in one forward pass to a file or a memory
// block. The reader recovers the image streams of a document page by page without
// interpreting page content: it indexes the objects line by line and treats every image
// object as a page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "PDFLib/PDFImageBuffer.h"
#include "Pub/Events.h"
#include "TIFFLib/ImgHeader.h"
#include "TIFFLib/Tiff.h"  // SPageProgress, shared by the codecs' page event
#include "ZLIB/ZLIB.h"
#include "ZWindow/Array.h"

class CMemBuffer;

// Document information shared with the engine: zero-terminated UTF-8 texts.
struct SPDFInfo {
    char version[256];
    char title[256];
    char author[256];
    char subject[256];
    char keywords[256];
    char creationDate[256];
    char modDate[256];
    char creator[256];
    char producer[256];
};
static_assert(sizeof(SPDFInfo) == 9 * 256);

// One entry of the reader's object index.
struct SPDFObjectInfo {
    int32_t number;
    int32_t offset;
    int8_t image;
    int32_t dataOffset;
    int32_t dataLength;
};

class CPDF {
public:
    enum EnumPDFCompressionType {
        PDF_COMPRESSION_AUTO = 0,
        PDF_COMPRESSION_CCITT4 = 1,
        PDF_COMPRESSION_CCITT4_ALT = 2,
        PDF_COMPRESSION_LZW = 3,
        PDF_COMPRESSION_LZW_ALT = 4,
        PDF_COMPRESSION_JPEG = 5,
        PDF_COMPRESSION_JPEG2000 = 6,
        PDF_COMPRESSION_TIFF_AUTO = 7,
    };

    // Object numbers beyond this are refused: no conforming document needs more, and the
    // reader's tables are sized by the highest number it meets.
    static constexpr uint32_t kMaxObjectNumber = 8388607;
    // The read buffer: the source is scanned in chunks of this size.
    static constexpr uint32_t kReadChunk = 16u * 1024u * 1024u;

    CPDF();
    virtual ~CPDF();
    CPDF(CPDF const&) = delete;
    CPDF& operator=(CPDF const&) = delete;

    // Writer. images holds count ICachedImageRead pointers, one page each, in page order.
    int SaveBMPAsPDF(char const* path, void** images, int count, SPDFInfo const& info,
                     EnumPDFCompressionType compression, short quality);
    int SaveBMPAsPDFInMemory(void** images, int count, SPDFInfo const& info, EnumPDFCompressionType compression,
                             short quality, unsigned* size);
    // The document made by SaveBMPAsPDFInMemory; the caller takes it and frees it with GlobalFree.
    void* GetPDFMemoryHandle() const { return m_hResult; }

    // Reader. page -1 decodes every image page, otherwise page n (from 0).
    int ParsePDF(char const* path, int page);
    int ParsePDF(unsigned size, unsigned char const* data, int page);
    void GetPDFInfo(SPDFInfo* info) const;
    void SetDefaultZeroIsWhite(signed char white) { m_bZeroIsWhite = white ? 1 : 0; }

    // When set, JPEG and wrapped-TIFF pages go to the engine's decoder instead of the event.
    IImageOpener* m_pImageOperator;
    SPDFInfo m_sInfo;

    // A raise passes a DIB (size = its block size; the receiver owns it) or, with size 0, an
    // SPageProgress record.
    events::event2_base<void const*, unsigned int> m_PageEvent;

private:
    struct SPageImage;
    struct SImageDesc;
    struct SScanState;

    // Writer steps.
    int SaveBMPAsPDFInner(void** images, int count, SPDFInfo const& info, EnumPDFCompressionType compression,
                          short quality);
    int WriteMemory(void const* data, unsigned length);
    int WriteText(std::string const& text);
    int WriteFormat(char const* format, ...) __attribute__((format(printf, 2, 3)));
    int WriteAt(uint32_t position, std::string const& text);
    int BeginObject(uint32_t number);
    int WritePDFInfoObject(SPDFInfo const& info);
    int WriteUnicodeString(char const* key, char const* text);
    int WriteLiteralString(char const* key, char const* text);
    static void GetCurrentTime(_SYSTEMTIME* time);
    int WritePDFCatalogObject();
    int WritePDFPagesObject(int count);
    void InitImageHeader(void* dib, SImgHeader& header) const;
    int EncodePage(void* dib, EnumPDFCompressionType compression, short quality, SPageImage& page);
    int WritePDFPageObject(uint32_t e, int index, long width, long height);
    int WritePDFContentsObject(uint32_t e, int index, long width, long height);
    int WritePDFProcsetObject(uint32_t e, SImgHeader const& header);
    int WritePDFXObject(uint32_t e, int index, SPageImage const& page);
    int WritePDFXObjectLength(uint32_t e, uint32_t length);
    int WritePDFColorSpace(uint32_t e, SImgHeader const& header, uint32_t* used);
    static bool IsGrayScale(SImgHeader const& header);
    bool RemoveFileReadOnlyAttribute(char const* path) const;
    int WriteXrefAndTrailer(uint32_t objects);
    void ReleaseMemBlock();
    void Init();

    // Reader steps.
    int ParsePDFInner(int page);
    int ReadPDFHeader();
    static bool MakeSureIsPDF(uint8_t const* data, unsigned length);
    int ReadPDFObjects();
    void EndObject(SScanState& state);
    void ScanLine(SScanState& state, uint8_t const* line, uint32_t length, uint32_t eol, uint32_t offset);
    bool CusReadFile(uint64_t offset, void* buffer, uint32_t count);
    bool CusSetFilePointer(uint64_t offset);
    void ReadPDFInfo(char const* line, uint32_t length);
    void ReadObjectStreams();
    void OrderImagesByPageTree();
    std::string DictionaryAt(std::string const& text, size_t at, int depth);
    bool InflateStream(uint8_t const* data, uint32_t length, uint64_t limit, std::string& out);
    int DecodePDFPage(int indexEntry);
    int GetImage2(SPDFObjectInfo const& object, SImageDesc& desc);
    bool ReadObjectText(uint32_t number, std::string& text, uint32_t* dataStart);
    int IccComponents(std::string const& value, size_t at);
    int GetColorSpaceType(std::string const& value, SImageDesc& desc, int depth);
    bool GetIndexColors(std::string const& rest, SImageDesc& desc, uint32_t entries);
    bool GetDataSize2(std::string const& text, char const* key, uint32_t* value);
    void GetResolution(SPDFObjectInfo const& object, SImageDesc& desc);
    bool BeginInflate(z_stream& stream, uint8_t const* data, uint32_t length);
    int FlateDecode1(SImageDesc const& desc, uint8_t const* data, uint32_t length, void** dib);
    int FlateDecode2(SImageDesc const& desc, uint8_t const* data, uint32_t length, void** dib);
    int DecodeWrapped(SImageDesc const& desc, uint8_t const* data, uint32_t length);
    void RaisePage(void* dib);
    void RaiseProgress(int total, int index, int result);
    void ReleaseReader();

    // Writer state; the file handle also holds the reader's source file while it parses.
    FILE* m_hFile;
    void* m_hResult;
    CMemBuffer* m_pOutput;
    uint32_t m_nKidsPosition;
    uint32_t m_nKidsRoom;
    uint32_t m_nWritten;
    uint32_t* m_pOffsets;
    uint32_t m_nOffsetCount;

    // Reader state.
    uint8_t const* m_pReadPos;
    uint8_t const* m_pSource;
    uint32_t m_nSourceSize;
    CArray<uint32_t, uint32_t> m_aryImages;
    int32_t m_nImageCount;
    CArray<uint32_t, uint32_t> m_aryObjectOffsets;
    int32_t m_nHighestObject;
    CArray<SPDFObjectInfo, SPDFObjectInfo&> m_aryObjects;
    // For every object number, its position in the object index plus 1 (0: no object).
    CArray<uint32_t, uint32_t> m_aryObjectIndex;
    // The document catalogue's number (the last one defined), or -1.
    int32_t m_nCatalog = -1;
    // Object streams in the file, and the objects unpacked from them (numbers that no plain
    // object defines), each as the text that follows its "obj" keyword.
    CArray<uint32_t, uint32_t> m_aryObjectStreams;
    std::map<uint32_t, std::string> m_mapPackedObjects;
    uint8_t* m_pReadBuffer;
    uint32_t m_nReadBufferSize;
    int8_t m_bZeroIsWhite;
    CZLIB m_zlib;
};
