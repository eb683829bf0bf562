/*
 * Keeps one image's base bitmap, its compressed form and its edit copy, and lends the bitmaps out
 * under the image's lock. A read borrow decodes the base bitmap if needed, lists it in
 * m_aryFullDIBInUse and raises m_nRef; Return takes both back and frees a bitmap that the image
 * let go of in the meantime. GetforEdit lends a copy of the base, Update installs the edited
 * result, and Save makes it the new base or Undo drops it. Compression and decoding are started
 * through m_pUtil, while SetEncodedResult and SetDecodedResult take in their results and then
 * release what is no longer needed.
 */
#include "MultiImageTWAIN/CachedImage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "MultiImageTWAIN/CachedImageLog.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"

// The order must follow EnumCachedImageFormat, since the constructor uses the format as index:
// CachedImageFormatTmp1 is 9 and picks ".1tmp". A format added to the enum needs an entry here and
// a wider range check there.
const char CachedImageExtension[15][16] = {
    ".none", ".mixed", ".fullmem", ".1zippedmem", ".3zippedmem", ".5zippedmem", ".7zippedmem", ".9zippedmem",
    ".dib",  ".1tmp",  ".3tmp",    ".5tmp",       ".7tmp",       ".9tmp",       ".png",
};

int CachedImageLevel(int format)
{
    switch (format) {
    case CachedImageFormatZippedMem3:
    case CachedImageFormatTmp3:
        return 3;
    case CachedImageFormatZippedMem5:
    case CachedImageFormatTmp5:
        return 5;
    case CachedImageFormatZippedMem7:
    case CachedImageFormatTmp7:
        return 7;
    case CachedImageFormatZippedMem9:
    case CachedImageFormatTmp9:
        return 9;
    default:
        return 1;
    }
}

namespace {

using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;

// The borrowing loop makes one first try and up to 50 more, with 20 ms between them, so a caller
// waits about one second before it gets null.
constexpr int kBusyRetries = 50;
constexpr unsigned kBusySleepMs = 20;

} // namespace

// The image takes over the DIB and frees it later. The format argument affects just the file
// name's ending; the image itself starts as CachedImageFormatFullMem, because the pixels are still
// plain in memory.
CCachedImage::CCachedImage(void* dib, int id, EnumCachedImageFormat format, const char* cacheFolder,
                           CCachedImageUtil* util)
    : m_BitmapInfoHeader(GetBitmapInfo(dib)), m_nOrgSize(dib ? GlobalSize(dib) : 0), m_hOrgDIB(dib),
      m_hZippedMem(nullptr), m_hEditDIB(nullptr), m_bFetched(0), m_nImageId(id), m_nRef(0),
      m_nLRUStamp(util ? util->NextStamp() : 0), m_eFormat(CachedImageFormatFullMem),
      m_eRequestedFormat(CachedImageFormatFullMem), m_szCacheFile{}, m_pUtil(util), m_placeholder{},
      m_bHadPlaceholder(0)
{
    _SYSTEMTIME now;
    CUtil::GetLocalTime(&now);
    // A format outside the table falls back to entry 0, so the index below stays within its 15
    // entries.
    const int ending = format >= 0 && format < 15 ? format : 0;
    const int length = std::snprintf(m_szCacheFile, sizeof m_szCacheFile, "%s%04d%02d%02d%02d%02d%03d_%d%s", cacheFolder ? cacheFolder : "",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, id, CachedImageExtension[ending]);
    // A cut name could be another image's: such an image gets no file and stays in memory.
    if (length < 0 || static_cast<size_t>(length) >= sizeof m_szCacheFile)
        m_szCacheFile[0] = 0;
}

