// Saving buffer images by the save type: BMP and GIF files written whole to a temporary file
// and renamed, JPEG and PNG through the codecs, TIFF pages and PDF documents in memory or on
// disk.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "ImageOperator/ImageOperator.h"
#include "MiniJPEG/MiniJpeg.h"
#include "PDFLib/PDFImageBuffer.h"
#include "PNGLib/PNG.h"
#include "Pub/MemoryBlocks.h"
#include "TIFFLib/Tiff.h"
#include "platform/image/ImageCodecs.h"
#include "platform/image/ImageObject.h"
#include "platform/runloop/RefCounted.h"

using kv::image::ImageObject;

namespace {

// Codes this file sets when it finds the failure itself, or when a codec's own code has no
// counterpart: kWriteError stands in for saves to disk and kNoMemory for saves to memory.
constexpr long kNoMemory = 2;
constexpr long kWriteError = 22;
constexpr long kInvalidIndex = -1033;
constexpr long kInvalidValue = -1034;
constexpr long kNotSupported = -1111;

// A path that starts with "~/" names a file of the home folder.
std::string ExpandHome(const char* path) {
    // A lone "~" or a leading "~/" is expanded, while "~other/a.bmp" passes through unchanged.
    // With HOME set to /home/u, "~/a.bmp" becomes "/home/u/a.bmp", as path + 1 keeps the slash.
    // The path must not be null.
    if (path[0] == '~' && (path[1] == '/' || path[1] == '\0')) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && home[0] != '\0') return std::string(home) + (path + 1);
    }
    return path;
}

// Writes the bytes whole beside the target and renames them over it, so that a failed write
// leaves no file (and no part of one) behind.
bool WriteFileWhole(const std::string& path, const void* bytes, size_t length) {
    static std::atomic<unsigned> counter{0};
    // The process id and the counter keep two saves to one target from sharing a temporary name.
    // The temporary file lies in the target's own folder because rename does not work across file
    // systems.
    std::string temp = path + ".kvtmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    // O_EXCL makes open fail when the name is already there, so the early return must not unlink:
    // that file belongs to somebody else.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // A write may take fewer bytes than asked: of 10000 bytes with 4096 taken, the next round
        // starts at offset 4096 and asks for 5904.
        ssize_t n = write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // close stands first so that the descriptor is closed even after a failed write, and an error
    // that only shows at close still stops the rename.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Keeps a failure from being recorded as 0, which reads as success: Mapped(0, 22) gives 22 and
// Mapped(5, 22) gives 5.
long Mapped(long code, long fallback) { return code != 0 ? code : fallback; }

// The image at the index under a read guard, its DIB lent while the guard lives; null, with
// the engine's code set, when there is no image or its DIB cannot be had.
std::unique_ptr<CCachedImageforRead> ReadImage(CImageOperator& engine, short index) {
    CCachedImage* image = engine.GetCachedImage(index);
    if (image == nullptr) {
        engine.SetErrorCode(kInvalidIndex);
        return nullptr;
    }
    auto read = std::make_unique<CCachedImageforRead>(image, 0);
    // The check for an earlier code below works because the callers clear the code before they
    // start; a stale one would hide this failure.
    if (read->GetDIB() == nullptr) {
        // A worker's placeholder that the service could not fill has said why already.
        if (engine.m_nErrorCode == 0) engine.SetErrorCode(kNoMemory);
        return nullptr;
    }
    return read;
}

}  // namespace

