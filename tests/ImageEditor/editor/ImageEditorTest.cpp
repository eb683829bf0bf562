// The editor over a stand-in buffer that lends and takes back edit copies the way the image
// buffer does and records what the editor asked of it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../DibFixtures.h"
#include "ImageEditor/ImageEditor.h"

using namespace dibtest;

namespace {

// Owns both blocks and frees them with GlobalFree, so the block passed in must come from
// GlobalAlloc and must not be freed by the test. `full` is never written here, which lets tests
// compare it with the edited copy.
class FakeImage : public CEditorImage {
public:
    explicit FakeImage(void* full) : full(full) {}
    ~FakeImage()
    {
        GlobalFree(full);
        if (edit)
            GlobalFree(edit);
    }
    // Lends one copy at a time: a second call before Return or an accepted SetBitmap gets null.
    // The copy is made from `full` on the first call only and is kept after Return, so a later
    // edit starts from what the earlier one left.
    void* GetforEdit() override
    {
        if (lent)
            return nullptr;
        if (!edit) {
            edit = GlobalAlloc(0, GlobalSize(full));
            std::memcpy(edit, full, GlobalSize(full));
        }
        lent = true;
        return edit;
    }
    void Lock() override { ++locks; }
    void Unlock() override { --locks; }
    int64_t GetDIBSize() override { return DibHeader(full)->biSizeImage; }
    uint64_t GetMemoryUsed() override { return memoryUsed; }
    // Only ends the loan; `edit` stays allocated for the next GetforEdit. `returns` counts these
    // calls alone, so a loan ended by SetBitmap leaves it unchanged.
    void Return(void* dib, signed char release) override
    {
        EXPECT_EQ(dib, edit);
        EXPECT_EQ(release, 0);
        lent = false;
        ++returns;
    }

    void* full;
    void* edit = nullptr;
    bool lent = false;
    int locks = 0, returns = 0;
    // Not zero by default, because the editor asks for a different amount of room and answers
    // another code when this is 0.
    uint32_t memoryUsed = 1;
};

class FakeEngine : public CEditorEngine {
public:
    explicit FakeEngine(void* dib) : image(dib) {}
    CEditorImage* GetCachedImage(short index) override { return index == 0 ? &image : nullptr; }
    // A null `dib` reports a change made without a new block. It is recorded even while
    // `refuseBitmaps` is set, since only real results are refused.
    bool SetBitmap(short index, void* dib, signed char commit) override
    {
        EXPECT_EQ(commit, 0);
        if (index != 0 || (dib && refuseBitmaps))
            return false;
        stored.push_back(dib);
        if (dib) {
            // The accepted result replaces the lent copy, which is freed here, so the result has
            // to be a separate block. Clearing `lent` without touching `returns` lets tests tell
            // this path from a plain hand-back.
            GlobalFree(image.edit);
            image.edit = dib;
            image.lent = false;
        }
        return true;
    }
    void CollectMemoryIfExceedLimit(long long bytes) override
    {
        EXPECT_EQ(image.locks, 1);  // the image is held while room is made
        collected.push_back(bytes);
    }
    bool CopyDIBToClipBoard(void* dib) override
    {
        // The bytes are copied, so they can be examined after the editor has disposed of its own
        // block, and they are kept even when the call then reports failure.
        pasted = Bytes(dib);
        return pasteboardWorks;
    }
    bool AddText(short index, int x, int y, char const* text, unsigned, unsigned, float, float,
                 tagLOGFONT const*) override
    {
        textCalls.push_back({index, x, y});
        EXPECT_STREQ(text, "Hi");
        return true;
    }

    FakeImage image;
    // Kept to count the calls and tell null from a result. An accepted block belongs to
    // `image.edit`, so an older pointer here dangles once the next result replaces it.
    std::vector<void*> stored;
    std::vector<long long> collected;
    std::vector<uint8_t> pasted;
    bool pasteboardWorks = true;
    bool refuseBitmaps = false;  // as when the image went away while it was being edited
    std::vector<std::vector<int>> textCalls;
};

// 120 x 100, 24 bits; each bitmap row's red value is its row number counted from the bottom.
void* RowNumbered()
{
    void* dib = MakeDib(120, 100, 24);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 120; ++x)
            Set24(dib, x, y, uint8_t(y), 100, 200);
    return dib;
}

