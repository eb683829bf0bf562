// The image buffer over a test engine that records what the buffer reports.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <thread>

#include "../TWAINBase/SessionTestSupport.h"
#include "BufferTestSupport.h"
#include "ImageEditor/ImageEditor.h"
#include "Pub/PlatformLayer.h"

using namespace buffertest;
using namespace cachetest;

namespace {

// Each letter is the width in pixels of an image that Add makes, all of them 4 rows high. The
// widths differ, so the list from Widths() shows which image sits at which index.
constexpr int A = 11, B = 12, C = 13, D = 14, E = 15;

} // namespace

// Each case runs setup, forgets what setup reported, runs act, and then compares the buffer's
// order, its reports and its current index. The table also shows the kinds in use: 1 for an
// appended image, 2 for an inserted one, 3 for a removal and 5 for a moved current index.
TEST(ImageBuffer, SequencesReportWhatChanged)
{
    struct Case {
        const char* name;
        std::function<void(TestEngine&)> setup, act;
        // Expected widths in buffer order; the size of this list is also the expected image count.
        std::vector<int> widths;
        // Each entry reads {kind, indexes, current index, image count}, with the last two as the
        // buffer gave them at the moment of the report. The order of entries matters, since the
        // vectors are compared element by element.
        std::vector<Change> changes;
        int current;
    };
    const Case cases[] = {
        {"a full ring overwrites the slot after the current image",
         [](TestEngine& e) {
             // After setup the current index is 2 in a ring of 3. D wraps to slot 0: first a
             // removal of {0} with the current index still 2, then an append at {0} with the
             // current index 0. E takes slot 1 the same way, which leaves D, E, C.
             e.SetMaxImages(3);
             e.Add(A), e.Add(B), e.Add(C);
         },
         [](TestEngine& e) { e.Add(D), e.Add(E); },
         {D, E, C},
         {{3, {0}, 2, 3}, {1, {0}, 0, 3}, {3, {1}, 0, 3}, {1, {1}, 1, 3}},
         1},
        {"inserting into a full buffer drops the last image",
         [](TestEngine& e) {
             // With appending off, a new image goes in at the current index. C at index 2 is
             // dropped first to make room, then D goes in at 1 and pushes B to 2. Both reports
             // carry the count 3, so the count in the removal report is not lowered for the moment
             // between the two steps.
             e.SetMaxImages(3);
             e.Add(A), e.Add(B), e.Add(C);
             e.SetCurrentImageIndex(1);
             e.SetIfAppend(0);
         },
         [](TestEngine& e) { e.Add(D); },
         {A, D, B},
         {{3, {2}, 1, 3}, {2, {1}, 1, 3}},
         1},
        {"inserting into an empty buffer gives index 0",
         [](TestEngine& e) { e.SetIfAppend(0); },
         [](TestEngine& e) { e.Add(A), e.Add(B); },
         {B, A},
         {{2, {0}, 0, 1}, {2, {0}, 0, 2}},
         0},
        {"removing the only image empties the buffer",
         [](TestEngine& e) { e.Add(A); },
         [](TestEngine& e) { EXPECT_TRUE(e.RemoveImage(0)); },
         {},
         {{3, {0}, -1, 0}},
         -1},
        {"removing all of an empty buffer raises nothing",
         [](TestEngine&) {},
         [](TestEngine& e) { e.RemoveAllImages(); },
         {},
         {},
         -1},
        {"removing all reports -1",
         [](TestEngine& e) { e.Add(A), e.Add(B); },
         [](TestEngine& e) { e.RemoveAllImages(); },
         {},
         {{3, {-1}, -1, 0}},
         -1},
        {"removing before the current image keeps its position",
         [](TestEngine& e) { e.Add(A), e.Add(B), e.Add(C), e.SetCurrentImageIndex(1); },
         [](TestEngine& e) { e.RemoveImage(0), e.RemoveImage(1); },
         {B},
         {{3, {0}, 1, 2}, {3, {1}, 0, 1}},
         0},
        {"the same current index raises nothing, another kind 5 with the old one",
         [](TestEngine& e) { e.Add(A), e.Add(B), e.Add(C); },
         [](TestEngine& e) { e.SetCurrentImageIndex(2), e.SetCurrentImageIndex(0); },
         {A, B, C},
         {{5, {2}, 0, 3}},
         0},
        {"a lower maximum drops the images past it in one change",
         [](TestEngine& e) {
             // The current index is 4 after five adds. A maximum of 2 removes indexes 2, 3 and 4,
             // so the current index has to fall back to 1, the last one left.
             for (int w : {A, B, C, D, E})
                 e.Add(w);
         },
         [](TestEngine& e) { EXPECT_TRUE(e.SetMaxImages(2)); },
         {A, B},
         {{3, {2, 3, 4}, 1, 2}},
         1},
        {"moving down and back up; the current image is followed",
         [](TestEngine& e) {
             // Traced from A B C D E with C current: moving 0 to 3 gives B C D A E, moving 4 to 0
             // gives E B C D A, and moving 2 to 4 gives E B D A C. C is current throughout, at 1,
             // then 2, then 4. Moves raise no change report, hence the empty list.
             for (int w : {A, B, C, D, E})
                 e.Add(w);
             e.SetCurrentImageIndex(2);
         },
         [](TestEngine& e) {
             EXPECT_TRUE(e.MoveImage(0, 3));  // current C moves up to 1
             EXPECT_EQ(e.GetCurrentImageIndex(), 1);
             EXPECT_TRUE(e.MoveImage(4, 0));  // E to the front: C moves to 2
             EXPECT_EQ(e.GetCurrentImageIndex(), 2);
             EXPECT_TRUE(e.MoveImage(2, 4));  // the current image itself
         },
         {E, B, D, A, C},
         {},
         4},
        {"switching keeps the current position",
         [](TestEngine& e) { e.Add(A), e.Add(B), e.Add(C); },
         [](TestEngine& e) { EXPECT_TRUE(e.SwitchImage(0, 2)); },
         {C, B, A},
         {},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, so that the maximum, the append mode and the current index
        // of one case cannot leak into the next.
        TestEngine engine;
        c.setup(engine);
        // Setup adds images and so raises reports of its own; without this they would stand in
        // front of the ones the case expects.
        engine.changes.clear();
        c.act(engine);
        EXPECT_EQ(engine.Widths(), c.widths);
        EXPECT_EQ(engine.changes, c.changes);
        EXPECT_EQ(engine.GetCurrentImageIndex(), c.current);
        EXPECT_EQ(engine.GetHowManyImages(), static_cast<short>(c.widths.size()));
    }
}

// A refused call has to do three things: return false, leave its error code in m_nErrorCode, and
// change neither the images nor the reports. The last part is checked once, after all the calls
// have run.
TEST(ImageBuffer, BadIndexesAndValuesAreRefused)
{
    TestEngine engine;
    // Two images make 2 the first index past the end, the value used by several of the cases.
    engine.Add(A), engine.Add(B);
    engine.changes.clear();
    struct Case {
        const char* name;
        std::function<bool()> act;
        // An index outside the buffer gives -1033, whichever method is called; a maximum of 0
        // gives -1010.
        int error;
    } cases[] = {
        {"current index", [&] { return engine.SetCurrentImageIndex(2); }, -1033},
        {"negative current index", [&] { return engine.SetCurrentImageIndex(-1); }, -1033},
        {"remove", [&] { return engine.RemoveImage(5); }, -1033},
        {"switch", [&] { return engine.SwitchImage(0, 2); }, -1033},
        {"move", [&] { return engine.MoveImage(-1, 0); }, -1033},
        {"set bitmap", [&] { return engine.SetBitmap(2, nullptr, 0); }, -1033},
        {"image", [&] { return engine.GetCachedImage(2) != nullptr; }, -1033},
        {"maximum", [&] { return engine.SetMaxImages(0); }, -1010},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.act()) << c.name;
        EXPECT_EQ(engine.m_nErrorCode, c.error) << c.name;
    }
    // CopyImage has no false to return, so a bad index shows as a size of 0.
    EXPECT_EQ(engine.CopyImage(3, nullptr), 0u);
    EXPECT_EQ(engine.Widths(), (std::vector<int>{A, B}));
    EXPECT_TRUE(engine.changes.empty());
    EXPECT_FALSE(engine.AddImage(nullptr, TaskFromDefault));
    // Neither 14 nor 0 is accepted as a format, and a refused value must leave the format at full
    // memory. The accepted Tmp9 at the end shows that the setter does not simply refuse
    // everything.
    EXPECT_FALSE(engine.SetCachedImageFormat(static_cast<EnumCachedImageFormat>(14)));
    EXPECT_FALSE(engine.SetCachedImageFormat(static_cast<EnumCachedImageFormat>(0)));
    EXPECT_EQ(engine.GetCachedImageFormat(), CachedImageFormatFullMem);
    EXPECT_TRUE(engine.SetCachedImageFormat(CachedImageFormatTmp9));
}

