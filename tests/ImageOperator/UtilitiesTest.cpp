// The file, folder and page utilities of the image operator where they run (the worker's local
// branches), checked against the file system and against libtiff's and qpdf's tools, and the
// service side's reading of a worker's answer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/ImageOperator/OperatorTestSupport.h"

using namespace optest;

namespace {

namespace fs = std::filesystem;

// A scratch folder of one test, made anew.
std::string Scratch(std::string const& name) {
    // Whatever an earlier run left under this path is removed first, so the existence checks and
    // file counts below start from an empty folder.
    std::string folder = TempPath("util_" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// The text comes from the engine's own error object, so the same code can read differently on two
// engines. The tests below ask the very engine whose call failed.
std::string ErrorText(OperatorEngine& engine, int code) {
    char text[1024];
    engine.m_TwainError.GetErrorString(text, code, 0);
    return text;
}

// The reply of a size or content operation: code, text, then the size text or the bytes.
struct Reply {
    // A positive or zero length stands before each of the two texts in the block. For a file of
    // 1536 bytes the reply is 0, 11, "Successful.", 6, "1.50KB".
    int32_t code = 0;
    std::string text;
    std::string rest;
};

// Works on a copy of the block's bytes and does not free the block, so the caller still has to
// call GlobalFree.
Reply ReadReply(void* block, bool sizeText) {
    std::vector<uint8_t> bytes = BlockBytes(block);
    Reply r;
    size_t at = 0;
    // The position moves on by 4 even when fewer bytes are left, so a block that is too short
    // gives zeros and no read past its end.
    auto i32 = [&] {
        int32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return v;
    };
    auto text = [&](int32_t n) {
        // A negative length counts as 0 and a too long one is cut at the end of the block. The
        // position may already lie past the end: with 6 bytes and a position of 8, both iterators
        // stand at 6 and the text is empty.
        size_t end = std::min(bytes.size(), at + static_cast<size_t>(std::max(n, 0)));
        std::string s(bytes.begin() + static_cast<long>(std::min(at, end)), bytes.begin() + static_cast<long>(end));
        at = end;
        return s;
    };
    // The order of these calls is the layout of the reply, since each one moves the shared
    // position.
    r.code = i32();
    r.text = text(i32());
    r.rest = text(i32());
    (void)sizeText;
    return r;
}

// Counts pages with tiffinfo and not with the engine, so the engine's own count has something
// independent to be held against. A file that tiffinfo cannot read counts as 0.
int TiffDirectories(std::string const& path) {
    ShellRun run = Shell("timeout 20 tiffinfo " + path + " | grep -c 'TIFF Directory'");
    return std::atoi(run.out.c_str());
}

}  // namespace

// One table of calls, most of them failing, each run on a new engine so that no code or text
// carries over from the case before.
TEST(Utilities, CodesOfTheFileAndFolderOperations) {
    // While this object stands, the operations are carried out in this process; the handedOver
    // check in the loop confirms it for each case.
    AsWorkerProcess worker;
    std::string const d = Scratch("codes");
    WriteBytes(d + "/file.txt", "0123456789");
    WriteBytes(d + "/empty.txt", "");
    fs::create_directories(d + "/folder/inner");
    std::string const missing = d + "/missing.txt";
    using Op = std::function<bool(OperatorEngine&)>;
    struct Case {
        const char* name;
        // Some lambdas do more than call. Those for the content free the reply even on failure, as
        // a failed call can hand one back too. Those for a missing TIFF start the count at 7 and
        // return true if it is not 0 afterwards, so false means both that the call failed and that
        // it reset the count.
        Op run;
        // Compared with what the lambda returns, which in the missing TIFF cases is more than the
        // operation's own result.
        bool ok;
        int code;
        // Null where only the code matters; the text is then not compared.
        const char* text;
    } const cases[] = {
        {"copy from nothing", [&](auto& e) { return e.BRVCopyFile("", "x"); }, false, -3002,
         "The system cannot find the file specified."},
        {"copy a missing file", [&](auto& e) { return e.BRVCopyFile(missing.c_str(), "x"); }, false, -3002, nullptr},
        {"copy a folder", [&](auto& e) { return e.BRVCopyFile((d + "/folder").c_str(), "x"); }, false, -3002, nullptr},
        {"copy to nothing", [&](auto& e) { return e.BRVCopyFile((d + "/file.txt").c_str(), ""); }, false, -2504,
         "Destination filename cannot be empty."},
        {"copy onto a folder", [&](auto& e) { return e.BRVCopyFile((d + "/file.txt").c_str(), (d + "/folder").c_str()); },
         false, -2416, "Destination is incorrect. Please specify a full file path."},
        {"copy under a file", [&](auto& e) { return e.BRVCopyFile((d + "/file.txt").c_str(), (d + "/file.txt/x").c_str()); },
         false, -3020, nullptr},
        {"delete nothing", [&](auto& e) { return e.BRVDeleteFile(""); }, false, -3002, nullptr},
        {"delete a folder as a file", [&](auto& e) { return e.BRVDeleteFile((d + "/folder").c_str()); }, false, -3002,
         nullptr},
        {"delete a missing file", [&](auto& e) { return e.BRVDeleteFile(missing.c_str()); }, false, -3002, nullptr},
        {"delete no folder", [&](auto& e) { return e.BRVDeleteFolder(""); }, false, -3003,
         "The system cannot find the path specified."},
        {"delete a missing folder", [&](auto& e) { return e.BRVDeleteFolder(missing.c_str()); }, false, -3003, nullptr},
        {"delete a file as a folder", [&](auto& e) { return e.BRVDeleteFolder((d + "/file.txt").c_str()); }, false,
         -3003, nullptr},
        {"a missing file", [&](auto& e) { return e.FileExists(missing.c_str()); }, false, -3002, nullptr},
        {"a folder as a file", [&](auto& e) { return e.FileExists((d + "/folder").c_str()); }, false, -2418,
         "Operation failed because folder already exists."},
        {"a file", [&](auto& e) { return e.FileExists((d + "/file.txt").c_str()); }, true, 0, "Successful."},
        {"a missing folder", [&](auto& e) { return e.FolderExists(missing.c_str()); }, false, -3003, nullptr},
        {"a file as a folder", [&](auto& e) { return e.FolderExists((d + "/file.txt").c_str()); }, false, -1017,
         "Operation failed because file already exists."},
        {"a folder", [&](auto& e) { return e.FolderExists((d + "/folder").c_str()); }, true, 0, nullptr},
        {"content of an empty file", [&](auto& e) { void* r = nullptr; bool ok = e.EncodeAsBase64((d + "/empty.txt").c_str(), 0, &r); GlobalFree(r); return ok; },
         false, -2005, nullptr},
        {"content of a folder", [&](auto& e) { void* r = nullptr; bool ok = e.EncodeAsBase64((d + "/folder").c_str(), 0, &r); GlobalFree(r); return ok; },
         false, -3002, nullptr},
        {"pages of a missing TIFF", [&](auto& e) { int n = 7; bool ok = e.TiffPageCount(missing.c_str(), &n); return ok || n != 0; },
         false, -2501, nullptr},
        {"split a missing TIFF", [&](auto& e) { int n = 7; return e.SplitTiff(missing.c_str(), 1, (d + "/out").c_str(), &n) || n != 0; },
         false, -1018, "File not found."},
        {"merge nothing", [&](auto& e) { return e.MergeTiff("", (d + "/m.tif").c_str()); }, false, -1018, nullptr},
        {"merge with an empty name", [&](auto& e) { return e.MergeTiff((d + "/file.txt,," + missing).c_str(), (d + "/m.tif").c_str()); },
         false, -2503, "Source filename cannot be empty."},
        {"merge to nothing", [&](auto& e) { return e.MergeTiff((d + "/file.txt," + missing).c_str(), ""); }, false, -2504,
         nullptr},
        {"split a missing PDF", [&](auto& e) { int n = 0; return e.SplitPDF(missing.c_str(), "", 1, (d + "/o").c_str(), &n); },
         false, -1018, nullptr},
        {"split a PDF here", [&](auto& e) { int n = 0; return e.SplitPDF((d + "/file.txt").c_str(), "", 1, (d + "/o").c_str(), &n); },
         false, -1001, "General failure."},
        {"merge PDF files here", [&](auto& e) { return e.MergePDF((d + "/file.txt,x").c_str(), "", (d + "/m.pdf").c_str()); },
         false, -1001, nullptr},
    };
    for (Case const& c : cases) {
        OperatorEngine engine;
        // No case expects -1, so a code of 0 after a successful call must have been written by the
        // call itself.
        engine.SetErrorCode(-1);
        EXPECT_EQ(c.run(engine), c.ok) << c.name;
        EXPECT_EQ(engine.m_nErrorCode, c.code) << c.name;
        if (c.text) {
            EXPECT_EQ(ErrorText(engine, engine.m_nErrorCode), c.text) << c.name;
        }
        EXPECT_EQ(engine.handedOver, 0) << c.name;
    }
    // Nothing was made or removed on the way.
    EXPECT_TRUE(fs::exists(d + "/file.txt"));
    // Still there after the attempt to delete its parent with the file operation, so that call
    // does not fall back to removing folders.
    EXPECT_TRUE(fs::exists(d + "/folder/inner"));
    // Two of the refused merges name this file as their destination.
    EXPECT_FALSE(fs::exists(d + "/m.tif"));
}

TEST(Utilities, CopiesGoBesideTheSourceAndReplaceWhole) {
    AsWorkerProcess worker;
    std::string const d = Scratch("copy");
    WriteBytes(d + "/a.bin", "first content");
    WriteBytes(d + "/empty.bin", "");
    OperatorEngine engine;
    // A destination without a folder is taken relative to the source's folder, not to the current
    // one, so the copy appears in the scratch folder.
    EXPECT_TRUE(engine.BRVCopyFile((d + "/a.bin").c_str(), "b.bin"));
    EXPECT_EQ(ReadBytes(d + "/b.bin"), ReadBytes(d + "/a.bin"));
    // The source shrinks from 13 bytes to 3. A copy that wrote over the old b.bin without cutting
    // it would leave "newst content" and fail the comparison below.
    WriteBytes(d + "/a.bin", "new");
    // Neither deep nor deep/er exists yet; the copy has to make both.
    EXPECT_TRUE(engine.BRVCopyFile((d + "/a.bin").c_str(), (d + "/deep/er/b.bin").c_str()));
    EXPECT_TRUE(engine.BRVCopyFile((d + "/a.bin").c_str(), (d + "/b.bin").c_str()));
    EXPECT_EQ(ReadBytes(d + "/b.bin"), ReadBytes(d + "/a.bin"));
    EXPECT_EQ(ReadBytes(d + "/deep/er/b.bin"), ReadBytes(d + "/a.bin"));
    // Copying a file onto itself succeeds and must keep the content. Opening the destination for
    // writing before the source is read would empty both, as they are one file.
    EXPECT_TRUE(engine.BRVCopyFile((d + "/a.bin").c_str(), (d + "/a.bin").c_str()));
    EXPECT_EQ(ReadBytes(d + "/a.bin"), (std::vector<uint8_t>{'n', 'e', 'w'}));
    // An empty source is copied like any other, while reading the content of an empty file fails
    // with -2005.
    EXPECT_TRUE(engine.BRVCopyFile((d + "/empty.bin").c_str(), (d + "/e2.bin").c_str()));
    EXPECT_TRUE(fs::exists(d + "/e2.bin"));
    // No temporary file is left beside the copies.
    int entries = 0;
    // The folder deep adds 0, being no regular file. The four that count are a.bin, b.bin, e2.bin
    // and empty.bin.
    for (auto const& entry : fs::directory_iterator(d)) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 4);
    EXPECT_TRUE(engine.BRVDeleteFile((d + "/b.bin").c_str()));
    EXPECT_FALSE(fs::exists(d + "/b.bin"));
    // The folder still holds er/b.bin, so the deletion has to take the content along.
    EXPECT_TRUE(engine.BRVDeleteFolder((d + "/deep").c_str()));
    EXPECT_FALSE(fs::exists(d + "/deep"));
}

TEST(Utilities, SizeTextsAndContent) {
    AsWorkerProcess worker;
    std::string const d = Scratch("size");
    struct Case {
        size_t bytes;
        // Sizes are given in units of 1024 bytes: 1536 is 1.50, and 1100 is 1.074, cut to 1.07. A
        // whole number loses its decimals, as 2048 gives 2KB. The 10 bytes show as 1KB and not as
        // 0.01KB, and an empty file as 0KB.
        const char* text;
    } const cases[] = {{1536, "1.50KB"}, {10, "1KB"}, {2048, "2KB"}, {1100, "1.07KB"}, {0, "0KB"}};
    for (Case const& c : cases) {
        // The size is part of the name; the file f0 made here serves again below as the empty
        // file.
        std::string const path = d + "/f" + std::to_string(c.bytes);
        WriteBytes(path, std::vector<uint8_t>(c.bytes, 'x'));
        OperatorEngine engine;
        void* reply = nullptr;
        EXPECT_TRUE(engine.GetFileSizeForIMB(path.c_str(), &reply));
        // Stops the test here, since the lines after it read the block.
        ASSERT_NE(reply, nullptr);
        Reply r = ReadReply(reply, true);
        GlobalFree(reply);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "Successful.");
        EXPECT_EQ(r.rest, c.text) << c.bytes;
    }
    OperatorEngine engine;
    void* reply = nullptr;
    // The call returns true even for a missing file. The failure is told only inside the reply, by
    // the code -3002 beside the size "0KB", so a caller has to read the code.
    EXPECT_TRUE(engine.GetFileSizeForIMB((d + "/none").c_str(), &reply));
    Reply missing = ReadReply(reply, true);
    GlobalFree(reply);
    EXPECT_EQ(missing.code, -3002);
    EXPECT_EQ(missing.rest, "0KB");

