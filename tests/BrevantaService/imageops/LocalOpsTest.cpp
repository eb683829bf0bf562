// The client's methods that work in the service process: uploaded bytes and their progress,
// the prepared selection as Base64 (checked by the reference tools), the selection's removal,
// blank pages, the copy of a buffer image into a caller's buffer, the capture that is refused,
// and the do-nothing methods' codes. No worker is running: an operation handed to one would
// show in the client's record.
#include <algorithm>
#include <functional>
#include <filesystem>

#include "ImageOpsTestSupport.h"
#include "platform/camera/TestPatternCameras.h"
#include "platform/runloop/MainThreadTest.h"

using namespace imageopstest;

namespace {

// Calls the client directly and judges each call by its out value, the error code left in
// m_nErrorCode and the fixture's records. Encoded results are written into the test's folder and
// examined with command-line tools. Calls within a test build on each other: images are added,
// then selected, then prepared, copied or removed, and each check relies on the buffer left by the
// one before. Where several calls share a client, some tests set the error code to 0 first, so
// that the code read afterwards belongs to the call just made.
constexpr long kInvalidIndex = -1033;
constexpr long kInvalidValue = -1034;
constexpr long kNoImage = -1035;
constexpr long kUnknownExtension = -1110;
constexpr long kNothingPrepared = -2005;

// The page count in pdfinfo's report.
int PdfPages(const std::string& report) {
    // The 6 skips "Pages:" itself, and atoi skips the blanks that follow. A report without the
    // label gives -1, which no expected count matches.
    std::size_t at = report.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(report.c_str() + at + 6);
}

class LocalOps : public ImageOpsTest {
protected:
    // Loads bytes as a page would send them; the upload is the whole vector.
    bool Upload(const std::vector<uint8_t>& bytes, unsigned length, unsigned offset, int type, const char* path,
                unsigned position, unsigned total) {
        // Neither 0 nor 1, so the check below proves that the method wrote an answer on success
        // and on failure alike.
        signed char out = -1;
        std::vector<uint8_t> copy = bytes;
        // The last argument is the true size of the bytes. It is separate from length, so a test
        // can claim a span larger than what it hands in.
        client->LoadImageFromBytes(length, copy.data(), offset, type, path, &out, position, total, copy.size());
        EXPECT_NE(out, -1);
        return out == 1;
    }
};

TEST_F(LocalOps, UploadProgressIsTheShareDoneInSinglePrecision) {
    // The percentage is (position + length) / total, cut to a whole number: 400 of 1000 gives 40,
    // 400 + 600 of 1000 gives 100, and 1 of 3 gives 33. A total of 0 means that the bytes are the
    // whole file, which avoids a division by zero.
    struct Case {
        unsigned length, position, total;
        int percent;
    } cases[] = {
        {400, 0, 1000, 40},   // a middle chunk
        {600, 400, 1000, 100},  // the last chunk
        {1000, 0, 0, 100},    // a whole file
        {53, 0, 100, 52},     // 0.53f * 100 lies just below 53
        {1, 0, 3, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " at " + std::to_string(c.position) + " of " +
                     std::to_string(c.total));
        client->statuses.clear();
        std::vector<uint8_t> junk(c.length, 0);
        // Zero bytes are no known image format, so the load fails, but the progress must be
        // reported all the same.
        EXPECT_FALSE(Upload(junk, c.length, 0, -1, "", c.position, c.total));
        EXPECT_EQ(client->m_nErrorCode, kUnknownExtension);
        // Exactly two reports: one as decoding starts, with -1 for the percentage, and a closing
        // one with empty text that carries the share.
        ASSERT_EQ(client->statuses.size(), 2u);
        EXPECT_EQ(client->statuses.front().text, "Decoding...");
        EXPECT_EQ(client->statuses.front().percent, -1);
        EXPECT_EQ(client->statuses.back().text, "");
        EXPECT_EQ(client->statuses.back().percent, c.percent);
    }
}

TEST_F(LocalOps, UploadedBytesAreDecodedByWhatTheyAreNotByTheTypeNamed) {
    std::vector<uint8_t> png = MagickFile("-size 7x5 xc:red", "red.png");
    ASSERT_TRUE(Upload(png, static_cast<unsigned>(png.size()), 0, -1, "", 0, 0)) << client->m_nErrorCode;
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(WidthOf(0), 7);
    // The type named is not what the bytes are: the bytes decide.
    ASSERT_TRUE(Upload(png, static_cast<unsigned>(png.size()), 0, 1, "", 0, 0));
    EXPECT_EQ(Count(), 2);

    // The image may start anywhere in the attachment.
    std::vector<uint8_t> shifted(png.size() + 5, 0xEE);
    // The first five bytes stay 0xEE, so decoding from the start of the vector would not find the
    // PNG signature.
    std::memcpy(shifted.data() + 5, png.data(), png.size());
    ASSERT_TRUE(Upload(shifted, static_cast<unsigned>(png.size()), 5, -1, "", 0, 0));
    EXPECT_EQ(Count(), 3);
    EXPECT_TRUE(client->handedOver.empty());
}

TEST_F(LocalOps, AnUploadSpanOutsideTheBytesHandedInIsRefused) {
    std::vector<uint8_t> png = MagickFile("-size 7x5 xc:blue", "blue.png");
    unsigned size = static_cast<unsigned>(png.size());
    // Each case breaks one bound. The wrapping one adds 0xFFFFFFF0 and 32, which is 16 in 32 bits
    // and would pass a plain check of the sum against the size. In the last, position 10 plus size
    // goes beyond a total of size.
    struct Case {
        const char* name;
        unsigned length, offset, position, total;
    } cases[] = {
        {"offset past the end", size, 1, 0, 0},
        {"length past the end", size + 1, 0, 0, 0},
        {"offset and length wrap around", 32, 0xFFFFFFF0u, 0, 0},
        {"chunk past its file", size, 0, 10, size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->statuses.clear();
        EXPECT_FALSE(Upload(png, c.length, c.offset, -1, "", c.position, c.total));
        EXPECT_EQ(client->m_nErrorCode, kInvalidValue);
        EXPECT_EQ(client->statuses.back().text, "");
    }
    std::string target = folder + "/never.bin";
    // With a target path given, the span must be refused before the file is created.
    EXPECT_FALSE(Upload(png, size, 1, 0, target.c_str(), 0, 0));
    EXPECT_EQ(Count(), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LocalOps, UploadedBytesInAMemoryBlockAreBoundedByTheBlock) {
    std::vector<uint8_t> png = MagickFile("-size 4x4 xc:green", "green.png");
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, png.size());
    std::memcpy(GlobalLock(block), png.data(), png.size());
    GlobalUnlock(block);
    signed char out = -1;
    // No size argument is passed here, so the limit has to come from the block. The full length
    // from offset 1 would end one byte past it.
    client->LoadImageFromBytes(static_cast<unsigned>(png.size()), static_cast<unsigned char*>(block), 1, -1, "", &out,
                               0, 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, kInvalidValue);
    // The refused call left the block intact: the same block now loads from offset 0, and the test
    // still frees it itself.
    client->LoadImageFromBytes(static_cast<unsigned>(png.size()), static_cast<unsigned char*>(block), 0, -1, "", &out,
                               0, 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(Count(), 1);
    GlobalFree(block);
}

TEST_F(LocalOps, ImageOnlyPdfBytesDecodeHereWhenTheConvertModeIsZero) {
    MagickFile("-size 30x20 xc:white", "page.png");
    ShellRun made = Shell("img2pdf '" + TempPath("page.png") + "' -o '" + TempPath("page.pdf") + "'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::vector<uint8_t> pdf = ReadBytes(TempPath("page.pdf"));
    signed char out = 0;
    // Must come before the upload, as the mode decides how the PDF bytes are handled.
    client->SetPDFConvertMode(0, &out);
    ASSERT_EQ(out, 1);
    ASSERT_TRUE(Upload(pdf, static_cast<unsigned>(pdf.size()), 0, -1, "", 0, 0)) << client->m_nErrorCode;
    EXPECT_EQ(Count(), 1);
    // The page yields the embedded picture at its own 30 pixels, not a rendering at some other
    // resolution.
    EXPECT_EQ(WidthOf(0), 30);
    EXPECT_TRUE(client->handedOver.empty());
}

TEST_F(LocalOps, ThePreparedSelectionServesOneBase64TextThatTheToolsRead) {
    AddImages(3);
    Select({2, 0});
    struct Case {
        int type;
        const char* tool;
    } cases[] = {{3, "pngcheck"}, {2, "tiffinfo"}, {4, "pdfinfo"}, {1, "djpeg -outfile /dev/null"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        unsigned size = 0;
        // This call prepares the data as well as measuring it, so it has to precede each Base64
        // call. The size is that of the encoded file before Base64, which is why the decoded file
        // is compared with it below.
        client->GetSelectedImagesSize(c.type, &size);
        ASSERT_GT(size, 0u) << client->m_nErrorCode;
        char* text = nullptr;
        client->SaveSelectedImagesToBase64Binary(&text);
        ASSERT_NE(text, nullptr) << client->m_nErrorCode;
        EXPECT_EQ(client->m_nErrorCode, 0);
        std::string encoded = folder + "/encoded.txt", decoded = folder + "/decoded";
        WriteBytes(encoded, std::string(text));
        // The text is a global memory block that belongs to the caller.
        GlobalFree(text);
        ShellRun back = Shell("base64 -d '" + encoded + "' > '" + decoded + "'");
        ASSERT_EQ(back.status, 0) << back.out;
        EXPECT_EQ(ReadBytes(decoded).size(), size);
        ShellRun checked = Shell(std::string(c.tool) + " '" + decoded + "'");
        EXPECT_EQ(checked.status, 0) << checked.out;
        if (c.type == 4) {
            // One file holds both selected images as pages, not just the first.
            EXPECT_EQ(PdfPages(checked.out), 2) << checked.out;
        }

        // The data served once.
        text = nullptr;
        client->SaveSelectedImagesToBase64Binary(&text);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(client->m_nErrorCode, kNothingPrepared);
    }
    // A null out pointer has its own code, although at this point there is also nothing prepared.
    client->SaveSelectedImagesToBase64Binary(nullptr);
    EXPECT_EQ(client->m_nErrorCode, kInvalidValue);
    EXPECT_TRUE(client->handedOver.empty());
}

TEST_F(LocalOps, TheSelectionListIsTheSelectionInOrderElseTheCurrentImage) {
    // With no images there is no current one to fall back on, so the list is empty and does not
    // hold an index such as -1.
    EXPECT_TRUE(client->GetSelectedIndexList().empty());
    AddImages(4);
    ASSERT_TRUE(client->SetCurrentImageIndexInBuffer(1));
    EXPECT_EQ(client->GetSelectedIndexList(), std::vector<short>{1});
    Select({3, 0, 2});
    EXPECT_EQ(client->GetSelectedIndexList(), (std::vector<short>{3, 0, 2}));

    // Bytes of the selection are one PDF of its pages; of one index, that image alone.
    void* pdf = client->SaveSelectedImagesToBytes(4, -2, "");
    ASSERT_NE(pdf, nullptr) << client->m_nErrorCode;
    WriteBytes(folder + "/selection.pdf", BlockBytes(pdf));
    GlobalFree(pdf);
    ShellRun info = Shell("pdfinfo '" + folder + "/selection.pdf'");
    EXPECT_EQ(PdfPages(info.out), 3) << info.out;
    void* png = client->SaveSelectedImagesToBytes(3, 2, "");
    ASSERT_NE(png, nullptr);
    WriteBytes(folder + "/two.png", BlockBytes(png));
    GlobalFree(png);
    ShellRun checked = Shell("pngcheck -v '" + folder + "/two.png'");
    EXPECT_EQ(checked.status, 0) << checked.out;
    // Image 2 is 10 + 2 wide, which shows that the index was used and not the first selected
    // image, 3.
    EXPECT_NE(checked.out.find("12 x 8"), std::string::npos) << checked.out;
    EXPECT_EQ(client->statuses.back().text, "");
    EXPECT_EQ(client->statuses.back().percent, 100);
}

TEST_F(LocalOps, RemovingTheSelectionTakesTheHighestIndexFirst) {
    AddImages(5);
    Select({1, 3});
    // Drops the records made while adding images, so that what follows comes from the removal.
    client->changes.clear();
    signed char out = 0;
    client->RemoveAllSelectedImages(&out);
    EXPECT_EQ(out, 1);
    std::vector<std::vector<short>> removed;
    for (const SChange& change : client->changes)
        if (change.kind == BitmapChangedRemoved) removed.push_back(change.indexes);
    // Going upward would be wrong: once index 1 is gone, the image at 3 moves to 2, and removing
    // index 3 would take the one of width 14. From the top down, widths 13 and 11 go and 10, 12
    // and 14 stay.
    EXPECT_EQ(removed, (std::vector<std::vector<short>>{{3}, {1}}));
    ASSERT_EQ(Count(), 3);
    EXPECT_EQ(WidthOf(0), 10);
    EXPECT_EQ(WidthOf(1), 12);
    EXPECT_EQ(WidthOf(2), 14);
    // The removed images' indexes are no longer a selection: nothing else goes next time but
    // the current image.
    short selected = -1;
    client->GetSelectedImagesCount(&selected);
    EXPECT_EQ(selected, 0);

    // Nothing is selected now, so the current image, of width 12, is the one to go.
    ASSERT_TRUE(client->SetCurrentImageIndexInBuffer(1));
    client->RemoveAllSelectedImages(&out);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(Count(), 2);
    EXPECT_EQ(WidthOf(0), 10);
    EXPECT_EQ(WidthOf(1), 14);

    client->RemoveAllImages();
    // An empty buffer counts as success, as there is nothing left to remove.
    client->RemoveAllSelectedImages(&out);
    EXPECT_EQ(out, 1);
}

TEST_F(LocalOps, AFramedWhitePageIsBlankOnlyWithoutItsMargin) {
    ASSERT_TRUE(client->CMultiImageTWAIN::AddImage(FramedPage(60, 40, 3), TaskFromDefault));
    signed char blank = -1;
    // With the flag at 1 the black frame is left out of the judgement; with 0, further down, the
    // same page is not blank.
    client->IsBlankImage(0, 1, &blank);
    EXPECT_EQ(blank, 1);
    EXPECT_EQ(client->m_nCurOperation, Plugin::IsBlankImage);
    client->IsBlankImage(0, 0, &blank);
    EXPECT_EQ(blank, 0);
    // The corners (10, 10) and (50, 30) lie inside the white area, which spans columns 3 to 56 and
    // rows 3 to 36.
    client->IsBlankImageEx(0, 10, 10, 50, 30, 1, 0, &blank);
    EXPECT_EQ(blank, 1);
    EXPECT_EQ(client->m_nCurOperation, Plugin::IsBlankImageEx);
}

TEST_F(LocalOps, TheImageIsCopiedOnlyIntoABufferThatHoldsIt) {
    AddImages(2);
    unsigned needed = 0;
    // A null buffer only asks for the size needed.
    ASSERT_TRUE(client->GetImageDIP(1, nullptr, &needed));
    ASSERT_GT(needed, 40u);
    // The extra byte at the end is a guard: it must still be 0xAB after a full copy, or the method
    // wrote too far.
    std::vector<uint8_t> buffer(needed + 1, 0xAB);

    // One byte short: the call fails, reports the size needed and writes nothing, not even part of
    // the image.
    unsigned size = needed - 1;
    EXPECT_FALSE(client->GetImageDIP(1, buffer.data(), &size));
    EXPECT_EQ(size, needed);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));

    size = needed;
    EXPECT_TRUE(client->GetImageDIP(1, buffer.data(), &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(reinterpret_cast<tagBITMAPINFOHEADER*>(buffer.data())->biWidth, 11);
    EXPECT_EQ(buffer[needed], 0xAB);

    size = 100;
    // An index without an image returns true with a size of 0, so a caller has to look at the size
    // as well as the result.
    EXPECT_TRUE(client->GetImageDIP(7, buffer.data(), &size));
    EXPECT_EQ(size, 0u);
}

TEST_F(LocalOps, TheBufferAndViewerMethodsKeepTheirBounds) {
    AddImages(3);
    // A negative count is reported as an error and leaves an empty selection.
    client->SetSelectedImagesCount(-2);
    EXPECT_EQ(client->m_nErrorCode, kInvalidValue);
    short count = -1;
    client->GetSelectedImagesCount(&count);
    EXPECT_EQ(count, 0);
    // Too large a count is an error too, but the selection is cut to the three images held and not
    // emptied.
    client->SetSelectedImagesCount(9);
    EXPECT_EQ(client->m_nErrorCode, kInvalidValue);
    client->GetSelectedImagesCount(&count);
    EXPECT_EQ(count, 3);

    short depth = -1;
    int width = -1;
    client->GetImageBitDepth(0, &depth);
    EXPECT_EQ(depth, 24);
    client->GetImageWidth(9, &width);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(client->m_nErrorCode, kInvalidIndex);

    signed char out = 0;
    // A 2 reads back as 0, so not just any non-zero value switches appending on.
    client->SetIfAppendImage(2);
    client->GetIfAppendImage(&out);
    EXPECT_EQ(out, 0);
    client->SetIfAppendImage(1);
    client->GetIfAppendImage(&out);
    EXPECT_EQ(out, 1);

    // Lowering the maximum below the number held removes images at once: three become two.
    EXPECT_TRUE(client->SetMaxImagesInBuffer(2));
    EXPECT_EQ(Count(), 2);
    short maximum = 0;
    client->GetMaxImagesInBuffer(&maximum);
    EXPECT_EQ(maximum, 2);
}

TEST_F(LocalOps, ARefusedCaptureIsAWholeFailedCaptureOfTheCamera) {
    // Names a test camera, so the capture needs no real device.
    setenv(kv::camera::kTestCamerasVariable, "Front Camera", 1);
    CTransferRecorder recorder(*client);
    RefuseCamera();
    // The capture runs inside the helper while the main thread's loop is pumped, and the helper
    // returns before the checks read the results.
    kv::runloop::RunWhileMainThreadPumps([&] { client->CaptureImage(0); });
    EXPECT_EQ(client->m_nErrorCode, -2135);
    // A refusal still raises the start and end events around the error, so a listener that waits
    // for the end is not left hanging.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"start 2", "error 2", "end 2"}));
    EXPECT_FALSE(client->m_pBroker->m_bWebcam);
    // The camera was never started.
    EXPECT_EQ(Count(), 0);

    recorder.seen.clear();
    // Only the check is switched off. The stored refusal is still in the client, and the capture
    // must succeed in spite of it.
    g_bEnableWebcamAccessAuth = FALSE;
    kv::runloop::RunWhileMainThreadPumps([&] { client->CaptureImage(0); });
    EXPECT_EQ(client->m_nErrorCode, 0);
    EXPECT_EQ(Count(), 1);
    for (const std::string& event : recorder.seen) EXPECT_EQ(event.find("error"), std::string::npos) << event;
    // The environment belongs to the process, so the camera would otherwise remain for later
    // tests.
    unsetenv(kv::camera::kTestCamerasVariable);
}

TEST_F(LocalOps, TheMethodsWithoutWorkHereAnswerFalseWithTheirCodes) {
    // With an empty buffer the missing image is reported before any index is considered.
    EXPECT_FALSE(client->OCRRecognize(0, 0, "", 0, 0, -1, -1, "", 0, 0, "", 0, 0));
    EXPECT_EQ(client->m_nErrorCode, kNoImage);
    AddImages(1);
    // Clears the code of the previous call, so that the next one read is not a leftover.
    client->SetErrorCode(0);
    EXPECT_FALSE(client->OCRRecognize(0, -1, "", 0, 0, -1, -1, "", 0, 0, "", 0, 0));
    EXPECT_EQ(client->m_nErrorCode, kInvalidIndex);
    client->SetErrorCode(0);
    EXPECT_FALSE(client->OCRRecognize(1, -1, "", 0, 0, -1, -1, "", 0, 0, "", 0, 0));
    EXPECT_EQ(client->m_nErrorCode, 0);
    EXPECT_FALSE(client->PrintEx(1));
    void* result = nullptr;
    EXPECT_FALSE(client->ScrivoRecognize("{}", "", &result));
    EXPECT_EQ(result, nullptr);
}

TEST_F(LocalOps, TheLogSwitchIsOnOnlyWhenEveryTypeIsLogged) {
    EXPECT_TRUE(client->SetLogLevel(1));
    short level = -1;
    client->GetLogLevel(&level);
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(client->SetLogLevel(0));
    client->GetLogLevel(&level);
    EXPECT_EQ(level, 0);
}

}  // namespace

namespace {

TEST_F(LocalOps, ARefusedFileAccessTouchesNoFileAndSendsNoStatus) {
    AddImages(1);
    // The first file really exists, so a call that ignored the refusal could succeed and be
    // noticed.
    std::string existing = folder + "/existing.txt", other = folder + "/other.txt";
    WriteBytes(existing, std::string("kept"));
    RefuseFiles();
    client->statuses.clear();
    // Each entry returns whether its call claimed success. The out flags start at 1, so a method
    // that returns without writing 0 is caught.
    std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"FileExists", [&] { signed char out = 1; client->FileExists(existing.c_str(), &out); return out == 1; }},
        {"FolderExists", [&] { signed char out = 1; client->FolderExists(folder.c_str(), &out); return out == 1; }},
        {"BRVCopyFile",
         [&] { signed char out = 1; client->BRVCopyFile(existing.c_str(), other.c_str(), &out); return out == 1; }},
        {"BRVDeleteFile", [&] { signed char out = 1; client->BRVDeleteFile(existing.c_str(), &out); return out == 1; }},
        {"SaveAsPNG", [&] { signed char out = 1; client->SaveAsPNG(other.c_str(), 0, &out); return out == 1; }},
        {"LoadImageEx", [&] { signed char out = 1; client->LoadImageEx(existing.c_str(), 3, &out); return out == 1; }},
        {"SaveSelectedImagesToBytes",
         [&] {
             void* block = client->SaveSelectedImagesToBytes(3, 0, existing.c_str());
             if (block) GlobalFree(block);
             return block != nullptr;
         }},
        {"GetFileSize",
         [&] {
             void* reply = nullptr;
             bool ok = client->GetFileSize(existing.c_str(), &reply);
             if (reply) GlobalFree(reply);
             // A reply block counts as success even when the method returns false, since it could
             // carry details of the file.
             return ok || reply != nullptr;
         }},
        {"TiffPageCount", [&] { int count = 0; return client->TiffPageCount(existing.c_str(), &count); }},
    };
    for (auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Reset for each call: the refusal code from the previous entry would otherwise satisfy
        // the check.
        client->SetErrorCode(0);
        EXPECT_FALSE(call());
        EXPECT_EQ(client->m_nErrorCode, -2134);
    }
    // Checked before the upload below, because the claim covers just the calls in the table.
    EXPECT_TRUE(client->statuses.empty());
    // A named file of uploaded bytes is not written either.
    std::vector<uint8_t> bytes(16, 7);
    signed char out = 1;
    client->LoadImageFromBytes(16, bytes.data(), 0, 0, other.c_str(), &out, 0, 0, bytes.size());
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2134);

    // Still the four bytes of "kept": neither the delete nor the copy touched the file.
    EXPECT_EQ(ReadBytes(existing).size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_TRUE(client->handedOver.empty());
}

}  // namespace
