// Loading through image objects: files and bytes decoded into representations, each bitmap
// one buffer image, PDF pages drawn at the PDF resolution.
#include <cmath>
#include <cstring>

#include "ImageOperator/ImageOperator.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"
#include "platform/image/ImageCodecs.h"
#include "platform/image/ImageObject.h"
#include "platform/image/PdfRepresentation.h"
#include "platform/runloop/RefCounted.h"

using kv::image::BitmapRepresentation;
using kv::image::ImageObject;
using kv::image::PdfRepresentation;
using kv::image::ImageRepresentation;
using kv::image::RepresentationKind;

namespace {

// Loads files, byte buffers and image objects into the image buffer. The list and path entry
// points narrow down to one overload that walks an image's representations and passes each bitmap,
// or each drawn PDF page, to AddImage as a DIB. That overload reports a PDF through its isPDF
// argument, upon which the callers try the PDF reader first and draw the pages if it fails. The
// load type member is shared by these steps: it selects page drawing and decides how the load
// notice is raised.
constexpr long kGeneralFailure = 1;
constexpr long kNoMemory = 2;
constexpr long kDataOutOfRange = 10;
constexpr long kInvalidValue = -1034;
constexpr long kSomeFilesFailed = -2116;
// As the load type, this value makes the overloads for paths and bytes draw PDF pages straight
// away and holds back the load notice.
constexpr int kRenderPages = 4096;
// The largest page drawn, in pixels a side: bounds the memory a hostile page size can ask for.
constexpr double kMaxPagePixels = kv::image::kMaxDimension;

constexpr int kTIFF = 2;
constexpr int kPDF = 4;

// The type starts at -1, which is what callers see if the lookup leaves it unset.
short TypeByExtension(const char* path) {
    short type = -1;
    ImageTypeOfPath(path, &type);
    return type;
}

}  // namespace

void CImageOperator::OnBitmapAcquired(void* image, EnumTaskFrom from) {
    CTwainBase::OnBitmapAcquired(image, from);
    // The image is ours from here on: an image object goes with the add, a refused DIB is freed.
    bool object = IsNSImage(image);
    // Whether it is an image object has to be settled before the add, which releases such an
    // object; asking afterwards could send a dead object to GlobalFree.
    if (image != nullptr && !AddImage(image, from) && !object) GlobalFree(image);
}

// Ownership differs by kind: an image object is used up whether or not the add succeeds, while a
// refused DIB stays with the caller.
bool CImageOperator::AddImage(void* image, EnumTaskFrom from) {
    if (!IsNSImage(image)) return CMultiImageTWAIN::AddImage(image, from);
    void* dib = ConvertNSImageToDIBInner(image, 0, nullptr);
    // The DIB is a separate block, so the object can go before the result is even tested.
    static_cast<ImageObject*>(image)->Release();
    if (dib == nullptr) return false;
    if (CMultiImageTWAIN::AddImage(dib, from)) return true;
    GlobalFree(dib);
    return false;
}

bool CImageOperator::AddDIB(const void* bytes, unsigned length) {
    // Given a file header, the bytes are recognised as a BMP by the byte overload and take its BMP
    // branch. The caller keeps its own bytes.
    void* file = ConvertDIBToBitmap(bytes, length);
    if (file == nullptr) return false;
    bool loaded = OpenImage(static_cast<const unsigned char*>(file), static_cast<unsigned>(GlobalSize(file)), 1);
    GlobalFree(file);
    return loaded;
}

