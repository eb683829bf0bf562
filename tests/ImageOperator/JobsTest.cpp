// The image jobs: multi-page TIFF and PDF saves and decodes run under the busy flag between
// their notifications, with page progress; compression checks before anything is written or
// handed over; replacing and appending saves that keep the old file when a page fails; PDF
// pages drawn by the rasteriser add-on. Files are made and checked by the reference tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "ImageEditor/Dib.h"
#include "tests/ImageOperator/OperatorTestSupport.h"

using namespace optest;
namespace fs = std::filesystem;

namespace {

// One progress report. Page reports carry "1/3" and a percentage; the job's opening line in a
// worker's status event carries -1.
struct Status {
    std::string text;
    int percent;
    bool operator==(Status const&) const = default;
};
// Lets the test framework print readable values when a comparison of lists fails; the two
// operators further down serve the same purpose.
inline std::ostream& operator<<(std::ostream& out, Status const& s) { return out << s.text << " " << s.percent; }

// One notification around a job, before or after it, with the job's identifier and display name.
struct Operate {
    bool after;
    int identifier;
    std::string name;
    bool operator==(Operate const&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, Operate const& o) {
    return out << (o.after ? "after " : "before ") << o.identifier << " " << o.name;
}

// One call of the page slot. Width and height are the page's size in points, and blockSize is the
// size of the drawn block, or 0 when no block was passed.
struct DrawnPage {
    int kind, rotation, width, height;
    unsigned long blockSize;
    bool operator==(DrawnPage const&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, DrawnPage const& p) {
    return out << "{" << p.kind << ", " << p.rotation << ", " << p.width << "x" << p.height << ", " << p.blockSize
               << "}";
}

// The operator engine with every notification of the jobs recorded.
class JobEngine : public OperatorEngine {
public:
    // Recorded first, then the hook runs inside the job while its busy flag is set, which lets a
    // test start a second job or hold this one.
    void OnBeforeOperate(int identifier, const char* name) override {
        operates.push_back({false, identifier, name});
        if (beforeJob) beforeJob();
    }
    // The code arrives as one signed byte, so a long code loses its upper bits here; the full one
    // is in m_nErrorCode.
    void OnAfterOperate(int identifier, const char* name, signed char code, const char*) override {
        operates.push_back({true, identifier, name});
        afterCodes.push_back(code);
    }
    void OnOperateStatus(const char* text, int percent) override { statuses.push_back({text, percent}); }
    // A null bitmap asks the viewer to refresh. Requests made while updates are held are not
    // counted, which leaves those the viewer would act on.
    void OnBitmapChanged(void* bitmap, signed char) override {
        if (bitmap == nullptr && !m_bHoldViewerUpdate) ++refreshes;
    }
    void LoadPdfPageImage(const unsigned char* bytes, int64_t length, int kind, int rotation, int width,
                          int height) override {
        // For kind 0 the pointer is a memory block whose size can be asked. It has to be measured
        // before the base method runs, because that lets the block go.
        unsigned long size = kind == 0 && bytes ? GlobalSize(const_cast<unsigned char*>(bytes)) : 0;
        drawn.push_back({kind, rotation, width, height, size});
        CImageOperator::LoadPdfPageImage(bytes, length, kind, rotation, width, height);
    }
    // Adds a DIB of the depth (a grey palette for the indexed ones) to the buffer.
    void Add(int width, int height, int bits) {
        // The colour count follows the depth: 2 entries for 1 bit, 256 for 8 bits and none for 24.
        void* dib = DibCreate(width, height, bits, 3780, 3780, bits <= 8 ? 1u << bits : 0);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
        if (bits <= 8) {
            int n = 1 << bits;
            for (int i = 0; i < n; ++i) {
                // Spreads the greys evenly from 0 to 255: 1 bit gives 0 and 255, 8 bits give every
                // level once.
                auto g = static_cast<uint8_t>(i * 255 / (n - 1));
                DibPalette(bytes)[i] = tagRGBQUAD{g, g, g, 0};
            }
        }
        int64_t stride = DibStride(width, bits);
        // Fills whole rows, padding included, byte by byte rather than pixel by pixel. The pattern
        // wraps at 256; byte 2 of row 1 is 2 * 7 + 1 * 3 = 17.
        for (int y = 0; y < height; ++y)
            for (int64_t x = 0; x < stride; ++x) DibPixels(bytes)[y * stride + x] = static_cast<uint8_t>(x * 7 + y * 3);
        GlobalUnlock(dib);
        // The engine takes the block. A failed ASSERT leaves this method only, and the calling
        // test goes on.
        ASSERT_TRUE(AddImage(dib, TaskFromDefault));
    }