// Writes the block's bytes as they are, whatever the save type, and leaves the block to the
// caller. The last parameter is ignored. The error code is not cleared on entry, so a success
// keeps the code that was set before.
bool CImageOperator::SaveImage(void* block, const char* path, signed char) {
    if (block == nullptr || path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    unsigned long size = GlobalSize(block);
    const void* bytes = GlobalLock(block);
    bool ok = bytes != nullptr && WriteFileWhole(ExpandHome(path), bytes, size);
    GlobalUnlock(block);
    if (!ok) SetErrorCode(kWriteError);
    return ok;
}

// Saves one image to a file in the format m_nSaveType picks. The type is checked before the image
// is fetched, and TIFF and PDF are refused here. The read guard lives until the return, so the DIB
// stays usable through the whole encoding.
bool CImageOperator::SaveImage(const char* path, short index) {
    SetErrorCode(0);
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    if (m_nSaveType != ImageTypeBMP && m_nSaveType != ImageTypeJPEG && m_nSaveType != ImageTypePNG &&
        m_nSaveType != ImageTypeGIF) {
        SetErrorCode(kNotSupported);
        return false;
    }
    auto read = ReadImage(*this, index);
    if (!read) return false;
    void* dib = read->GetDIB();
    // The check above lets four types through, so the default case is GIF.
    switch (m_nSaveType) {
    case ImageTypeBMP: {
        // The converted file is a separate block, freed here whether or not the write succeeds.
        void* file = ConvertNSImageToBmpFile(dib);
        if (file == nullptr) return false;
        bool ok = SaveImage(file, path, 1);
        GlobalFree(file);
        return ok;
    }
    case ImageTypeJPEG: {
        CMiniJpeg jpeg;
        jpeg.m_nQuality = m_nJPEGQuality;
        int result = jpeg.DIBHandleToJpegFile(dib, path);
        if (result != 0) {
            SetErrorCode(Mapped(MatchJPEGErrorCode(result), kWriteError));
            return false;
        }
        return true;
    }
    case ImageTypePNG: {
        CPNG png;
        int result = png.SaveBMPAsPNG(path, dib, -1);
        if (result != 0) {
            SetErrorCode(Mapped(MatchPNGErrorCode(result), kWriteError));
            return false;
        }
        return true;
    }
    default: {
        // GIF goes by way of a picture: the pixels of its first representation are encoded into a
        // vector, and the target is touched only once the encoding has succeeded.
        kv::Ref<ImageObject> picture = kv::Ref<ImageObject>::Adopt(static_cast<ImageObject*>(ConvertDIBToNSImage(dib)));
        if (!picture) return false;
        auto bitmap = kv::image::FirstRepresentationPixels(*picture);
        std::vector<uint8_t> gif;
        if (!bitmap || !kv::image::EncodeGif(*bitmap, gif, nullptr)) {
            SetErrorCode(kNoMemory);
            return false;
        }
        if (!WriteFileWhole(ExpandHome(path), gif.data(), gif.size())) {
            SetErrorCode(kWriteError);
            return false;
        }
        return true;
    }
    }
}

// Saves one image to a memory block that the caller receives. GIF is refused here although the
// save to a file accepts it. Both outputs are cleared once their pointers are checked, so a later
// refusal leaves null and 0.
bool CImageOperator::SaveImage(void** block, short index, unsigned* size) {
    SetErrorCode(0);
    if (block == nullptr || size == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *block = nullptr;
    *size = 0;
    // Both calls look the image up themselves, so they are made before a guard is taken here; the
    // single index goes in as an array of one.
    if (m_nSaveType == ImageTypeTIFF) return SaveAsTiff(block, &index, 1, size);
    if (m_nSaveType == ImageTypePDF) return SaveAsPDFInMemory(block, &index, 1, size);
    if (m_nSaveType != ImageTypeBMP && m_nSaveType != ImageTypeJPEG && m_nSaveType != ImageTypePNG) {
        SetErrorCode(kNotSupported);
        return false;
    }
    auto read = ReadImage(*this, index);
    if (!read) return false;
    void* dib = read->GetDIB();
    if (m_nSaveType != ImageTypeBMP) return SaveImage(dib, block, size);
    void* file = ConvertNSImageToBmpFile(dib);
    if (file == nullptr) return false;
    *block = file;
    *size = static_cast<unsigned>(GlobalSize(file));
    return true;
}

// Encodes a DIB as PNG or JPEG and refuses other save types. It clears the code and the outputs
// itself, so it can be called directly as well as from the overload above.
bool CImageOperator::SaveImage(void* dib, void** out, unsigned* size) {
    SetErrorCode(0);
    if (dib == nullptr || out == nullptr || size == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *out = nullptr;
    *size = 0;
    if (m_nSaveType == ImageTypePNG) return SaveAsPNGInMemoryInner(dib, out, size, -1);
    if (m_nSaveType != ImageTypeJPEG) {
        SetErrorCode(kNotSupported);
        return false;
    }
    CMiniJpeg jpeg;
    jpeg.m_nQuality = m_nJPEGQuality;
    int result = jpeg.DIBHandleToJpegMemory(dib);
    if (result != 0) {
        SetErrorCode(Mapped(MatchJPEGErrorCode(result), kNoMemory));
        return false;
    }
    auto [bytes, length] = jpeg.GetJpegMemory();
    *out = bytes;
    *size = length;
    return bytes != nullptr;
}

namespace {

// Gives the writer the operator's custom tags that are set.
void ApplyCustomTags(CTiff& tiff, const STiffCustomTag* tags) {
    // Slots with a zero tag or no data are skipped. Both TIFF saves call this before their first
    // page.
    for (int i = 0; i < kTiffCustomTagCount; ++i)
        if (tags[i].m_nTag != 0 && tags[i].m_hData != nullptr) tiff.SetCustomTag(tags[i].m_nTag, tags[i].m_hData);
}

}  // namespace

// Builds one TIFF in memory with a page for each index, in the order given: for 3, 0, 5 image 3
// creates the document and images 0 and 5 are added. One failing page discards the whole document
// and sets the size back to 0.
bool CImageOperator::SaveAsTiff(void** out, const short* indexes, short count, unsigned* size) {
    SetErrorCode(0);
    if (out == nullptr || size == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *out = nullptr;
    *size = 0;
    CTiff tiff;
    ApplyCustomTags(tiff, m_aryTiffCustomTag);
    for (short i = 0; i < count; ++i) {
        // The guard lasts for one round of the loop, so this loop holds no more than one image at
        // a time.
        auto read = ReadImage(*this, indexes[i]);
        if (!read) {
            GlobalFree(tiff.GetTIFFMemoryHandle());
            *size = 0;
            return false;
        }
        void* dib = read->GetDIB();
        int result = i == 0 ? tiff.SaveBMPAsTIFFInMemory(dib, size, m_nTIFFCompression)
                            : tiff.AddBMPToMultiTIFFInMemory(dib, size, m_nTIFFCompression);
        long code = result == 0 ? 0 : Mapped(MatchTIFFErrorCode(result), kNoMemory);
        // Reported before the code is acted on, so that a failing page is reported too.
        ReportPage(count, i, code);
        if (code != 0) {
            SetErrorCode(code);
            GlobalFree(tiff.GetTIFFMemoryHandle());
            *size = 0;
            return false;
        }
    }
    *out = tiff.GetTIFFMemoryHandle();
    return *out != nullptr;
}

// Writes the pages to a file one at a time. A failure ends the loop, and pages already written are
// not removed here.
bool CImageOperator::SaveAsTiff(const char* path, const short* indexes, short count, signed char append) {
    SetErrorCode(0);
    if (path == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    CTiff tiff;
    ApplyCustomTags(tiff, m_aryTiffCustomTag);
    for (short i = 0; i < count; ++i) {
        auto read = ReadImage(*this, indexes[i]);
        if (!read) return false;
        // Only the first page may start the file anew: later pages are added to it, or a
        // document of several pages would keep only its last.
        signed char newFile = (i == 0 && !append) ? 1 : 0;
        // With three pages newFile runs 1, 0, 0 when append is 0, and 0, 0, 0 when it is set.
        int result = tiff.SaveBMPAsTIFF(path, read->GetDIB(), newFile, m_nTIFFCompression);
        long code = result == 0 ? 0 : Mapped(MatchTIFFErrorCode(result), kWriteError);
        ReportPage(count, i, code);
        if (code != 0) {
            SetErrorCode(code);
            return false;
        }
    }
    return true;
}

// Collects the images first and hands them to the PDF writer in one call, so an invalid index
// fails before any page is encoded. No read guard is taken here and no page is reported.
bool CImageOperator::SaveAsPDFInMemory(void** out, const short* indexes, short count, unsigned* size) {
    SetErrorCode(0);
    if (out == nullptr || size == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *out = nullptr;
    *size = 0;
    std::vector<void*> pages;
    for (short i = 0; i < count; ++i) {
        CCachedImage* image = GetCachedImage(indexes[i]);
        if (image == nullptr) {
            SetErrorCode(kInvalidIndex);
            return false;
        }
        // The cast comes before the pointer turns into void*, because the interface part of the
        // object may lie at another address than the object itself.
        pages.push_back(static_cast<ICachedImageRead*>(image));
    }
    CPDF pdf;
    int result = pdf.SaveBMPAsPDFInMemory(pages.data(), count, m_PDFInfo,
                                          static_cast<CPDF::EnumPDFCompressionType>(m_nPDFCompression),
                                          m_nJPEGQuality, size);
    if (result != 0) {
        SetErrorCode(Mapped(MatchPDFErrorCode(result), kNoMemory));
        GlobalFree(pdf.GetPDFMemoryHandle());
        *size = 0;
        return false;
    }
    *out = pdf.GetPDFMemoryHandle();
    return *out != nullptr;
}