// isPDF works both ways: set on entry it asks for the pages to be drawn, and set on return it
// tells that a PDF was met. The image stays with the caller.
bool CImageOperator::OpenImage(void* image, signed char& isPDF, signed char reportPages) {
    kv::AutoreleasePool pool;
    if (!IsNSImage(image)) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    auto* source = static_cast<ImageObject*>(image);
    bool added = false;
    if (isPDF) {
        ImageRepresentation* first = source->FirstRepresentation();
        if (first == nullptr || first->Kind() != RepresentationKind::Pdf) {
            SetErrorCode(kGeneralFailure);
            return false;
        }
        auto* pdf = static_cast<PdfRepresentation*>(first);
        for (int page = 0; page < pdf->PageCount(); ++page) {
            // A pool for each page drops its temporary objects before the next one is drawn, so
            // they do not pile up over a long document.
            kv::AutoreleasePool pagePool;
            if (reportPages) ReportPage(pdf->PageCount(), page);
            // A page that cannot be selected is skipped and the rest still load.
            if (!pdf->SetCurrentPage(page)) continue;
            kv::image::PointRect bounds = pdf->Bounds();
            // Bounds are in points, 72 to the inch: 612 by 792 at 200 dpi gives 1700 by 2200
            // pixels.
            double w = std::round(bounds.width * m_fPDFResolution / 72.0);
            double h = std::round(bounds.height * m_fPDFResolution / 72.0);
            // Phrased as a negated test so that a NaN size fails too; it must come before the
            // casts to int.
            if (!(w >= 1 && h >= 1 && w <= kMaxPagePixels && h <= kMaxPagePixels)) {
                SetErrorCode(kNoMemory);
                // Pages already added stay, so the result can be true with an error code set.
                return added;
            }
            auto bitmap = pdf->Render(int(w), int(h));
            if (!bitmap) {
                SetErrorCode(kNoMemory);
                return added;
            }
            // Keeping the size in points lets the DIB's resolution come out right: 1700 pixels
            // over 612 points is 200 dpi.
            bitmap->SetSize(kv::image::PointSize{bounds.width, bounds.height});
            ImageObject* pageImage = ImageObject::WithRepresentation(bitmap);
            pageImage->SetCacheMode(kv::image::CacheMode::Never);
            // AddImage must stand on the left: the other way round, the first success would
            // short-circuit the later pages. It also releases pageImage.
            added = AddImage(pageImage, TaskFromDefault) || added;
        }
        return added;
    }
    const auto& representations = source->Representations();
    const int total = static_cast<int>(representations.size());
    for (int i = 0; i < total; ++i) {
        const auto& rep = representations[size_t(i)];
        if (rep->Kind() == RepresentationKind::Pdf) {
            // Ends the walk and tells the caller. Bitmaps found before the PDF have already been
            // added, and if one went in the callers do not go on to the PDF.
            isPDF = 1;
            break;
        }
        if (rep->Kind() != RepresentationKind::Bitmap) continue;
        if (reportPages) ReportPage(total, i);
        // Shares the caller's representation; samples are copied just when they are to be
        // inverted.
        std::shared_ptr<kv::image::ImageRepresentation> held = rep;
        // Set by the PDF codec around the decode of one page's image.
        const bool invert = m_bInvertGray || m_bInvertGrey;
        if (invert) {
            // Turned round in a copy: the caller's image keeps its own samples.
            held = rep->Copy();
            if (!held) {
                SetErrorCode(kNoMemory);
                return false;
            }
        }
        ImageObject* one = ImageObject::WithRepresentation(held);
        one->SetCacheMode(kv::image::CacheMode::Never);
        if (invert) InvertGray(one);
        added = AddImage(one, TaskFromDefault) || added;
    }
    return added;
}

bool CImageOperator::OpenImage(const char* path, bool raisePostLoad) {
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    kv::Ref<ImageObject> image = kv::Ref<ImageObject>::Adopt(ImageObject::FromFile(path));
    if (!image) {
        // A BMP the image decoder turns down gets a second try with the BMP reader; raisePostLoad
        // picks the variant.
        if (TypeByExtension(path) == ImageTypeBMP) return raisePostLoad ? OpenBMPFile(path) : OpenBMPFileInner(path);
        SetErrorCode(kNoMemory);
        // A file that cannot be read is reported like any other, so each file has its notice.
        if (raisePostLoad && m_nLoadType != kRenderPages)
            RaiseOnPostLoad(path, m_nLoadType == -1 ? TypeByExtension(path) : m_nLoadType);
        return false;
    }
    image->SetCacheMode(kv::image::CacheMode::Never);
    signed char isPDF = m_nLoadType == kRenderPages ? 1 : 0;
    bool loaded = OpenImage(image.get(), isPDF, 1);
    // The flag was clear on entry unless pages were asked for, so here it means that the walk met
    // a PDF and added nothing.
    if (!loaded && isPDF && m_nLoadType != kRenderPages) {
        // A PDF met among the representations: its image pages through the PDF job first,
        // which raises its own notification; the pages are drawn only when that fails.
        m_bHoldFailedPDFPostLoad = 1;
        bool decoded = OpenPDFFile(path, -1, m_fPDFResolution, m_nPDFConvertMode, m_pszPDFPassword, &m_PDFInfo);
        // Cleared straight after the call, so the hold covers this one PDF job and not later ones.
        m_bHoldFailedPDFPostLoad = 0;
        if (decoded) return true;
        // With isPDF now set, the same overload takes its page-drawing branch.
        loaded = OpenImage(image.get(), isPDF, 1);
    }
    if (raisePostLoad && m_nLoadType != kRenderPages)
        RaiseOnPostLoad(path, m_nLoadType == -1 ? TypeByExtension(path) : m_nLoadType);
    return loaded;
}