TEST(ImageBuffer, ContentChangeAndCopy)
{
    TestEngine engine;
    engine.Add(A), engine.Add(B);
    engine.changes.clear();
    // The buffer takes this block over, yet the test goes on reading it through the same pointer.
    // That works because the full memory format keeps the block itself as the image.
    void* replacement = dibtest::MakeDib(40, 4, 24);
    ASSERT_TRUE(engine.SetBitmap(0, replacement, 1));
    // Kind 4 means that the content of an image changed. The report names index 0 while the
    // current index stays 1, so replacing an image does not make it current.
    EXPECT_EQ(engine.changes, (std::vector<Change>{{4, {0}, 1, 2}}));
    EXPECT_EQ(engine.Widths(), (std::vector<int>{40, B}));
    // A null target asks for the size alone. The caller allocates that many bytes and calls again
    // to have them filled; the size covers the whole block, not just the pixels.
    const unsigned long size = engine.CopyImage(0, nullptr);
    EXPECT_EQ(size, GlobalSize(replacement));
    std::vector<unsigned char> copy(size);
    EXPECT_EQ(engine.CopyImage(0, copy.data()), size);
    EXPECT_EQ(copy, BlockBytes(replacement));
}

// The engine's conversion hook turns 32-bit images into 24-bit ones and hands back other depths
// untouched, so the 1-bit and 8-bit images must keep their depth in the buffer.
TEST(ImageBuffer, FlatteningKeepsShallowDepthsAndReplacementsFreeTheOriginal)
{
    TestEngine engine;
    ASSERT_TRUE(engine.Add(20, 32));
    ASSERT_TRUE(engine.Add(21, 1));
    ASSERT_TRUE(engine.Add(22, 8));
    EXPECT_EQ(engine.GetCachedImage(0)->GetInfo().biBitCount, 24);
    EXPECT_EQ(engine.GetCachedImage(1)->GetInfo().biBitCount, 1);
    EXPECT_EQ(engine.GetCachedImage(2)->GetInfo().biBitCount, 8);
    // The hook's replacement is stored; the given bitmap is freed (ASan sees a double free or
    // a leak otherwise).
    engine.replaceWith = dibtest::MakeDib(30, 4, 24);
    // The hook gives its replacement once and then clears the pointer, so this add alone is
    // affected. The stored width is 30, from the replacement, and not 31, from the bitmap passed
    // in.
    ASSERT_TRUE(engine.AddImage(dibtest::MakeDib(31, 4, 24), TaskFromDefault));
    EXPECT_EQ(engine.GetCachedImage(3)->GetInfo().biWidth, 30);
    // Refused: the given bitmap stays the caller's.
    engine.resident = ~0ull >> 1;
    void* mine = dibtest::MakeDib(33, 4, 24);
    EXPECT_FALSE(engine.AddImage(mine, TaskFromDefault));
    GlobalFree(mine);
}