    // Zero bytes at both ends show that the content is carried by its length and not as a
    // terminated string; 250 shows that bytes above 127 survive.
    std::vector<uint8_t> bytes = {0, 1, 2, 250, 'a', 0};
    WriteBytes(d + "/content", bytes);
    reply = nullptr;
    // Whatever the name suggests, the reply holds the bytes as they are in the file: the 6 bytes
    // come back unencoded.
    EXPECT_TRUE(engine.EncodeAsBase64((d + "/content").c_str(), 0, &reply));
    Reply content = ReadReply(reply, false);
    GlobalFree(reply);
    EXPECT_EQ(content.code, 0);
    EXPECT_EQ(std::vector<uint8_t>(content.rest.begin(), content.rest.end()), bytes);
    reply = nullptr;
    // Here the return value and the reply agree on the failure, and the reply still has to be
    // freed.
    EXPECT_FALSE(engine.EncodeAsBase64((d + "/f0").c_str(), 0, &reply));
    Reply empty = ReadReply(reply, false);
    GlobalFree(reply);
    EXPECT_EQ(empty.code, -2005);
    EXPECT_EQ(empty.rest, "");
}

TEST(Utilities, FileSizeIsTheWholeSize) {
    std::string const d = Scratch("large");
    std::string const path = d + "/sparse";
    // Five GiB without the blocks: a 32-bit size would read 1 GiB.
    WriteBytes(path, "");
    // The cast comes before the shift because 5 << 30 is 5368709120, which does not fit an int.
    ASSERT_EQ(::truncate(path.c_str(), int64_t(5) << 30), 0) << std::strerror(errno);
    OperatorEngine engine;
    EXPECT_EQ(engine.GetFileSize(path.c_str()), int64_t(5) << 30);
    EXPECT_EQ(engine.m_nErrorCode, 0);
    // The size of a missing file is 0, so the size alone does not tell it from an empty one; the
    // code does. It is -1016 here, while the size text reports -3002 for the same file.
    EXPECT_EQ(engine.GetFileSize((d + "/none").c_str()), 0);
    EXPECT_EQ(engine.m_nErrorCode, -1016);
    fs::remove(path);
}