CCachedImage::~CCachedImage()
{
    // Done before the image lock is taken, because the editing mutex comes first in the lock
    // order. GetforEdit on another thread can then no longer pick this image as the previous one.
    if (m_pUtil)
        m_pUtil->ForgetEditingImage(this);
    {
        WriteGuard guard(ImageLock());
        for (int i = 0; i < m_aryDisplay.GetSize(); ++i)
            if (m_aryDisplay[i].m_bOwned && m_aryDisplay[i].m_hDIB)
                GlobalFree(m_aryDisplay[i].m_hDIB);
        m_aryDisplay.SetSize(0);
        // Bitmaps the image already let go of wait in the list for their last Return.
        for (int i = 0; i < m_aryFullDIBInUse.GetSize(); ++i) {
            SFullDIB& entry = m_aryFullDIBInUse[i];
            // An unmarked entry is skipped because a display entry or one of the fields below
            // still owns its bitmap; freeing it here too would free it twice.
            if (entry.m_bFreeOnReturn && entry.m_hDIB)
                GlobalFree(entry.m_hDIB);
        }
        m_aryFullDIBInUse.SetSize(0);
        if (m_hOrgDIB)
            GlobalFree(m_hOrgDIB);
        // Both fields may hold the same handle, which must be freed once.
        if (m_hEditDIB && m_hEditDIB != m_hOrgDIB)
            GlobalFree(m_hEditDIB);
        if (m_hZippedMem)
            GlobalFree(m_hZippedMem);
        m_hOrgDIB = m_hEditDIB = m_hZippedMem = nullptr;
    }
    // The file is removed just when the image's format says its pixels live there.
    if (m_pUtil && IsCacheFileFormat(m_eFormat))
        m_pUtil->DeleteFileAndDir(m_szCacheFile);
}

CReaderWriterLock* CCachedImage::ImageLock() const
{
    // Methods call one another while they hold this lock, as SetDecodedResult does with
    // TryToFreeMemory, so it has to let the owning thread enter again.
    return m_pUtil ? m_pUtil->GetReaderWriterLock(m_nImageId) : nullptr;
}

void CCachedImage::Encode(EnumCachedImageFormat format)
{
    WriteGuard guard(ImageLock());
    // The base bitmap is what gets encoded; a pending edit is not part of it until Save.
    if (m_pUtil)
        m_pUtil->EncodeImage(this, m_hOrgDIB, m_szCacheFile, format, nullptr, 0);
}

// ---- headers and sizes ----

tagBITMAPINFOHEADER CCachedImage::GetBitmapInfo(void* dib)
{
    tagBITMAPINFOHEADER header{};
    // A null or too small block gives an all-zero header. A biSize of 0 is therefore the sign of a
    // worker placeholder, whose four bytes cannot hold a header; GetforReadOnlyInner and
    // SavingMemory test for it.
    if (!dib || GlobalSize(dib) < sizeof header)
        return header;
    std::memcpy(&header, GlobalLock(dib), sizeof header);
    GlobalUnlock(dib);
    return header;
}

tagBITMAPINFOHEADER CCachedImage::GetInfo() const
{
    // The stored header answers even while the base bitmap is compressed and not in memory, so no
    // decoding is needed here.
    return m_hEditDIB ? GetBitmapInfo(m_hEditDIB) : m_BitmapInfoHeader;
}

int64_t CCachedImage::GetDIBSize(const tagBITMAPINFOHEADER& header)
{
    if (header.biSize == 0)
        return 0;
    // A negative height marks a top-down bitmap. It is widened before the sign changes, since the
    // smallest 32-bit value has no positive counterpart in 32 bits.
    const int64_t height = header.biHeight < 0 ? -static_cast<int64_t>(header.biHeight) : header.biHeight;
    // Rows are padded to four bytes: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 gives 8
    // words, so 32 bytes a row and 160 bytes for 5 rows. The header and colour table are not
    // counted.
    return (static_cast<int64_t>(header.biBitCount) * header.biWidth + 31) / 32 * 4 * height;
}

int64_t CCachedImage::GetDIBSize()
{
    return GetDIBSize(m_BitmapInfoHeader);
}

int64_t CCachedImage::GetDIBSize(void* dib)
{
    return GetDIBSize(GetBitmapInfo(dib));
}