    std::vector<Operate> operates;
    std::vector<signed char> afterCodes;
    std::vector<Status> statuses;
    std::vector<DrawnPage> drawn;
    int refreshes = 0;
    // Run in each before notification when set; empty by default.
    std::function<void()> beforeJob;
};

// Tool-made inputs: three PNG pages as a Flate PDF (img2pdf), a three-page TIFF (tiffcp), and
// drawn pages without images.
std::string const& Inputs() {
    // The lambda runs once, at the first call, and later tests reuse the folder. Its files must
    // therefore be treated as read-only.
    static std::string const folder = [] {
        std::string f = TempPath("job-inputs");
        fs::create_directories(f);
        // The commands are chained with &&, so the first tool that fails stops the rest and its
        // status shows below. The second page is the first one negated and the third is the first
        // one flipped, so a mixed-up page order changes the pixels.
        ShellRun made = Shell("cd " + f +
                              " && convert -size 50x40 gradient:red-blue -depth 8 PNG24:p1.png && "
                              "convert p1.png -negate PNG24:p2.png && convert p1.png -flip PNG24:p3.png && "
                              "img2pdf p1.png p2.png p3.png -o three.pdf && "
                              "convert p1.png p1.tif && convert p2.png p2.tif && convert p3.png p3.tif && "
                              "tiffcp p1.tif p2.tif p3.tif three.tif");
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(made.status, 0) << made.out;
        WriteDrawnPdf(f + "/drawn.pdf", 3, 612, 792);
        return f;
    }();
    return folder;
}

std::string In(std::string const& name) { return Inputs() + "/" + name; }

// Entries of a folder, to see that nothing but the target is left.
std::vector<std::string> Entries(std::string const& folder) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before tests compare
    // them.
    std::sort(names.begin(), names.end());
    return names;
}

// Moves on by one character after a hit, so overlapping hits count: "aa" is found twice in "aaa".
size_t Count(std::string const& text, std::string const& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
}

// Takes the number after "Pages:", whose 6 characters are skipped; atoi passes over the spaces
// that follow. Without that line, as when pdfinfo cannot read the file, the result is -1. The
// timeout ends a tool that hangs.
int PdfPages(std::string const& path) {
    std::string info = Shell("timeout 20 pdfinfo " + path).out;
    size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

// Percentages are rounded down: page 2 of 3 is 200 / 3 = 66.
std::vector<Status> ThreePages() { return {{"1/3", 33}, {"2/3", 66}, {"3/3", 100}}; }

// ---- compression checks ----

TEST(ImageJobs, CompressionThatDoesNotFitFailsBeforeAnythingIsTouched) {
    // No worker object is made here, so the engine acts as the service side and a save that passes
    // the checks would be counted as handed over.
    JobEngine engine;
    engine.Add(16, 8, 1);
    engine.Add(16, 8, 8);
    std::string path = TempPath("never.tif");
    short both[] = {0, 1};
    // A list holding just -1 stands for the whole buffer, with a count of 1.
    short all = -1;
    short first = 0;
    void* block = nullptr;
    unsigned size = 0;
    struct Case {
        const char* name;
        std::function<bool()> save;
        long code;
    } cases[] = {
        {"TIFF compression 4, 8-bit second image", [&] { return engine.SaveAsTIFFFile(path.c_str(), both, 2, 4, 1); },
         -1081},
        {"TIFF of all images, PackBits", [&] { return engine.SaveAllAsMultiTIFFFile(path.c_str(), 32773); }, -1081},
        {"PDF type 1 (CCITT) with an 8-bit image",
         [&] { return engine.SaveAsPDFFile(path.c_str(), &all, 1, engine.m_PDFInfo, 1, 80); }, -1200},
        {"PDF type 5 (JPEG) with a 1-bit image",
         [&] { return engine.SaveAsPDFFile(path.c_str(), &first, 1, engine.m_PDFInfo, 5, 80); }, -1073},
        {"TIFF block, compression 3", [&] { return engine.SaveAsTIFFInMemory(&block, both, 2, &size, 3, 0); }, -1081},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The lists contain an image that would fit, or a setting that suits another depth, so a
        // single unsuitable image is enough to fail the save.
        EXPECT_FALSE(c.save());
        EXPECT_EQ(engine.m_nErrorCode, c.code);
        EXPECT_EQ(engine.handedOver, 0);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(block, nullptr);
    // Images that fit go to the worker.
    EXPECT_TRUE(engine.SaveAsTIFFFile(path.c_str(), &first, 1, 4, 1));
    // Compression 4 was refused for the list {0, 1}; image 0 alone has 1 bit and passes. The count
    // of 1 also confirms that the failed saves added none.
    EXPECT_EQ(engine.handedOver, 1);
}

// ---- PDF saves ----

TEST(ImageJobs, ThreeImagesToOnePdfWithItsInformation) {
    // While this object lives the process counts as the worker, so the saves are done here and
    // their files can be examined.
    AsWorkerProcess local;
    JobEngine engine;
    engine.Add(40, 30, 24);
    engine.Add(40, 30, 8);
    engine.Add(64, 20, 1);
    // Parentheses delimit strings in PDF, so this title comes back whole only if they are written
    // correctly.
    std::snprintf(engine.m_PDFInfo.title, sizeof engine.m_PDFInfo.title, "%s", "Three (pages)");
    std::snprintf(engine.m_PDFInfo.author, sizeof engine.m_PDFInfo.author, "%s", "Kovrane Jobs");
    std::string path = TempPath("pdf-out/three.pdf");
    short all = -1;
    ASSERT_TRUE(engine.SaveAsPDFFile(path.c_str(), &all, 1, engine.m_PDFInfo, 0, 80)) << engine.m_nErrorCode;
    std::string info = Shell("timeout 20 pdfinfo " + path).out;
    EXPECT_EQ(PdfPages(path), 3) << info;
    EXPECT_NE(info.find("Three (pages)"), std::string::npos) << info;
    EXPECT_NE(info.find("Kovrane Jobs"), std::string::npos) << info;
    ShellRun check = Shell("timeout 20 qpdf --check " + path);
    EXPECT_EQ(check.status, 0) << check.out;
    // The finished file is alone in its folder; a working file left behind would show up here.
    EXPECT_EQ(Entries(TempPath("pdf-out")), std::vector<std::string>{"three.pdf"});
    // Saving all raises both notifications; the pages report their progress.
    EXPECT_EQ(engine.operates, (std::vector<Operate>{{false, 337, "Encoding pdf..."}, {true, 337, "Encoding pdf..."}}));
    EXPECT_EQ(engine.statuses, ThreePages());
    // One named image is saved without the busy flag or notifications.
    engine.operates.clear();
    short second = 1;
    // Passing a short instead of a list picks the single-image overload; index 1 is the second
    // image. The one-page result also shows that the three-page file was replaced.
    ASSERT_TRUE(engine.SaveAsPDFFile(path.c_str(), second, engine.m_PDFInfo, 0, 80));
    EXPECT_EQ(PdfPages(path), 1);
    EXPECT_TRUE(engine.operates.empty());
    // In memory, two of them.
    void* block = nullptr;
    unsigned size = 0;
    short list[] = {0, 2};
    ASSERT_TRUE(engine.SaveAsPDFInMemory(&block, list, 2, engine.m_PDFInfo, &size, 0, 80));
    // The reported size must equal the block's, because BlockBytes below writes out the block's
    // whole length.
    EXPECT_EQ(size, GlobalSize(block));
    WriteBytes(TempPath("memory.pdf"), BlockBytes(block));
    GlobalFree(block);
    EXPECT_EQ(PdfPages(TempPath("memory.pdf")), 2);
    // The list was cleared before, so these two are the before and after notifications of the save
    // in memory.
    EXPECT_EQ(engine.operates.size(), 2u);
    // A missing image fails and leaves the earlier file as it was.
    std::vector<uint8_t> before = ReadBytes(path);
    // Index 0 exists and 7 does not, so the save fails on its second page, when the first has
    // already been found good.
    short missing[] = {0, 7};
    EXPECT_FALSE(engine.SaveAsPDFFile(path.c_str(), missing, 2, engine.m_PDFInfo, 0, 80));
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Entries(TempPath("pdf-out")), std::vector<std::string>{"three.pdf"});
}

// Upload data written to a buffer temporary file in the service process: saved here, never
// handed over, and no save panel is asked for it even with the show-file-dialog setting on.
TEST(ImageJobs, TemporaryFilesAreSavedHereWithoutAPanel) {
    ::setenv("KV_TEST_DIALOGS", TempPath("no-such-dialog-script").c_str(), 1);
    // Acts as the service side on purpose: without the exception for temporary files, these saves
    // would be handed over.
    JobEngine engine;
    engine.Add(30, 20, 24);
    engine.Add(30, 20, 8);
    engine.m_bShowFileDialog = 1;
    short all = -1;
    for (int pdf : {0, 1}) {
        SCOPED_TRACE(pdf);
        char temp[1024] = "";
        engine.GenTempFile(temp);
        // Checks that the engine knows the generated name as one of its own, which the rest of
        // this test depends on.
        ASSERT_TRUE(engine.IsTempFile(temp)) << temp;
        bool saved = pdf ? engine.SaveAsPDFFile(temp, &all, 1, engine.m_PDFInfo, 0, 80)
                         : engine.SaveAsTIFFFile(temp, &all, 1, 0, 1);
        EXPECT_TRUE(saved) << engine.m_nErrorCode;
        EXPECT_EQ(engine.handedOver, 0);
        if (pdf) {
            EXPECT_EQ(PdfPages(temp), 2);
        } else {
            // tiffinfo prints this line once per page.
            EXPECT_EQ(Count(Shell(std::string("timeout 20 tiffinfo ") + temp).out, "TIFF Directory at offset"), 2u);
        }
    }
    // Any other path goes to the worker, whose save asks the panel.
    EXPECT_TRUE(engine.SaveAsTIFFFile(TempPath("asked.tif").c_str(), &all, 1, 0, 1));
    // The count is still 0 after both temporary files, so this 1 comes from the ordinary path
    // alone.
    EXPECT_EQ(engine.handedOver, 1);
    ::unsetenv("KV_TEST_DIALOGS");
}

// ---- TIFF saves ----

TEST(ImageJobs, TiffSavesReplaceOrAppendOnlyWhenEveryPageIsIn) {
    AsWorkerProcess local;
    JobEngine engine;
    engine.Add(30, 20, 1);
    engine.Add(30, 20, 8);
    engine.Add(30, 20, 24);
    std::string folder = TempPath("tiff-out");
    std::string path = folder + "/pages.tif";
    // Pages are counted by an outside tool reading the file again on each call, not by the code
    // that wrote it.
    auto directories = [&] { return Count(Shell("timeout 20 tiffinfo " + path).out, "TIFF Directory at offset"); };
    ASSERT_TRUE(engine.SaveAllAsMultiTIFFFile(path.c_str(), 0)) << engine.m_nErrorCode;
    EXPECT_EQ(directories(), 3u);
    EXPECT_EQ(engine.operates,
              (std::vector<Operate>{{false, 297, "Encoding tiff..."}, {true, 297, "Encoding tiff..."}}));
    EXPECT_EQ(engine.statuses, ThreePages());
    // Appending one page (no notifications for one image), then replacing with two.
    engine.operates.clear();
    short one = 2;
    // The last argument chooses between appending (0) and replacing (1). The file has 3 pages, so
    // one more makes 4; the replacing save below leaves just its own 2.
    ASSERT_TRUE(engine.SaveAsTIFFFile(path.c_str(), one, 0, 0));
    EXPECT_EQ(directories(), 4u);
    EXPECT_TRUE(engine.operates.empty());
    short two[] = {0, 1};
    ASSERT_TRUE(engine.SaveAsTIFFFile(path.c_str(), two, 2, 0, 1));
    EXPECT_EQ(directories(), 2u);
    // With the multi-page setting all images are appended.
    engine.m_bTiffMultiPage = 1;
    ASSERT_TRUE(engine.SaveAllAsMultiTIFFFile(path.c_str(), 0));
    EXPECT_EQ(directories(), 5u);
    EXPECT_EQ(Shell("timeout 20 identify " + path + " 2>/dev/null | wc -l").out, "5\n");
    // A page that fails leaves the file as it was and nothing beside it, replacing or not.
    std::vector<uint8_t> before = ReadBytes(path);
    // The first page is fine and index 9 is missing, so the failure comes with one page already
    // accepted.
    short failing[] = {0, 9};
    for (signed char replace : {1, 0}) {
        SCOPED_TRACE(int(replace));
        // Appending is the harder case, since the old pages must survive a save that was meant to
        // extend them.
        EXPECT_FALSE(engine.SaveAsTIFFFile(path.c_str(), failing, 2, 0, replace));
        EXPECT_EQ(engine.m_nErrorCode, -1033);
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"pages.tif"});
    }
    // A path too long for the path field is refused, not cut.
    std::string longPath = folder + "/" + std::string(1100, 'x') + ".tif";
    // The image list is the valid one used above, so the length of the path is the sole reason to
    // fail.
    EXPECT_FALSE(engine.SaveAsTIFFFile(longPath.c_str(), two, 2, 0, 1));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

TEST(ImageJobs, TiffBlocksAndTheOcrInput) {
    AsWorkerProcess local;
    JobEngine engine;
    engine.Add(30, 20, 24);
    engine.Add(12, 10, 1);
    void* block = nullptr;
    unsigned size = 0;
    short all = -1;
    ASSERT_TRUE(engine.SaveAsTIFFInMemory(&block, &all, 1, &size, 0, 0));
    // An ASSERT, because the next line indexes the list and would read past its end if it were
    // empty.
    ASSERT_EQ(engine.operates.size(), 2u);
    // The name for a save in memory has a space before the dots, unlike the "Encoding tiff..." of
    // a save to a file.
    EXPECT_EQ(engine.operates[0], (Operate{false, 297, "Encoding tiff ..."}));
    GlobalFree(block);
    struct Case {
        const char* name;
        short count;
        int right, bottom;
        size_t pages;
        std::string size;  // of the first page
    } cases[] = {
        {"both images", 2, -1, -1, 2, "Image Width: 30 Image Length: 20"},
        {"a rectangle of one", 1, 10, 8, 1, "Image Width: 6 Image Length: 5"},
    };
    short both[] = {0, 1};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The rectangle runs from (4, 3) to right and bottom, which are not included: 10 - 4 = 6
        // wide and 8 - 3 = 5 high. With -1 for both, the images go in at full size and the
        // starting corner has no effect.
        void* tiff = engine.GetTIFFForOCR(both, c.count, 4, 3, c.right, c.bottom);
        ASSERT_NE(tiff, nullptr) << engine.m_nErrorCode;
        std::string file = TempPath("ocr.tif");
        WriteBytes(file, BlockBytes(tiff));
        GlobalFree(tiff);
        std::string info = Shell("timeout 20 tiffinfo " + file).out;
        EXPECT_EQ(Count(info, "TIFF Directory at offset"), c.pages) << info;
        EXPECT_NE(info.find(c.size), std::string::npos) << info;
    }
    // A rectangle outside the image gives the editor's code and no block.
    EXPECT_EQ(engine.GetTIFFForOCR(both, 1, 100, 100, 120, 130), nullptr);
    EXPECT_NE(engine.m_nErrorCode, 0);
}

// ---- decodes ----

TEST(ImageJobs, MultiPageDecodesAddEveryPageWithProgress) {
    AsWorkerProcess local;
    std::vector<uint8_t> pdf = ReadBytes(In("three.pdf"));
    std::vector<uint8_t> tiff = ReadBytes(In("three.tif"));
    struct Case {
        const char* name;
        std::function<bool(JobEngine&)> load;
        Operate before;
        // Folder, file name and load type: 4 for PDF and 2 for TIFF, the same numbers the
        // extension table gives. For bytes, the path passed along names a file that need not
        // exist.
        PostLoad notice;
        int refreshes;  // viewer refreshes outside the hold; -1: not counted
    } cases[] = {
        {"PDF file",
         [](JobEngine& e) { return e.OpenPDFFile(In("three.pdf").c_str(), -1, 200, 0, nullptr, &e.m_PDFInfo); },
         {false, 304, "Decoding pdf..."}, {Inputs(), "three.pdf", 4}, -1},
        {"PDF bytes",
         [&](JobEngine& e) {
             return e.LoadPDFFromBytes(unsigned(pdf.size()), pdf.data(), -1, &e.m_PDFInfo, 200, 0, nullptr, "/up/a.pdf");
         },
         {false, 304, "Decoding pdf..."}, {"/up", "a.pdf", 4}, 1},
        {"TIFF file", [](JobEngine& e) { return e.OpenTIFFFile(In("three.tif").c_str(), -1); },
         {false, 304, "Decoding tiff..."}, {Inputs(), "three.tif", 2}, -1},
        {"TIFF bytes",
         [&](JobEngine& e) {
             return e.LoadTIFFFromBytes(unsigned(tiff.size()), tiff.data(), -1, TaskFromDefault, "/up/b.tif");
         },
         {false, 304, "Decoding tiff ..."}, {"/up", "b.tif", 2}, 1},
    };
    // A hash of the raw RGB bytes leaves out file headers and compression, so different PNG files
    // with the same pixels compare equal.
    std::string const reference = Shell("cd " + Inputs() + " && convert p2.png -depth 8 RGB:- | md5sum").out;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case, since its images, notifications and progress would
        // otherwise add up.
        JobEngine engine;
        ASSERT_TRUE(c.load(engine)) << engine.m_nErrorCode;
        ASSERT_EQ(engine.GetHowManyImages(), 3);
        ASSERT_EQ(engine.operates.size(), 2u);
        EXPECT_EQ(engine.operates.front(), c.before);
        // One notice for the whole document, not one per page.
        EXPECT_EQ(engine.postLoads, std::vector<PostLoad>{c.notice});
        EXPECT_EQ(engine.statuses, ThreePages());
        if (c.refreshes >= 0) {
            EXPECT_EQ(engine.refreshes, c.refreshes);
        }
        // The second page has the pixels that ImageMagick reads from its source.
        engine.m_nSaveType = 3;
        std::string png = TempPath("page2.png");
        ASSERT_TRUE(engine.SaveImage(png.c_str(), 1));
        EXPECT_EQ(Shell("convert " + png + " -depth 8 RGB:- | md5sum").out, reference);
    }
}