TEST(Utilities, TiffPagesCountedSplitAndMerged) {
    AsWorkerProcess worker;
    std::string const d = Scratch("tiff");
    // The pages of three.tif are a, b, a. Only the middle one is 8 by 6, which lets a split file
    // be recognised by its size.
    ASSERT_EQ(Shell("cd " + d + " && timeout 30 convert -size 20x10 xc:red a.tif && timeout 30 convert -size 8x6 xc:blue b.tif && "
                    "timeout 30 convert -size 8x6 xc:green c.jpg && timeout 30 tiffcp a.tif b.tif a.tif three.tif").status,
              0);
    // The input is checked by tiffinfo first, so a wrong count below can only be the engine's.
    ASSERT_EQ(TiffDirectories(d + "/three.tif"), 3);
    OperatorEngine engine;
    int count = 0;
    EXPECT_TRUE(engine.TiffPageCount((d + "/three.tif").c_str(), &count));
    EXPECT_EQ(count, 3);

    int files = 0;
    // The folder split is made by the call. The files take the source's name, an underscore and
    // the page number counted from 1: three_1.tif to three_3.tif.
    EXPECT_TRUE(engine.SplitTiff((d + "/three.tif").c_str(), 1, (d + "/split").c_str(), &files));
    EXPECT_EQ(files, 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(TiffDirectories(d + "/split/three_" + std::to_string(i) + ".tif"), 1) << i;
    // The second file must hold the 8 by 6 page, which shows that the numbers follow the page
    // order.
    EXPECT_EQ(Shell("timeout 20 tiffinfo " + d + "/split/three_2.tif | grep -c 'Image Width: 8 Image Length: 6'").out, "1\n");

    // The sources are one string separated by commas. One page of a.tif and three of three.tif
    // make four, and the missing folder merged is made on the way.
    EXPECT_TRUE(engine.MergeTiff((d + "/a.tif," + d + "/three.tif").c_str(), (d + "/merged/four.tif").c_str()));
    EXPECT_EQ(TiffDirectories(d + "/merged/four.tif"), 4);

    // One name is a copy.
    EXPECT_TRUE(engine.MergeTiff((d + "/b.tif").c_str(), (d + "/one.tif").c_str()));
    EXPECT_EQ(ReadBytes(d + "/one.tif"), ReadBytes(d + "/b.tif"));

    // A JPEG among them is named in the reason, and nothing is written.
    EXPECT_FALSE(engine.MergeTiff((d + "/a.tif," + d + "/c.jpg," + d + "/b.tif").c_str(), (d + "/bad.tif").c_str()));
    EXPECT_EQ(engine.m_nErrorCode, -2527);
    // The reason is kept under -2126 although the engine's code is -2527. Whoever wants the file's
    // name must ask for -2126 and not for m_nErrorCode.
    EXPECT_EQ(ErrorText(engine, -2126), "Only merge tiff file.(" + d + "/c.jpg)");
    EXPECT_FALSE(fs::exists(d + "/bad.tif"));
}

TEST(Utilities, PdfPagesCountedAndTyped) {
    AsWorkerProcess worker;
    std::string const d = Scratch("pdf");
    // The pages 1-2 taken by qpdf leave two pages, so a count of 3 would betray a mix-up of the
    // files.
    ASSERT_EQ(Shell("cd " + d + " && timeout 30 convert -size 30x20 xc:white p.png && timeout 30 img2pdf p.png p.png p.png -o "
                    "three.pdf && timeout 30 qpdf --empty --pages three.pdf 1-2 -- two.pdf").status,
              0);
    ASSERT_EQ(Shell("timeout 20 qpdf --show-npages " + d + "/two.pdf").out, "2\n");
    OperatorEngine engine;
    int count = 0;
    EXPECT_TRUE(engine.PDFPageCount((d + "/two.pdf").c_str(), "", &count));
    EXPECT_EQ(count, 2);
    // Starts at -1 because the expected type is 0, which an untouched variable could otherwise
    // pretend to be.
    int type = -1;
    EXPECT_TRUE(engine.PDFType((d + "/two.pdf").c_str(), &type));
    EXPECT_EQ(type, 0);
    // A PNG is no PDF; the test asks only for some code other than 0, not for a certain one.
    EXPECT_FALSE(engine.PDFPageCount((d + "/p.png").c_str(), "", &count));
    EXPECT_NE(engine.m_nErrorCode, 0);
}

namespace {

// The worker's half of a page operation, looped back: the worker engine runs the front end
// where it stands and answers what the worker sends for it (the count, or the error text).
unsigned char AnswerAsWorker(OperatorEngine& service, int identifier, void* block) {
    void* result = nullptr;
    {
        // Inside these braces the same front end that handed the work over carries it out itself.
        // They close before the result is loaded, so the service engine reads it outside the
        // worker's role.
        AsWorkerProcess worker;
        OperatorEngine engine;
        SOperationParam record;
        InitOperationParam(record);
        EXPECT_TRUE(engine.LoadOperationParam(block, unsigned(GlobalSize(block)), record, nullptr));
        int32_t count = 0;
        bool ok = false;
        // Just these two operations are played. Any other identifier leaves ok false and is
        // answered with an error text; a merge that succeeds is answered with the count 0.
        if (identifier == Plugin::TiffPageCount) ok = engine.TiffPageCount(record.m_pszPath, &count);
        if (identifier == Plugin::MergeTiff) ok = engine.MergeTiff(record.m_pszSource, record.m_pszDestination);
        void* data = nullptr;
        if (ok) {
            data = BuildCountReply(count);
        } else {
            // The worker's reason, with the file's name in it, is held under -2126; sending that
            // text is how it reaches the service.
            char text[1024];
            engine.m_TwainError.GetErrorString(text, -2126, 0);
            data = BuildErrorReply(text);
        }
        // The two tokens that came with the request go back with the result. The record's path is
        // still used here, so the record is released only afterwards.
        result = engine.SaveOperationResult(3, 0, 0, record.m_pszPath, data, unsigned(GlobalSize(data)), nullptr,
                                            record.m_nAnswerToken, record.m_nReplyToken);
        GlobalFree(data);
        FreeParameter(&record);
    }
    EXPECT_TRUE(service.LoadOperationResult(static_cast<Plugin::EnumIdentifier>(identifier), result,
                                            unsigned(GlobalSize(result))));
    GlobalFree(result);
    return 1;
}

}  // namespace

TEST(Utilities, TheServiceSideReadsTheWorkersAnswer) {
    std::string const d = Scratch("service");
    ASSERT_EQ(Shell("cd " + d + " && timeout 30 convert -size 9x9 xc:red a.tif && timeout 30 tiffcp a.tif a.tif two.tif && "
                    "timeout 30 convert -size 9x9 xc:red j.jpg").status,
              0);
    OperatorEngine service;
    // The function feeds its result back into the same engine, while that engine's own call is
    // still waiting for it.
    service.answer = [&service](int identifier, void* block) { return AnswerAsWorker(service, identifier, block); };
    int count = 0;
    EXPECT_TRUE(service.TiffPageCount((d + "/two.tif").c_str(), &count));
    EXPECT_EQ(count, 2);
    // One hand-over shows that the count of 2 came through the worker's answer and was not read
    // here directly.
    EXPECT_EQ(service.handedOver, 1);

    EXPECT_FALSE(service.MergeTiff((d + "/a.tif," + d + "/j.jpg").c_str(), (d + "/m.tif").c_str()));
    // The reply was built from the text alone, yet the service ends with the same code and reason
    // as a merge run locally.
    EXPECT_EQ(service.m_nErrorCode, -2527);
    EXPECT_EQ(ErrorText(service, -2126), "Only merge tiff file.(" + d + "/j.jpg)");
    EXPECT_TRUE(service.MergeTiff((d + "/a.tif," + d + "/two.tif").c_str(), (d + "/m.tif").c_str()));
    EXPECT_EQ(TiffDirectories(d + "/m.tif"), 3);
    // The merge that succeeded must clear the reason of the failed one, or the old file name would
    // turn up in a later error.
    EXPECT_EQ(ErrorText(service, -2126), "Unknown error.");
}
