// A test engine over the real image buffer: the cache writer and reader for the encode and
// decode slots, the image model's flattening for slot 22, and a record of every change that
// the buffer reports.
#pragma once

#include <string>
#include <vector>

#include "CacheTestSupport.h"
#include "ImageEditor/Image.h"
#include "MultiImageTWAIN/MultiImageTWAIN.h"

namespace buffertest {

struct Change {
    int kind;
    std::vector<short> indexes;
    int current;
    int count;
    bool operator==(const Change&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Change& c)
{
    out << "{kind " << c.kind << ", [";
    for (size_t i = 0; i < c.indexes.size(); ++i)
        out << (i ? "," : "") << c.indexes[i];
    return out << "], current " << c.current << ", count " << c.count << "}";
}

class TestEngine : public CMultiImageTWAIN {
public:
    // A cache folder of the test's own unless told to keep the one the buffer names.
    explicit TestEngine(bool ownFolder = true)
    {
        SetResidentSizeProbe([this] { return resident.load(); });
        if (ownFolder) {
            static std::atomic<int> counter{0};
            const std::string folder = kvtest::TempPath("engine" + std::to_string(++counter) + "/");
            SetImageCachingPath(folder.c_str());
        }
    }

    bool EncodeImageInProcess(int id, void* block, const char* path, int level, signed char) override
    {
        int error = 0;
        const bool ok = CCacheFile::Encode(this, id, block, path, level, &error);
        if (error)
            SetErrorCode(error);
        return ok;
    }
    bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile, uint64_t baseSize,
                              signed char) override
    {
        int error = 0;
        const bool ok = CCacheFile::Decode(this, id, data, length, fromFile != 0, baseSize, &error);
        if (error)
            SetErrorCode(error);
        return ok;
    }
    void* GetInputDIB(void*) override { return nullptr; }
    void* ConvertTo24BitBmp(void* bitmap) override
    {
        return CCachedImage::GetBitmapInfo(bitmap).biBitCount == 32 ? CImage::ConvertTo24BitBmp(bitmap) : bitmap;
    }
    void* ProcessImage(void* bitmap, EnumTaskFrom from) override
    {
        if (!replaceWith)
            return CMultiImageTWAIN::ProcessImage(bitmap, from);
        void* replacement = replaceWith;
        replaceWith = nullptr;
        return replacement;
    }
    bool CopyDIBToClipBoard(void*) override { return false; }
    bool AddText(short, int, int, char const*, unsigned, unsigned, float, float, tagLOGFONT const*) override
    {
        return false;
    }
    void OnBitmapChanged(void* bitmap, signed char flag) override
    {
        // The bitmap named must still be there to read.
        if (bitmap)
            notifiedWidth = CCachedImage::GetBitmapInfo(bitmap).biWidth;
        simple.push_back(flag);
    }
    void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int current, int images) override
    {
        changes.push_back({kind, std::vector<short>(indexes, indexes + count), current, images});
    }

    // Adds a small image whose width tells it apart.
    bool Add(int width, int bits = 24)
    {
        void* dib = dibtest::MakeDib(width, 4, bits);
        if (AddImage(dib, TaskFromDefault))
            return true;
        GlobalFree(dib);
        return false;
    }
    // The widths of the buffer's images in order.
    std::vector<int> Widths()
    {
        std::vector<int> widths;
        for (short i = 0; i < GetHowManyImages(); ++i)
            widths.push_back(GetCachedImage(i)->GetInfo().biWidth);
        return widths;
    }

    std::vector<Change> changes;
    std::vector<signed char> simple;
    int notifiedWidth = 0;
    std::atomic<unsigned long long> resident{0};
    void* replaceWith = nullptr;
};

} // namespace buffertest