bool CImageOperator::OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) {
    if (bytes == nullptr || length == 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // BMP data goes to the BMP reader before any image object is made.
    if (CUtil::GetSupportedImageType(const_cast<unsigned char*>(bytes), length) == ImageTypeBMP)
        return LoadBMPFromBytesInner(length, bytes, TaskFromDefault);
    kv::Ref<ImageObject> image = kv::Ref<ImageObject>::Adopt(ImageObject::FromBytes(bytes, length));
    if (!image) {
        SetErrorCode(kNoMemory);
        return false;
    }
    image->SetCacheMode(kv::image::CacheMode::Never);
    signed char isPDF = m_nLoadType == kRenderPages ? 1 : 0;
    bool loaded = OpenImage(image.get(), isPDF, reportPages);
    if (!loaded && isPDF && m_nLoadType != kRenderPages) {
        // The engine's own password goes with the bytes: giving none would also clear it.
        m_bHoldFailedPDFPostLoad = 1;
        bool decoded = LoadPDFFromBytes(length, bytes, -1, &m_PDFInfo, m_fPDFResolution, m_nPDFConvertMode,
                                        m_pszPDFPassword, nullptr);
        m_bHoldFailedPDFPostLoad = 0;
        if (decoded) return true;
        // Second pass over the same image, this time drawing the pages because isPDF was set by
        // the first.
        loaded = OpenImage(image.get(), isPDF, reportPages);
    }
    return loaded;
}

bool CImageOperator::OpenImage(const std::vector<uint8_t>* data) {
    if (data == nullptr || data->empty()) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // The cast is there for calls that take a non-const pointer; the vector keeps ownership of the
    // bytes.
    auto* bytes = const_cast<unsigned char*>(data->data());
    const unsigned length = static_cast<unsigned>(data->size());
    // A PDF is read for its image pages alone; that answer stands.
    if (CUtil::GetSupportedImageType(bytes, length) == kPDF)
        return LoadPDFFromBytes(length, bytes, -1, &m_PDFInfo, m_fPDFResolution, m_nPDFConvertMode, m_pszPDFPassword,
                                nullptr);
    return OpenImage(bytes, length, 1);
}

// Loads the files in order and goes on after a failure. An empty list counts as success.
bool CImageOperator::LoadImages(CArray<SImageFileInfo, SImageFileInfo>& files) {
    int failed = 0;
    const int count = files.GetSize();
    for (int i = 0; i < count; ++i) {
        // Checked before each file: a full buffer ends the whole load, and what was added so far
        // stays.
        if (GetHowManyImages() >= GetMaxImages()) {
            SetErrorCode(kDataOutOfRange);
            return false;
        }
        OnOperateStatus("Loading...", -1);
        const char* path = files[i].m_szPath;
        // Restored after each file, so that a change made while opening one does not carry over to
        // the next.
        int kept = m_nLoadType;
        bool loaded = false;
        if (TypeByExtension(path) == kTIFF) {
            loaded = LoadImageWithDll(path);
            // Clears the code of the failed first try, so the general path below starts without
            // it.
            if (!loaded) SetErrorCode(0);
        }
        if (!loaded) loaded = OpenImage(path, true);
        m_nLoadType = kept;
        // A later success wipes the code of an earlier failure, which is why failures are counted.
        if (loaded) SetErrorCode(0);
        else ++failed;
    }
    // One failure among three files gives the partial-failure code; if all three fail, the last
    // file's own code is left standing.
    if (failed > 0 && failed < count) {
        SetErrorCode(kSomeFilesFailed);
        return false;
    }
    return failed == 0;
}

bool CImageOperator::LoadImages(const std::vector<std::string>& paths) {
    CArray<SImageFileInfo, SImageFileInfo> files;
    BuildImageFileInfoArray(paths, files);
    // Paths were given but none became an entry. An empty path list passes on and succeeds.
    if (files.GetSize() == 0 && !paths.empty()) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    return LoadImages(files);
}

bool CImageOperator::LoadImageOnMac(const char* path, int type) {
    CArray<SImageFileInfo, SImageFileInfo> files;
    // With the dialog on, the path argument is ignored, and a dialog that yields nothing returns
    // false with no code set here.
    if (m_bShowFileDialog) {
        if (!GetOpenedPathOnMac("", 0, nullptr, nullptr, 1, 0, 0, 5000, &files, 0)) return false;
    } else {
        if (path == nullptr) {
            SetErrorCode(kInvalidValue);
            return false;
        }
        std::string one = path;
        // Works on a copy, so the caller's string is unchanged: scans\a.tif becomes scans/a.tif.
        for (char& c : one)
            if (c == '\\') c = '/';
        if (!BuildImageFileInfoArray({one}, files)) {
            SetErrorCode(kInvalidValue);
            return false;
        }
        files[0].m_nType = static_cast<int16_t>(type);
    }
    // Set once the list is ready, so an early return leaves the old type. With -1 the load notice
    // goes by the file's extension.
    m_nLoadType = type;
    return LoadImages(files);
}
