/*
 * Keeps a table of cached images and a current index, and changes both under the buffer lock. An
 * added bitmap passes the hooks and the memory check, is flattened, takes a slot by append or
 * insert, is encoded there and stays held until its notification has run. A removed image that is
 * still in use waits in a second list, which later operations sweep. Locks nest in one order: the
 * buffer lock, then the short slot scan lock, which lets a running encode or decode find its image
 * by id without the buffer lock.
 */
#include "MultiImageTWAIN/MultiImageTWAIN.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "BrevantaService/KSLog.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;
using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;

constexpr long kInvalidIndex = -1033;
constexpr long kMemoryLimit = -2130;
constexpr long kOutOfRange = 10;
constexpr long kNoMemory = 2;
constexpr unsigned kDefaultLimitMB = 2048;
constexpr unsigned kCompressBelowMB = 800;
constexpr uint64_t kMegabyte = 1048576;

} // namespace

// ---- CImageIndex ----

CImageIndex::CImageIndex(const short* indexes, short count, short total, short first)
    : m_pIndexes(nullptr), m_nCount(0)
{
    // A lone -1 stands for the whole range: with total 3 and first 2 the list becomes 2, 3, 4. A
    // -1 in a longer list is copied like any other value. With a total of zero or less the list
    // stays empty, pointer null and count 0.
    if (count == 1 && indexes && indexes[0] == -1) {
        if (total <= 0)
            return;
        m_pIndexes = new short[static_cast<size_t>(total)];
        for (short i = 0; i < total; ++i)
            m_pIndexes[i] = static_cast<short>(first + i);
        m_nCount = total;
        return;
    }
    if (count <= 0 || !indexes)
        return;
    m_pIndexes = new short[static_cast<size_t>(count)];
    std::memcpy(m_pIndexes, indexes, static_cast<size_t>(count) * sizeof(short));
    m_nCount = count;
}

CImageIndex::~CImageIndex()
{
    delete[] m_pIndexes;
}

// ---- construction ----

CMultiImageTWAIN::CMultiImageTWAIN()
    : m_ppCachedImage(static_cast<CCachedImage**>(GlobalAlloc(GMEM_ZEROINIT_FLAG, kMaxSlots * sizeof(CCachedImage*)))),
      m_nImageIdCounter(0), m_nMaxImages(kMaxSlots), m_nImageCount(0), m_nCurrentImageIndex(-1), m_bAppend(1),
      m_CachedImageUtil(this), m_nCachedImageFormat(CachedImageFormatFullMem), m_nCachingSizeLimit(kDefaultLimitMB),
      m_szCachingPath{}, m_bCanUndo(0), m_ResidentSize(GetCurrentProcessVirtualMemSize), m_bFolderHeld(false)
{
    CCachedImageUtil::GenCachePath(m_szCachingPath);
    m_CachedImageUtil.m_bCanUndo = m_bCanUndo;
}

// Images go first, then the folder that may hold their files, then the folder's lock.
// RemoveAllImages parks images that are still held, and the loop deletes those as well, so every
// borrower must be done by now. Virtual calls made from here reach the bodies of this class, not
// those of derived ones.
CMultiImageTWAIN::~CMultiImageTWAIN()
{
    RemoveAllImages();
    for (int i = 0; i < m_aryRemovedImage.GetSize(); ++i)
        delete m_aryRemovedImage[i];
    m_aryRemovedImage.SetSize(0);
    if (m_szCachingPath[0]) {
        std::string folder = m_szCachingPath;
        // Without its last "/", a link in the folder's place is removed, never followed.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        RemoveDir(folder.c_str());
    }
    m_FolderLock.Unlock();
    GlobalFree(static_cast<void*>(m_ppCachedImage));
}

// ---- the virtual slots with bodies here ----

void CMultiImageTWAIN::OnBitmapAcquired(void* image, EnumTaskFrom from)
{
    CTwainBase::OnBitmapAcquired(image, from);
    // AddImage answers true also when a hook took the bitmap; only on false is it still ours to
    // free.
    if (image && !AddImage(image, from))
        GlobalFree(image);
}

void CMultiImageTWAIN::OnBitmapChanged(void*, signed char) {}

void CMultiImageTWAIN::OnBitmapChanged2(short*, short, EnumBitmapChangedType, int, int) {}

