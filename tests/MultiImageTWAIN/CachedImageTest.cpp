// Borrowing rules of the cached images, over the test engine.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "../TWAINBase/SessionTestSupport.h"
#include "CacheTestSupport.h"

using namespace cachetest;

namespace {

double SecondsOf(const std::function<void()>& work)
{
    // A steady clock keeps the measured wait independent of changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void* Placeholder(int32_t index)
{
    // Four bytes is the size that GetInputDIB expects of a placeholder, and the index is all it
    // carries.
    void* block = GlobalAlloc(0, 4);
    std::memcpy(block, &index, 4);
    return block;
}

} // namespace

TEST(CachedImage, CreationNamesTheFileAndCopiesTheHeader)
{
    TestCacheHost host;
    // Add counts up before it uses the id, so this image gets id 7, the number looked for in the
    // file name.
    host.lastId = 6;
    void* dib = PatternDib(33, 17);
    CCachedImage* image = host.Add(dib, CachedImageFormatZippedMem3);
    const std::string file = image->GetCacheFile();
    // Searching backwards from position 0 can match only at the start, so this tests that the path
    // begins with the folder.
    ASSERT_EQ(file.rfind(host.folder, 0), 0u);
    // year month day hour minute, three digits of seconds, the id and the creation ending
    const std::string name = file.substr(host.folder.size());
    // Only the length is compared, since the time part changes from run to run. It is an ASSERT
    // because the lines below index into the name.
    ASSERT_EQ(name.size(), std::string("202612270105012_7.3zippedmem").size()) << name;
    EXPECT_EQ(name.substr(15), "_7.3zippedmem");
    // Seconds stay below 100, so the first of their three digits has to be 0.
    EXPECT_EQ(name[12], '0');
    EXPECT_EQ(image->GetInfo().biWidth, 33);
    // Rows are padded to whole 32-bit units and the header is not counted: 24 * 33 + 31 = 823,
    // which gives 25 units or 100 bytes a row, and 1700 bytes for 17 rows.
    EXPECT_EQ(image->GetDIBSize(), int64_t((24 * 33 + 31) / 32 * 4 * 17));
    EXPECT_EQ(std::string(CachedImageExtension[8]), ".dib");
    EXPECT_EQ(std::string(CachedImageExtension[14]), ".png");
}

TEST(CachedImage, BorrowingRules)
{
    struct Case {
        const char* name;
        std::function<void(TestCacheHost&, CCachedImage*)> run;
    };
    const Case cases[] = {
        {"a second reader waits about a second, and gets the bitmap at once after Return",
         [](TestCacheHost&, CCachedImage* image) {
             void* first = image->GetforReadOnly();
             ASSERT_NE(first, nullptr);
             void* second = nullptr;
             // The first bitmap is still lent, so this call has to run into its time limit. The
             // bounds are wide enough for a loaded machine, yet show that it neither fails at once
             // nor hangs.
             const double waited = SecondsOf([&] { second = image->GetforReadOnly(); });
             EXPECT_EQ(second, nullptr);
             EXPECT_GT(waited, 0.9);
             EXPECT_LT(waited, 3.0);
             // Even the refused read is paired with a Return, here of null. Both come before the
             // timed retry, so that nothing is lent when it starts.
             image->Return(second, 0);
             image->Return(first, 0);
             const double quick = SecondsOf([&] { second = image->GetforReadOnly(); });
             EXPECT_EQ(second, first);
             EXPECT_LT(quick, 0.5);
             image->Return(second, 0);
             EXPECT_EQ(image->GetRefCount(), 0);
         }},
        {"a second GetforEdit is refused at once",
         [](TestCacheHost&, CCachedImage* image) {
             void* edit = image->GetforEdit();
             ASSERT_NE(edit, nullptr);
             double waited = 1;
             // The refused edit is not given back, unlike a refused read. The count of 0 at the
             // end shows that the refusal left no reference behind.
             waited = SecondsOf([&] { EXPECT_EQ(image->GetforEdit(), nullptr); });
             EXPECT_LT(waited, 0.5);
             image->Return(edit, 0);
             void* again = image->GetforEdit();
             EXPECT_EQ(again, edit);
             image->Return(again, 0);
             EXPECT_EQ(image->GetRefCount(), 0);
         }},
        {"Return(null) never lowers the count below 0",
         [](TestCacheHost&, CCachedImage* image) {
             // Lock raises the count to 1, so the first Return of null takes it to 0 and the
             // second has nothing left to lower. Unlock then meets a count of 0 as well.
             image->Lock();
             image->Return(nullptr, 0);
             image->Return(nullptr, 0);
             EXPECT_EQ(image->GetRefCount(), 0);
             image->Unlock();
             EXPECT_EQ(image->GetRefCount(), 0);
         }},
        {"Save while the edit copy is lent changes nothing",
         [](TestCacheHost&, CCachedImage* image) {
             void* edit = image->GetforEdit();
             ASSERT_NE(edit, nullptr);
             dibtest::Set24(edit, 0, 0, 1, 2, 3);
             image->Save();
             void* latest = image->GetLatest();
             EXPECT_EQ(latest, edit);  // still the edit copy, not committed
             // GetLatest and GetforEdit lent the same block, so it is returned once for each of
             // them before the second Save.
             image->Return(latest, 0);
             image->Return(edit, 0);
             image->Save();
             void* read = image->GetforReadOnly();
             EXPECT_EQ(read, edit);  // committed now: the copy became the base bitmap
             image->Return(read, 0);
         }},
        {"GetLatest hands out the edit copy to many borrowers without a busy test",
         [](TestCacheHost& host, CCachedImage* image) {
             host.format = CachedImageFormatMixed;
             // After Return the edit copy stays in the image uncommitted, and this is the block
             // that GetLatest hands out below.
             void* edit = image->GetforEdit();
             image->Return(edit, 0);
             for (int i = 0; i < 200; ++i)
                 EXPECT_EQ(image->GetLatest(), edit);
             // A signed 8-bit counter ends at 127, so 200 borrows would show a count kept in too
             // small a type.
             EXPECT_EQ(image->GetRefCount(), 200);  // the count does not wrap
             // While the borrows last, neither moving the image out nor freeing its memory may
             // give up a byte.
             EXPECT_EQ(image->SavingMemory(0), 0u);
             EXPECT_EQ(image->TryToFreeMemory(1), 0u);
             for (int i = 0; i < 200; ++i)
                 image->Return(edit, 1);
             EXPECT_EQ(image->GetRefCount(), 0);
             EXPECT_FALSE(image->HasLentBitmaps());
         }},
    };
    for (const Case& c : cases) {
        // A failing ASSERT leaves only the lambda it is in, so the other cases still run, and the
        // trace names the case that failed. Each case has its own host, so no count or edit copy
        // carries over.
        SCOPED_TRACE(c.name);
        TestCacheHost host;
        c.run(host, host.Add(PatternDib(64, 48)));
    }
}

TEST(CachedImage, CacheFileImageIsDecodedForAReadAndDroppedOnReturn)
{
    TestCacheHost host;
    // Once encoded to its cache file the image holds no bitmap, which is why the memory used is 0
    // until the first read decodes the file.
    CCachedImage* image = host.Add(PatternDib(200, 100), CachedImageFormatTmp1);
    ASSERT_EQ(image->GetFormat(), CachedImageFormatTmp1);
    EXPECT_EQ(image->GetMemoryUsed(), 0u);
    void* read = image->GetforReadOnly();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(image->GetMemoryUsed(), GlobalSize(read));
    // The 1 asks for the decoded bitmap to be dropped once it is no longer in use. The file stays,
    // so the image can be decoded again.
    image->Return(read, 1);
    EXPECT_EQ(image->GetMemoryUsed(), 0u);
    EXPECT_TRUE(FileExists(image->GetCacheFile()));
    EXPECT_EQ(image->GetRefCount(), 0);
    // The path is copied first because Clear deletes the image that supplies it.
    const std::string file = image->GetCacheFile();
    host.Clear();
    EXPECT_FALSE(FileExists(file));  // a cache-file image takes its file with it
}

TEST(CachedImage, PlaceholderFetchesThroughTheEngineAndDropsAgain)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    // A width other than 0 makes GetInputDIB succeed; 21 is then recognised in the header of the
    // fetched bitmap.
    host.fetchWidth = 21;
    CCachedImage* image = host.Add(Placeholder(5));
    // A placeholder has no bitmap header, so its size and header fields read as 0 until pixels are
    // fetched.
    EXPECT_EQ(image->GetDIBSize(), 0);
    EXPECT_EQ(image->GetInfo().biSize, 0u);
    {
        // The inner scope matters: the guard gives the bitmap back in its destructor, and the
        // checks after the brace look at the state left behind.
        CCachedImageforRead read(image, 1);
        ASSERT_NE(read.GetDIB(), nullptr);
        EXPECT_EQ(CCachedImage::GetBitmapInfo(read.GetDIB()).biWidth, 21);
        EXPECT_EQ(host.fetches, 1);
    }
    // The guard let the fetched pixels go; the image is a placeholder again and fetches anew.
    EXPECT_EQ(image->GetMemoryUsed(), 4u);
    EXPECT_EQ(image->GetRefCount(), 0);
    {
        CCachedImageforRead read(image, 1);
        ASSERT_NE(read.GetDIB(), nullptr);
        EXPECT_EQ(host.fetches, 2);
    }
    // From here GetInputDIB returns null, which tests that a guard without a bitmap still balances
    // the count.
    host.fetchWidth = 0;
    {
        CCachedImageforRead read(image, 1);
        EXPECT_EQ(read.GetDIB(), nullptr);
    }
    // The failed fetch raised the count; the guard's Return of null lowered it again.
    EXPECT_EQ(image->GetRefCount(), 0);
}

