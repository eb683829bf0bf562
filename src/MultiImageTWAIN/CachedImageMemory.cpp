// Memory reclamation of the cached images: freeing what can go without writing, moving an image
// into its cache file, the display copies, and the buffer's least-recently-used collection.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "ImageEditor/Image.h"
#include "MultiImageTWAIN/CacheFile.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "MultiImageTWAIN/CachedImageLog.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;
using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

constexpr int kBusyRetries = 50;
constexpr unsigned kBusySleepMs = 20;
// Display copies are never made smaller than this on either side.
constexpr int kDisplayFloor = 150;

uint64_t BlockSize(void* block)
{
    return block ? GlobalSize(block) : 0;
}

} // namespace

uint64_t CCachedImage::GetMemoryUsed()
{
    ReadGuard guard(ImageLock());
    // Absent blocks count as 0. Display entries that are not owned are left out below, because
    // they point at the base bitmap or edit copy already counted here.
    uint64_t used = BlockSize(m_hOrgDIB) + BlockSize(m_hZippedMem) + BlockSize(m_hEditDIB);
    for (int i = 0; i < m_aryDisplay.GetSize(); ++i)
        if (m_aryDisplay[i].m_bOwned)
            used += BlockSize(m_aryDisplay[i].m_hDIB);
    return used;
}

bool CCachedImage::HasVisibleDisplay() const
{
    for (int i = 0; i < m_aryDisplay.GetSize(); ++i) {
        const SDisplay& entry = m_aryDisplay[i];
        // An unscaled bitmap in a visible window pins the image, since the window shows the base
        // or edit copy itself. A scaled copy has its own pixels and does not.
        if (entry.m_hWnd && !entry.m_bHidden && entry.m_hDIB && !entry.m_bOwned)
            return true;
    }
    return false;
}

uint64_t CCachedImage::DropDisplayBitmap(SDisplay& entry)
{
    uint64_t freed = 0;
    if (entry.m_bOwned && entry.m_hDIB) {
        // Measured before the release, which may free the block. A lent copy is counted too,
        // although its memory goes with the last Return.
        freed = BlockSize(entry.m_hDIB);
        ReleaseBitmap(entry.m_hDIB);
    }
    entry.m_hDIB = nullptr;
    entry.m_bOwned = 0;
    return freed;
}

uint64_t CCachedImage::TryToFreeMemory(signed char withHidden)
{
    WriteGuard guard(ImageLock());
    if (HasVisibleDisplay())
        return 0;
    uint64_t freed = withHidden ? FreeHiddenDisplay() : 0;
    // References protect the base bitmap and the stream, but not the hidden display copies freed
    // just above.
    if (m_nRef > 0)
        return freed;
    // Outside CachedImageFormatFullMem the pixels also exist as a stream or a file, so the plain
    // bitmap can go and be decoded again later.
    if (m_eFormat != CachedImageFormatFullMem) {
        if (m_hOrgDIB) {
            freed += BlockSize(m_hOrgDIB);
            FreeOrgMem();
        }
        // Here the stream is the remaining copy of the pixels and must stay. With
        // CachedImageFormatZippedMem3, for example, the plain bitmap is freed and m_hZippedMem is
        // kept.
        if (IsZippedMemFormat(m_eFormat))
            return freed;
    }
    // Reached for plain and file formats, where the pixels live elsewhere and a stream in memory
    // is redundant.
    if (m_hZippedMem) {
        freed += BlockSize(m_hZippedMem);
        GlobalFree(m_hZippedMem);
        m_hZippedMem = nullptr;
    }
    return freed;
}

void CCachedImage::RestorePlaceholder()
{
    FreeOrgMem();
    m_bFetched = 0;
    if (!m_bHadPlaceholder)
        return;
    void* placeholder = GlobalAlloc(0, sizeof m_placeholder);
    if (!placeholder)
        return;
    std::memcpy(placeholder, m_placeholder, sizeof m_placeholder);
    m_hOrgDIB = placeholder;
    // Four bytes are too short for a header, so biSize becomes 0, and that makes
    // GetforReadOnlyInner fetch the pixels again.
    RefreshHeader();
}

