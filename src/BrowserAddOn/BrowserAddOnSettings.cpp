// Page settings and data exchange: the source's custom data as a file or as Base64, the local
// cache switch, the custom TIFF tags, Base64 hand-backs, add-on versions and the OCR language.
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <cstring>
#include <memory>

#include "Base64/Base64.h"
#include "Pub/AddOnBase.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

// Carries settings and binary data between callers and the engine, converting to and from Base64
// on the way. Custom source data is read from a file or decoded from text, then passed to the
// CTwainBase calls, and the reverse path saves it or encodes it through SaveBinaryToBase64String.
// TIFF tags live in a fixed table whose entries own global memory blocks, with tag 0 marking a
// free entry. The selected-images data must be prepared before it is encoded, and encoding uses it
// up. Text results are handed back through GenString.
constexpr long kOutOfMemory = 2;
constexpr long kOutOfRange = 10;
constexpr long kInvalidValue = -1034;
constexpr long kNoSelectedImagesData = -2005;
constexpr unsigned kLocalCacheLimit = 800;
constexpr unsigned kFullMemoryLimit = 2048;
constexpr std::size_t kMaxVersionText = 1023;

// The add-on type a request names: the first of the words, in this order, that it contains.
struct SAddOnWord {
    const char* word;
    CAddOnBase::EnumAddOnType type;
};
// Order decides when a request contains several words: one holding both "pdf" and "image" gives
// the PDF type because that row is tried first.
constexpr SAddOnWord kAddOnWords[] = {
    {"pdf", CAddOnBase::AddOn_PDFRasterizer}, {"barcode", CAddOnBase::AddOn_BarcodeReader},
    {"scrivo", CAddOnBase::AddOn_None},       {"ocr", CAddOnBase::AddOn_OCR},
    {"image", CAddOnBase::AddOn_Imaging},     {"webcam", CAddOnBase::AddOn_Webcam},
};

// A new zeroed block of room bytes starting with length bytes of data.
void* NewBlockOf(const void* data, std::size_t length, std::size_t room) {
    // The caller must keep room at least as large as length. Zeroing means that any room beyond
    // the data reads as zeros, which is how text gets its terminator.
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, room);
    if (block && length) std::memcpy(block, data, length);
    return block;
}

} // namespace

// Custom data-source data.

bool CBrowserAddOnBase::SetCustomDSData(const char* path) {
    SetErrorCode(0);
    unsigned size = 0;
    void* block = LoadFileToMemory(path, &size);
    if (!block) return false;
    bool set = false;
    // The engine call takes a signed int, so a size above 2147483647 would turn negative in the
    // cast; it is refused with -1034 instead.
    if (size > 0x7FFFFFFFu)
        SetErrorCode(kInvalidValue);
    else
        set = CTwainBase::SetCustomDSDataEx(static_cast<const unsigned char*>(block), static_cast<int>(size));
    GlobalFree(block);
    return set;
}

bool CBrowserAddOnBase::SetCustomDSDataEx(const unsigned char* text) {
    SetErrorCode(0);
    if (!text) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    CBase64 decoder;
    // Decode wants writable characters, and the caller's text is const, so it works on a private
    // copy.
    std::string copy(reinterpret_cast<const char*>(text));
    unsigned length = decoder.Decode(copy.data());
    unsigned char* bytes = decoder.DecodedMessage();
    if (length > 0x7FFFFFFFu) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // The decoded bytes are fetched from the decoder and not freed here, so the decoder has to
    // stay in scope until this call returns. When there are no bytes the length is forced to 0.
    return CTwainBase::SetCustomDSDataEx(bytes, bytes ? static_cast<int>(length) : 0);
}

bool CBrowserAddOnBase::GetCustomDSData(const char* path) {
    SetErrorCode(0);
    unsigned char* bytes = nullptr;
    int length = 0;
    if (!CTwainBase::GetCustomDSDataEx(&bytes, &length)) return false;
    bool saved = SaveDataToFile(path, bytes, static_cast<unsigned>(length));
    // The engine's block is released here whether or not the file could be written, and the result
    // then reports the write.
    if (bytes) GlobalFree(bytes);
    return saved;
}

bool CBrowserAddOnBase::GetCustomDSDataEx(void** out) {
    SetErrorCode(0);
    unsigned char* bytes = nullptr;
    int length = 0;
    bool got = CTwainBase::GetCustomDSDataEx(&bytes, &length);
    // With no bytes, out is left untouched, while the return value still tells whether the engine
    // call succeeded.
    if (bytes) {
        SaveBinaryToBase64String(bytes, static_cast<unsigned>(length), out);
        GlobalFree(bytes);
    }
    return got;
}

// Local cache.

bool CBrowserAddOnBase::GetIfAllowLocalCache() {
    SetErrorCode(0);
    // Any format other than full memory counts as caching allowed, not just the mixed one that
    // SetIfAllowLocalCache selects.
    return GetCachedImageFormat() != CachedImageFormatFullMem;
}

bool CBrowserAddOnBase::SetIfAllowLocalCache(signed char allow) {
    SetErrorCode(0);
    // Format and size limit change together: mixed goes with 800, full memory with 2048. The
    // result reports only whether the limit was accepted.
    if (allow) {
        SetCachedImageFormat(CachedImageFormatMixed);
        return SetImageCachingSizeLimit(kLocalCacheLimit);
    }
    SetCachedImageFormat(CachedImageFormatFullMem);
    return SetImageCachingSizeLimit(kFullMemoryLimit);
}

// Custom TIFF tags.