TEST(CachedImage, ImagesSharingALockNest)
{
    TestCacheHost host;
    CCachedImage* one = host.AddWithId(PatternDib(16, 16), 1);
    CCachedImage* other = host.AddWithId(PatternDib(16, 16), 22);
    CCachedImage* unrelated = host.AddWithId(PatternDib(16, 16), 2);
    // The results fit a choice by id modulo 21: 1 and 22 both leave 1, while 2 leaves 2. Taken as
    // an unsigned 64-bit number, -1 is 2^64 - 1, which leaves 15.
    EXPECT_EQ(host.util.GetReaderWriterLock(1), host.util.GetReaderWriterLock(22));
    EXPECT_NE(host.util.GetReaderWriterLock(1), host.util.GetReaderWriterLock(2));
    EXPECT_EQ(host.util.GetReaderWriterLock(-1), host.util.GetReaderWriterLock(15));
    // This thread holds the shared lock through all the borrows below, also those of the other
    // image. If the lock did not nest, the test would hang instead of failing a check.
    one->AddReaderLock();
    void* a = one->GetforReadOnly();
    void* b = other->GetforReadOnly();
    // An edit is allowed while the same image is lent for reading.
    void* e = other->GetforEdit();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(e, nullptr);
    other->Return(e, 0);
    other->Return(b, 1);
    one->Return(a, 1);
    // Another thread waits for the held lock only when it needs that lock.
    std::thread reader([&] {
        void* u = unrelated->GetforReadOnly();
        unrelated->Return(u, 1);
    });
    // The join comes before RemoveReaderLock on purpose: had the thread needed the held lock, it
    // could not finish and the test would stop here.
    reader.join();
    one->RemoveReaderLock();
}