TEST(ImageJobs, PdfWithoutImagePagesAndTheSettings) {
    AsWorkerProcess local;
    JobEngine engine;
    std::vector<uint8_t> drawn = ReadBytes(In("drawn.pdf"));
    EXPECT_FALSE(engine.LoadPDFFromBytes(unsigned(drawn.size()), drawn.data(), -1, &engine.m_PDFInfo, 200, 0, nullptr,
                                         "/x/d.pdf"));
    EXPECT_EQ(engine.m_nErrorCode, -1200);
    // The same document as a file must fail like the bytes above; neither call draws pages, as the
    // convert mode passed is 0.
    EXPECT_FALSE(engine.OpenPDFFile(In("drawn.pdf").c_str(), -1, 200, 0, nullptr, &engine.m_PDFInfo));
    EXPECT_EQ(engine.m_nErrorCode, -1200);
    // The load notice is raised for a failed load too, so a listener cannot take it as a sign of
    // success.
    EXPECT_EQ(engine.postLoads, (std::vector<PostLoad>{{"/x", "d.pdf", 4}, {Inputs(), "drawn.pdf", 4}}));
    // The after notification carries the code's low byte.
    signed char const low = static_cast<signed char>(-1200 & 0xFF);
    EXPECT_EQ(engine.afterCodes, (std::vector<signed char>{low, low}));
    EXPECT_EQ(engine.GetHowManyImages(), 0);
    // Convert mode 1 draws the pages of the bytes; only the job's notification is raised, and
    // the load type is back afterwards.
    std::vector<uint8_t> three = ReadBytes(In("three.pdf"));
    engine.postLoads.clear();
    // The file used here does contain images, but mode 1 asks for drawn pages. The list was
    // cleared first, so a second notice from the drawing step would be seen.
    ASSERT_TRUE(engine.LoadPDFFromBytes(unsigned(three.size()), three.data(), -1, &engine.m_PDFInfo, 72, 1, nullptr,
                                        "/x/t.pdf"));
    EXPECT_EQ(engine.GetHowManyImages(), 3);
    EXPECT_EQ(engine.postLoads, (std::vector<PostLoad>{{"/x", "t.pdf", 4}}));
    EXPECT_EQ(engine.m_nLoadType, -1);
    // The mode passed to the load stays in the engine as its setting; the rows below change it
    // again.
    EXPECT_EQ(engine.m_nPDFConvertMode, 1);

    // The rows run in order on one engine and build on each other. A successful row must also
    // clear the -1010 left by a refused one, so its expected code is 0.
    struct Setting {
        const char* name;
        std::function<bool()> set;
        bool ok;
        long code;
    } settings[] = {
        {"mode -1", [&] { return engine.SetPDFConvertMode(-1); }, false, -1010},
        {"mode 3", [&] { return engine.SetPDFConvertMode(3); }, false, -1010},
        {"mode 2", [&] { return engine.SetPDFConvertMode(2); }, true, 0},
        {"resolution 0", [&] { return engine.SetPDFResolution(0); }, false, -1010},
        {"resolution -3", [&] { return engine.SetPDFResolution(-3); }, false, -1010},
        {"resolution 300", [&] { return engine.SetPDFResolution(300); }, true, 0},
        {"password", [&] { return engine.SetPDFPassword("secret"); }, true, 0},
        {"the same password", [&] { return engine.SetPDFPassword(engine.m_pszPDFPassword); }, true, 0},
    };
    for (auto const& s : settings) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.set(), s.ok);
        EXPECT_EQ(engine.m_nErrorCode, s.code);
    }
    // These are the values of the accepted rows; the refused modes and resolutions left no trace.
    EXPECT_EQ(engine.m_nPDFConvertMode, 2);
    EXPECT_EQ(engine.m_fPDFResolution, 300.0f);
    EXPECT_STREQ(engine.m_pszPDFPassword, "secret");
    EXPECT_TRUE(engine.SetPDFPassword(nullptr));
    EXPECT_EQ(engine.m_pszPDFPassword, nullptr);
}