bool CMultiImageTWAIN::DeleteFile(const char*, signed char)
{
    return false;
}

void* CMultiImageTWAIN::ProcessImage(void* bitmap, EnumTaskFrom)
{
    return bitmap;
}

void CMultiImageTWAIN::OnBeforeAddImage(void*, signed char& add, EnumTaskFrom)
{
    add = 1;
}

void CMultiImageTWAIN::OnFullCacheSize(float) {}

// ---- queries ----

short CMultiImageTWAIN::GetHowManyImages()
{
    ReadGuard guard(&m_BufferLock);
    SetErrorCode(0);
    return m_nImageCount;
}

short CMultiImageTWAIN::GetCurrentImageIndex()
{
    ReadGuard guard(&m_BufferLock);
    SetErrorCode(0);
    return m_nCurrentImageIndex;
}

short CMultiImageTWAIN::GetMaxImages()
{
    ReadGuard guard(&m_BufferLock);
    SetErrorCode(0);
    return m_nMaxImages;
}

signed char CMultiImageTWAIN::GetIfAppend()
{
    ReadGuard guard(&m_BufferLock);
    return m_bAppend;
}

void CMultiImageTWAIN::SetIfAppend(signed char append)
{
    WriteGuard guard(&m_BufferLock);
    m_bAppend = append;
}

CCachedImage* CMultiImageTWAIN::GetCachedImage(short index)
{
    ReadGuard guard(&m_BufferLock);
    if (index < 0 || index >= m_nImageCount || !m_ppCachedImage[index]) {
        SetErrorCode(kInvalidIndex);
        return nullptr;
    }
    SetErrorCode(0);
    return m_ppCachedImage[index];
}

// Call it once without a buffer to learn the size, then with one of at least that many bytes. The
// answer is the size of the whole memory block, or 0 for a bad index or an image without a bitmap.
unsigned long CMultiImageTWAIN::CopyImage(short index, unsigned char* buffer)
{
    ReadGuard guard(&m_BufferLock);
    if (index < 0 || index >= m_nImageCount || !m_ppCachedImage[index]) {
        SetErrorCode(kInvalidIndex);
        return 0;
    }
    SetErrorCode(0);
    CCachedImage* image = m_ppCachedImage[index];
    void* dib = image->GetLatest();
    const unsigned long size = dib ? GlobalSize(dib) : 0;
    if (dib && buffer) {
        std::memcpy(buffer, GlobalLock(dib), size);
        GlobalUnlock(dib);
    }
    image->Return(dib, 1);
    return size;
}

// ---- removal ----

bool CMultiImageTWAIN::IsHeld(CCachedImage* image)
{
    // An edit copy is lent without a count; destroying its image would free it under the editor.
    return image->GetRefCount() > 0 || image->HasLentBitmaps();
}

// Empties the slot but neither closes the gap nor lowers the count; that is left to the callers,
// who hold the buffer lock for writing.
bool CMultiImageTWAIN::FreeImage(int index)
{
    if (index < 0 || index >= kMaxSlots)
        return false;
    CCachedImage* image = m_ppCachedImage[index];
    if (!image)
        return false;
    // Asked before the scan lock is taken: the image's lock may be held by a decode that is
    // about to scan the slots.
    const bool held = IsHeld(image);
    {
        std::lock_guard<std::mutex> scan(m_SlotScanLock);
        m_ppCachedImage[index] = nullptr;
        if (held) {
            m_aryRemovedImage.Add(image);
            return true;
        }
    }
    delete image;
    return true;
}

void CMultiImageTWAIN::TrytoFreeRemovedImage()
{
    // Runs from the end, since RemoveAt shifts the entries behind the removed one and a forward
    // loop would skip one.
    for (int i = m_aryRemovedImage.GetSize() - 1; i >= 0; --i) {
        CCachedImage* image = m_aryRemovedImage[i];
        if (image && IsHeld(image))
            continue;
        {
            std::lock_guard<std::mutex> scan(m_SlotScanLock);
            m_aryRemovedImage.RemoveAt(i);
        }
        delete image;
    }
}

