// The image operator's local branches: loads with their one post-load notification each, the
// GIF index tests, the buffer slots it fills, the PNG for display and the destructor.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageEditor/Dib.h"
#include "tests/ImageOperator/OperatorTestSupport.h"

using namespace optest;

namespace {

// MakeImageMagickBmp returns the path without its extension, hence the added ".bmp". Each call
// runs ImageMagick again and rewrites the same 37x11 file, the helper's default size.
std::vector<uint8_t> Bmp24() { return ReadBytes(MakeImageMagickBmp("load24", 24) + ".bmp"); }

}  // namespace

// Runs each load on an engine of its own and compares the result, error code, image count and
// notification with one table row. The worker flag is set first and drops last, so the loads run
// in this process throughout.
TEST(Operator, EachLoadRaisesOnePostLoadWithItsType) {
    AsWorkerProcess local;
    std::string const bmp = MakeImageMagickBmp("post", 8) + ".bmp";
    std::string const jpg = TempPath("post.jpg");
    std::string const png = TempPath("post.png");
    ASSERT_EQ(Shell("convert " + bmp + " -type truecolor ppm:- | cjpeg -quality 90 > " + jpg).status, 0);
    // Without ancillary chunks, which the PNG reader does not take yet.
    ASSERT_EQ(Shell("convert " + bmp + " -strip PNG24:" + png).status, 0);
    std::vector<uint8_t> const bmpBytes = ReadBytes(bmp), jpgBytes = ReadBytes(jpg), pngBytes = ReadBytes(png);
    // 64 bytes of 0x5A start with neither the JPEG marker FF D8 nor the PNG signature, so the JPEG
    // load below has nothing to recognise.
    std::vector<uint8_t> const noImage(64, 0x5A);
    std::string const folder = TempDir();

    // The third member of notice follows the loader that was called, not the content: the rows
    // show 0 for BMP, 1 for JPEG, 3 for PNG and 6 for GIF, and PNG bytes given to the JPEG loader
    // still report 1.
    struct Case {
        char const* name;
        std::function<bool(OperatorEngine&)> load;
        bool loaded;
        long code;
        PostLoad notice;
    };
    // The lambdas capture by reference, so the byte vectors and paths above must outlive this
    // table. A refused file is still named in its notice, while the refused JPEG bytes come with
    // an empty folder and file name. The GIF row returns false and yet leaves the error code at 0.
    std::vector<Case> const cases = {
        {"BMP file", [&](OperatorEngine& e) { return e.OpenBMPFile(bmp.c_str()); }, true, 0, {folder, "post.bmp", 0}},
        {"BMP file refused", [&](OperatorEngine& e) { return e.OpenBMPFile(jpg.c_str()); }, false, -1090,
         {folder, "post.jpg", 0}},
        {"JPEG file through the image classes", [&](OperatorEngine& e) { return e.OpenJPEGFile(jpg.c_str()); }, true,
         0, {folder, "post.jpg", 1}},
        {"PNG file through the image classes", [&](OperatorEngine& e) { return e.OpenPNGFile(png.c_str()); }, true,
         0, {folder, "post.png", 3}},
        {"BMP bytes",
         [&](OperatorEngine& e) { return e.LoadBMPFromBytes(unsigned(bmpBytes.size()), bmpBytes.data(), TaskFromDefault, "/up/a.bmp"); },
         true, 0, {"/up", "a.bmp", 0}},
        {"JPEG bytes through the decoder",
         [&](OperatorEngine& e) { return e.LoadJPEGFromBytes(unsigned(jpgBytes.size()), jpgBytes.data(), TaskFromDefault, "/up/b.jpg"); },
         true, 0, {"/up", "b.jpg", 1}},
        {"JPEG bytes that are no image",
         [&](OperatorEngine& e) { return e.LoadJPEGFromBytes(unsigned(noImage.size()), noImage.data(), TaskFromDefault, "c.jpg"); },
         false, -1071, {"", "", 1}},
        {"PNG bytes named JPEG, read by the image classes",
         [&](OperatorEngine& e) { return e.LoadJPEGFromBytes(unsigned(pngBytes.size()), pngBytes.data(), TaskFromDefault, "/up/c.jpg"); },
         true, 0, {"/up", "c.jpg", 1}},
        {"PNG bytes through the codec",
         [&](OperatorEngine& e) { return e.LoadPNGFromBytes(unsigned(pngBytes.size()), pngBytes.data(), TaskFromDefault, "/up/d.png"); },
         true, 0, {"/up", "d.png", 3}},
        {"GIF bytes", [&](OperatorEngine& e) { return e.LoadGIFFromBytes(10, pngBytes.data()); }, false, 0, {"", "", 6}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each row starts the notifications, the hand-over count and the error
        // code afresh, so no row can pass on what an earlier one left.
        OperatorEngine engine;
        EXPECT_EQ(c.load(engine), c.loaded);
        EXPECT_EQ(engine.m_nErrorCode, c.code);
        EXPECT_EQ(engine.GetHowManyImages(), c.loaded ? 1 : 0);
        // This has to stop the test on a wrong count, because the next line reads element 0.
        ASSERT_EQ(engine.postLoads.size(), 1u);
        EXPECT_EQ(engine.postLoads[0], c.notice);
        EXPECT_EQ(engine.handedOver, 0);
        // All the sources come from the one 37x11 BMP, so every successful load must give these
        // dimensions, whichever reader took it. The height is expected as positive 11.
        if (c.loaded) {
            tagBITMAPINFOHEADER h{};
            ASSERT_TRUE(engine.GetBitmapInfoHeader(0, &h));
            EXPECT_EQ(h.biWidth, 37);
            EXPECT_EQ(h.biHeight, 11);
        }
    }
}

// No worker flag is set here, so a save that passes the local checks goes to the hand-over slot.
// An empty buffer gives -1035 whatever the index; only with images present does a bad index give
// -1033.
TEST(Operator, GifSaveChecksTheIndexBeforeAnythingIsSent) {
    OperatorEngine engine;
    EXPECT_FALSE(engine.SaveAsGIFFile(TempPath("x.gif").c_str(), 0));
    EXPECT_EQ(engine.m_nErrorCode, -1035);
    std::vector<uint8_t> const bmp = Bmp24();
    ASSERT_TRUE(engine.LoadBMPFromBytesInner(unsigned(bmp.size()), bmp.data(), TaskFromDefault));
    ASSERT_TRUE(engine.LoadBMPFromBytesInner(unsigned(bmp.size()), bmp.data(), TaskFromDefault));
    // Two images are loaded, so 0 and 1 are valid and 2 is the first index past the end. -1 is
    // refused as well: the GIF save does not take it as a request for all images.
    for (short index : {-1, 2, 3}) {
        EXPECT_FALSE(engine.SaveAsGIFFile(TempPath("x.gif").c_str(), index)) << index;
        EXPECT_EQ(engine.m_nErrorCode, -1033) << index;
    }
    EXPECT_EQ(engine.handedOver, 0);
    // A valid index is handed over.
    engine.SaveAsGIFFile(TempPath("x.gif").c_str(), 1);
    // The engine counts a block before it is answered or passed on, so this holds whatever the
    // save itself returned.
    EXPECT_EQ(engine.handedOver, 1);
}

TEST(Operator, AllImagesOfAnEmptyBufferAreNotHandedOver) {
    OperatorEngine engine;
    // The index is passed as an array of one, and -1 in it asks for all images. With nothing in
    // the buffer the operation must fail before a block reaches the slot.
    short all = -1;
    signed char ok = 1;
    EXPECT_FALSE(engine.DoOperationInProcess(Plugin::SaveAsPNG, TempPath("a.png").c_str(), &all, 1, 0, 80, 1, ok));
    EXPECT_EQ(engine.handedOver, 0);
    // The local branch then reports the missing image (the platform writer is not there yet).
    EXPECT_FALSE(engine.SaveAsPNGFile(TempPath("a.png").c_str(), -1));
    EXPECT_NE(engine.m_nErrorCode, 0);
}

TEST(Operator, SaveStepsRefuseWhatTheyCannotWrite) {
    AsWorkerProcess local;
    OperatorEngine engine;
    // The buffer is empty too, but the code is the one for the path, so the path is checked before
    // the image is looked for.
    EXPECT_FALSE(engine.SaveAsBMPFile(nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // The file name alone has 1104 characters. Such a path is refused with the same code as a null
    // one, not shortened.
    std::string const tooLong = TempPath(std::string(1100, 'a') + ".bmp");
    EXPECT_FALSE(engine.SaveAsBMPFile(tooLong.c_str(), 0));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // The local branch makes the folders, then reaches the platform writer, which finds no
    // image at the index.
    std::string const nested = TempPath("made/for/it/x.png");
    EXPECT_FALSE(engine.SaveAsPNGFile(nested.c_str(), 0));
    EXPECT_EQ(engine.m_nErrorCode, -1033);
    // The folders remain although the save failed, because they are made before the index is
    // checked. The save type is likewise already set by then.
    EXPECT_TRUE(std::filesystem::is_directory(TempPath("made/for/it")));
    EXPECT_EQ(engine.m_nSaveType, 3);
}

// The result may be the very block passed in, so a caller must compare the two pointers before
// freeing both. The 1-bit block comes back itself and is freed once; the 32-bit one gives a new
// 24-bit block, and the source stays with the caller.
TEST(Operator, FlatteningSlotKeepsShallowDepthsAndFlattens32Bits) {
    OperatorEngine engine;
    void* one = DibCreate(8, 2, 1, 3780, 3780, 0);
    EXPECT_EQ(engine.ConvertTo24BitBmp(one), one);
    GlobalFree(one);
    void* deep = DibCreate(4, 2, 32, 3780, 3780, 0);
    void* flat = engine.ConvertTo24BitBmp(deep);
    ASSERT_NE(flat, nullptr);
    ASSERT_NE(flat, deep);
    EXPECT_EQ(DibHeader(GlobalLock(flat))->biBitCount, 24);
    GlobalUnlock(flat);
    GlobalFree(flat);
    GlobalFree(deep);
}

TEST(Operator, WorkerEngineHandsImagesAndLoadsToItsEvents) {
    // One event carries two kinds of record. With m_pData set it delivers an image block, which
    // the listener then owns; without it the record is the post-load notice, with the folder in
    // m_pszInitialFolder and the file name in m_pszFilter.
    struct Listener {
        std::vector<void*> images;
        std::vector<PostLoad> loads;
        std::vector<int> codes;
        void OnLoad(void* r, void* task) {
            auto* record = static_cast<SOperationParam*>(r);
            EXPECT_EQ(task, this);
            if (record->m_pData) {
                images.push_back(record->m_pData);
                return;
            }
            loads.push_back({record->m_pszInitialFolder, record->m_pszFilter, record->m_nType});
            codes.push_back(record->m_nErrorCode);
        }
    } listener;
    AsWorkerProcess local;
    OperatorEngine worker;
    // With the task and the event both set, notices go to the listener instead of OnPostLoad,
    // which is why postLoads is empty at the end. The task pointer comes back as the second event
    // argument.
    worker.m_pWorkerTask = &listener;
    worker.m_evtLoad += events::delegate2<Listener, Listener, void*, void*>(&listener, &Listener::OnLoad);
    std::vector<uint8_t> const bmp = Bmp24();
    EXPECT_TRUE(worker.LoadBMPFromBytes(unsigned(bmp.size()), bmp.data(), TaskFromDefault, "/w/x.bmp"));
    // A load that fails still raises its notice, here with -1036, but delivers no image. Two loads
    // therefore give two notices and one block.
    EXPECT_FALSE(worker.OpenBMPFile(TempPath("absent.bmp").c_str()));
    // The worker's own buffer keeps nothing: the images went to the listener.
    EXPECT_EQ(worker.GetHowManyImages(), 0);
    ASSERT_EQ(listener.images.size(), 1u);
    EXPECT_EQ(DibCheckBlock(listener.images[0]), DIB_OK);
    GlobalFree(listener.images[0]);
    EXPECT_EQ(listener.loads, (std::vector<PostLoad>{{"/w", "x.bmp", 0}, {TempDir(), "absent.bmp", 0}}));
    EXPECT_EQ(listener.codes, (std::vector<int>{0, -1036}));
    EXPECT_TRUE(worker.postLoads.empty());
}

TEST(Operator, PngForDisplay) {
    AsWorkerProcess local;
    OperatorEngine engine;
    std::string const bmp = MakeImageMagickBmp("display", 24, "400x300") + ".bmp";
    ASSERT_TRUE(engine.OpenBMPFile(bmp.c_str()));
    struct Case {
        int mode, width, height, outWidth, outHeight;
    };
    // Scaled by min(max(h, 150) / H, max(w, 150) / W) only when smaller both ways.
    Case const cases[] = {{0, 200, 100, 200, 150}, {0, -1, -1, 400, 300}, {1, 100, 100, 150, 112}, {2, 500, 200, 400, 300}};
    // For the 400x300 source, 200x100 is raised to 200x150, and both ratios are 0.5, giving
    // 200x150. 100x100 becomes 150x150, where the smaller ratio 150/400 = 0.375 gives 150x112, the
    // half pixel dropped. 500 is wider than the source, so the size stays, as it does for -1, -1.
    for (Case const& c : cases) {
        void* png = engine.GetPng(0, c.mode, c.width, c.height);
        ASSERT_NE(png, nullptr) << c.width;
        std::string const path = TempPath("display.png");
        WriteBytes(path, BlockBytes(png));
        GlobalFree(png);
        ShellRun check = Shell("pngcheck " + path);
        EXPECT_EQ(check.status, 0) << check.out;
        ShellRun size = Shell("identify -format '%w %h' " + path);
        EXPECT_EQ(size.out, std::to_string(c.outWidth) + " " + std::to_string(c.outHeight));
        // GetPng must give back its reference to the cached image on each path, including the
        // refused mode 3 below. The returned block is separate and belongs to the caller.
        EXPECT_EQ(engine.GetCachedImage(0)->GetRefCount(), 0);
    }
    EXPECT_EQ(engine.GetPng(0, 3, -1, -1), nullptr);
    EXPECT_EQ(engine.GetCachedImage(0)->GetRefCount(), 0);
    EXPECT_EQ(engine.GetPng(4, 0, -1, -1), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1033);
}

TEST(Operator, DestructorRemovesTheCacheFolder) {
    std::string folder;
    {
        OperatorEngine engine;
        // The path is copied out because the engine's own string is gone by the time the folder is
        // checked.
        folder = engine.folder;
        ASSERT_TRUE(engine.SetCachedImageFormat(CachedImageFormatTmp1));
        std::vector<uint8_t> const bmp = Bmp24();
        ASSERT_TRUE(engine.LoadBMPFromBytesInner(unsigned(bmp.size()), bmp.data(), TaskFromDefault));
        engine.CollectMemory(1);
        // Without this check the test would also pass if the folder had never been made. Caching
        // to files and the CollectMemory call come first so that there is something to remove.
        ASSERT_TRUE(std::filesystem::is_directory(folder));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}