// The reference holds only until the next accepted SetBitmap, which frees the block it points
// into.
const tagBITMAPINFOHEADER& EditHeader(FakeEngine& engine)
{
    return *DibHeader(engine.image.edit);
}

} // namespace

TEST(ImageEditor, TopDownRectangleReachesCropAsBitmapRows)
{
    FakeEngine engine(RowNumbered());
    CImageEditor editor;
    ASSERT_TRUE(editor.Crop(&engine, 0, tagRECT{10, 20, 110, 70}));
    EXPECT_EQ(editor.GetErrorCode(), 0);
    ASSERT_EQ(engine.stored.size(), 1u);
    ASSERT_NE(engine.stored[0], nullptr);
    EXPECT_EQ(EditHeader(engine).biWidth, 100);
    EXPECT_EQ(EditHeader(engine).biHeight, 50);
    // Page rows 20..69 from the top are bitmap rows 30..79 from the bottom.
    EXPECT_EQ(Px24(engine.image.edit, 0, 0)[2], 30);
    EXPECT_EQ(Px24(engine.image.edit, 99, 49)[2], 79);
    EXPECT_EQ(engine.image.returns, 0);  // the buffer took the lent copy back itself
    EXPECT_EQ(engine.image.locks, 0);
    // One request for room: the 36000 bytes of the image plus the 1 byte that `memoryUsed`
    // reports.
    EXPECT_EQ(engine.collected, (std::vector<long long>{DibHeader(engine.image.full)->biSizeImage + 1}));
}

TEST(ImageEditor, ColoursAreRedInTheLowByte)
{
    struct Case {
        unsigned colour;
        uint8_t red, green, blue;
    } cases[] = {{0xFF, 255, 0, 0}, {0xFF0000, 0, 0, 255}, {0x00FF00, 0, 255, 0}};
    for (const Case& c : cases) {
        FakeEngine engine(RowNumbered());
        CImageEditor editor;
        ASSERT_TRUE(editor.Erase(&engine, 0, tagRECT{0, 0, 10, 10}, c.colour));
        // The top ten page rows are the last ten bitmap rows.
        const uint8_t* erased = Px24(engine.image.edit, 5, 95);
        EXPECT_EQ(erased[2], c.red);
        EXPECT_EQ(erased[1], c.green);
        EXPECT_EQ(erased[0], c.blue);
        EXPECT_EQ(Px24(engine.image.edit, 5, 85)[2], 85);  // below the rectangle: untouched
    }
}

TEST(ImageEditor, LentCopyAnswersOne)
{
    struct Case {
        uint32_t memoryUsed;
        int code;
        // A row is 120 * 3 = 360 bytes, already a multiple of 4, and 100 rows make 36000. With
        // memory in use the request is the image size plus that use; with 0 it is twice the image
        // size, and the code is 2 instead of 1.
        long long needed;
    } cases[] = {{1, 1, 36000 + 1}, {0, 2, 2 * 36000}};
    for (const Case& c : cases) {
        FakeEngine engine(RowNumbered());
        engine.image.memoryUsed = c.memoryUsed;
        ASSERT_NE(engine.image.GetforEdit(), nullptr);  // lent to another operation
        CImageEditor editor;
        EXPECT_FALSE(editor.RotateLeft(&engine, 0));
        EXPECT_EQ(editor.GetErrorCode(), c.code);
        EXPECT_EQ(engine.collected, std::vector<long long>{c.needed});
        EXPECT_EQ(engine.image.returns, 0);  // nothing was lent to this editor
        // The loan belongs to the other operation, so the editor that was refused must not end it.
        EXPECT_TRUE(engine.image.lent);
    }
}

TEST(ImageEditor, FailedOperationLeavesTheImageAndHandsTheCopyBack)
{
    FakeEngine engine(RowNumbered());
    const std::vector<uint8_t> before = Bytes(engine.image.full);
    CImageEditor editor;
    EXPECT_FALSE(editor.ChangeImageSize(&engine, 0, 0, -4, 3));
    EXPECT_EQ(editor.GetErrorCode(), 5);
    EXPECT_EQ(engine.stored, std::vector<void*>{nullptr});  // the change is still reported
    EXPECT_EQ(engine.image.returns, 1);
    EXPECT_FALSE(engine.image.lent);
    EXPECT_EQ(Bytes(engine.image.edit), before);
    EXPECT_EQ(Bytes(engine.image.full), before);

    CImageEditor noTurn;
    // A full turn changes nothing: the answer is false, but the error code stays 0. The copy still
    // goes back, which brings the count on this shared engine to 2.
    EXPECT_FALSE(noTurn.Rotate(&engine, 0, 360.0f, 3, 0, 0));
    EXPECT_EQ(noTurn.GetErrorCode(), 0);
    EXPECT_EQ(Bytes(engine.image.edit), before);
    EXPECT_EQ(engine.image.returns, 2);
}