void CCachedImage::RefreshHeader()
{
    // Needed when the base bitmap is replaced by a different one. A decode result skips it, so the
    // header and the size that DecodeFullDIB passes on stay those of the bitmap that was
    // compressed.
    m_BitmapInfoHeader = GetBitmapInfo(m_hOrgDIB);
    m_nOrgSize = m_hOrgDIB ? GlobalSize(m_hOrgDIB) : 0;
}

// ---- the in-use list ----

int CCachedImage::FindInUse(void* dib) const
{
    // Null is never found, so the in-use tests on an absent base or edit copy answer false.
    if (!dib)
        return -1;
    for (int i = 0; i < m_aryFullDIBInUse.GetSize(); ++i)
        if (m_aryFullDIBInUse[i].m_hDIB == dib)
            return i;
    return -1;
}

bool CCachedImage::IsInUse(void* dib) const
{
    return FindInUse(dib) >= 0;
}

bool CCachedImage::HasLentBitmaps()
{
    WriteGuard guard(ImageLock());
    return m_aryFullDIBInUse.GetSize() > 0;
}

void CCachedImage::AddInUse(void* dib, const char* tag)
{
    // One entry stands for each handle. A second loan raises its count, so the bitmap stays listed
    // until as many loans have ended.
    const int i = FindInUse(dib);
    if (i >= 0) {
        ++m_aryFullDIBInUse[i].m_nUseCount;
    } else {
        SFullDIB entry{dib, 0, 1};
        m_aryFullDIBInUse.Add(entry);
    }
    if (tag)
        CacheLog("(%s)Image add, dib=%lx, org=%lx, edit=%lx. %u\r\n", tag, Hex(dib), Hex(m_hOrgDIB), Hex(m_hEditDIB),
                 GetCurrentThreadId());
}

void CCachedImage::ReleaseBitmap(void* dib)
{
    if (!dib)
        return;
    // A display entry that showed the bitmap itself must not keep pointing at it.
    for (int i = 0; i < m_aryDisplay.GetSize(); ++i)
        if (!m_aryDisplay[i].m_bOwned && m_aryDisplay[i].m_hDIB == dib)
            m_aryDisplay[i].m_hDIB = nullptr;
    // While the bitmap is lent, the list entry becomes its owner and Return frees it. The caller
    // holds the image lock and must clear its own pointer afterwards, as FreeOrgMem and
    // FreeEditMem do.
    const int i = FindInUse(dib);
    if (i >= 0)
        m_aryFullDIBInUse[i].m_bFreeOnReturn = 1;
    else
        GlobalFree(dib);
}

void CCachedImage::FreeOrgMem()
{
    if (!m_hOrgDIB)
        return;
    if (IsInUse(m_hOrgDIB))
        CacheLog("Org Image is in use, don't free now %lx.\r\n", Hex(m_hOrgDIB));
    else
        CacheLog("Org Image free %lx.\r\n", Hex(m_hOrgDIB));
    ReleaseBitmap(m_hOrgDIB);
    // Cleared even when the bitmap is still lent: Return finds it through the in-use list, and the
    // image is free to take a new base bitmap.
    m_hOrgDIB = nullptr;
}

void CCachedImage::FreeEditMem()
{
    if (!m_hEditDIB)
        return;
    if (IsInUse(m_hEditDIB))
        CacheLog("Edit Image is in use, don't free now %lx. %u\r\n", Hex(m_hEditDIB), GetCurrentThreadId());
    else
        CacheLog("edit Image free %lx. %u\r\n", Hex(m_hEditDIB), GetCurrentThreadId());
    ReleaseBitmap(m_hEditDIB);
    m_hEditDIB = nullptr;
}

// ---- decoding and results ----

void CCachedImage::DecodeFullDIB()
{
    if (!m_pUtil)
        return;
    // A stream in memory is preferred; without one the argument is the cache file's path, and the
    // format passed along tells the two apart. Nothing is returned, so callers look at m_hOrgDIB
    // afterwards.
    const void* data = m_hZippedMem ? m_hZippedMem : static_cast<const void*>(m_szCacheFile);
    m_pUtil->DecodeImage(this, data, m_nOrgSize, m_eFormat, 0);
}

