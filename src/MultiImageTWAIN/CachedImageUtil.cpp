/*
 * Carries a cached image's requests to encode or decode its bitmap to the host given to the
 * constructor. The host works by image id and hands the resulting block back through its own
 * UpdateCachedImage, so the calls here answer only with success or failure. The class also names
 * the cache folder and temporary files, lends reader-writer locks to images by id, and keeps track
 * of the one image being edited under a mutex of its own.
 */
#include <cstring>
#include <string>

#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

CCachedImageUtil::CCachedImageUtil(ICachedImageHost* buffer)
    : m_bCanUndo(0), m_pEditingImage(nullptr), m_pMultiImageTWAIN(buffer), m_nLRUCounter(0),
      m_pImageLocks(new CArrayedReaderWriterLock(kImageLocks))
{
}

CCachedImageUtil::~CCachedImageUtil()
{
    delete m_pImageLocks;
}

CReaderWriterLock* CCachedImageUtil::GetReaderWriterLock(int id) const
{
    // The id as a 64-bit signed key, so negative ids pick a lock as the unsigned remainder does.
    return m_pImageLocks->GetReaderWriterLock(static_cast<uint64_t>(static_cast<int64_t>(id)));
}

// The path ends in a slash and contains a fresh id, so each buffer gets a folder name of its own;
// nothing is created on disk here. The output must have room for 1,024 characters.
void CCachedImageUtil::GenCachePath(char* out)
{
    if (!out)
        return;
    char resource[1024] = {};
    char uuid[1024] = {};
    CUtil::GetResourcePath(resource);
    CUtil::CreateUUID(uuid);
    lstrcpyn(out, (std::string(resource) + "cache/" + uuid + "/").c_str(), 1024);
}

// Folder and id are joined without a separator, so the folder must end in a slash for the file to
// land inside it.
void CCachedImageUtil::GenTempFile(const char* folder, char* out)
{
    if (!out)
        return;
    char uuid[1024] = {};
    CUtil::CreateUUID(uuid);
    lstrcpyn(out, (std::string(folder ? folder : "") + uuid).c_str(), 1024);
}

bool CCachedImageUtil::IsTempFile(const char* folder, const char* path)
{
    if (!folder || !path)
        return false;
    return CUtil::GetStringPos(path, folder, 0) >= 0;
}

bool CCachedImageUtil::EncodeImage(CCachedImage* image, void* dib, const char* file, EnumCachedImageFormat format,
                                   void** out, signed char flag)
{
    if (out)
        *out = nullptr;
    if (!image || !m_pMultiImageTWAIN)
        return false;
    image->m_eRequestedFormat = format;
    const int level = CachedImageLevel(format);
    // Full memory needs no encoding, so it succeeds even without a bitmap; the requested format is
    // already recorded on the image by then.
    if (format == CachedImageFormatFullMem)
        return true;
    if (!dib)
        return false;
    if (IsZippedMemFormat(format))
        return m_pMultiImageTWAIN->EncodeImageInProcess(image->GetImageId(), dib, "", level, flag);
    // An empty path would ask the engine for a stream in memory instead of a file.
    if (IsCacheFileFormat(format) && file && *file)
        return m_pMultiImageTWAIN->EncodeImageInProcess(image->GetImageId(), dib, file, level, flag);
    return false;
}

bool CCachedImageUtil::DecodeImage(CCachedImage* image, const void* data, uint64_t baseSize,
                                   EnumCachedImageFormat state, signed char flag)
{
    if (!image || !data || !m_pMultiImageTWAIN)
        return false;
    // The state decides what data is: a global memory block for a zipped format, locked while the
    // host reads it, or a path for a file format.
    if (IsZippedMemFormat(state)) {
        void* block = const_cast<void*>(data);
        const void* bytes = GlobalLock(block);
        const bool ok =
            m_pMultiImageTWAIN->DecodeImageInProcess(image->GetImageId(), bytes, GlobalSize(block), 0, baseSize, flag);
        GlobalUnlock(block);
        return ok;
    }
    if (IsCacheFileFormat(state)) {
        const char* path = static_cast<const char*>(data);
        return m_pMultiImageTWAIN->DecodeImageInProcess(image->GetImageId(), path, std::strlen(path), 1, baseSize,
                                                        flag);
    }
    return false;
}

void CCachedImageUtil::DeleteFileAndDir(const char* path)
{
    if (!path)
        return;
    if (::DeleteFile(path))
        return;
    // The host is asked only after the direct delete has failed, and not for an empty path.
    if (*path && m_pMultiImageTWAIN)
        m_pMultiImageTWAIN->DeleteFile(path, 1);
}

CCachedImage* CCachedImageUtil::GetEditingImage()
{
    std::lock_guard<std::recursive_mutex> guard(m_editingMutex);
    return m_pEditingImage;
}

// Compares first, so that forgetting one image leaves another image's editing mark in place.
void CCachedImageUtil::ForgetEditingImage(CCachedImage* image)
{
    std::lock_guard<std::recursive_mutex> guard(m_editingMutex);
    if (m_pEditingImage == image)
        m_pEditingImage = nullptr;
}