uint64_t CCachedImage::SavingMemory(signed char /*flag*/)
{
    WriteGuard guard(ImageLock());
    // A borrower or a Lock keeps the image where it is.
    if (m_nRef > 0)
        return 0;
    if (m_bFetched) {
        RestorePlaceholder();
        // Back to its four bytes, the placeholder has nothing left to move.
        if (m_BitmapInfoHeader.biSize == 0)
            return 0;
    }
    ICachedImageHost* host = m_pUtil ? m_pUtil->GetBuffer() : nullptr;
    // The buffer's setting can forbid compression altogether, and a window showing the bitmap
    // itself still needs it in memory.
    if (!host || HasVisibleDisplay() || host->GetCachedImageFormat() == CachedImageFormatFullMem)
        return 0;
    if (!m_szCacheFile[0])
        return 0;
    if (m_eFormat == CachedImageFormatFullMem && m_hOrgDIB) {
        if (m_hZippedMem) {
            GlobalFree(m_hZippedMem);
            m_hZippedMem = nullptr;
        }
        // Set before encoding, because SetEncodedResult copies this value into m_eFormat once the
        // file is written.
        m_eRequestedFormat = CachedImageFormatTmp1;
        const uint64_t size = BlockSize(m_hOrgDIB);
        // The bitmap is not freed here; SetEncodedResult does that through TryToFreeMemory. The
        // bytes count as saved just when the encode succeeds.
        return host->EncodeImageInProcess(m_nImageId, m_hOrgDIB, m_szCacheFile, 1, 0) ? size : 0;
    }
    if (IsZippedMemFormat(m_eFormat) && m_hZippedMem) {
        // The stream held in memory becomes the cache file as it is: 3 moves to 9, 7 to 13.
        const uint64_t n = BlockSize(m_hZippedMem);
        const int written =
            CCacheFile::WriteStream(m_szCacheFile, static_cast<const unsigned char*>(GlobalLock(m_hZippedMem)), n);
        GlobalUnlock(m_hZippedMem);
        // On failure the stream and the format are left alone, so the image can still be decoded
        // from memory.
        if (written != 0)
            return 0;
        GlobalFree(m_hZippedMem);
        m_hZippedMem = nullptr;
        // Changed after the write has succeeded, so the format does not name a file that was not
        // fully written. The compression level stays the same across the shift.
        m_eFormat = static_cast<EnumCachedImageFormat>(m_eFormat + (CachedImageFormatTmp1 - CachedImageFormatZippedMem1));
        m_eRequestedFormat = m_eFormat;
        uint64_t moved = n;
        if (m_hOrgDIB) {
            moved += BlockSize(m_hOrgDIB);
            FreeOrgMem();
        }
        return moved;
    }
    return 0;
}

uint64_t CCachedImage::FreeHiddenDisplay()
{
    WriteGuard guard(ImageLock());
    uint64_t freed = 0;
    // Runs backwards so that RemoveAt does not shift an entry that has yet to be visited.
    for (int i = m_aryDisplay.GetSize() - 1; i >= 0; --i) {
        SDisplay& entry = m_aryDisplay[i];
        // Without a window the whole entry goes. A hidden entry that still has one loses its
        // bitmap but keeps its place.
        if (!entry.m_hWnd) {
            freed += DropDisplayBitmap(entry);
            m_aryDisplay.RemoveAt(i);
        } else if (entry.m_bHidden) {
            freed += DropDisplayBitmap(entry);
        }
    }
    return freed;
}

void CCachedImage::FreeDisplay()
{
    WriteGuard guard(ImageLock());
    for (int i = m_aryDisplay.GetSize() - 1; i >= 0; --i) {
        DropDisplayBitmap(m_aryDisplay[i]);
        // Entries with a window stay without a bitmap, and GetforDisplay fills them again under
        // the same key.
        if (!m_aryDisplay[i].m_hWnd)
            m_aryDisplay.RemoveAt(i);
    }
}