TEST(ImageJobs, ConversionChecksComeBeforeTheHandOver) {
    // Acts as the service side, so the count of handed-over operations shows whether a check came
    // first.
    JobEngine engine;
    // The file is good and the resolution of 0 is not; the next call has a good resolution and an
    // empty path. Each refusal thus has one cause.
    EXPECT_FALSE(engine.ConvertPDFToImage(In("drawn.pdf").c_str(), -1, 0, 1, nullptr));
    EXPECT_EQ(engine.m_nErrorCode, -1010);
    EXPECT_FALSE(engine.ConvertPDFToImage("", -1, 100, 1, nullptr));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(engine.handedOver, 0);
    EXPECT_TRUE(engine.ConvertPDFToImage(In("drawn.pdf").c_str(), -1, 100, 1, nullptr));
    EXPECT_EQ(engine.handedOver, 1);
    // The resolution of the conversion is kept in the engine as its setting.
    EXPECT_EQ(engine.m_fPDFResolution, 100.0f);
}

TEST(ImageJobs, RasterisedPagesReachThePageSlotWithTheirSizes) {
    AsWorkerProcess local;
    JobEngine engine;
    ASSERT_TRUE(engine.ConvertPDFToImage(In("drawn.pdf").c_str(), -1, 100, 1, nullptr)) << engine.m_nErrorCode;
    // 612 x 792 points at 100 dpi: 850 x 1100 pixels of 24 bits.
    unsigned long const dib = 40 + ((24 * 850 + 31) / 32) * 4 * 1100ul;
    DrawnPage const page{0, 0, 612, 792, dib};
    EXPECT_EQ(engine.drawn, (std::vector<DrawnPage>{page, page, page}));
    EXPECT_EQ(engine.statuses, ThreePages());
    ASSERT_FALSE(engine.operates.empty());
    EXPECT_EQ(engine.operates.front(), (Operate{false, 304, "Converting pdf..."}));
    EXPECT_EQ(engine.postLoads, (std::vector<PostLoad>{{Inputs(), "drawn.pdf", 4}}));
    // One selected page, its progress naming the document's total.
    JobEngine one;
    // Page numbers start at 0, so 1 is the second page. Its progress reads "2/3" with 66, as in a
    // full run, and not "1/1".
    ASSERT_TRUE(one.ConvertPDFToImage(In("drawn.pdf").c_str(), 1, 100, 1, nullptr));
    EXPECT_EQ(one.drawn, std::vector<DrawnPage>{page});
    EXPECT_EQ(one.statuses, (std::vector<Status>{{"2/3", 66}}));
    // A file the rasteriser cannot read: -1119 with its text.
    JobEngine bad;
    // A PNG is passed where a PDF is expected.
    EXPECT_FALSE(bad.ConvertPDFToImage(In("p1.png").c_str(), -1, 100, 1, nullptr));
    EXPECT_EQ(bad.m_nErrorCode, -1119);
    char text[1024];
    bad.m_TwainError.GetErrorString(text, -1119, 0);
    EXPECT_NE(std::string(text).find("Failed to load pdf("), std::string::npos) << text;
    // An engine without a page handler lets the drawn blocks go (the leak check sees it).
    OperatorEngine plain;
    EXPECT_TRUE(plain.ConvertPDFToImage(In("drawn.pdf").c_str(), -1, 50, 1, nullptr));
}