TEST(ImageEditor, RefusedResultHandsTheCopyBackForTheNextEdit)
{
    FakeEngine engine(RowNumbered());
    const std::vector<uint8_t> before = Bytes(engine.image.full);
    engine.refuseBitmaps = true;
    CImageEditor editor;
    EXPECT_FALSE(editor.RotateLeft(&engine, 0));
    EXPECT_TRUE(engine.stored.empty());
    EXPECT_EQ(engine.image.returns, 1);
    EXPECT_FALSE(engine.image.lent);
    // The turned page was built in a block of its own, so refusing it leaves the lent copy as it
    // was.
    EXPECT_EQ(Bytes(engine.image.edit), before);

    engine.refuseBitmaps = false;
    ASSERT_TRUE(editor.RotateLeft(&engine, 0));
    ASSERT_EQ(engine.stored.size(), 1u);
    EXPECT_EQ(EditHeader(engine).biWidth, 100);
    EXPECT_EQ(EditHeader(engine).biHeight, 120);
    EXPECT_FALSE(engine.image.lent);
}

TEST(ImageEditor, NoImageOrNoEngine)
{
    FakeEngine engine(RowNumbered());
    CImageEditor outside;
    // The engine has an image at index 0 only, so index 3 gives code 3 and nothing is reported as
    // changed. A null engine gives code 5 instead.
    EXPECT_FALSE(outside.Flip(&engine, 3));
    EXPECT_EQ(outside.GetErrorCode(), 3);
    EXPECT_TRUE(engine.stored.empty());
    CImageEditor none;
    EXPECT_FALSE(none.Mirror(nullptr, 0));
    EXPECT_EQ(none.GetErrorCode(), 5);
}

TEST(ImageEditor, CutCopiesThenErasesOrLeavesTheRegion)
{
    FakeEngine engine(RowNumbered());
    CImageEditor editor;
    ASSERT_TRUE(editor.Cut(&engine, 0, tagRECT{0, 0, 20, 10}, 0xFFFFFF));
    ASSERT_FALSE(engine.pasted.empty());
    tagBITMAPINFOHEADER pasted{};
    std::memcpy(&pasted, engine.pasted.data(), sizeof pasted);
    EXPECT_EQ(pasted.biWidth, 20);
    EXPECT_EQ(pasted.biHeight, 10);
    // Bitmap row 97 is page row 100 - 1 - 97 = 2, inside the ten rows that were cut.
    EXPECT_EQ(Px24(engine.image.edit, 3, 97)[2], 255);  // erased with white

    FakeEngine refused(RowNumbered());
    refused.pasteboardWorks = false;
    const std::vector<uint8_t> before = Bytes(refused.image.full);
    CImageEditor second;
    EXPECT_FALSE(second.Cut(&refused, 0, tagRECT{0, 0, 20, 10}, 0xFFFFFF));
    // The copy comes before the erasing, so when the pasteboard refuses, the region is still
    // there. The null SetBitmap and the hand-back happen all the same.
    EXPECT_EQ(second.GetErrorCode(), 4);
    EXPECT_EQ(Bytes(refused.image.edit), before);
    EXPECT_EQ(refused.stored, std::vector<void*>{nullptr});
    EXPECT_EQ(refused.image.returns, 1);
}