bool CMultiImageTWAIN::RemoveImage(short index)
{
    {
        WriteGuard guard(&m_BufferLock);
        if (index < 0 || index >= m_nImageCount) {
            SetErrorCode(kInvalidIndex);
            return false;
        }
        SetErrorCode(0);
        const bool freed = FreeImage(index);
        {
            // Closes the gap: with 5 images and index 1, the pointers in slots 2 to 4 move down to
            // 1 to 3, slot 4 is emptied and the count becomes 4. The scan lock keeps
            // UpdateCachedImage from reading a half-moved table.
            std::lock_guard<std::mutex> scan(m_SlotScanLock);
            std::memmove(m_ppCachedImage + index, m_ppCachedImage + index + 1,
                         static_cast<size_t>(m_nImageCount - index - 1) * sizeof(CCachedImage*));
            m_ppCachedImage[m_nImageCount - 1] = nullptr;
            --m_nImageCount;
        }
        // The current index is a position and drops only when it has run off the end. After
        // removing index 1 of 5 images, current 4 becomes 3, while current 3 stays 3 and now names
        // the image that was at 4. Removing the only image gives -1.
        if (m_nCurrentImageIndex >= index && m_nCurrentImageIndex == m_nImageCount)
            --m_nCurrentImageIndex;
        TrytoFreeRemovedImage();
        if (freed)
            NotifyOne(index, BitmapChangedRemoved);
    }
    // Sent after the lock is released, unlike the removal notice above, whose handler runs with
    // the buffer lock held for writing.
    OnBitmapChanged(nullptr, 0);
    return true;
}

void CMultiImageTWAIN::RemoveAllImages()
{
    bool had = false;
    {
        WriteGuard guard(&m_BufferLock);
        had = m_nImageCount > 0;
        bool freed = false;
        for (int i = 0; i < m_nImageCount; ++i)
            freed = FreeImage(i) || freed;
        m_nImageCount = 0;
        m_nCurrentImageIndex = -1;
        TrytoFreeRemovedImage();
        if (freed) {
            short list[1] = {-1};
            OnBitmapChanged2(list, 1, BitmapChangedRemoved, -1, 0);
        }
    }
    if (had)
        OnBitmapChanged(nullptr, 0);
}

// ---- current index, maximum, order ----

bool CMultiImageTWAIN::SetCurrentImageIndex(short index)
{
    short old = 0, count = 0;
    {
        WriteGuard guard(&m_BufferLock);
        if (index < 0 || index >= m_nImageCount) {
            SetErrorCode(kInvalidIndex);
            return false;
        }
        SetErrorCode(0);
        // Old index and count are copied under the lock so that the notices can go out after it.
        // Choosing the index that is already current succeeds without a notice.
        old = m_nCurrentImageIndex;
        m_nCurrentImageIndex = index;
        count = m_nImageCount;
        TrytoFreeRemovedImage();
    }
    if (old != index) {
        OnBitmapChanged(nullptr, 1);
        short list[1] = {old};
        OnBitmapChanged2(list, 1, BitmapChangedCurrentIndex, index, count);
    }
    return true;
}

bool CMultiImageTWAIN::SetMaxImages(short maximum)
{
    bool moved = false, empty = true;
    {
        WriteGuard guard(&m_BufferLock);
        // No upper check is needed: a short ends at 32,767, which is also the number of slots.
        if (maximum <= 0) {
            SetErrorCode(kOutOfRange);
            return false;
        }
        SetErrorCode(0);
        m_nMaxImages = maximum;
        // With 5 images, current 4 and a new maximum of 3, slots 3 and 4 are freed and reported in
        // one list, current becomes 2 and the count 3. The freed slots lie at the end, so nothing
        // shifts.
        if (maximum < m_nImageCount) {
            const short oldCurrent = m_nCurrentImageIndex;
            std::vector<short> freed;
            for (int i = maximum; i < m_nImageCount; ++i)
                if (FreeImage(i))
                    freed.push_back(static_cast<short>(i));
            if (m_nCurrentImageIndex >= maximum)
                m_nCurrentImageIndex = static_cast<short>(maximum - 1);
            m_nImageCount = maximum;
            TrytoFreeRemovedImage();
            if (!freed.empty())
                OnBitmapChanged2(freed.data(), static_cast<short>(freed.size()), BitmapChangedRemoved,
                                 m_nCurrentImageIndex, m_nImageCount);
            moved = m_nCurrentImageIndex != oldCurrent;
        }
        empty = m_nImageCount == 0;
    }
    if (moved && !empty)
        OnBitmapChanged(nullptr, 1);
    return true;
}