// Ownership differs from AddImage. There a refused bitmap stays with the caller, while
// OnBitmapAcquired takes the bitmap in any case and has to free it when the buffer refuses it.
TEST(ImageBuffer, AcquiredBitmapRefusedByTheBufferIsFreed)
{
    TestEngine engine;
    engine.resident = ~0ull >> 1;  // format 2 at the limit refuses every add
    engine.OnBitmapAcquired(dibtest::MakeDib(10, 4, 24), TaskFromDefault);  // ASan: no leak
    EXPECT_EQ(engine.m_nErrorCode, -2130);
    EXPECT_EQ(engine.GetHowManyImages(), 0);
    // The refusal depends on the resident size at the time of the add, so the same call succeeds
    // once the size has dropped.
    engine.resident = 0;
    engine.OnBitmapAcquired(dibtest::MakeDib(10, 4, 24), TaskFromDefault);
    EXPECT_EQ(engine.GetHowManyImages(), 1);
}

// With the process's own resident size, as the service runs it: memory the process takes
// between two adds is seen by the second, and memory it gives back by the third.
TEST(ImageBuffer, TheLimitSeesWhatTheProcessTookSinceTheLastAdd)
{
    TestEngine engine;
    // The test engine's constructor installs a probe that returns its resident field. Clearing the
    // probe makes the buffer use the real size of the process.
    engine.SetResidentSizeProbe(nullptr);
    // At 128 MB the region is twice the 64 MB of headroom given below, so ordinary growth of the
    // process does not decide the outcome. From a resident size of 100 MB the limit would be 164
    // MB and the size with the region about 228 MB.
    constexpr size_t kRegion = 128u << 20;
    const unsigned long long residentMB = GetCurrentProcessVirtualMemSize() >> 20;
    ASSERT_GT(residentMB, 0u);
    // The limit is given in megabytes, while the process size is in bytes, hence the shift by 20
    // above.
    engine.SetImageCachingSizeLimit(static_cast<unsigned>(residentMB) + 64);
    ASSERT_TRUE(engine.AddImage(dibtest::MakeDib(20, 4, 24), TaskFromDefault));
    // Mapped directly and not taken from the heap, because munmap gives the pages back at once,
    // whereas a heap may keep freed memory and leave the resident size high.
    void* region = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // Pages of an anonymous mapping take up no physical memory until they are touched. Writing to
    // the whole region is what raises the resident size.
    std::memset(region, 1, kRegion);
    void* refused = dibtest::MakeDib(21, 4, 24);
    EXPECT_FALSE(engine.AddImage(refused, TaskFromDefault));
    EXPECT_EQ(engine.m_nErrorCode, -2130);
    GlobalFree(refused);
    // This has to come before the third add, which fits under the limit only with the region gone.
    munmap(region, kRegion);
    EXPECT_TRUE(engine.AddImage(dibtest::MakeDib(22, 4, 24), TaskFromDefault));
    EXPECT_EQ(engine.Widths(), (std::vector<int>{20, 22}));
}

