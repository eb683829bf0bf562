// One image operation on one image of an engine's buffer, addressed by its index. The editor
// borrows the image's edit copy under the buffer's memory limit, runs the pixel work through
// CImage on a private copy, and stores the result back as the image's new edit copy, or hands
// the copy back unchanged when the work fails. An editor serves one operation.
//
// Page coordinates are top-down (row 0 at the top); the editor turns them into bitmap rows.
// Colours are 0x00BBGGRR.
#pragma once

#include <cstdint>

#include "Pub/WinTypes.h"

struct tagLOGFONT;

// What the editor needs of one buffered image: lending and taking back its edit copy, and the
// reference count that keeps it in memory while the buffer makes room.
class CEditorImage {
public:
    // The edit copy, lent until it is replaced or given back; null while it is lent already or
    // when it cannot be made. The image keeps owning the block.
    virtual void* GetforEdit() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    // Bytes of the pixel rows; 0 without a header.
    virtual int64_t GetDIBSize() = 0;
    // Bytes the image holds in memory now.
    virtual uint64_t GetMemoryUsed() = 0;
    virtual void Return(void* dib, signed char release) = 0;

protected:
    ~CEditorImage() = default;
};

// What the editor needs of its engine: the image buffer, and the image operator's pasteboard
// and text drawing.
class CEditorEngine {
public:
    // Null when there is no image at the index (the engine's error is then set).
    virtual CEditorImage* GetCachedImage(short index) = 0;
    // A non-null dib becomes the image's edit copy and belongs to the buffer from a true answer
    // on; a null dib changes nothing but still reports the index as changed.
    virtual bool SetBitmap(short index, void* dib, signed char commit) = 0;
    virtual void CollectMemoryIfExceedLimit(long long bytes) = 0;
    // Puts a copy of the DIB on the pasteboard; the DIB stays the caller's.
    virtual bool CopyDIBToClipBoard(void* dib) = 0;
    virtual bool AddText(short index, int x, int y, char const* text, unsigned textColour, unsigned backgroundColour,
                         float reserved, float backgroundOpacity, tagLOGFONT const* font) = 0;

protected:
    ~CEditorEngine() = default;
};

class CImage;

class CImageEditor {
public:
    CImageEditor() = default;
    virtual ~CImageEditor() = default;
    CImageEditor(const CImageEditor&) = delete;
    CImageEditor& operator=(const CImageEditor&) = delete;

    // Edits stored back into the buffer; false with GetErrorCode() on failure.
    bool RotateLeft(CEditorEngine* engine, int index);
    bool RotateRight(CEditorEngine* engine, int index);
    bool Flip(CEditorEngine* engine, int index);
    bool Mirror(CEditorEngine* engine, int index);
    bool Crop(CEditorEngine* engine, int index, tagRECT const& rect);
    bool Erase(CEditorEngine* engine, int index, tagRECT const& rect, unsigned colour);
    // Copies the rectangle to the pasteboard, then erases it. When the copy fails the region is
    // left as it was and the answer is false: code 4 when the pasteboard refused it (the
    // engine's error tells why), the image's code when no copy could be made.
    bool Cut(CEditorEngine* engine, int index, tagRECT const& rect, unsigned colour);
    bool Rotate(CEditorEngine* engine, int index, float angle, int method, unsigned colour, signed char keepSize);
    bool ChangeImageSize(CEditorEngine* engine, int index, int width, int height, int method);
    bool SetDPI(CEditorEngine* engine, int index, int xdpi, int ydpi, signed char resample, int method);
    bool ChangeBitDepth(CEditorEngine* engine, int index, short bits, signed char quantize);
    bool GrayScale(CEditorEngine* engine, int index);
    bool SetImageWidth(CEditorEngine* engine, int index, int width, unsigned colour);
    // A non-empty text is drawn by the engine; an empty one paints a box (see CImage::AddText).
    bool AddText(CEditorEngine* engine, int index, int x, int y, char const* text, unsigned textColour,
                 unsigned backgroundColour, float textOpacity, float backgroundOpacity, tagLOGFONT const* font);

    // Reading operations: the image stays as it was.
    bool CropToClipboard(CEditorEngine* engine, int index, tagRECT const& rect);
    bool GetDPI(CEditorEngine* engine, int index, int& xdpi, int& ydpi);
    long long GetImageSize(CEditorEngine* engine, int index, int width, int height);

    // The rectangle of a DIB the caller keeps, as a new DIB the caller owns; null with code.
    static void* Copy(void* dib, tagRECT const* rect, int* code);

    int GetErrorCode() const { return m_nErrorCode; }

private:
    // The fetched edit copy and the image it was lent by.
    struct SFetched {
        CEditorImage* image = nullptr;
        void* dib = nullptr;
    };
    SFetched GetImageFromIndex(CEditorEngine* engine, short index);
    void ReturnImage(SFetched const& fetched);
    // Runs work on a private copy of the image and stores the result, or hands the copy back.
    template <class Work>
    bool EditCycle(CEditorEngine* engine, int index, Work work);
    enum class EStored { Stored, Refused, NoResult };
    // Stores a successful result. Refused: the copy went back already; NoResult: no block
    // could be made (code 2) and the copy is still lent.
    EStored StoreResult(CEditorEngine* engine, short index, CImage& image, SFetched const& fetched);
    void HandBackUnchanged(CEditorEngine* engine, short index, SFetched const& fetched);

    int32_t m_nErrorCode = 0;
};
