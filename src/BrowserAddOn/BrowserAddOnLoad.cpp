// Loading front ends that refresh the viewer once per load, the drawn pages of a PDF, and the
// auto-crop of acquired images.
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <memory>
#include <new>

#include "Broker/Broker.h"
#include "ImageEditor/Image.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr long kOutOfRange = 10;
constexpr long kUnknownExtension = -1110;

enum EPageKind { PageDIB = 0, PageJPEG = 1, PageBMP = 2, PageTIFF = 3, PagePNG = 4 };

} // namespace

bool CBrowserAddOnBase::LoadImage(const char* path, int type) {
    SetErrorCode(0);
    m_bHoldViewerUpdate = 1;
    short before = GetHowManyImages();
    bool loaded = CImageOperator::LoadImage(path, type, m_fPDFResolution, m_nPDFConvertMode, m_pszPDFPassword);
    m_bHoldViewerUpdate = 0;
    // The refresh must not change what the load reported.
    int32_t code = m_nErrorCode;
    if (loaded || GetHowManyImages() > before) OnBitmapChanged(nullptr, 0);
    m_nErrorCode = code;
    return loaded;
}

bool CBrowserAddOnBase::ConvertPDFToImage(const char* path, float resolution) {
    SetErrorCode(0);
    m_bHoldViewerUpdate = 1;
    char noPassword[1] = {0};
    bool converted = CImageOperator::ConvertPDFToImage(path, -1, resolution, 1, noPassword);
    m_bHoldViewerUpdate = 0;
    int32_t code = m_nErrorCode;
    if (converted) OnBitmapChanged(nullptr, 0);
    m_nErrorCode = code;
    return converted;
}

void CBrowserAddOnBase::LoadPdfPageImage(const unsigned char* bytes, int64_t length, int dataKind, int rotation,
                                         int width, int height) {
    // A page of kind 0 is a block handed to this call; it is taken or freed here.
    void* block = dataKind == PageDIB ? const_cast<unsigned char*>(bytes) : nullptr;
    std::unique_ptr<CBrowserAddOnBase> page(new (std::nothrow) CBrowserAddOnBase(nullptr, BrowserAddOnWorker));
    if (!page) {
        if (block) GlobalFree(block);
        SetErrorCode(2);
        return;
    }
    bool decoded = false;
    unsigned size = length > 0 && length <= 0xFFFFFFFF ? static_cast<unsigned>(length) : 0;
    switch (dataKind) {
    case PageDIB:
        decoded = block && page->CImageOperator::AddImage(block, TaskFromDefault);
        if (!decoded && block) GlobalFree(block);
        break;
    case PageJPEG:
        decoded = page->LoadJPEGFromBytes(size, bytes, TaskFromDefault, nullptr);
        break;
    case PageBMP:
        decoded = page->LoadBMPFromBytes(size, bytes, TaskFromDefault, nullptr);
        break;
    case PageTIFF:
        decoded = page->LoadTIFFFromBytes(size, bytes, -1, TaskFromDefault, nullptr);
        break;
    case PagePNG:
        decoded = page->LoadPNGFromBytes(size, bytes, TaskFromDefault, nullptr);
        break;
    default:
        page->SetErrorCode(kUnknownExtension);
        break;
    }
    if (decoded && page->GetHowManyImages() < 1) decoded = false;
    if (decoded && width != 0 && height != 0) {
        tagBITMAPINFOHEADER header{};
        decoded = page->GetBitmapInfoHeader(0, &header);
        if (decoded) {
            unsigned pixelsWide = static_cast<unsigned>(header.biWidth < 0 ? -header.biWidth : header.biWidth);
            unsigned pixelsHigh = static_cast<unsigned>(header.biHeight < 0 ? -header.biHeight : header.biHeight);
            int x = static_cast<int>(pixelsWide * 72u / static_cast<unsigned>(width));
            int y = static_cast<int>(pixelsHigh * 72u / static_cast<unsigned>(height));
            decoded = page->SetDPI(0, x, y, 0, 0);
        }
    }
    if (decoded && rotation != 0) decoded = page->RotateEx(0, static_cast<float>(rotation), 1, 0);
    if (!decoded) {
        SetErrorCode(page->m_nErrorCode);
        return;
    }

    void* dib = nullptr;
    if (CCachedImage* image = page->GetCachedImage(0)) {
        void* latest = image->GetLatest();
        if (latest) dib = ConvertNSImageToDIB(latest);
        image->Return(latest, 0);
    }
    page->RemoveAllImages();
    if (!dib) {
        SetErrorCode(0);
        return;
    }
    AddDIB(dib, static_cast<unsigned>(GlobalSize(dib)));
    GlobalFree(dib);
}

void* CBrowserAddOnBase::ProcessImage(void* bitmap, EnumTaskFrom) {
    if (!bitmap || m_nAutoCropMethod != 1) return bitmap;
    // The worker's images are cropped when the service side adds them.
    if (m_pBroker && !m_pBroker->CheckCanRunInProcess(0)) return bitmap;
    int32_t code = m_nErrorCode;
    // The content is found on one copy (the search changes its pixels) and cut from another.
    CImage probe(ConvertNSImageToDIB(bitmap), 0, 0);
    tagRECT content{};
    bool found = probe.AutoCrop(m_nBlankImageThreshold, &content);
    void* cropped = nullptr;
    if (found) {
        CImage page(ConvertNSImageToDIB(bitmap), 0, 0);
        if (page.Crop(content)) cropped = page.Detach();
    }
    m_nErrorCode = code;
    // The cropped bitmap goes back as a DIB, the form the buffer stores; the buffer frees the
    // one it was given.
    return cropped ? cropped : bitmap;
}

void CBrowserAddOnBase::SetAutoCropMethod(int method) {
    SetErrorCode(0);
    if (method != 0 && method != 1) {
        SetErrorCode(kOutOfRange);
        return;
    }
    m_nAutoCropMethod = method;
}