TEST(ImageBuffer, MemoryLimitByFormat)
{
    {
        SCOPED_TRACE("format 2 at the limit refuses and leaves everything as it was");
        LogCapture log;
        TestEngine engine;
        engine.Add(A);
        engine.changes.clear();
        // Ten bytes below the limit of 2048 MB, so even a tiny image does not fit.
        engine.resident = 2048ull * 1048576 - 10;
        void* dib = dibtest::MakeDib(50, 4, 24);
        // Taken before the call, to show that a refused add leaves the caller's pixels untouched.
        const std::vector<uint8_t> before = BlockBytes(dib);
        EXPECT_FALSE(engine.AddImage(dib, TaskFromDefault));
        EXPECT_EQ(engine.m_nErrorCode, -2130);
        // An error line, which ends with the thread's last error number.
        EXPECT_NE(log.All().find("Memory exceed: format=2, set=2048 GetLastError"), std::string::npos) << log.All();
        // The total is 2048 * 1048576 = 2147483648 and the current size is 10 less. The need
        // counts the pixel rows: 50 pixels of 3 bytes are 150, padded to 152, times 4 rows is 608.
        EXPECT_TRUE(log.Contains("MemoryUsed: total=2147483648, current=2147483638, need=608")) << log.All();
        EXPECT_EQ(BlockBytes(dib), before);
        EXPECT_EQ(engine.Widths(), std::vector<int>{A});
        EXPECT_TRUE(engine.changes.empty());
        GlobalFree(dib);
    }
    {
        SCOPED_TRACE("format 1 moves unheld images to files and sends the new one to a file");
        TestEngine engine;
        ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatMixed));
        // 800 is the lowest limit that keeps the mixed format; 799 would switch it to memory
        // compression, and no image would go to a file. The assertion after it guards that
        // premise.
        engine.SetImageCachingSizeLimit(800);
        ASSERT_EQ(engine.GetCachedImageFormat(), CachedImageFormatMixed);
        engine.Add(A), engine.Add(B), engine.Add(C);
        // The reference marks image 1 as in use, so the collection must pass over it: its bitmap
        // may be in someone's hands. It needs the matching Unlock further down.
        CCachedImage* held = engine.GetCachedImage(1)->GetRef();
        // Resident size equal to the limit leaves no room at all, so adding D triggers the
        // collection first and then sends D itself to a file.
        engine.resident = 800ull * 1048576;
        ASSERT_TRUE(engine.Add(D));
        EXPECT_EQ(engine.GetCachedImage(0)->GetFormat(), CachedImageFormatTmp1);
        EXPECT_EQ(engine.GetCachedImage(1)->GetFormat(), CachedImageFormatFullMem);
        EXPECT_EQ(engine.GetCachedImage(2)->GetFormat(), CachedImageFormatTmp1);
        EXPECT_EQ(engine.GetCachedImage(3)->GetFormat(), CachedImageFormatTmp1);
        EXPECT_EQ(engine.GetCachedImage(3)->GetMemoryUsed(), 0u);
        EXPECT_EQ(engine.Widths(), (std::vector<int>{A, B, C, D}));
        // Images must be readable wherever they are now kept, in memory or in a file. Each bitmap
        // lent here is returned, so that the loop leaves no reference behind.
        for (short i = 0; i < 4; ++i) {
            void* read = engine.GetCachedImage(i)->GetforReadOnly();
            EXPECT_NE(read, nullptr);
            engine.GetCachedImage(i)->Return(read, 1);
        }
        held->Unlock();
        // Memory is short no longer: new images stay plain.
        engine.resident = 0;
        engine.Add(E);
        EXPECT_EQ(engine.GetCachedImage(4)->GetFormat(), CachedImageFormatFullMem);
    }
}