CCachedImage::EAttempt CCachedImage::GetforDisplayInner(const void* key, void* window, int width, int height,
                                                        void** out)
{
    WriteGuard guard(ImageLock());
    *out = nullptr;
    if (IsInUse(m_hOrgDIB) || IsInUse(m_hEditDIB))
        return EAttempt::Busy;
    int index = -1;
    // The key alone identifies an entry; the window is not compared and is replaced when the entry
    // is refilled.
    for (int i = 0; i < m_aryDisplay.GetSize(); ++i)
        if (m_aryDisplay[i].m_pKey == key) {
            index = i;
            break;
        }
    if (index >= 0 && m_aryDisplay[index].m_hDIB) {
        const tagBITMAPINFOHEADER shown = GetBitmapInfo(m_aryDisplay[index].m_hDIB);
        // A bitmap at least as large as the request on both sides is reused: one of 600 by 400
        // serves a request for 300 by 200, but not one for 300 by 500.
        if (shown.biWidth >= width && shown.biHeight >= height) {
            m_nLRUStamp = m_pUtil ? m_pUtil->NextStamp() : 0;
            AddInUse(m_aryDisplay[index].m_hDIB, "GetforDisplay0");
            *out = m_aryDisplay[index].m_hDIB;
            return EAttempt::Done;
        }
    }
    // The edit copy comes first, so a window shows changes that are not committed yet.
    void* source = m_hEditDIB ? m_hEditDIB : m_hOrgDIB;
    if (!source) {
        DecodeFullDIB();
        source = m_hOrgDIB;
    }
    void* shown = source;
    signed char owned = 0;
    if (source) {
        m_nLRUStamp = m_pUtil ? m_pUtil->NextStamp() : 0;
        const tagBITMAPINFOHEADER header = GetBitmapInfo(source);
        const int sourceWidth = header.biWidth, sourceHeight = header.biHeight;
        if (sourceWidth > width && sourceHeight > height && sourceWidth > kDisplayFloor && sourceHeight > kDisplayFloor) {
            // The smaller ratio keeps the proportions and fits both limits. A 2400 by 1600 source
            // asked for at 600 by 800 has ratios 0.25 and 0.5, so f is 0.25 and the copy is 600 by
            // 400.
            const double f = std::min(std::max(height, kDisplayFloor) / static_cast<double>(sourceHeight),
                                      std::max(width, kDisplayFloor) / static_cast<double>(sourceWidth));
            CImage image(source, 0, 1);
            if (image.Resample2(static_cast<long>(f * sourceWidth), static_cast<long>(f * sourceHeight),
                                CImage::InterpolationArea) &&
                image.GetDIB() && image.GetDIB() != source) {
                // The detached copy belongs to the display entry, which owned records. If
                // resampling fails, the source itself is shown and stays the image's.
                shown = image.Detach();
                owned = 1;
            }
        }
        // Listed as lent before the clean-up below, so a release there marks the bitmap for its
        // last Return instead of freeing it under the caller.
        AddInUse(shown, owned ? nullptr : "GetforDisplay1");
    }
    if (index >= 0) {
        SDisplay& entry = m_aryDisplay[index];
        // The old scaled copy is released before its pointer is overwritten, otherwise it would
        // leak.
        DropDisplayBitmap(entry);
        entry.m_hDIB = shown;
        entry.m_hWnd = window;
        entry.m_bHidden = 0;
        entry.m_bOwned = owned;
    } else {
        SDisplay entry{shown, key, window, 0, owned};
        m_aryDisplay.Add(entry);
    }
    if (!shown)
        return EAttempt::Done;
    // Once a scaled copy exists, the plain base bitmap of a compressed image may be dropped right
    // away.
    TryToFreeMemory(0);
    *out = shown;
    return EAttempt::Done;
}

void* CCachedImage::GetforDisplay(const void* key, void* window, int width, int height)
{
    void* dib = nullptr;
    for (int attempt = 0;; ++attempt) {
        if (GetforDisplayInner(key, window, width, height, &dib) == EAttempt::Done)
            return dib;
        // Null after 51 busy tries means that nothing was lent. The lock is released between tries
        // so that the borrower can return its bitmap.
        if (attempt == kBusyRetries)
            return nullptr;
        Sleep(kBusySleepMs);
    }
}