// The callback runs with both the buffer lock and the scan lock held, so it may only rearrange
// pointers and the index, and must not lock anything or call into an image.
bool CMultiImageTWAIN::ReorderSlots(short first, short second, const std::function<void()>& reorder)
{
    {
        WriteGuard guard(&m_BufferLock);
        if (first < 0 || first >= m_nImageCount || second < 0 || second >= m_nImageCount) {
            SetErrorCode(kInvalidIndex);
            return false;
        }
        SetErrorCode(0);
        {
            std::lock_guard<std::mutex> scan(m_SlotScanLock);
            reorder();
        }
        TrytoFreeRemovedImage();
    }
    OnBitmapChanged(nullptr, 0);
    return true;
}

bool CMultiImageTWAIN::SwitchImage(short first, short second)
{
    // The current index keeps its value: it stays on the same position.
    return ReorderSlots(first, second, [&] { std::swap(m_ppCachedImage[first], m_ppCachedImage[second]); });
}

// Takes the image out and lets those in between close up. In A B C D, moving 1 to 3 gives A C D B,
// and a current index of 2 becomes 1 to stay on C; moving 3 to 1 gives A D B C, and a current
// index of 1 becomes 2 to stay on B.
bool CMultiImageTWAIN::MoveImage(short from, short to)
{
    return ReorderSlots(from, to, [&] {
        CCachedImage* moving = m_ppCachedImage[from];
        if (from < to)
            std::memmove(m_ppCachedImage + from, m_ppCachedImage + from + 1,
                         static_cast<size_t>(to - from) * sizeof(CCachedImage*));
        else if (from > to)
            std::memmove(m_ppCachedImage + to + 1, m_ppCachedImage + to,
                         static_cast<size_t>(from - to) * sizeof(CCachedImage*));
        m_ppCachedImage[to] = moving;
        // The current index follows the moved image, or the images that shifted past it.
        short& current = m_nCurrentImageIndex;
        if (current == from)
            current = to;
        else if (from > to && current >= to && current < from)
            ++current;
        else if (from < to && current > from && current <= to)
            --current;
    });
}

bool CMultiImageTWAIN::SetBitmap(short index, void* bitmap, signed char save)
{
    short current = 0, count = 0;
    {
        WriteGuard guard(&m_BufferLock);
        if (index < 0 || index >= m_nImageCount || !m_ppCachedImage[index]) {
            SetErrorCode(kInvalidIndex);
            return false;
        }
        SetErrorCode(0);
        CCachedImage* image = m_ppCachedImage[index];
        image->Update(bitmap);
        if (save)
            image->Save();
        current = m_nCurrentImageIndex;
        count = m_nImageCount;
    }
    OnBitmapChanged(nullptr, 0);
    short list[1] = {index};
    OnBitmapChanged2(list, 1, BitmapChangedContent, current, count);
    return true;
}

// Delivers the outcome of an encode or decode to its image, found by id because an image's slot
// changes when others are removed or moved.
bool CMultiImageTWAIN::UpdateCachedImage(int id, signed char encoded, void* block, uint64_t size,
                                         signed char succeeded)
{
    CCachedImage* found = nullptr;
    {
        std::lock_guard<std::mutex> scan(m_SlotScanLock);
        for (int i = 0; i < m_nImageCount && !found; ++i)
            if (m_ppCachedImage[i] && m_ppCachedImage[i]->GetImageId() == id)
                found = m_ppCachedImage[i];
        // A removed image that is still read decodes like any other.
        for (int i = 0; i < m_aryRemovedImage.GetSize() && !found; ++i)
            if (m_aryRemovedImage[i] && m_aryRemovedImage[i]->GetImageId() == id)
                found = m_aryRemovedImage[i];
    }
    // The image's own encode or decode is running under its lock, so it cannot go meanwhile.
    if (!found)
        return false;
    if (encoded)
        found->SetEncodedResult(block, size, succeeded);
    else
        found->SetDecodedResult(block, size);
    return true;
}

// ---- adding ----