// Limits below 800 go with memory compression and limits from 800 up with the mixed format.
// Setting a limit moves the format to the matching side, even from a file format such as Tmp5, but
// leaves full memory as it is.
TEST(ImageBuffer, LimitSwitchesTheFormatUnlessItIsFullMemory)
{
    struct Case {
        EnumCachedImageFormat before;
        unsigned limit;
        EnumCachedImageFormat after;
    } cases[] = {
        {CachedImageFormatMixed, 799, CachedImageFormatZippedMem1},
        {CachedImageFormatZippedMem1, 800, CachedImageFormatMixed},
        {CachedImageFormatFullMem, 799, CachedImageFormatFullMem},
        {CachedImageFormatTmp5, 100, CachedImageFormatZippedMem1},
    };
    for (const Case& c : cases) {
        TestEngine engine;
        // A new engine starts in full memory, so that case needs no call.
        if (c.before != CachedImageFormatFullMem) {
            ASSERT_TRUE(engine.SetCachedImageFormat(c.before));
        }
        EXPECT_TRUE(engine.SetImageCachingSizeLimit(c.limit));
        EXPECT_EQ(engine.GetCachedImageFormat(), c.after) << c.before << " " << c.limit;
        EXPECT_EQ(engine.GetImageCachingSizeLimit(), c.limit);
    }
    TestEngine engine;
    ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatZippedMem1));
    ASSERT_TRUE(engine.Add(77));
    // The notification reads the width from the bitmap it is given, so 77 proves that the bitmap
    // was still there at that moment. The compression checked next must therefore drop the bitmap
    // only after the notification.
    EXPECT_EQ(engine.notifiedWidth, 77);  // read while the image was held
    EXPECT_EQ(engine.GetCachedImage(0)->GetFormat(), CachedImageFormatZippedMem1);
    EXPECT_LT(engine.GetCachedImage(0)->GetMemoryUsed(), uint64_t(engine.GetCachedImage(0)->GetDIBSize()));
}

