// Memory reclamation: display copies, freeing, moving out, the collection, and the cached
// images under several threads at once.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "CacheTestSupport.h"

using namespace cachetest;

namespace {

// These are used only by address, to tell one display key or window from another; their values
// play no part.
int Key;
int Window;
int OtherWindow;

} // namespace

TEST(Reclamation, DisplayCopyIsScaledOnlyWhenTheImageIsLargerBothWays)
{
    TestCacheHost host;
    // A row of 2000 pixels takes 6000 bytes, so the bitmap is 18,000,000 bytes and counts as
    // 18,000,040 with its header.
    CCachedImage* image = host.Add(dibtest::MakeDib(2000, 3000, 24));
    struct Case {
        int width, height, expectWidth, expectHeight;
        bool itself;
    } cases[] = {
        {100, 100, 100, 150, false},    // f = min(150 / 3000, 150 / 2000)
        {300, 300, 200, 300, false},    // f = min(300 / 3000, 300 / 2000)
        {2000, 100, 2000, 3000, true},  // not larger than asked both ways
        {4000, 4000, 2000, 3000, true},
    };
    // By the formulas in the table, a request of 100 enters as 150 and the smaller factor is 0.05,
    // giving 100 by 150. A request of 300 gives 0.1, so 200 by 300. In the third case only the
    // height is larger than asked, so the bitmap itself is shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        CCachedImage* held = image->GetRef();
        held->AddReaderLock();
        void* shown = held->GetforDisplay(&Key, &Window, c.width, c.height);
        ASSERT_NE(shown, nullptr);
        const tagBITMAPINFOHEADER header = CCachedImage::GetBitmapInfo(shown);
        EXPECT_EQ(header.biWidth, c.expectWidth);
        EXPECT_EQ(header.biHeight, c.expectHeight);
        // A scaled copy counts beside the bitmap; the bitmap itself shown counts once.
        const uint64_t bitmap = uint64_t(image->GetDIBSize()) + sizeof(tagBITMAPINFOHEADER);
        EXPECT_EQ(image->GetMemoryUsed(), c.itself ? bitmap : bitmap + GlobalSize(shown));
        // One Return balances GetRef and GetforDisplay together, as the count of 0 below confirms.
        held->Return(shown, 1);
        // Without this the display of this case would still be registered under the same key and
        // window when the next size is asked for.
        held->RemoveDisplay(&Key, &Window);
        held->RemoveReaderLock();
        EXPECT_EQ(image->GetRefCount(), 0);
    }
}

TEST(Reclamation, VisibleDisplayPinsTheImage)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    CCachedImage* image = host.Add(PatternDib(120, 100));
    CCachedImage* held = image->GetRef();
    // The image is smaller than 500 both ways, so the bitmap itself is shown and no scaled copy is
    // made.
    void* shown = held->GetforDisplay(&Key, &Window, 500, 500);
    ASSERT_NE(shown, nullptr);
    held->Return(shown, 1);
    // The count is already 0, so what blocks the two calls below is the visible display and not a
    // borrowed bitmap.
    EXPECT_EQ(image->GetRefCount(), 0);
    EXPECT_EQ(image->TryToFreeMemory(1), 0u);
    EXPECT_EQ(image->SavingMemory(0), 0u);
    EXPECT_EQ(image->GetFormat(), CachedImageFormatFullMem);
    // Hidden, the display no longer pins it.
    image->Hide(&Key, &OtherWindow);
    EXPECT_EQ(image->SavingMemory(0), 0u);  // another window's hide changes nothing
    // A display is found by key and window together, so only this call hides it, and the next
    // SavingMemory can move the image to its file.
    image->Hide(&Key, &Window);
    EXPECT_GT(image->SavingMemory(0), 0u);
    EXPECT_EQ(image->GetFormat(), CachedImageFormatTmp1);
    EXPECT_EQ(image->GetMemoryUsed(), 0u);
}