CCachedImage* CMultiImageTWAIN::CreateImage(void* bitmap, EnumCachedImageFormat format, int slot)
{
    CCachedImage* image = new CCachedImage(bitmap, ++m_nImageIdCounter, format, m_szCachingPath, &m_CachedImageUtil);
    // Held before it appears in the table, so that a removal during the caller's notification
    // parks the image instead of deleting it.
    image->Lock();
    {
        std::lock_guard<std::mutex> scan(m_SlotScanLock);
        m_ppCachedImage[slot] = image;
    }
    // Encoding must come after the slot is filled: the result arrives through UpdateCachedImage,
    // which looks the image up in the table. For the same reason AppendImage and InsertImage raise
    // the count before the image is created, as that scan stops at the count.
    image->Encode(format);
    return image;
}

CCachedImage* CMultiImageTWAIN::AppendImage(void* bitmap, EnumCachedImageFormat format)
{
    int target;
    // With a maximum of 3 and 3 images, current 0 gives slot 1 and current 2 wraps to slot 0;
    // PlaceNewImage removes the image there before it makes the new one.
    if (m_nImageCount < m_nMaxImages) {
        target = m_nImageCount;
        std::lock_guard<std::mutex> scan(m_SlotScanLock);
        ++m_nImageCount;
    } else {
        // Full: the buffer works as a ring and overwrites the image after the current one.
        target = m_nCurrentImageIndex >= m_nImageCount - 1 ? 0 : m_nCurrentImageIndex + 1;
    }
    return PlaceNewImage(bitmap, format, target, BitmapChangedAppended);
}

CCachedImage* CMultiImageTWAIN::InsertImage(void* bitmap, EnumCachedImageFormat format)
{
    // Opens a gap at the current index. With A B C and current 1, B and C move up and a new X
    // gives A X B C. If the maximum is 3, last is 1 instead of 2: C is freed and reported as
    // removed, only B moves, and the result is A X B.
    if (m_nImageCount != 0) {
        const int last = m_nImageCount < m_nMaxImages ? m_nImageCount - 1 : m_nImageCount - 2;
        if (FreeImage(last + 1))
            NotifyOne(last + 1, BitmapChangedRemoved);
        if (last >= m_nCurrentImageIndex && last >= 0 && m_nCurrentImageIndex >= 0) {
            std::lock_guard<std::mutex> scan(m_SlotScanLock);
            std::memmove(m_ppCachedImage + m_nCurrentImageIndex + 1, m_ppCachedImage + m_nCurrentImageIndex,
                         static_cast<size_t>(last - m_nCurrentImageIndex + 1) * sizeof(CCachedImage*));
            // This slot and the one above now hold the same pointer. Without the null,
            // PlaceNewImage would free the image that was just moved.
            m_ppCachedImage[m_nCurrentImageIndex] = nullptr;
        }
    }
    if (m_nImageCount < m_nMaxImages) {
        std::lock_guard<std::mutex> scan(m_SlotScanLock);
        ++m_nImageCount;
    }
    return PlaceNewImage(bitmap, format, m_nCurrentImageIndex < 0 ? 0 : m_nCurrentImageIndex, BitmapChangedInserted);
}

void CMultiImageTWAIN::NotifyOne(int index, EnumBitmapChangedType kind)
{
    short list[1] = {static_cast<short>(index)};
    OnBitmapChanged2(list, 1, kind, m_nCurrentImageIndex, m_nImageCount);
}

CCachedImage* CMultiImageTWAIN::PlaceNewImage(void* bitmap, EnumCachedImageFormat format, int target,
                                             EnumBitmapChangedType kind)
{
    if (FreeImage(target))
        NotifyOne(target, BitmapChangedRemoved);
    CCachedImage* image = CreateImage(bitmap, format, target);
    m_nCurrentImageIndex = static_cast<short>(target);
    TrytoFreeRemovedImage();
    NotifyOne(target, kind);
    return image;
}

