// The operator's data files: whole files read into memory, memory written to files, and
// downloaded add-on packages, which are written and unpacked in this process.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ImageOperator/AddOnPackage.h"
#include "ImageOperator/ImageOperator.h"
#include "OCR/OCRReader.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {
constexpr int kPlainFile = 5000;
constexpr int kFileError = 16;
constexpr int kOutOfMemory = 2;
constexpr int kNotWritable = 22;
constexpr int kInvalidValue = -1034;
}

// Tries the worker first. A true return means the operation was answered, not that it succeeded:
// the file is then looked up by its path and taken off the loaded list, so the block becomes the
// caller's. Otherwise the file is read in this process.
void* CImageOperator::LoadFileToMemory(const char* path, unsigned* size)
{
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::LoadFile, path, kPlainFile, ok, m_nPDFConvertMode, m_pszPDFPassword))
        return FindLoadedFileMem(path, size, 1);
    return LoadFileToMemoryInner(path, size);
}

// Reads a regular file whole into a new block that the caller receives. A null path counts as a
// file that cannot be opened, and size is written only on success.
void* CImageOperator::LoadFileToMemoryInner(const char* path, unsigned* size)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    struct stat info {};
    // The size is 32-bit: a file of 4 GiB or more would wrap it and be read short.
    if (!file || fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) ||
        uint64_t(info.st_size) > uint64_t(UINT32_MAX)) {
        if (file)
            std::fclose(file);
        SetErrorCode(kFileError);
        return nullptr;
    }
    const auto length = static_cast<unsigned>(info.st_size);
    void* block = GlobalAlloc(0, length);
    if (!block) {
        std::fclose(file);
        SetErrorCode(kOutOfMemory);
        return nullptr;
    }
    void* bytes = GlobalLock(block);
    const size_t read = length ? std::fread(bytes, 1, length, file) : 0;
    GlobalUnlock(block);
    std::fclose(file);
    // A file that shrank after fstat gives a short read and fails whole; bytes added to it since
    // then are not read.
    if (read != length) {
        GlobalFree(block);
        SetErrorCode(kFileError);
        return nullptr;
    }
    if (size)
        *size = length;
    return block;
}

bool CImageOperator::SaveDataToFile(const char* path, unsigned char* bytes, unsigned length)
{
    return SaveDataToFileEx(path, bytes, length, kPlainFile, 0, 0) == 0;
}

// Plain types go to the worker, or are written here when it does not take them; position and total
// play no part in that. Package types stay in this process and are saved piece by piece. A return
// of 0 means success.
int CImageOperator::SaveDataToFileEx(const char* path, unsigned char* bytes, unsigned length, int type,
                                     unsigned position, unsigned total)
{
    SetErrorCode(0);
    if (!AddOnPackage::IsPackageType(type)) {
        SOperationParam record;
        InitOperationParam(record);
        record.m_nIdentifier = Plugin::SaveFile;
        record.m_pszPath = const_cast<char*>(path);
        record.m_pData = bytes;
        record.m_nLength = length;
        record.m_nType = type;
        if (DoOperationInProcess(record))
            return m_nErrorCode;
        if (!path) {
            SetErrorCode(kInvalidValue);
            return kInvalidValue;
        }
        char target[1024];
        lstrcpyn(target, path, sizeof target);
        return SaveDataToFileInner(target, bytes, length, 0);
    }

    // Cleared first, so that a text found afterwards belongs to this piece.
    m_TwainError.SetErrorString(nullptr);
    char folder[1024] = {};
    if (type == AddOnPackage::kOCRLanguagePackage) {
        COCRReader reader;
        char unused[1024];
        reader.GenLanguageDataFullName(unused);
        lstrcpyn(folder, reader.GetLanguageDataFolder(), sizeof folder);
    } else {
        CUtil::GetDllPath(folder);
    }
    std::string error;
    const int code = AddOnPackage::SavePackagePiece(type, folder, bytes, length, position, total, error);
    // Only this code is recorded with its text; other codes are just returned.
    if (code == AddOnPackage::kPackageFailed) {
        SetErrorCode(code);
        m_TwainError.SetErrorString(error.c_str());
    }
    return code;
}

int CImageOperator::SaveDataToFileInner(const char* path, unsigned char* bytes, unsigned length, unsigned position)
{
    const int code = CUtil::SaveDataToFileInner(path, bytes, length, position);
    // Other failures reach the caller through the return value alone.
    if (code == kNotWritable)
        SetErrorCode(kNotWritable);
    return code;
}