// ---- the busy flag ----

TEST(ImageJobs, ASecondJobWhileOneRunsFails) {
    AsWorkerProcess local;
    std::string log = TempPath("jobs-log/brs.log");
    fs::create_directories(TempPath("jobs-log"));
    // The worker's log, since the test runs as the worker.
    std::string savedLog = g_logs_file;
    int savedLevel = g_enumLogLevel;
    g_logs_file = log;
    g_enumLogLevel = 1;
    ChangeLogLevel(LOG_TYPE_DEBUG);
    std::vector<uint8_t> pdf = ReadBytes(In("three.pdf"));
    // Used by both halves of this test; the bytes are captured by reference and only read, so two
    // threads can share them.
    auto load = [&pdf](JobEngine& e) {
        return e.LoadPDFFromBytes(unsigned(pdf.size()), pdf.data(), -1, &e.m_PDFInfo, 200, 0, nullptr, nullptr);
    };

    // From a handler of the running job.
    JobEngine nested;
    bool inner = true;
    long innerCode = 0;
    bool tried = false;
    nested.beforeJob = [&] {
        // If the inner load were let through, its own before notification would call this handler
        // again; the flag stops such a recursion.
        if (tried) return;
        tried = true;
        inner = load(nested);
        // Read at once, because the outer load goes on with the same engine and may set the code
        // again.
        innerCode = nested.m_nErrorCode;
    };
    EXPECT_TRUE(load(nested));
    EXPECT_FALSE(inner);
    EXPECT_EQ(innerCode, -1001);
    // Three pages, not six: the refused load added nothing and did not disturb the running one.
    EXPECT_EQ(nested.GetHowManyImages(), 3);

    // From two threads at once: the one that runs waits in its before notification until the
    // other has failed.
    JobEngine engine;
    std::mutex lock;
    std::condition_variable changed;
    int failed = 0;
    engine.beforeJob = [&] {
        std::unique_lock<std::mutex> hold(lock);
        // Waiting releases the mutex, so the other thread can report its failure. The condition
        // covers a failure that came before the wait, and the 20 seconds keep the test from
        // hanging if none comes.
        changed.wait_for(hold, std::chrono::seconds(20), [&] { return failed > 0; });
    };
    std::vector<int> results(2, -1);
    std::vector<long> codes(2, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Loads without holding the mutex: the handler locks the same one inside this call,
            // and a thread that already held it would deadlock.
            bool ok = load(engine);
            std::lock_guard<std::mutex> hold(lock);
            results[size_t(i)] = ok ? 1 : 0;
            // The code is read before the failure is announced. The running job is still held in
            // its notification at that point, so it cannot have replaced the loser's code in the
            // shared engine.
            codes[size_t(i)] = engine.m_nErrorCode;
            if (!ok) ++failed;
            changed.notify_all();
        });
    }
    for (auto& t : threads) t.join();
    ChangeLogLevel(0);
    g_enumLogLevel = savedLevel;
    g_logs_file = savedLog;
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(results[0] + results[1], 1);
    // Picks the thread that lost: if results[0] is 1, the failure is in slot 1, otherwise in slot
    // 0.
    EXPECT_EQ(codes[results[0] ? 1 : 0], -1001);
    EXPECT_EQ(engine.GetHowManyImages(), 3);
    std::string written = Shell("cat " + log).out;
    // One line from the nested attempt and one from the losing thread.
    EXPECT_EQ(Count(written, "Image action is in processing"), 2u) << written;
}