TEST(Reclamation, SavingMemoryByState)
{
    // bufferFormat is what the host reports as its setting, imageFormat is what Add encodes to,
    // and after is the format expected once SavingMemory has run.
    struct Case {
        const char* name;
        EnumCachedImageFormat bufferFormat, imageFormat, after;
        bool moved;
    } cases[] = {
        {"full memory buffer keeps images", CachedImageFormatFullMem, CachedImageFormatFullMem,
         CachedImageFormatFullMem, false},
        {"plain image goes to a level 1 file", CachedImageFormatMixed, CachedImageFormatFullMem,
         CachedImageFormatTmp1, true},
        {"compressed image's stream becomes the file", CachedImageFormatZippedMem1, CachedImageFormatZippedMem1,
         CachedImageFormatTmp1, true},
        {"level 9 stream becomes a level 9 file", CachedImageFormatMixed, CachedImageFormatZippedMem9,
         CachedImageFormatTmp9, true},
        {"file image has nothing to move", CachedImageFormatMixed, CachedImageFormatTmp3, CachedImageFormatTmp3,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCacheHost host;
        host.format = c.bufferFormat;
        void* dib = PatternDib(90, 70);
        // The pixels are copied before Add, which takes the block over and may replace it with a
        // stream or a file.
        const std::vector<uint8_t> plain = BlockBytes(dib);
        CCachedImage* image = host.Add(dib, c.imageFormat);
        const uint64_t before = image->GetMemoryUsed();
        const uint64_t moved = image->SavingMemory(0);
        EXPECT_EQ(moved > 0, c.moved);
        if (c.moved) {
            // A moved image keeps nothing in memory, so the number of bytes reported must equal
            // all it used before.
            EXPECT_EQ(moved, before);
        }
        EXPECT_EQ(image->GetFormat(), c.after);
        void* read = image->GetforReadOnly();
        ASSERT_NE(read, nullptr);
        // Whatever form the image ended in, reading it must give back exactly the same bytes, so a
        // move loses nothing.
        EXPECT_EQ(BlockBytes(read), plain);
        image->Return(read, 1);
        // A held image is never moved.
        image->Lock();
        EXPECT_EQ(image->SavingMemory(0), 0u);
        image->Unlock();
    }
}

TEST(Reclamation, ForcedCollectionWritesEveryUnheldImage)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    for (int i = 0; i < 5; ++i)
        host.Add(PatternDib(40, 30, i));
    // The locked image stands in the middle, which shows that the collection passes over it and
    // still reaches those behind it.
    host.images[2]->Lock();
    // The last argument forces the collection, so it goes on past the target of 1 byte. It returns
    // 0 although four images are written, so the formats are what show its effect.
    EXPECT_EQ(host.util.MaintainCache(host.images.data(), 5, 1, 1), 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(host.images[i]->GetFormat(), i == 2 ? CachedImageFormatFullMem : CachedImageFormatTmp1) << i;
    host.images[2]->Unlock();
}

TEST(Reclamation, CollectionFreesOldestFirstAndStopsAtTheTarget)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    std::vector<CCachedImage*> images;
    for (int i = 0; i < 4; ++i)
        images.push_back(host.Add(PatternDib(60, 50, i), CachedImageFormatZippedMem1));
    // Read in reverse order, so the last image is the least recently used; given back without
    // freeing, each keeps its decoded bitmap beside its stream.
    for (int i = 3; i >= 0; --i) {
        void* read = images[i]->GetforReadOnly();
        // The 0 keeps the decoded bitmap, giving the collection something to free before it has to
        // write a file.
        images[i]->Return(read, 0);
    }
    // Image 0 was already the last one read, so borrowing it once more to measure its bitmap
    // leaves the order as it was.
    void* first = images[0]->GetLatest();
    const uint64_t bitmap = GlobalSize(first);
    images[0]->Return(first, 0);
    // Shuffled slots: the collection orders by stamp itself.
    std::vector<CCachedImage*> slots = {images[1], images[3], images[0], images[2]};
    // A bitmap of 60 by 50 is 9000 bytes and a 40-byte header, so the target is 18080. Image 3
    // yields 9040 and then its stream, still too little; the 9040 of image 2 pass the target
    // before its stream is needed.
    host.util.MaintainCache(slots.data(), 4, 2 * bitmap, 0);
    // Oldest (3): freed, still short of the target, so written out. Next (2): freed, the target
    // is reached and the collection stops; 1 and 0 are untouched.
    EXPECT_EQ(images[3]->GetFormat(), CachedImageFormatTmp1);
    EXPECT_EQ(images[3]->GetMemoryUsed(), 0u);
    EXPECT_EQ(images[2]->GetFormat(), CachedImageFormatZippedMem1);
    // Less than one bitmap means that only the stream is left; more than one, as for images 0 and
    // 1, means that both are still held.
    EXPECT_LT(images[2]->GetMemoryUsed(), bitmap);
    for (int i : {0, 1}) {
        EXPECT_EQ(images[i]->GetFormat(), CachedImageFormatZippedMem1);
        EXPECT_GT(images[i]->GetMemoryUsed(), bitmap);
    }
}