int CCachedImage::SetEncodedResult(void* block, uint64_t size, signed char succeeded)
{
    WriteGuard guard(ImageLock());
    CacheLog("SetEncodedResult id=%d mem=%lx size=%llu succeed=%d f=%d cancel=%d\r\n", m_nImageId, Hex(block),
             static_cast<unsigned long long>(size), succeeded, m_eRequestedFormat, 0);
    // A block is a compressed stream that the image now owns. Without a block, success means the
    // pixels went to the cache file. On failure m_eFormat stays as it was, so the plain bitmap
    // still counts as the place where the pixels live.
    if (block) {
        if (m_hZippedMem && m_hZippedMem != block)
            GlobalFree(m_hZippedMem);
        m_hZippedMem = block;
        m_eFormat = m_eRequestedFormat;
    } else if (succeeded) {
        m_eFormat = m_eRequestedFormat;
    }
    // With the format now a compressed one, this drops the plain bitmap unless a reference or a
    // visible display holds it.
    TryToFreeMemory(0);
    return 1;
}

int CCachedImage::SetDecodedResult(void* dib, uint64_t size)
{
    WriteGuard guard(ImageLock());
    CacheLog("SetDecodedResult id=%d mem=%lx size=%llu\r\n", m_nImageId, Hex(dib), static_cast<unsigned long long>(size));
    // If the same handle comes back, releasing it first would free the bitmap that is about to be
    // installed.
    if (dib != m_hOrgDIB)
        FreeOrgMem();
    m_hOrgDIB = dib;
    TryToFreeMemory(0);
    return 1;
}

// ---- borrowing ----

CCachedImage::EAttempt CCachedImage::GetforReadOnlyInner(void** out)
{
    WriteGuard guard(ImageLock());
    *out = nullptr;
    // A second reader is turned away as well, because the steps below may commit or drop the edit
    // copy and replace the base bitmap. Busy returns before m_nRef is raised, so a retry adds no
    // extra count.
    if (IsInUse(m_hOrgDIB) || IsInUse(m_hEditDIB))
        return EAttempt::Busy;
    m_nLRUStamp = m_pUtil ? m_pUtil->NextStamp() : 0;
    // Raised before decoding: SetDecodedResult ends in TryToFreeMemory, which would drop the fresh
    // base bitmap of a compressed image that has no references.
    ++m_nRef;
    // A pending edit is settled first, so the caller gets the base bitmap as it stands after that
    // commit or undo.
    SaveEditAuto();
    if (!m_hOrgDIB)
        DecodeFullDIB();
    if (m_hOrgDIB && m_BitmapInfoHeader.biSize == 0) {
        // A worker placeholder: its four bytes name the image whose pixels the service holds.
        m_bFetched = 1;
        void* fetched = m_pUtil ? m_pUtil->GetBuffer()->GetInputDIB(m_hOrgDIB) : nullptr;
        // The placeholder stays in place, so a later read can try to fetch again.
        if (!fetched)
            return EAttempt::Done;
        // The four bytes must be copied before the block is freed, since RestorePlaceholder
        // rebuilds the placeholder from them.
        if (GlobalSize(m_hOrgDIB) == sizeof m_placeholder) {
            std::memcpy(m_placeholder, GlobalLock(m_hOrgDIB), sizeof m_placeholder);
            GlobalUnlock(m_hOrgDIB);
            m_bHadPlaceholder = 1;
        }
        GlobalFree(m_hOrgDIB);
        m_hOrgDIB = fetched;
        // The header now has a non-zero biSize, which keeps the next read from fetching again.
        RefreshHeader();
    }
    if (!m_hOrgDIB)
        return EAttempt::Done;
    AddInUse(m_hOrgDIB, "GetforReadOnly");
    *out = m_hOrgDIB;
    return EAttempt::Done;
}