bool CMultiImageTWAIN::AddImage(void* bitmap, EnumTaskFrom from)
{
    signed char add = 1;
    OnBeforeAddImage(bitmap, add, from);
    if (!add)
        return true;
    EnumCachedImageFormat format = m_nCachedImageFormat;
    const uint64_t need = static_cast<uint64_t>(CCachedImage::GetDIBSize(bitmap));
    // At the limit, full memory refuses the image. Other formats first collect memory; if that is
    // not enough, this one image falls back to Tmp1 and the format setting stays as it was.
    if (MemoryExceedCacheLimit(need)) {
        if (format == CachedImageFormatFullMem) {
            LogErr("Memory exceed: format=%d, set=%u", static_cast<int>(format), m_nCachingSizeLimit);
            SetErrorCode(kMemoryLimit);
            return false;
        }
        CollectMemory(1);
        if (MemoryExceedCacheLimit(need))
            format = CachedImageFormatTmp1;
    }
    // Up to three blocks are in play: the given A, B from ProcessImage and C from
    // ConvertTo24BitBmp. On success C is stored, B is freed at once and A after the add. If
    // flattening fails, only B is freed and A stays the caller's.
    void* const original = bitmap;
    void* current = ProcessImage(bitmap, from);
    if (!current)
        return false;
    // The caller keeps the given bitmap until the add is certain: a false answer must leave it
    // theirs, so a replacement is dropped then instead.
    auto discard = [original](void* block) {
        if (block && block != original)
            GlobalFree(block);
    };
    CCachedImage* image = nullptr;
    void* stored = nullptr;
    {
        WriteGuard guard(&m_BufferLock);
        if (!current) {
            SetErrorCode(kOutOfRange);
            return false;
        }
        void* flat = ConvertTo24BitBmp(current);
        if (!flat) {
            discard(current);
            SetErrorCode(kNoMemory);
            return false;
        }
        if (flat != current)
            discard(current);
        stored = flat;
        SetErrorCode(0);
        if (format != CachedImageFormatFullMem)
            HoldCacheFolder();
        image = m_bAppend ? AppendImage(stored, format) : InsertImage(stored, format);
    }
    if (stored != original)
        GlobalFree(original);
    // Held until the notification has run, so the bitmap it names is still the image's.
    OnBitmapChanged(stored, 0);
    {
        // Under the buffer lock: removed meanwhile, the image could otherwise go between the
        // two calls.
        WriteGuard guard(&m_BufferLock);
        image->Unlock();
        image->TryToFreeMemory(0);
        // Sweeps once more, since an image removed during the notification was parked while still
        // held.
        TrytoFreeRemovedImage();
    }
    return true;
}

// ---- memory ----

uint64_t CMultiImageTWAIN::LimitBytes() const
{
    return static_cast<uint64_t>(m_nCachingSizeLimit) * kMegabyte;
}

unsigned long long CMultiImageTWAIN::ResidentSize()
{
    return m_ResidentSize ? m_ResidentSize() : 0;
}

void CMultiImageTWAIN::SetResidentSizeProbe(std::function<unsigned long long()> probe)
{
    m_ResidentSize = probe ? std::move(probe) : std::function<unsigned long long()>(GetCurrentProcessVirtualMemSize);
}

bool CMultiImageTWAIN::SetImageCachingSizeLimit(unsigned megabytes)
{
    m_nCachingSizeLimit = megabytes;
    // Replaces the chosen format to suit the limit: 799 MB gives ZippedMem1, 800 MB gives Mixed.
    // Full memory is left alone, whatever the limit.
    if (m_nCachedImageFormat != CachedImageFormatFullMem)
        m_nCachedImageFormat = megabytes < kCompressBelowMB ? CachedImageFormatZippedMem1 : CachedImageFormatMixed;
    return true;
}

EnumCachedImageFormat CMultiImageTWAIN::GetCachedImageFormat()
{
    return m_nCachedImageFormat;
}

bool CMultiImageTWAIN::SetCachedImageFormat(EnumCachedImageFormat format)
{
    if (format < CachedImageFormatMixed || format > CachedImageFormatTmp9)
        return false;
    m_nCachedImageFormat = format;
    return true;
}

bool CMultiImageTWAIN::MemoryExceedCacheLimit(uint64_t bytes)
{
    const unsigned long long resident = ResidentSize();
    if (g_enumLogLevel)
        Log(LOG_TYPE_DEBUG, "MemoryUsed: total=%llu, current=%llu, need=%llu\r\n",
            static_cast<unsigned long long>(LimitBytes()), resident, static_cast<unsigned long long>(bytes));
    // Reaching the limit exactly counts as exceeding it. At 2,048 MB, a process of 2,000 MB has
    // room for 47 MB more but not for 48.
    return resident + bytes >= LimitBytes();
}