TEST(CachedImage, EditingAnotherImageCommitsAndMovesTheFirstOut)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    CCachedImage* first = host.Add(PatternDib(80, 60));
    CCachedImage* second = host.Add(PatternDib(80, 60, 9));
    void* edit = first->GetforEdit();
    dibtest::Set24(edit, 1, 1, 200, 100, 50);
    // The bytes are copied while the block is lent, because the first image drops its bitmaps when
    // it moves to its file.
    const std::vector<uint8_t> edited = BlockBytes(edit);
    first->Return(edit, 0);
    EXPECT_EQ(host.util.GetEditingImage(), first);
    // Borrowing the second image for edit is what triggers the commit and the move of the first,
    // so no Save is called.
    void* other = second->GetforEdit();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(host.util.GetEditingImage(), second);
    // The first image's edit was committed and the image went to its cache file.
    EXPECT_EQ(first->GetFormat(), CachedImageFormatTmp1);
    EXPECT_EQ(first->GetMemoryUsed(), 0u);
    // This read decodes the cache file, so equal bytes prove that the edit was committed before
    // the file was written.
    void* read = first->GetforReadOnly();
    EXPECT_EQ(BlockBytes(read), edited);
    first->Return(read, 1);
    second->Return(other, 0);

    // A destroyed image is no longer the one being edited.
    {
        std::lock_guard<std::mutex> guard(host.mutex);
        // The pointer has to leave the host's list before the delete, or Clear would delete the
        // image a second time.
        host.images.erase(std::find(host.images.begin(), host.images.end(), second));
    }
    delete second;
    EXPECT_EQ(host.util.GetEditingImage(), nullptr);
    // With no image registered as being edited, a new edit must still start normally, here on an
    // image that lives in its file.
    void* again = first->GetforEdit();
    EXPECT_NE(again, nullptr);
    first->Return(again, 0);
}