void* CCachedImage::GetforReadOnly()
{
    void* dib = nullptr;
    for (int attempt = 0;; ++attempt) {
        if (GetforReadOnlyInner(&dib) == EAttempt::Done)
            return dib;
        if (attempt == kBusyRetries)
            break;
        // The image lock is free during the sleep, so the current borrower can get in with its
        // Return.
        Sleep(kBusySleepMs);
    }
    // Counted like every other answer, so the one Return that each borrower makes balances it.
    WriteGuard guard(ImageLock());
    ++m_nRef;
    return nullptr;
}

void* CCachedImage::GetLatest()
{
    {
        WriteGuard guard(ImageLock());
        // The edit copy is lent as it is, neither committed nor refused when already lent; its use
        // count just goes up.
        if (m_hEditDIB) {
            ++m_nRef;
            AddInUse(m_hEditDIB, "GetLatest");
            return m_hEditDIB;
        }
    }
    // Called after the guard's scope has ended. Its retry loop sleeps, and a lock held here would
    // keep out the Return it waits for.
    return GetforReadOnly();
}

void* CCachedImage::NewEditCopy()
{
    if (!m_hOrgDIB)
        return nullptr;
    const unsigned long size = GlobalSize(m_hOrgDIB);
    void* copy = GlobalAlloc(0, size);
    if (!copy)
        return nullptr;
    std::memcpy(copy, GlobalLock(m_hOrgDIB), size);
    GlobalUnlock(m_hOrgDIB);
    return copy;
}

void* CCachedImage::GetforEdit()
{
    {
        WriteGuard guard(ImageLock());
        // Tested before the editing pointer moves, so a refused call does not settle another
        // image's edit.
        if (IsInUse(m_hEditDIB))
            return nullptr;
    }
    if (m_pUtil) {
        // The previous image's edit is committed without this image's lock held: two threads
        // editing images of different locks would otherwise each wait for the other's lock.
        std::lock_guard<std::recursive_mutex> editing(m_pUtil->m_editingMutex);
        CCachedImage* previous = m_pUtil->m_pEditingImage;
        m_pUtil->m_pEditingImage = this;
        if (previous && previous != this) {
            // Has no effect while the previous edit copy is lent, because Save and Undo both leave
            // a lent copy alone.
            previous->SaveEditAuto();
            previous->SavingMemory(0);
        }
    }
    WriteGuard guard(ImageLock());
    // Tested again, since another thread may have borrowed the edit copy while the lock was free.
    if (IsInUse(m_hEditDIB))
        return nullptr;
    m_nLRUStamp = m_pUtil ? m_pUtil->NextStamp() : 0;
    if (m_hEditDIB) {
        AddInUse(m_hEditDIB, "GetforEdit0");
        return m_hEditDIB;
    }
    // A temporary reference that keeps a decoded base bitmap alive until it is copied. It is
    // dropped below, so the edit copy is held through the in-use list alone.
    ++m_nRef;
    if (!m_hOrgDIB)
        DecodeFullDIB();
    m_hEditDIB = NewEditCopy();
    if (m_hEditDIB)
        AddInUse(m_hEditDIB, "GetforEdit1");
    if (m_nRef > 0)
        --m_nRef;
    return m_hEditDIB;
}

void CCachedImage::Return(void* dib, signed char tryFree)
{
    WriteGuard guard(ImageLock());
    // Lowered even for a null or unknown handle, which balances a read borrow that answered null.
    if (m_nRef > 0)
        --m_nRef;
    const int i = FindInUse(dib);
    if (i >= 0) {
        SFullDIB& entry = m_aryFullDIBInUse[i];
        --entry.m_nUseCount;
        CacheLog("(%s)Image return, dib=%lx, org=%lx, edit=%lx. %u, %d\r\n", "Return", Hex(dib), Hex(m_hOrgDIB),
                 Hex(m_hEditDIB), GetCurrentThreadId(), entry.m_nUseCount);
        if (entry.m_nUseCount <= 0) {
            // Read before RemoveAt, after which the reference to the entry is no longer valid.
            const bool free = entry.m_bFreeOnReturn != 0;
            m_aryFullDIBInUse.RemoveAt(i);
            CacheLog("(%s)Image is not in use, can free now %lx, org=%lx, edit=%lx.\r\n", "Return", Hex(dib),
                     Hex(m_hOrgDIB), Hex(m_hEditDIB));
            if (free)
                GlobalFree(dib);
        }
    }
    // With tryFree 0 a decoded base bitmap stays in memory for the next borrower instead of being
    // decoded anew.
    if (tryFree)
        TryToFreeMemory(0);
}