TEST(ImageBuffer, ForcedCollectionUnderTheWorkersLimit)
{
    TestEngine engine;
    // This is the largest limit the type can hold. It is set once in full memory, where it does
    // not affect the format, and again after the switch to mixed, where it does go through the
    // choice of format.
    engine.SetImageCachingSizeLimit(4294967295u);
    ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatMixed));
    engine.SetImageCachingSizeLimit(4294967295u);
    engine.Add(A), engine.Add(B);
    // The argument 1 forces a collection although the resident size is 0, so the images go to
    // files with no shortage of memory.
    engine.CollectMemory(1);  // UBSan: the target is worked out without overflow
    EXPECT_EQ(engine.GetCachedImage(0)->GetFormat(), CachedImageFormatTmp1);
    engine.CollectMemory(0);  // far below the limit: nothing happens
    EXPECT_EQ(engine.GetCachedImage(0)->GetFormat(), CachedImageFormatTmp1);
    // About 2^62 bytes, well over the limit of nearly 2^52 bytes, so that the check against the
    // limit is met without wrapping around.
    engine.resident = ~0ull >> 2;
    engine.CollectMemoryIfExceedLimit(1);
    EXPECT_TRUE(engine.MemoryExceedCacheLimit(0));
    // With both images in files and neither of them held, no bitmap memory is left to count.
    EXPECT_EQ(engine.GetCurrentUsedMemory(), 0u);
}

// A list made up of a single -1 stands for all images and is expanded to their indexes. The
// arguments are the list, its length, the number of images and the index to start from.
TEST(ImageBuffer, ImageIndexLists)
{
    const short all[] = {-1};
    CImageIndex every(all, 1, 4, 0);
    EXPECT_EQ(std::vector<short>(every.m_pIndexes, every.m_pIndexes + every.m_nCount), (std::vector<short>{0, 1, 2, 3}));
    const short some[] = {-1, 5};
    // Here -1 is one of two entries, so there is no expansion. The entries are kept as given, and
    // 5 is not checked against the 4 images.
    CImageIndex kept(some, 2, 4, 0);
    EXPECT_EQ(std::vector<short>(kept.m_pIndexes, kept.m_pIndexes + kept.m_nCount), (std::vector<short>{-1, 5}));
    CImageIndex none(all, 1, 0, 0);
    EXPECT_EQ(none.m_nCount, 0);
    CImageIndex empty(some, 0, 4, 0);
    EXPECT_EQ(empty.m_nCount, 0);
    // Two images starting from index 3 expand to 3 and 4.
    CImageIndex shifted(all, 1, 2, 3);
    EXPECT_EQ(std::vector<short>(shifted.m_pIndexes, shifted.m_pIndexes + 2), (std::vector<short>{3, 4}));
}