TEST(Reclamation, SecondPassDropsHiddenDisplaysUntilTheTarget)
{
    TestCacheHost host;
    host.format = CachedImageFormatFullMem;  // nothing can be written out
    std::vector<CCachedImage*> images;
    uint64_t display = 0;
    for (int i = 0; i < 3; ++i) {
        CCachedImage* image = host.Add(dibtest::MakeDib(600, 400, 24));
        CCachedImage* held = image->GetRef();
        void* shown = held->GetforDisplay(&Key, &Window, 200, 200);
        // The size is taken while the copy is lent, before it is given back.
        display = GlobalSize(shown);
        held->Return(shown, 1);
        held->Hide(&Key, &Window);  // the owned copy stays, hidden
        images.push_back(image);
    }
    const uint64_t withDisplay = images[0]->GetMemoryUsed();
    EXPECT_EQ(withDisplay, uint64_t(images[0]->GetDIBSize()) + sizeof(tagBITMAPINFOHEADER) + display);
    // The target is one and a half display copies. The first copy falls short and the second
    // passes it, so exactly two are dropped and the third image keeps its own.
    const uint64_t freed = host.util.MaintainCache(images.data(), 3, display + display / 2, 0);
    EXPECT_EQ(freed, 2 * display);
    EXPECT_LT(images[0]->GetMemoryUsed(), withDisplay);
    EXPECT_LT(images[1]->GetMemoryUsed(), withDisplay);
    // The images were shown in index order, so the last one is the newest and is reached last.
    EXPECT_EQ(images[2]->GetMemoryUsed(), withDisplay);
    EXPECT_EQ(CCachedImageUtil::CountMemoryUsed(images.data(), 3), 3 * withDisplay - 2 * display);
}

TEST(Reclamation, ThreadsReadingEditingAndCollectingEndClean)
{
    TestCacheHost host;
    host.format = CachedImageFormatMixed;
    // Ids 1, 22 and 43 share a lock; 2 has one of its own.
    for (int id : {1, 22, 43, 2}) {
        // Add counts up first, so starting one below gives the image exactly this id.
        host.lastId = id - 1;
        host.Add(PatternDib(48, 32, id), id == 43 ? CachedImageFormatZippedMem1 : CachedImageFormatFullMem);
    }
    // No image is added or deleted while the threads run, so these pointers stay valid until the
    // end.
    std::vector<CCachedImage*> slots = host.images;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Every thread has its own generator, since sharing one would be a data race. The
            // seeds are fixed, but the interleaving still varies between runs.
            std::mt19937 random(static_cast<unsigned>(t));
            while (!stop) {
                CCachedImage* image = slots[random() % slots.size()];
                void* read = image->GetforReadOnly();
                // A read can come back null when the bitmap is busy; it is still returned, because
                // the count has to be lowered either way. The random flag mixes keeping and
                // dropping the bitmap.
                image->Return(read, random() % 2);
            }
        });
    threads.emplace_back([&] {
        std::mt19937 random(9);
        while (!stop) {
            CCachedImage* image = slots[random() % slots.size()];
            void* edit = image->GetforEdit();
            // A refused edit leaves no count, so Return is called only for a bitmap that was
            // really lent.
            if (edit) {
                dibtest::Set24(edit, 0, 0, 1, 2, 3);
                image->Return(edit, 0);
            }
        }
    });
    threads.emplace_back([&] {
        int round = 0;
        while (!stop) {
            // Rounds alternate between stopping at the 4096-byte target and a forced collection,
            // starting with the former.
            host.util.MaintainCache(slots.data(), static_cast<int>(slots.size()), 4096, round++ % 2);
            CCachedImageUtil::CountMemoryUsed(slots.data(), static_cast<int>(slots.size()));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The flag must be set before the joins, as the loops have no other way to end. A reader that
    // is waiting for a busy bitmap finishes its wait first.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (CCachedImage* image : slots) {
        // Counts and lent bitmaps are checked only after the joins, when every borrow has been
        // paired. The read that follows shows that each image can still produce its bitmap,
        // wherever the last collection left it.
        EXPECT_EQ(image->GetRefCount(), 0) << image->GetImageId();
        EXPECT_FALSE(image->HasLentBitmaps()) << image->GetImageId();
        void* read = image->GetforReadOnly();
        EXPECT_NE(read, nullptr);
        image->Return(read, 1);
    }
}
