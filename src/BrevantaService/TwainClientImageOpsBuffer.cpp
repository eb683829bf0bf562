// The client's buffer and viewer methods, which work in this process: the buffer's counts,
// limits and order, image facts and copies, the viewer's page mode and selection, and the
// selection list that saves, uploads and byte exports work on.
#include <cstring>

#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"
#include "Pub/MemoryBlocks.h"

using namespace image_ops;

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

}  // namespace

// Picks the images that selection-based saves and encodings work on: the viewer's selection in its
// position order, or the current image when nothing is selected. If position 0 holds image 3 and
// position 1 holds image 1, the list is {3, 1}; with no selection and image 2 current, it is {2}.
// With no selection and an empty buffer the list is empty.
std::vector<short> CTwainClient::GetSelectedIndexList() {
    std::vector<short> list;
    int selected = m_ImageViewer.GetSelectedImagesCount();
    if (selected > 0) {
        list.reserve(static_cast<std::size_t>(selected));
        for (int i = 0; i < selected; ++i) list.push_back(m_ImageViewer.GetSelectedImageIndex(static_cast<short>(i)));
    } else if (GetHowManyImages() > 0) {
        list.push_back(GetCurrentImageIndex());
    }
    return list;
}

// The buffer.

void CTwainClient::GetMaxImagesInBuffer(short* maximum) {
    // The error code is cleared before the work, so that a code found afterwards belongs to this
    // call and not to an earlier one.
    SetErrorCode(0);
    if (maximum) *maximum = GetMaxImages();
}

bool CTwainClient::SetMaxImagesInBuffer(short maximum) {
    SetErrorCode(0);
    bool ok = SetMaxImages(maximum);
    // The viewer takes the new limit only once the buffer has accepted it, so a refused value
    // changes neither.
    if (ok) m_ImageViewer.SetMaxImages(maximum);
    return ok;
}

void CTwainClient::GetHowManyImagesInBuffer(short* count) {
    SetErrorCode(0);
    if (count) *count = GetHowManyImages();
}

void CTwainClient::GetCurrentImageIndexInBuffer(short* index) {
    SetErrorCode(0);
    if (index) *index = GetCurrentImageIndex();
}

bool CTwainClient::SetCurrentImageIndexInBuffer(short index) {
    SetErrorCode(0);
    // The viewer is moved once, here, rather than by the buffer's change notification.
    m_bHoldViewerUpdate = 1;
    bool ok = SetCurrentImageIndex(index);
    if (ok) m_ImageViewer.SetCurrentImage(index);
    // Lowered whether or not the move worked: left at 1, the flag would go on holding back viewer
    // updates after this call.
    m_bHoldViewerUpdate = 0;
    return ok;
}

bool CTwainClient::RemoveAllImages() {
    SetErrorCode(0);
    // The base must be named here: an unqualified call would find this method again and recurse
    // without end.
    CMultiImageTWAIN::RemoveAllImages();
    return true;
}

void CTwainClient::RemoveImage(short index, signed char* out) {
    SetErrorCode(0);
    Answer(out, CMultiImageTWAIN::RemoveImage(index));
}

void CTwainClient::GetIfAppendImage(signed char* out) {
    SetErrorCode(0);
    Answer(out, GetIfAppend() != 0);
}

void CTwainClient::SetIfAppendImage(signed char append) {
    SetErrorCode(0);
    // The buffer gets exactly 1 or 0, whatever byte the caller passed.
    SetIfAppend(IsOne(append) ? 1 : 0);
}

void CTwainClient::SwitchImage(short first, short second, signed char* out) {
    SetErrorCode(0);
    Answer(out, CMultiImageTWAIN::SwitchImage(first, second));
}

void CTwainClient::MoveImage(short from, short to, signed char* out) {
    SetErrorCode(0);
    Answer(out, CMultiImageTWAIN::MoveImage(from, to));
}

void CTwainClient::GetBufferMemoryLimit(int* megabytes) {
    SetErrorCode(0);
    if (megabytes) *megabytes = static_cast<int>(GetImageCachingSizeLimit());
}

bool CTwainClient::SetBufferMemoryLimit(int megabytes) {
    SetErrorCode(0);
    return SetImageCachingSizeLimit(static_cast<unsigned>(megabytes));
}

void CTwainClient::GetImageBitDepth(short index, short* depth) {
    SetErrorCode(0);
    tagBITMAPINFOHEADER header{};
    // A missing header is no error here: the depth is then written as 0. Width and height below
    // follow the same rule.
    bool found = GetBitmapInfoHeader(index, &header);
    if (depth) *depth = found ? static_cast<short>(header.biBitCount) : 0;
}

void CTwainClient::GetImageWidth(short index, int* width) {
    SetErrorCode(0);
    tagBITMAPINFOHEADER header{};
    bool found = GetBitmapInfoHeader(index, &header);
    if (width) *width = found ? header.biWidth : 0;
}

void CTwainClient::GetImageHeight(short index, int* height) {
    SetErrorCode(0);
    tagBITMAPINFOHEADER header{};
    bool found = GetBitmapInfoHeader(index, &header);
    // The height is passed on as stored, sign included; in a BITMAPINFOHEADER a negative height
    // marks a top-down bitmap.
    if (height) *height = found ? header.biHeight : 0;
}