// ---- the worker's events ----

// What a worker engine reports through its load and status events.
struct WorkerEvents {
    void OnLoad(void* param, void*) {
        auto* record = static_cast<SOperationParam*>(param);
        // Data means a decoded page, which the handler now owns and frees; no data means the load
        // notice.
        if (record->m_pData != nullptr) {
            ++images;
            GlobalFree(record->m_pData);
        } else {
            notices.push_back(record->m_nType);
        }
    }
    void OnStatus(void* param, void*) {
        auto* record = static_cast<SOperationParam*>(param);
        // The text is taken by its length, without relying on a terminator, and the percentage
        // travels in m_nFlags.
        statuses.push_back({std::string(static_cast<char*>(record->m_pData), record->m_nLength), record->m_nFlags});
    }
    int images = 0;
    std::vector<int> notices;
    std::vector<Status> statuses;
};

TEST(ImageJobs, AWorkerEngineReportsThroughItsEvents) {
    AsWorkerProcess local;
    JobEngine engine;
    WorkerEvents seen;
    // Serves as a non-null task pointer; its address is what matters here, not its value.
    int task = 0;
    engine.m_pWorkerTask = &task;
    using Handler = events::delegate2<WorkerEvents, WorkerEvents, void*, void*>;
    engine.m_evtLoad += Handler(&seen, &WorkerEvents::OnLoad);
    engine.m_evtStatus += Handler(&seen, &WorkerEvents::OnStatus);
    std::vector<uint8_t> tiff = ReadBytes(In("three.tif"));
    EXPECT_TRUE(engine.LoadTIFFFromBytes(unsigned(tiff.size()), tiff.data(), -1, TaskFromDefault, nullptr));
    // The variable is declared after the engine and so is destroyed first; clearing the pointer
    // keeps the engine from holding a dead address.
    engine.m_pWorkerTask = nullptr;
    EXPECT_EQ(seen.images, 3);
    EXPECT_EQ(seen.notices, std::vector<int>{2});
    // In a worker, the job's name is sent as a first status with -1 in place of a percentage,
    // ahead of the page reports.
    EXPECT_EQ(seen.statuses, (std::vector<Status>{{"Decoding tiff ...", -1}, {"1/3", 33}, {"2/3", 66}, {"3/3", 100}}));
    // The notice went out through the event, so the engine's own hook was not called as well.
    EXPECT_TRUE(engine.postLoads.empty());
}

}  // namespace