TEST(ImageEditor, ReadingOperationsHandTheCopyBack)
{
    FakeEngine engine(MakeDib(40, 30, 8, 11811));  // 300 dpi
    CImageEditor editor;
    int x = 0, y = 0;
    EXPECT_TRUE(editor.GetDPI(&engine, 0, x, y));
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 300);
    EXPECT_EQ(editor.GetImageSize(&engine, 0, -1, -1), 40 * 30);
    EXPECT_EQ(editor.GetImageSize(&engine, 0, -2, 5), -1);
    EXPECT_EQ(editor.GetErrorCode(), 5);
    EXPECT_FALSE(editor.CropToClipboard(&engine, 0, tagRECT{0, 0, 5, 5}));
    EXPECT_TRUE(engine.pasted.empty());
    // One hand-back for each of the four calls above, including the two that failed.
    EXPECT_EQ(engine.image.returns, 4);
    EXPECT_TRUE(engine.stored.empty());

    // Without resampling only the resolution of the lent copy changes, in place.
    const std::vector<uint8_t> pixels(DibPixels(engine.image.full), DibPixels(engine.image.full) + 40 * 30);
    CImageEditor dpi;
    EXPECT_TRUE(dpi.SetDPI(&engine, 0, 200, 150, 0, 0));
    // Dots per inch become pixels per metre by dividing by 0.0254: 200 gives 7874.0 and 150 gives
    // 5905.5, stored as 5906.
    EXPECT_EQ(DibHeader(engine.image.edit)->biXPelsPerMeter, 7874);
    EXPECT_EQ(DibHeader(engine.image.edit)->biYPelsPerMeter, 5906);
    EXPECT_EQ(std::vector<uint8_t>(DibPixels(engine.image.edit), DibPixels(engine.image.edit) + 40 * 30), pixels);
    EXPECT_EQ(engine.stored, std::vector<void*>{nullptr});
}

TEST(ImageEditor, TextGoesToTheEngineAndCopyCutsAPrivateCopy)
{
    FakeEngine engine(RowNumbered());
    CImageEditor editor;
    EXPECT_TRUE(editor.AddText(&engine, 0, 4, 5, "Hi", 0, 0, 1.0f, 0.0f, nullptr));
    // The position reaches the engine as given, counted from the top, with no change to bitmap
    // rows.
    EXPECT_EQ(engine.textCalls, (std::vector<std::vector<int>>{{0, 4, 5}}));
    EXPECT_EQ(engine.image.edit, nullptr);  // nothing fetched

    void* source = RowNumbered();
    const std::vector<uint8_t> before = Bytes(source);
    // Starts at a value that no checked outcome uses, so the 3 read at the end must have been
    // written by Copy.
    int code = -1;
    tagRECT rect{0, 90, 10, 100};
    void* piece = CImageEditor::Copy(source, &rect, &code);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(DibHeader(piece)->biHeight, 10);
    EXPECT_EQ(Px24(piece, 0, 0)[2], 0);  // the bottom page rows are the first bitmap rows
    EXPECT_EQ(Bytes(source), before);
    GlobalFree(piece);
    EXPECT_EQ(CImageEditor::Copy(nullptr, &rect, &code), nullptr);
    EXPECT_EQ(code, 3);
    GlobalFree(source);
}

TEST(ImageEditor, CubicMethodIsDrawnWithTheKeysKernel)
{
    // The casts wrap at 256, so red jumps from 222 at x = 6 to 3 at x = 7 on row 0. Such sharp
    // edges make different kernels give different bytes.
    auto patterned = [] {
        void* dib = MakeDib(30, 20, 24);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x)
                Set24(dib, x, y, uint8_t(x * 37 + y * 91), uint8_t(x * 11), uint8_t(y * 53));
        return dib;
    };
    auto direct = [&](CImage::EnumInterpolationMethod method) {
        void* dib = patterned();
        CImage image(dib);
        tagRGBQUAD white{255, 255, 255, 0};
        EXPECT_TRUE(image.Rotate(10.0f, method, CImage::OverflowBackground, &white, 1));
        void* out = image.SaveImage();
        std::vector<uint8_t> bytes = Bytes(out);
        GlobalFree(out);
        GlobalFree(dib);
        return bytes;
    };
    FakeEngine engine(patterned());
    CImageEditor editor;
    ASSERT_TRUE(editor.Rotate(&engine, 0, 10.0f, CImage::InterpolationCubic, 0xFFFFFF, 1));
    EXPECT_EQ(Bytes(engine.image.edit), direct(CImage::InterpolationKeys));
    // Without this check the one above would prove little, as it would also pass if both kernels
    // drew the same picture.
    EXPECT_NE(Bytes(engine.image.edit), direct(CImage::InterpolationCubic));
}