void CCachedImage::Lock()
{
    WriteGuard guard(ImageLock());
    // This is a count, not a held lock: it keeps TryToFreeMemory and SavingMemory from taking the
    // base bitmap away, while other threads can still use the image.
    ++m_nRef;
}

void CCachedImage::Unlock()
{
    WriteGuard guard(ImageLock());
    if (m_nRef > 0)
        --m_nRef;
}

CCachedImage* CCachedImage::GetRef()
{
    Lock();
    return this;
}

int CCachedImage::GetRefCount()
{
    WriteGuard guard(ImageLock());
    return m_nRef;
}

void CCachedImage::AddReaderLock()
{
    CReaderWriterLock* lock = ImageLock();
    // Takes the writer lock despite the name, trying until it succeeds. Each call needs a
    // RemoveReaderLock; without a util both do nothing.
    while (lock && !lock->AcquireWriterLock(INFINITE_WAIT))
        Sleep(1);
}

void CCachedImage::RemoveReaderLock()
{
    if (CReaderWriterLock* lock = ImageLock())
        lock->ReleaseWriterLock();
}

// ---- editing ----

bool CCachedImage::Update(void* dib)
{
    if (!dib)
        return false;
    WriteGuard guard(ImageLock());
    // Ends one loan of the current edit copy, as Return would, but leaves m_nRef alone because
    // GetforEdit does not leave it raised.
    const int i = FindInUse(m_hEditDIB);
    if (i >= 0) {
        SFullDIB& entry = m_aryFullDIBInUse[i];
        --entry.m_nUseCount;
        CacheLog("(%s)Image update, dib=%lx, org=%lx, edit=%lx. %u, %d\r\n", "Update", Hex(dib), Hex(m_hOrgDIB),
                 Hex(m_hEditDIB), GetCurrentThreadId(), entry.m_nUseCount);
        if (entry.m_nUseCount <= 0)
            m_aryFullDIBInUse.RemoveAt(i);
    }
    // A new handle becomes the image's property and replaces the edit copy. A handle the image
    // already holds was edited in place, so nothing changes owner.
    if (dib != m_hOrgDIB && dib != m_hEditDIB) {
        FreeEditMem();
        m_hEditDIB = dib;
        FreeDisplay();
    }
    return true;
}

void CCachedImage::Save()
{
    WriteGuard guard(ImageLock());
    if (!m_hEditDIB || IsInUse(m_hEditDIB))
        return;
    FreeOrgMem();
    // The stream and the cache file hold the pixels from before the edit. With a compressed format
    // left here, TryToFreeMemory could drop the new base and a later decode would bring the old
    // pixels back.
    m_eFormat = CachedImageFormatFullMem;
    m_hOrgDIB = m_hEditDIB;
    m_hEditDIB = nullptr;
    RefreshHeader();
    // The committed bitmap is the page's own now, no longer a copy fetched for a placeholder.
    m_bFetched = 0;
    m_bHadPlaceholder = 0;
    if (m_hZippedMem) {
        GlobalFree(m_hZippedMem);
        m_hZippedMem = nullptr;
    }
    FreeDisplay();
}

void CCachedImage::Undo()
{
    WriteGuard guard(ImageLock());
    if (!m_hEditDIB || IsInUse(m_hEditDIB))
        return;
    // The base bitmap and its format are untouched, so dropping the edit copy and the displays
    // made from it is enough.
    FreeEditMem();
    FreeDisplay();
}

void CCachedImage::SaveEditAuto()
{
    // With m_bCanUndo set an unsaved edit is discarded, otherwise it is committed. Callers that
    // want to keep an edit under that setting must call Save first.
    if (m_pUtil && m_pUtil->m_bCanUndo)
        Undo();
    else
        Save();
}