TEST(ImageBuffer, CacheFolderIsPrivateHeldAndRemovedWithTheBuffer)
{
    const std::string root = kvtest::TempPath("folders");
    std::filesystem::create_directories(root);
    const std::string folder = root + "/client1/";
    {
        // With false the engine keeps the folder that the buffer names by itself, so the first
        // checks see the state before a folder has been set.
        TestEngine engine(false);
        const std::string named = engine.GetImageCachingPath();
        EXPECT_NE(named.find("/cache/"), std::string::npos);
        EXPECT_FALSE(FileExists(named));  // named, not made
        ASSERT_TRUE(engine.SetImageCachingPath(folder.c_str()));
        // Setting the path creates the folder, open to its owner alone, and takes a lock on it for
        // as long as the engine uses it.
        EXPECT_EQ(FileMode(folder), 0700u);
        EXPECT_TRUE(CFolderLock::IsHeld(folder.c_str()));
        // A path that would have to be cut is refused, and the folder stays.
        const std::string tooLong = root + "/" + std::string(1100, 'x') + "/";
        // The 1100 characters do not fit the path buffer. The refusal must come before the old
        // folder is given up, as the next two checks show.
        EXPECT_FALSE(engine.SetImageCachingPath(tooLong.c_str()));
        EXPECT_EQ(std::string(engine.GetImageCachingPath()), folder);
        EXPECT_TRUE(FileExists(folder));
        ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatTmp1));
        engine.Add(A);
        const std::string file = engine.GetCachedImage(0)->GetCacheFile();
        // rfind with position 0 can match at the very start and nowhere else, so this tests that
        // the cache file lies under the folder.
        EXPECT_EQ(file.rfind(folder, 0), 0u);
        EXPECT_TRUE(FileExists(file));
        char temp[1024];
        engine.GenTempFile(temp);
        EXPECT_TRUE(engine.IsTempFile(temp));
        EXPECT_FALSE(engine.IsTempFile("/tmp/elsewhere"));
    }
    // The engine's destructor has run at the end of the block above. It removes the folder with
    // the files in it but leaves the parent, which the test made.
    EXPECT_FALSE(FileExists(folder));
    EXPECT_TRUE(FileExists(root));
}

TEST(ImageBuffer, RemovingTheImageBeingEditedThenEditingAnother)
{
    TestEngine engine;
    ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatMixed));
    engine.Add(A), engine.Add(B);
    // The pointer stays usable after RemoveImage because the edit copy is still out. Without that
    // loan the image could be gone at once.
    CCachedImage* first = engine.GetCachedImage(0);
    void* edit = first->GetforEdit();
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(engine.RemoveImage(0));
    // Its edit copy is still lent: the image waits in the removed list until it comes back.
    dibtest::Set24(edit, 0, 0, 9, 9, 9);
    first->Return(edit, 0);
    // Index 0 now names B. It can be lent for editing although the removed image has not yet been
    // cleared away.
    void* other = engine.GetCachedImage(0)->GetforEdit();
    ASSERT_NE(other, nullptr);
    engine.GetCachedImage(0)->Return(other, 0);
    engine.SetCurrentImageIndex(0);  // the removed image goes now
    // The total has to equal B's share alone; anything above that would be memory still counted
    // for the removed image.
    EXPECT_EQ(engine.GetCurrentUsedMemory(), engine.GetCachedImage(0)->GetMemoryUsed());
    engine.RemoveAllImages();
    EXPECT_EQ(engine.m_CachedImageUtil.GetEditingImage(), nullptr);
}