void CCachedImage::RemoveDisplay(const void* key, void* /*window*/)
{
    WriteGuard guard(ImageLock());
    for (int i = m_aryDisplay.GetSize() - 1; i >= 0; --i)
        if (m_aryDisplay[i].m_pKey == key) {
            // The bitmap must be released before the entry goes, as RemoveAt does not free it.
            DropDisplayBitmap(m_aryDisplay[i]);
            m_aryDisplay.RemoveAt(i);
        }
}

void CCachedImage::Hide(const void* key, void* window)
{
    WriteGuard guard(ImageLock());
    for (int i = 0; i < m_aryDisplay.GetSize(); ++i) {
        SDisplay& entry = m_aryDisplay[i];
        if (entry.m_pKey != key || entry.m_hWnd != window)
            continue;
        // With its window cleared, the entry counts as unused and FreeHiddenDisplay will remove
        // it. Until then a scaled copy stays ready to be shown again under its key.
        entry.m_hWnd = nullptr;
        entry.m_bHidden = 1;
        // An unscaled entry lets go of the shared bitmap, so it no longer stands in the way of the
        // TryToFreeMemory call below.
        if (!entry.m_bOwned)
            entry.m_hDIB = nullptr;
    }
    TryToFreeMemory(0);
}

// ---- the collection ----

uint64_t CCachedImageUtil::CountMemoryUsed(CCachedImage* const* images, int count)
{
    uint64_t used = 0;
    // Each image is locked in turn, so the sum may mix moments when other threads are working on
    // the images.
    for (int i = 0; images && i < count; ++i)
        if (images[i])
            used += images[i]->GetMemoryUsed();
    return used;
}

void CCachedImageUtil::QuickSort(CCachedImage** images, int first, int last, int /*depth*/)
{
    if (!images || first >= last)
        return;
    // Stamps change under other threads' image locks: sort a snapshot, so the order is
    // consistent while it is made. The stamps usually come in ascending already, which an
    // O(n log n) sort handles without the quadratic case of a first-element pivot.
    std::vector<std::pair<int32_t, CCachedImage*>> stamped;
    stamped.reserve(static_cast<size_t>(last - first + 1));
    // The range includes last. Empty slots get stamp 0, and slots with equal stamps keep their
    // order in the stable sort.
    for (int i = first; i <= last; ++i)
        stamped.emplace_back(images[i] ? images[i]->GetLRUStamp() : 0, images[i]);
    std::stable_sort(stamped.begin(), stamped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = first; i <= last; ++i)
        images[i] = stamped[static_cast<size_t>(i - first)].second;
}

uint64_t CCachedImageUtil::MaintainCache(CCachedImage* const* images, int count, uint64_t target, signed char forced)
{
    std::vector<CCachedImage*> slots;
    for (int i = 0; images && i < count; ++i)
        if (images[i])
            slots.push_back(images[i]);
    // A forced run tries to move every image out regardless of the target, and answers 0 rather
    // than a byte count.
    if (forced) {
        for (CCachedImage* image : slots)
            image->SavingMemory(0);
        return 0;
    }
    if (slots.empty())
        return 0;
    QuickSort(slots.data(), 0, static_cast<int>(slots.size()) - 1, 0);
    uint64_t freed = 0, saved = 0;
    for (CCachedImage* image : slots) {
        freed += image->TryToFreeMemory(0);
        // The oldest images go first, and this pass stops on freed bytes alone; bytes written out
        // count from the next loop on.
        if (freed >= target)
            break;
        saved += image->SavingMemory(0);
    }
    // Hidden display copies are given up as a last step. With a target of 100, 30 freed and 50
    // saved leave 20 missing; if the oldest image yields 25, the sum is 105 and the rest keep
    // their copies.
    for (size_t i = 0; i < slots.size() && saved + freed < target; ++i)
        freed += slots[i]->TryToFreeMemory(1);
    return freed + saved;
}