void CBrowserAddOnBase::ClearTiffCustomTag() {
    SetErrorCode(0);
    for (STiffCustomTag& entry : m_aryTiffCustomTag) {
        if (entry.m_hData) GlobalFree(entry.m_hData);
        // Clearing the pointer along with the tag keeps a second clear, or a later
        // SetTiffCustomTag on this entry, from freeing the block twice.
        entry.m_hData = nullptr;
        entry.m_nTag = 0;
    }
}

bool CBrowserAddOnBase::SetTiffCustomTag(int tag, const void* content, signed char isBase64) {
    SetErrorCode(0);
    if (!content) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    STiffCustomTag* entry = nullptr;
    for (STiffCustomTag& candidate : m_aryTiffCustomTag) {
        // The first entry that is free or already carries this tag is taken. If the table has
        // neither, the call fails with code 10 and changes nothing.
        if (candidate.m_nTag == 0 || candidate.m_nTag == tag) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        SetErrorCode(kOutOfRange);
        return false;
    }
    // The old content goes before the new is built, so if a later step fails the entry is left
    // free rather than holding a tag without data.
    if (entry->m_hData) GlobalFree(entry->m_hData);
    entry->m_hData = nullptr;
    entry->m_nTag = 0;

    void* copy = SetString(content, 1);
    // An engine whose SetString makes no copy (the worker's) still keeps the tag.
    if (!copy && m_nErrorCode == 0) copy = NewStringBlock(static_cast<const char*>(content), 1);
    if (!copy) return false;
    void* block = nullptr;
    if (isBase64) {
        CBase64 decoder;
        unsigned length = decoder.Decode(static_cast<char*>(copy));
        unsigned char* bytes = decoder.DecodedMessage();
        if (!bytes) length = 0;
        // Decoded data gets a block of exactly its own length with no terminator. If nothing was
        // decoded, one zero byte is allocated so that the tag still has a block.
        block = NewBlockOf(bytes, length, length ? length : 1);
    } else {
        std::size_t length = std::strlen(static_cast<const char*>(copy));
        // Plain text keeps its terminator: "abc" is stored in 4 bytes, the last one zero.
        block = NewBlockOf(copy, length, length + 1);
    }
    GlobalFree(copy);
    if (!block) {
        SetErrorCode(kOutOfMemory);
        return false;
    }
    // The tag number is written only once the block exists, since a nonzero tag marks the entry as
    // taken.
    entry->m_nTag = tag;
    entry->m_hData = block;
    return true;
}

// Base64 results.

void CBrowserAddOnBase::SaveBinaryToBase64String(const unsigned char* bytes, unsigned count, void** out) {
    SetErrorCode(0);
    CBase64 encoder;
    encoder.Encode(const_cast<unsigned char*>(bytes), count);
    char* text = encoder.EncodedMessage();
    if (!text) {
        SetErrorCode(kOutOfMemory);
        return;
    }
    // The text is still the encoder's, so it must be handed over before the encoder goes out of
    // scope.
    GenString(out, text, 1);
}

// The result stays in the caller's encoder. The data is released even if encoding fails, so a
// second call without fresh data ends with -2005.
bool CBrowserAddOnBase::SaveSelectedImagesToBase64BinaryInner(CBase64* encoder) {
    SetErrorCode(0);
    if (!encoder) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    if (!m_hSelectedImagesData || m_nSelectedImagesDataSize == 0) {
        SetErrorCode(kNoSelectedImagesData);
        return false;
    }
    void* data = GlobalLock(m_hSelectedImagesData);
    encoder->Encode(static_cast<unsigned char*>(data), m_nSelectedImagesDataSize);
    GlobalUnlock(m_hSelectedImagesData);
    // The prepared data serves one encoding.
    GlobalFree(m_hSelectedImagesData);
    // Handle and size are reset together so that the check at the top refuses the next call
    // instead of reaching freed memory.
    m_hSelectedImagesData = nullptr;
    m_nSelectedImagesDataSize = 0;
    if (encoder->EncodedMessage()) return true;
    SetErrorCode(kOutOfMemory);
    return false;
}

// Add-on versions and the OCR language.

int CBrowserAddOnBase::AddOnTypeOf(const char* request) {
    if (!request || !*request) return -1;
    for (const SAddOnWord& row : kAddOnWords) {
        if (CUtil::GetStringPos(request, row.word, 0) >= 0) return row.type;
    }
    return -1;
}

void CBrowserAddOnBase::GetAddOnVersion(const char* addOn, void** out) {
    SetErrorCode(0);
    int type = AddOnTypeOf(addOn);
    if (type < 0) {
        SetErrorCode(kInvalidValue);
        return;
    }
    CAddOnBase addon(static_cast<CAddOnBase::EnumAddOnType>(type));
    char folder[1024] = {};
    CUtil::GetDllPath(folder);
    // The folder has to be set before GetDllFullPath is asked for the path whose version is read.
    addon.SetDllPath(folder);
    // A type without a library is dated by the folder itself.
    CVersionInfo version(addon.GetDllFullPath());
    std::string text = version.QueryFileVersion();
    // The OCR language data has no size here.
    if (type == CAddOnBase::AddOn_OCR) text += "|0";
    // Applied after the OCR suffix, so the limit of 1023 characters covers the suffix as well.
    if (text.size() > kMaxVersionText) text.resize(kMaxVersionText);
    GenString(out, text.data(), 1);
}

void CBrowserAddOnBase::SetOCRLanguage(const char* language) {
    SetErrorCode(0);
    m_OCRReader.SetOCRLanguage(language);
}