TEST(ImageBuffer, EditorOverTheRealBuffer)
{
    TestEngine engine;
    ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatTmp1));
    void* page = dibtest::MakeDib(120, 100, 24);
    // One channel holds the row number, so rows differ from each other while the pixels within a
    // row are alike.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x)
            dibtest::Set24(page, x, y, uint8_t(y), 100, 200);
    ASSERT_TRUE(engine.AddImage(page, TaskFromDefault));
    ASSERT_EQ(engine.GetCachedImage(0)->GetFormat(), CachedImageFormatTmp1);
    engine.changes.clear();
    CImageEditor crop;
    // The right and bottom edges are exclusive: 110 - 10 gives a width of 100 and 70 - 20 a height
    // of 50.
    ASSERT_TRUE(crop.Crop(&engine, 0, tagRECT{10, 20, 110, 70}));
    EXPECT_EQ(engine.GetCachedImage(0)->GetInfo().biWidth, 100);
    EXPECT_EQ(engine.GetCachedImage(0)->GetInfo().biHeight, 50);
    CImageEditor turn;
    ASSERT_TRUE(turn.RotateLeft(&engine, 0));
    EXPECT_EQ(engine.GetCachedImage(0)->GetInfo().biWidth, 50);
    // Each edit gives one content report for index 0. The images are neither removed nor added
    // again, so the count and the current index stay the same.
    EXPECT_EQ(engine.changes, (std::vector<Change>{{4, {0}, 0, 1}, {4, {0}, 0, 1}}));
    // The edit is the image's latest: page rows 20..69 were bitmap rows 30..79.
    void* latest = engine.GetCachedImage(0)->GetLatest();
    // GetLatest lends the bitmap out, and the image counts as lent until the matching Return.
    EXPECT_TRUE(engine.GetCachedImage(0)->HasLentBitmaps());
    engine.GetCachedImage(0)->Return(latest, 0);
    EXPECT_FALSE(engine.GetCachedImage(0)->HasLentBitmaps());
    CImageEditor missing;
    EXPECT_FALSE(missing.Flip(&engine, 3));
    // The failure shows in two places, each with its own code: one in the editor and one in the
    // buffer.
    EXPECT_EQ(missing.GetErrorCode(), 3);
    EXPECT_EQ(engine.m_nErrorCode, -1033);
}

// One thread adds and removes while the other copies, with memory running short at intervals, so
// that images move to files while they are being read. The check at the end is that no reference
// is left over.
TEST(ImageBuffer, ThreadsAddingReadingAndRemovingEndClean)
{
    TestEngine engine;
    ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatMixed));
    // The adder soon passes 40 images, so the overwriting of old slots is exercised as well as
    // plain appending.
    engine.SetMaxImages(40);
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        int round = 0;
        while (!stop) {
            // Rounds 0, 3, 6 and so on report 4 TiB, far over the limit, and the others report 0.
            // The counter goes up here, so the width and the removal below use the raised value:
            // widths run from 20 to 69.
            engine.resident = (round++ % 3 == 0) ? 4ull << 40 : 0;  // now and then short of memory
            engine.Add(20 + round % 50);
            if (round % 7 == 0)
                engine.RemoveImage(0);
        }
    });
    // CopyImage holds the buffer lock while it reads, so the image cannot go under it.
    std::thread reader([&] {
        // The index is fetched in a separate call and may be out of date when the copy starts.
        // That does no harm, since CopyImage answers an index outside the buffer with 0.
        while (!stop)
            engine.CopyImage(engine.GetCurrentImageIndex(), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Both loops run until this flag is set, so it must come before the joins, which would
    // otherwise wait forever.
    stop = true;
    adder.join();
    reader.join();
    // Read after both threads have ended, when no loan can be under way. A count above 0 would
    // mean a reference that was taken and never given back, which would keep the image from being
    // moved out of memory.
    for (short i = 0; i < engine.GetHowManyImages(); ++i)
        EXPECT_EQ(engine.GetCachedImage(i)->GetRefCount(), 0);
}
