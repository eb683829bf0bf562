// The image buffer: the first engine level above the TWAIN session. It keeps up to 32,767
// cached images by index with a current index, appends or inserts new images, keeps within a
// memory limit by moving images out of memory, and reports every change through two
// notifications. The image operator and the levels above implement its pure operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ImageEditor/ImageEditor.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/FolderLock.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/TwainBase.h"
#include "ZWindow/Array.h"

// The kind of change passed to OnBitmapChanged2.
enum EnumBitmapChangedType : int32_t {
    BitmapChangedAppended = 1,
    BitmapChangedInserted = 2,
    BitmapChangedRemoved = 3,  // the single index -1: all images
    BitmapChangedContent = 4,
    BitmapChangedCurrentIndex = 5,  // the list holds the previous current index
};

// A list of buffer indexes. The single index -1 stands for all images first .. first+total-1.
class CImageIndex {
public:
    CImageIndex(const short* indexes, short count, short total, short first);
    ~CImageIndex();
    CImageIndex(const CImageIndex&) = delete;
    CImageIndex& operator=(const CImageIndex&) = delete;

    short* m_pIndexes;
    short m_nCount;
};

class CMultiImageTWAIN : public CTwainBase, public ICachedImageHost, public CEditorEngine {
public:
    static constexpr int kMaxSlots = 32767;
    // Below this resident size the process is not short of memory.
    static constexpr unsigned long long kEnoughMemory = 1153433600ull;

    CMultiImageTWAIN();
    ~CMultiImageTWAIN() override;

    // Slot 6: the acquired image joins the buffer, or is freed when the buffer refuses it.
    void OnBitmapAcquired(void* image, EnumTaskFrom from) override;

    // Slots 16 to 25, in this order.
    virtual void OnBitmapChanged(void* bitmap, signed char flag);
    virtual void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int currentIndex,
                                  int imageCount);
    bool EncodeImageInProcess(int id, void* block, const char* path, int level, signed char flag) override = 0;
    bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile, uint64_t baseSize,
                              signed char flag) override = 0;
    bool DeleteFile(const char* path, signed char flag) override;
    void* GetInputDIB(void* placeholder) override = 0;
    // Flattens 32-bit bitmaps; shallower ones come back as they are. A new block leaves the
    // given one to the caller.
    virtual void* ConvertTo24BitBmp(void* bitmap) = 0;
    // A different bitmap answered replaces the given one.
    virtual void* ProcessImage(void* bitmap, EnumTaskFrom from);
    // add false: the hook took the bitmap.
    virtual void OnBeforeAddImage(void* bitmap, signed char& add, EnumTaskFrom from);
    virtual void OnFullCacheSize(float size);

    // Index operations.
    short GetHowManyImages();
    short GetCurrentImageIndex();
    short GetMaxImages();
    signed char GetIfAppend();
    void SetIfAppend(signed char append);
    bool SetCurrentImageIndex(short index);
    bool SetMaxImages(short maximum);
    // False leaves the bitmap the caller's.
    bool AddImage(void* bitmap, EnumTaskFrom from);
    bool RemoveImage(short index);
    void RemoveAllImages();
    bool SwitchImage(short first, short second);
    bool MoveImage(short from, short to);
    CCachedImage* GetCachedImage(short index) override;
    // The latest bitmap's size, copied into buffer when one is given.
    unsigned long CopyImage(short index, unsigned char* buffer);
    bool SetBitmap(short index, void* bitmap, signed char save) override;
    bool UpdateCachedImage(int id, signed char encoded, void* block, uint64_t size, signed char succeeded) override;

    // Memory.
    unsigned GetImageCachingSizeLimit() const { return m_nCachingSizeLimit; }
    bool SetImageCachingSizeLimit(unsigned megabytes);
    EnumCachedImageFormat GetCachedImageFormat() override;
    bool SetCachedImageFormat(EnumCachedImageFormat format);
    void CollectMemory(signed char forced);
    void CollectMemoryIfExceedLimit(long long bytes) override;
    bool MemoryExceedCacheLimit(uint64_t bytes);
    static bool MemoryIsEnough();
    uint64_t GetCurrentUsedMemory();
    void ResetEncodeDecodeProcess();
    // The resident size of the process; tests put a probe of their own in its place.
    void SetResidentSizeProbe(std::function<unsigned long long()> probe);

    // The cache folder.
    const char* GetImageCachingPath() const { return m_szCachingPath; }
    // Refuses a path of 1,024 characters or more and keeps the old folder: a cut path could
    // name a parent folder, which the destructor would later delete with all it holds.
    bool SetImageCachingPath(const char* path);
    void GenTempFile(char* out);
    bool IsTempFile(const char* path);

    CReaderWriterLock m_OperationLock;
    CReaderWriterLock m_TransferLock;
    CCachedImage** m_ppCachedImage;
    CArray<CCachedImage*> m_aryRemovedImage;
    int32_t m_nImageIdCounter;
    CReaderWriterLock m_BufferLock;
    int16_t m_nMaxImages;
    int16_t m_nImageCount;
    int16_t m_nCurrentImageIndex;
    int8_t m_bAppend;
    CCachedImageUtil m_CachedImageUtil;
    // Read by the cached images under their own locks, never under the buffer lock.
    std::atomic<EnumCachedImageFormat> m_nCachedImageFormat;
    uint32_t m_nCachingSizeLimit;
    char m_szCachingPath[1024];
    int8_t m_bCanUndo;

protected:
    // Removes the image at index from its slot: destroyed when nobody holds it, else kept in
    // the removed list. False for an empty slot or a bad index.
    bool FreeImage(int index);
    void TrytoFreeRemovedImage();
    // The new image at its slot, encoded in the format; it comes back held, so that the
    // caller's notification still finds its bitmap.
    CCachedImage* AppendImage(void* bitmap, EnumCachedImageFormat format);
    CCachedImage* InsertImage(void* bitmap, EnumCachedImageFormat format);
    CCachedImage* CreateImage(void* bitmap, EnumCachedImageFormat format, int slot);
    // Frees the target slot, creates the image there and makes it current, with the changes.
    CCachedImage* PlaceNewImage(void* bitmap, EnumCachedImageFormat format, int target, EnumBitmapChangedType kind);
    // One change of one index, with the current index and count as they are now.
    void NotifyOne(int index, EnumBitmapChangedType kind);

private:
    uint64_t LimitBytes() const;
    unsigned long long ResidentSize();
    void HoldCacheFolder();
    static bool IsHeld(CCachedImage* image);
    // Checks both indexes and runs the reorder under the buffer lock, then notifies.
    bool ReorderSlots(short first, short second, const std::function<void()>& reorder);

    // Guards the slot table's contents against UpdateCachedImage, which scans it from inside
    // an image's encode or decode and so may not take the buffer lock. Nothing is taken while
    // it is held.
    std::mutex m_SlotScanLock;
    std::function<unsigned long long()> m_ResidentSize;
    CFolderLock m_FolderLock;
    bool m_bFolderHeld;
};
