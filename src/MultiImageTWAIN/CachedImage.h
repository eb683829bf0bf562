// One buffered image and the companion that all images of a buffer share.
//
// A CCachedImage keeps its committed bitmap (the base bitmap) plain in memory, as a zlib
// stream in memory, or as a partly enciphered zlib stream in a cache file, plus an edit copy
// while it is edited and small display copies. Nobody outside holds its bitmaps for long: a
// borrower takes one with GetforReadOnly, GetLatest or GetforEdit and gives it back with
// Return, and the image frees what nobody uses so that the buffer can reclaim memory.
//
// CCachedImageUtil owns the 21 image locks (an image uses lock id mod 21), the stamp counter of
// the least-recently-used collection, the pointer to the image being edited and the cache
// folder naming, and reaches the buffer through ICachedImageHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ImageEditor/ImageEditor.h"
#include "PDFLib/PDFImageBuffer.h"
#include "Pub/ReaderWriterLock.h"
#include "Pub/WinTypes.h"
#include "ZWindow/Array.h"

// Where an image lives, and the buffer's cache setting.
enum EnumCachedImageFormat : int32_t {
    CachedImageFormatNone = 0,
    CachedImageFormatMixed = 1,  // buffer setting: plain until memory runs short, then files
    CachedImageFormatFullMem = 2,
    CachedImageFormatZippedMem1 = 3,
    CachedImageFormatZippedMem3 = 4,
    CachedImageFormatZippedMem5 = 5,
    CachedImageFormatZippedMem7 = 6,
    CachedImageFormatZippedMem9 = 7,
    CachedImageFormatDib = 8,
    CachedImageFormatTmp1 = 9,
    CachedImageFormatTmp3 = 10,
    CachedImageFormatTmp5 = 11,
    CachedImageFormatTmp7 = 12,
    CachedImageFormatTmp9 = 13,
    CachedImageFormatPng = 14,
};

// File-name endings, indexed by the format.
extern const char CachedImageExtension[15][16];

inline bool IsZippedMemFormat(int format) { return format >= CachedImageFormatZippedMem1 && format <= CachedImageFormatZippedMem9; }
inline bool IsCacheFileFormat(int format) { return format >= CachedImageFormatTmp1 && format <= CachedImageFormatTmp9; }
// The zlib level of a compressed format: 3, 5, 7 or 9 for the second to fifth of each range,
// else 1.
int CachedImageLevel(int format);

// What the cached images need of their buffer. The buffer implements it; the encode and
// decode bodies are the cache file format's writer and reader (CacheFile.h).
class ICachedImageHost {
public:
    virtual EnumCachedImageFormat GetCachedImageFormat() = 0;
    // Routes an encode (encoded set) or decode result to the image with that id; false when
    // no image has it (a decoded DIB is then the caller's to free).
    virtual bool UpdateCachedImage(int id, signed char encoded, void* block, uint64_t size, signed char succeeded) = 0;
    // Compresses the DIB; with an empty path hands the stream to the image, else writes the
    // cache file. The DIB stays the image's.
    virtual bool EncodeImageInProcess(int id, void* dib, const char* path, int level, signed char flag) = 0;
    // Inflates a stream held in memory, or with fromFile set the cache file named by data.
    virtual bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile,
                                      uint64_t baseSize, signed char flag) = 0;
    // Called when a cache file could not be unlinked.
    virtual bool DeleteFile(const char* path, signed char flag) = 0;
    // The pixels of a worker placeholder, as a new DIB the image takes; null on failure.
    virtual void* GetInputDIB(void* placeholder) = 0;

protected:
    ~ICachedImageHost() = default;
};

class CCachedImage;

class CCachedImageUtil {
public:
    // Never filled: encoding and decoding run on the calling thread.
    struct SAsyncCall {
        int32_t m_nImageId;
    };
    static constexpr unsigned char kImageLocks = 21;

    explicit CCachedImageUtil(ICachedImageHost* buffer);
    ~CCachedImageUtil();
    CCachedImageUtil(const CCachedImageUtil&) = delete;
    CCachedImageUtil& operator=(const CCachedImageUtil&) = delete;

    CReaderWriterLock* GetReaderWriterLock(int id) const;

    // "<resource folder>cache/<new UUID>/" into a 1,024-byte buffer.
    static void GenCachePath(char* out);
    // The folder followed by a new UUID, into a 1,024-byte buffer.
    static void GenTempFile(const char* folder, char* out);
    // True when the folder text occurs in the path, letters compared without regard to case.
    static bool IsTempFile(const char* folder, const char* path);

    bool EncodeImage(CCachedImage* image, void* dib, const char* file, EnumCachedImageFormat format, void** out,
                     signed char flag);
    bool DecodeImage(CCachedImage* image, const void* data, uint64_t baseSize, EnumCachedImageFormat state,
                     signed char flag);

    static uint64_t CountMemoryUsed(CCachedImage* const* images, int count);
    // The collection over a private copy of the slots; answers the bytes freed and written out.
    uint64_t MaintainCache(CCachedImage* const* images, int count, uint64_t target, signed char forced);
    // Sorts images[first..last] by stamp, oldest first.
    static void QuickSort(CCachedImage** images, int first, int last, int depth);

    // Unlinks the file; when that fails for a non-empty path the buffer's DeleteFile hook runs.
    void DeleteFileAndDir(const char* path);
    void ClearAllEncodeDecodeFlag() {}

