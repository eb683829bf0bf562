// A test engine for the cached images: it holds images by id the way the buffer does, runs the
// real cache writer and reader for the encode and decode slots, and answers placeholder
// fetches from a script.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../ImageEditor/DibFixtures.h"
#include "../common/BlockGuard.h"
#include "../common/TestSupport.h"
#include "MultiImageTWAIN/CacheFile.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"

namespace cachetest {

// The encode and decode slots pass this object to CCacheFile as the host, and UpdateCachedImage
// routes a result to the image with the given id. The mutex guards the image list and is released
// before a result is installed or an image deleted.
class TestCacheHost : public ICachedImageHost {
public:
    TestCacheHost() : util(this) {}
    // The body runs before the members are destroyed, so the images are deleted while util, whose
    // address they were given, still exists.
    ~TestCacheHost() { Clear(); }

    EnumCachedImageFormat GetCachedImageFormat() override { return format; }
    bool UpdateCachedImage(int id, signed char encoded, void* block, uint64_t size, signed char succeeded) override
    {
        CCachedImage* found = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The loop does not stop at a match, so with a repeated id the image added last gets
            // the result.
            for (CCachedImage* image : images)
                if (image && image->GetImageId() == id)
                    found = image;
        }
        if (!found)
            return false;
        if (encoded)
            found->SetEncodedResult(block, size, succeeded);
        else
            found->SetDecodedResult(block, size);
        return true;
    }
    bool EncodeImageInProcess(int id, void* dib, const char* path, int level, signed char) override
    {
        ++encodes;
        int error = 0;
        const bool ok = CCacheFile::Encode(this, id, dib, path, level, &error);
        lastError = error;
        return ok;
    }
    bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile, uint64_t baseSize,
                              signed char) override
    {
        ++decodes;
        int error = 0;
        const bool ok = CCacheFile::Decode(this, id, data, length, fromFile != 0, baseSize, &error);
        lastError = error;
        return ok;
    }
    bool DeleteFile(const char* path, signed char) override
    {
        // Recording the path and returning false lets a test see when the hook was asked, without
        // any file being touched.
        deleteHook.push_back(path);
        return false;
    }
    void* GetInputDIB(void* placeholder) override
    {
        ++fetches;
        // A failing ASSERT returns without a value, which a function returning a pointer does not
        // allow, hence EXPECT.
        EXPECT_EQ(GlobalSize(placeholder), 4u);
        if (!fetchWidth)
            return nullptr;
        return dibtest::MakeDib(fetchWidth, 8, 24);
    }

    // A new image of the next id, stored like the buffer stores it, then encoded.
    CCachedImage* Add(void* dib, EnumCachedImageFormat encodeAs = CachedImageFormatFullMem)
    {
        // Counting up first makes the first id 1; a test that needs id 7 sets lastId to 6.
        CCachedImage* image = new CCachedImage(dib, ++lastId, encodeAs, folder.c_str(), &util);
        {
            // The image must be listed before Encode runs, otherwise UpdateCachedImage finds
            // nothing under its id and returns false.
            std::lock_guard<std::mutex> guard(mutex);
            images.push_back(image);
        }
        image->Encode(encodeAs);
        return image;
    }
    CCachedImage* AddWithId(void* dib, int id)
    {
        // Neither encodes nor advances lastId, so the caller must pick an unused id.
        CCachedImage* image = new CCachedImage(dib, id, CachedImageFormatFullMem, folder.c_str(), &util);
        std::lock_guard<std::mutex> guard(mutex);
        images.push_back(image);
        return image;
    }
    void Clear()
    {
        std::vector<CCachedImage*> gone;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Emptying the list under the lock and deleting afterwards means no image destructor
            // runs with the mutex held.
            gone.swap(images);
        }
        for (CCachedImage* image : gone)
            delete image;
    }

    // The ending slash is needed because the image's file name follows the folder text directly.
    std::string folder = kvtest::TempDir() + "/cache" + std::to_string(++Counter()) + "/";
    EnumCachedImageFormat format = CachedImageFormatMixed;
    std::vector<CCachedImage*> images;
    std::mutex mutex;
    CCachedImageUtil util;
    int lastId = 0;
    std::atomic<int> encodes{0}, decodes{0}, fetches{0};
    std::atomic<int> lastError{0};
    std::vector<std::string> deleteHook;
    int fetchWidth = 0;  // 0: the fetch fails

private:
    static int& Counter()
    {
        static int counter = 0;
        return counter;
    }
};

inline std::vector<uint8_t> BlockBytes(void* block)
{
    return dibtest::Bytes(block);
}

// A 24-bit DIB whose rows carry a pattern that compresses but not to nothing.
inline void* PatternDib(int width, int height, int seed = 0)
{
    void* dib = dibtest::MakeDib(width, height, 24);
    // The casts wrap at 256, so x = 40 gives 280, stored as 24. The seed shifts two of the three
    // channels, which makes images of different seeds differ.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            dibtest::Set24(dib, x, y, uint8_t(x * 7 + seed), uint8_t(y * 3 + (x >> 3)), uint8_t((x ^ y) + seed));
    return dib;
}

inline bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

inline unsigned FileMode(const std::string& path)
{
    struct stat info;
    // A result of 0 means either a missing file or one with no permission bits.
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

} // namespace cachetest