void CTwainClient::GetImageXResolution(short index, int* dpi) {
    SetErrorCode(0);
    int x = 0, y = 0;
    // Both values start at 0, so an image whose resolution GetDPI doesn't fill in is reported as
    // 0.
    GetDPI(index, x, y);
    if (dpi) *dpi = x;
}

void CTwainClient::GetImageYResolution(short index, int* dpi) {
    SetErrorCode(0);
    int x = 0, y = 0;
    GetDPI(index, x, y);
    if (dpi) *dpi = y;
}

// On entry *size is the buffer's capacity, on return the DIB's length. A null buffer asks for the
// length alone. If the DIB has 1000 bytes and the capacity is 800, nothing is copied, *size
// becomes 1000 and the answer is false, so the caller can retry with enough room.
bool CTwainClient::GetImageDIP(short index, unsigned char* buffer, unsigned* size) {
    SetErrorCode(0);
    if (!size) return false;
    unsigned capacity = *size;
    *size = 0;
    // Sized and copied from one borrowed version under the buffer lock: an image edited
    // between a size query and the copy must not overrun the caller's buffer.
    ReadGuard guard(&m_BufferLock);
    // An index outside the buffer, or an empty slot, counts as success with a size of 0; callers
    // must look at the size as well as the answer.
    if (index < 0 || index >= m_nImageCount || !m_ppCachedImage[index]) return true;
    CCachedImage* image = m_ppCachedImage[index];
    void* dib = image->GetLatest();
    unsigned long length = dib ? GlobalSize(dib) : 0;
    bool ok = true;
    // The caller's size has 32 bits, so a longer block is refused and not reported with a
    // truncated length.
    if (length > 0xFFFFFFFFul) {
        ok = false;
    } else {
        *size = static_cast<unsigned>(length);
        if (buffer && dib) {
            if (length <= capacity) {
                std::memcpy(buffer, GlobalLock(dib), length);
                GlobalUnlock(dib);
            } else {
                ok = false;
            }
        }
    }
    // Each GetLatest needs its Return, so the failing branches above set ok and fall through to
    // here, still under the lock.
    image->Return(dib, 1);
    return ok;
}

void* CTwainClient::GetPNGFile(short index, int mode, int width, int height) {
    SetErrorCode(0);
    return GetPng(index, mode, width, height);
}

// The viewer.

void CTwainClient::SetViewMode(short columns, short rows) {
    SetErrorCode(0);
    m_ImageViewer.SetPageMode(columns, rows);
}

void CTwainClient::GetViewMode(short* columns, short* rows) {
    SetErrorCode(0);
    m_ImageViewer.GetPageMode(columns, rows);
}

void CTwainClient::GetSelectedImagesCount(short* count) {
    SetErrorCode(0);
    if (count) *count = static_cast<short>(m_ImageViewer.GetSelectedImagesCount());
}

// A count out of range is clamped and still applied, but leaves kInvalidValue as the code. With 3
// images in the buffer, 5 selects 3 and -2 selects 0.
void CTwainClient::SetSelectedImagesCount(short count) {
    SetErrorCode(0);
    short images = GetHowManyImages();
    if (count < 0) {
        count = 0;
        SetErrorCode(kInvalidValue);
    } else if (count > images) {
        count = images;
        SetErrorCode(kInvalidValue);
    }
    if (m_ImageViewer.SetSelectedImagesCount(static_cast<unsigned>(count)) == 0) SetErrorCode(kInvalidValue);
}

void CTwainClient::GetSelectedImageIndex(short position, short* index) {
    SetErrorCode(0);
    if (index) *index = m_ImageViewer.GetSelectedImageIndex(position);
}

void CTwainClient::SetSelectedImageIndex(short position, short index, signed char* out) {
    SetErrorCode(0);
    // The viewer answers 0 for a position or index it refuses, which becomes kInvalidIndex for the
    // caller.
    bool ok = m_ImageViewer.SetSelectedImageIndex(position, index) != 0;
    if (!ok) SetErrorCode(kInvalidIndex);
    Answer(out, ok);
}

// Removes the selected images or, without a selection, the current one. With neither a selection
// nor an image there is nothing to do, and the answer is true.
void CTwainClient::RemoveAllSelectedImages(signed char* out) {
    m_bHoldViewerUpdate = 1;
    SetErrorCode(0);
    CArray<short, short> ordered;
    m_ImageViewer.GetSelectedImageIndexInOrder(&ordered);
    int selected = ordered.GetSize();
    bool ok = true;
    if (selected > 0) {
        // Highest first, so that each removal leaves the lower indexes where they were; an
        // index listed twice names one image, removed once.
        for (int i = selected - 1; i >= 0 && ok; --i) {
            // The list is in ascending order, so duplicates are neighbours. For {1, 3, 3} the loop
            // removes 3, skips the second 3 it meets, then removes 1.
            if (i + 1 < selected && ordered[i] == ordered[i + 1]) continue;
            ok = CMultiImageTWAIN::RemoveImage(ordered[i]);
        }
        // The removed images' indexes now name other images (or none): a selection kept
        // would let the next removal take images nobody chose.
        if (ok) m_ImageViewer.SetSelectedImagesCount(0);
    } else if (GetHowManyImages() > 0) {
        ok = CMultiImageTWAIN::RemoveImage(GetCurrentImageIndex());
    }
    m_bHoldViewerUpdate = 0;
    // Updates were held back during the loop, so one notification covers the whole batch. It has
    // to come after the flag is lowered.
    if (selected > 0) OnBitmapChanged(nullptr, 0);
    Answer(out, ok);
}