    ICachedImageHost* GetBuffer() const { return m_pMultiImageTWAIN; }
    int32_t NextStamp() { return m_nLRUCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

    // The image being edited; a destroyed image clears it.
    CCachedImage* GetEditingImage();
    void ForgetEditingImage(CCachedImage* image);

    CArray<SAsyncCall> m_aryAsyncCall;
    signed char m_bCanUndo;

private:
    friend class CCachedImage;

    CCachedImage* m_pEditingImage;
    ICachedImageHost* m_pMultiImageTWAIN;
    std::atomic<int32_t> m_nLRUCounter;
    CArrayedReaderWriterLock* m_pImageLocks;
    // Guards the editing pointer and is held while the previous edit is committed, so that an
    // image destroyed on one thread is never committed through a stale pointer on another.
    // Taken before an image lock, never while one is held.
    std::recursive_mutex m_editingMutex;
};

class CCachedImage final : public CEditorImage, public ICachedImageRead {
public:
    struct SFullDIB {
        void* m_hDIB;
        int8_t m_bFreeOnReturn;  // the image let go of it; the last Return frees it
        int32_t m_nUseCount;
    };
    struct SDisplay {
        void* m_hDIB;
        const void* m_pKey;
        void* m_hWnd;
        int8_t m_bHidden;
        int8_t m_bOwned;  // a scaled copy of this entry's own, not the base bitmap or edit copy
    };

    CCachedImage(void* dib, int id, EnumCachedImageFormat format, const char* cacheFolder, CCachedImageUtil* util);
    ~CCachedImage();
    CCachedImage(const CCachedImage&) = delete;
    CCachedImage& operator=(const CCachedImage&) = delete;

    void Encode(EnumCachedImageFormat format);

    // Borrowing. Every GetforReadOnly and GetLatest is given back with one Return, also when it
    // answered null: it raised the reference count either way.
    void* GetforReadOnly() override;
    void* GetLatest();
    // Null at once while the edit copy is lent.
    void* GetforEdit() override;
    void Return(void* dib, signed char tryFree) override;

    void Lock() override;
    void Unlock() override;
    CCachedImage* GetRef();
    int GetRefCount();
    void AddReaderLock();
    void RemoveReaderLock();

    bool Update(void* dib);
    void Save();
    void Undo();
    void SaveEditAuto();

    tagBITMAPINFOHEADER GetInfo() const;
    static tagBITMAPINFOHEADER GetBitmapInfo(void* dib);
    int64_t GetDIBSize() override;
    static int64_t GetDIBSize(void* dib);
    static int64_t GetDIBSize(const tagBITMAPINFOHEADER& header);

    // Memory reclamation.
    uint64_t GetMemoryUsed() override;
    uint64_t TryToFreeMemory(signed char withHidden);
    uint64_t SavingMemory(signed char flag);
    void SavingMemory() override { SavingMemory(0); }
    uint64_t FreeHiddenDisplay();
    void FreeDisplay();
    void* GetforDisplay(const void* key, void* window, int width, int height);
    void RemoveDisplay(const void* key, void* window);
    void Hide(const void* key, void* window);

    int SetEncodedResult(void* block, uint64_t size, signed char succeeded);
    int SetDecodedResult(void* dib, uint64_t size);

    int GetImageId() const { return m_nImageId; }
    int32_t GetLRUStamp() const { return m_nLRUStamp.load(std::memory_order_relaxed); }
    EnumCachedImageFormat GetFormat() const { return m_eFormat; }
    const char* GetCacheFile() const { return m_szCacheFile; }
    // For tests and the buffer's bookkeeping: whether any bitmap of the image is lent.
    bool HasLentBitmaps();

private:
    friend class CCachedImageUtil;
    enum class EAttempt { Busy, Done };

    CReaderWriterLock* ImageLock() const;
    EAttempt GetforReadOnlyInner(void** out);
    EAttempt GetforDisplayInner(const void* key, void* window, int width, int height, void** out);
    void DecodeFullDIB();
    int FindInUse(void* dib) const;
    bool IsInUse(void* dib) const;
    void AddInUse(void* dib, const char* tag);
    // Lets go of a bitmap: freed now, or by the last Return when it is lent.
    void ReleaseBitmap(void* dib);
    void FreeOrgMem();
    void FreeEditMem();
    bool HasVisibleDisplay() const;
    uint64_t DropDisplayBitmap(SDisplay& entry);
    void RefreshHeader();
    // A fetched base bitmap gives way to its placeholder again, so a later read fetches anew.
    void RestorePlaceholder();
    void* NewEditCopy();

    tagBITMAPINFOHEADER m_BitmapInfoHeader;
    uint64_t m_nOrgSize;
    void* m_hOrgDIB;
    void* m_hZippedMem;
    void* m_hEditDIB;
    int8_t m_bFetched;
    int32_t m_nImageId;
    // Counted wide: a lent bitmap must never look unheld because the count wrapped.
    int32_t m_nRef;
    std::atomic<int32_t> m_nLRUStamp;
    EnumCachedImageFormat m_eFormat;
    EnumCachedImageFormat m_eRequestedFormat;
    char m_szCacheFile[1024];
    CCachedImageUtil* m_pUtil;
    CArray<SDisplay> m_aryDisplay;
    CArray<SFullDIB> m_aryFullDIBInUse;
    // The worker placeholder's four bytes (the service-side index), kept to restore it.
    uint8_t m_placeholder[4];
    int8_t m_bHadPlaceholder;
};