TEST(CachedImage, UpdateInstallsANewEditCopy)
{
    TestCacheHost host;
    CCachedImage* image = host.Add(PatternDib(30, 20));
    EXPECT_FALSE(image->Update(nullptr));
    void* edit = image->GetforEdit();
    void* replacement = PatternDib(10, 5);
    // The lent copy is replaced while still out, so the edit pointer must not be used or returned
    // after this call.
    EXPECT_TRUE(image->Update(replacement));
    EXPECT_FALSE(image->HasLentBitmaps());  // the lent copy came back with the update
    EXPECT_EQ(image->GetInfo().biWidth, 10);
    // GetInfo describes the new edit copy, but GetDIBSize still describes the base: 24 * 30 + 31 =
    // 751 gives 23 units or 92 bytes a row, and 1840 bytes for 20 rows.
    EXPECT_EQ(image->GetDIBSize(), int64_t((24 * 30 + 31) / 32 * 4 * 20));  // the base is unchanged
    // Undo discards the edit copy, so the header of the base bitmap is seen again.
    image->Undo();
    EXPECT_EQ(image->GetInfo().biWidth, 30);
    (void)edit;
}

TEST(CachedImage, CacheFolderNamingAndFileHook)
{
    char path[1024];
    CCachedImageUtil::GenCachePath(path);
    const std::string folder = path;
    // The last 44 characters are "/cache/" with 7, the UUID with 36 and the closing slash. The
    // ASSERT keeps the substr and index below within the text.
    ASSERT_GT(folder.size(), 44u);
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.substr(folder.size() - 44, 7), "/cache/");
    // The UUID begins 37 characters from the end, and its first hyphen follows 8 digits.
    EXPECT_EQ(folder[folder.size() - 37 + 8], '-');  // a UUID of 36 characters
    char other[1024];
    CCachedImageUtil::GenCachePath(other);
    EXPECT_NE(folder, std::string(other));

    CCachedImageUtil::GenTempFile("/tmp/Kv/", path);
    // The name is the 8 characters of the folder and a UUID of 36, with no file ending.
    EXPECT_EQ(std::string(path).size(), 8u + 36u);
    EXPECT_TRUE(CCachedImageUtil::IsTempFile("/tmp/Kv/", path));
    // The folder is compared without regard to case, so this differently written one still
    // matches.
    EXPECT_TRUE(CCachedImageUtil::IsTempFile("/TMP/kv/", path));
    EXPECT_FALSE(CCachedImageUtil::IsTempFile("/tmp/other/", path));
    EXPECT_FALSE(CCachedImageUtil::IsTempFile("", path));

    TestCacheHost host;
    const std::string file = kvtest::TempPath("hooked");
    {
        // The scope closes the stream, so the file is written and no longer open when it is
        // deleted.
        std::ofstream(file) << "x";
    }
    host.util.DeleteFileAndDir(file.c_str());
    EXPECT_FALSE(FileExists(file));
    // Deleting an existing file succeeds directly, so the hook must not have been asked.
    EXPECT_TRUE(host.deleteHook.empty());
    host.util.DeleteFileAndDir(file.c_str());  // gone already: the engine's hook is asked
    EXPECT_EQ(host.deleteHook, std::vector<std::string>{file});
    host.util.DeleteFileAndDir("");
    EXPECT_EQ(host.deleteHook.size(), 1u);
}

TEST(CachedImage, LogLinesWhileTheSwitchIsOn)
{
    // The capture is set up before the host so that the lines logged while the image is added and
    // encoded are caught too.
    LogCapture log;
    TestCacheHost host;
    CCachedImage* image = host.Add(PatternDib(40, 30), CachedImageFormatTmp1);
    void* read = image->GetforReadOnly();
    image->Return(read, 1);
    void* edit = image->GetforEdit();
    image->Return(edit, 0);
    // The leading newline lets the first line be found like the rest, since each text is searched
    // for with a newline before it and so matches only at the start of a line.
    const std::string all = "\n" + log.All();
    // Only the presence of each line opening is checked, not the order of the lines or what
    // follows the opening.
    for (const char* start : {"SetEncodedResult id=1 mem=0 size=1 succeed=1 f=9 cancel=0", "SetDecodedResult id=1 mem=",
                              "(GetforReadOnly)Image add, dib=", "(Return)Image return, dib=",
                              "(Return)Image is not in use, can free now ", "(GetforEdit1)Image add, dib=",
                              "Org Image free "})
        EXPECT_NE(all.find(std::string("\n") + start), std::string::npos) << start << "\n" << all;
}