void CMultiImageTWAIN::CollectMemoryIfExceedLimit(long long bytes)
{
    // A negative amount would turn into a huge unsigned number, so it counts as 0.
    const uint64_t need = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    if (ResidentSize() + need >= LimitBytes())
        CollectMemory(1);
}

// Asks the system directly, since a static method has no probe to use. kEnoughMemory is 1,100 MB
// and does not follow the set limit.
bool CMultiImageTWAIN::MemoryIsEnough()
{
    return GetCurrentProcessVirtualMemSize() < kEnoughMemory;
}

uint64_t CMultiImageTWAIN::GetCurrentUsedMemory()
{
    ReadGuard guard(&m_BufferLock);
    uint64_t used = 0;
    if (m_ppCachedImage[0])
        used += CCachedImageUtil::CountMemoryUsed(m_ppCachedImage, m_nImageCount);
    // Images parked in the removed list still take up memory, so they count too.
    if (m_aryRemovedImage.GetSize() > 0 && m_aryRemovedImage[0])
        used += CCachedImageUtil::CountMemoryUsed(m_aryRemovedImage.m_pData, m_aryRemovedImage.GetSize());
    return used;
}

// Compares what the images use, while the other limit checks look at the whole process. That is
// why their callers pass forced as 1: the images alone may be under the limit when the process is
// over it.
void CMultiImageTWAIN::CollectMemory(signed char forced)
{
    ReadGuard guard(&m_BufferLock);
    const uint64_t used = GetCurrentUsedMemory();
    const uint64_t limit = LimitBytes();
    if (used < limit && !forced)
        return;
    // Worked out in 64 bits: a fifth of the worker's limit of 4,294,967,295 MB is far past int.
    uint64_t target = limit / 5;
    // At a limit of 1,000 MB the target starts at 200. With 1,100 MB used, the difference of 900
    // is below the limit and the target stays 200; with 1,300 MB used, 1,100 reaches the limit and
    // the target becomes 500. Testing used against target first keeps the unsigned subtraction
    // from wrapping.
    if (used >= target && used - target >= limit)
        target += used - limit;
    if (m_nImageCount > 0 && m_ppCachedImage[0])
        m_CachedImageUtil.MaintainCache(m_ppCachedImage, m_nImageCount, target, forced);
}

void CMultiImageTWAIN::ResetEncodeDecodeProcess()
{
    m_CachedImageUtil.ClearAllEncodeDecodeFlag();
}

// ---- the cache folder ----

void CMultiImageTWAIN::HoldCacheFolder()
{
    // The folder exists once a file was written to it or the path was set; holding its lock
    // keeps the stale-folder clean-up of other processes away from it.
    if (!m_bFolderHeld && m_szCachingPath[0])
        m_bFolderHeld = m_FolderLock.Lock(m_szCachingPath);
}

bool CMultiImageTWAIN::SetImageCachingPath(const char* path)
{
    if (!path || std::strlen(path) >= sizeof m_szCachingPath)
        return false;
    WriteGuard guard(&m_BufferLock);
    // The old folder is unlocked and deleted before the new path overwrites its name, which is
    // needed to find it. Its trailing slashes come off for the same reason as in the destructor.
    m_FolderLock.Unlock();
    m_bFolderHeld = false;
    if (m_szCachingPath[0]) {
        std::string old = m_szCachingPath;
        while (old.size() > 1 && old.back() == '/')
            old.pop_back();
        RemoveDir(old.c_str());
    }
    lstrcpyn(m_szCachingPath, path, sizeof m_szCachingPath);
    // Private: the cache holds the user's pages under a key whose default is public.
    const bool made = ::mkdir(m_szCachingPath, 0700) == 0;
    // The answer tells whether the folder was newly made. mkdir also fails when it already exists,
    // yet the new path is in force and its lock is tried either way.
    HoldCacheFolder();
    return made;
}

void CMultiImageTWAIN::GenTempFile(char* out)
{
    CCachedImageUtil::GenTempFile(m_szCachingPath, out);
}

bool CMultiImageTWAIN::IsTempFile(const char* path)
{
    return CCachedImageUtil::IsTempFile(m_szCachingPath, path);
}
