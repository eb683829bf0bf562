// The PDF, local-file, TIFF, print, worker and prompt-language commands through a dispatcher's
// table, with the client's real worker doing the disk work and the permission window answered
// by the scripted responder; files are made and read back by the standard tools.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "KovraneScanning/SecurityLanguage.h"
#include "LocalCommandsTestSupport.h"
#include "tests/common/PdfObjects.h"

using namespace localtest;

namespace {

// One test walks this list, so a command added to the dispatcher's table gets the lookup check
// only once its name stands here too.
const std::vector<std::string> kLocalNames = {
    "ConvertPDFToImage", "BRVCopyFile",     "GetFileSize",        "EncodeAsBase64",   "BRVDeleteFile",
    "BRVDeleteFolder",   "TiffPageCount",   "SplitTiff",          "MergeTiff",        "PrintEx",
    "GetFile",           "FolderExists",    "SetPDFResolution",   "SetPDFConvertMode", "CloseWorkerProcess",
    "SetPDFPassword",    "IsTextBasedPDF",  "GetPDFConvertMode",  "SetLanguageForSecurity"};

// The "exception" code of a command whose file access was refused in the permission window.
constexpr int kFileRefused = -2134;

// Keeps zero bytes, since the length comes from the vector, so binary replies compare whole
// against the expected content.
std::string Bytes(const std::vector<unsigned char>& data) { return std::string(data.begin(), data.end()); }

// Rows 0 to 3 of the permission window: Allow Once, Always Allow, Block Once, Always Block.
const char* const kAllowOnce = "choose\t0";
const char* const kBlockOnce = "choose\t2";

// Each name is called without parameters, so many of them answer an error such as -2202. Any code
// passes but -2200, the one that would mean the name found no handler.
TEST_F(LocalCommands, EveryNameReachesItsHandler) {
    for (const std::string& name : kLocalNames) {
        EXPECT_TRUE(Task().HasCommand(name)) << name;
        EXPECT_NE(Do(name).Code(), -2200) << name;
    }
}

TEST_F(LocalCommands, CountAndTypeErrorsAnswerEachCommandsDefault) {
    // Marks a row whose code is not compared. It is positive, while the codes expected here are
    // zero or negative, so it can't be mistaken for one of them.
    constexpr int kAnyCode = 1;
    // In these rows -2202 answers too few parameters and -2201 a parameter of the wrong type. The
    // result beside the code differs by command: EncodeAsBase64 gives 0 where the others give
    // false.
    struct SCase {
        const char* name;
        const char* parameters;
        int code;
        const char* result;
    } const cases[] = {
        {"TiffPageCount", "", -2202, "[false]"},
        {"TiffPageCount", "[{}]", -2201, "[false]"},
        {"SplitTiff", "[\"a.tif\", 0]", -2202, "[false]"},
        {"SplitTiff", "[\"a.tif\", \"x\", \"out\"]", -2201, "[false]"},
        {"MergeTiff", "[\"a.tif\"]", -2202, "[false]"},
        {"GetFileSize", "", -2202, "[false]"},
        {"GetFileSize", "[{\"path\": 1}]", -2201, "[false]"},
        {"EncodeAsBase64", "", -2202, "[0]"},
        {"EncodeAsBase64", "[{}]", -2201, "[0]"},
        {"EncodeAsBase64", "[{}, 6]", -2201, "[0]"},
        {"ConvertPDFToImage", "[\"a.pdf\"]", -2202, "[false]"},
        {"ConvertPDFToImage", "[\"a.pdf\", {}]", -2201, "[false]"},
        {"GetFile", "", -2202, "[false]"},
        {"BRVCopyFile", "[\"a\"]", -2202, "[false]"},
        {"SetPDFPassword", "[{}]", -2201, "[false]"},
        {"PrintEx", "", -2202, "[false]"},
        // Printing does no work here, and leaves the code of what came before; parameters after
        // those read are ignored.
        {"PrintEx", "[true, 1]", kAnyCode, "[false]"},
        {"GetPDFConvertMode", "[\"ignored\", 4]", 0, "[0]"},
    };
    // All rows run through one dispatcher in the order of the table. The PrintEx row with
    // parameters therefore sees whatever code the row before it left behind.
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        SAnswer answer = Do(c.name, c.parameters);
        if (c.code != kAnyCode) {
            EXPECT_EQ(answer.Code(), c.code) << answer.text;
        }
        // JsonCpp compares the types of values as well, so [0] and [false] are not equal and a
        // default of the wrong type fails.
        EXPECT_EQ(answer.Result(), commandtest::Values(c.result)) << answer.text;
    }
}

TEST_F(LocalCommands, FilesThePromptAllowsAreCopiedReadAndDeleted) {
    // Has to stand before the first command, because that command makes the dispatcher whose
    // worker asks. One scripted answer is enough for the whole test.
    kvtest::ScriptedResponder responder("local_allow", {kAllowOnce});
    // SetUp switches the prompt off for each test, so a test that wants the window must switch it
    // on itself.
    g_bEnableFileAccessAuth = TRUE;
    const std::string source = File("source.bin");
    std::string content(3000, '\0');
    // Since 7 is odd, the values run through all 256 bytes. The first zero comes at i = 219 (219 *
    // 7 + 3 = 1536 = 6 * 256), so a copy that stopped at a zero byte would hold 219 bytes instead
    // of 3000.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    kvtest::WriteBytes(source, content);
    // The folder deleted later holds a subfolder with a file in it, so removing it has to work
    // through the whole tree and not just an empty directory.
    const std::string inner = File("tree/inner");
    std::filesystem::create_directories(inner);
    kvtest::WriteBytes(inner + "/x.txt", std::string("x"));

    EXPECT_TRUE(Flag("BRVCopyFile", Texts({source, File("copy.bin")})));
    EXPECT_EQ(commandtest::ReadText(File("copy.bin")), content);
    EXPECT_TRUE(Flag("FolderExists", Texts({inner})));
    EXPECT_FALSE(Flag("FolderExists", Texts({File("absent")})));
    SAnswer got = Do("GetFile", Texts({source}));
    EXPECT_EQ(got.Result(), commandtest::Values("[true]")) << got.text;
    // The JSON result only says true; the file itself travels in the binary block beside the
    // reply.
    EXPECT_EQ(Bytes(got.data), content);
    SAnswer missing = Do("GetFile", Texts({File("absent.bin")}));
    EXPECT_EQ(missing.Result(), commandtest::Values("[false]"));
    // A failed read must leave out the binary block altogether, which is not the same as sending
    // an empty one.
    EXPECT_FALSE(missing.hasData);
    EXPECT_TRUE(Flag("BRVDeleteFile", Texts({File("copy.bin")})));
    EXPECT_FALSE(std::filesystem::exists(File("copy.bin")));
    EXPECT_TRUE(Flag("BRVDeleteFolder", Texts({File("tree")})));
    EXPECT_FALSE(std::filesystem::exists(File("tree")));
    // The source outlives the deletion of its copy and of the tree beside it.
    EXPECT_TRUE(std::filesystem::exists(source));
    // One question for the client; its answer serves the later commands.
    EXPECT_EQ(responder.Records().size(), 1u);
}

TEST_F(LocalCommands, FilesThePromptBlocksAreLeftAsTheyWere) {
    // The second answer is a spare. If a block were not remembered, another window would be
    // answered by it and show up in the record count at the end, which expects one.
    kvtest::ScriptedResponder responder("local_block", {kBlockOnce, kBlockOnce});
    g_bEnableFileAccessAuth = TRUE;
    const std::string source = File("keep.txt");
    kvtest::WriteBytes(source, std::string("kept"));
    std::filesystem::create_directories(File("folder"));
    kvtest::WriteBytes(File("folder/inside.txt"), std::string("inside"));
    // keep.txt is no TIFF, yet the TIFF commands must answer with the refusal code and not a
    // format error, so permission has to be settled before the content matters.
    struct SCase {
        const char* name;
        std::string parameters;
    } const cases[] = {
        {"BRVCopyFile", Texts({source, File("copy.txt")})},
        {"BRVDeleteFile", Texts({source})},
        {"BRVDeleteFolder", Texts({File("folder")})},
        {"FolderExists", Texts({File("folder")})},
        {"GetFile", Texts({source})},
        {"TiffPageCount", Texts({source})},
        {"MergeTiff", Texts({source + "," + source, File("merged.tif")})},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SAnswer answer = Do(c.name, c.parameters);
        EXPECT_EQ(answer.Code(), kFileRefused) << answer.text;
        // asBool reads both false and 0 as false, so commands that answer with a flag and those
        // that answer with a number share this check.
        EXPECT_FALSE(answer.Result()[0].asBool()) << answer.text;
        EXPECT_FALSE(answer.hasData);
    }
    // These two build their replies differently: a refusal leaves the result array empty instead
    // of holding false.
    for (const char* name : {"GetFileSize", "EncodeAsBase64"}) {
        SAnswer answer = Do(name, Texts({source}));
        EXPECT_EQ(answer.Code(), kFileRefused) << answer.text;
        EXPECT_EQ(answer.Result(), Json::Value(Json::arrayValue)) << answer.text;
    }
    // The codes alone would not show that the disk was left alone, so the files are read back and
    // the targets of the copy and the merge must not exist.
    EXPECT_EQ(commandtest::ReadText(source), "kept");
    EXPECT_EQ(commandtest::ReadText(File("folder/inside.txt")), "inside");
    EXPECT_FALSE(std::filesystem::exists(File("copy.txt")));
    EXPECT_FALSE(std::filesystem::exists(File("merged.tif")));
    EXPECT_EQ(responder.Records().size(), 1u);
}

TEST_F(LocalCommands, SizeAndBase64RepliesAreWrittenFromTheResultBlock) {
    // 1536 / 1024 = 1.5, which the reply writes with two decimals as 1.50KB.
    kvtest::WriteBytes(File("size.bin"), std::string(1536, 'k'));
    SAnswer size = Do("GetFileSize", Texts({File("size.bin")}));
    // The text is compared character by character: tabs for indents, no spaces around the colons
    // and no newline at the end. Other replies, such as that of MergeTiff below, have another
    // layout.
    EXPECT_EQ(size.text, "{\n\t\"id\":\"" + clientId +
                             "\",\n\t\"method\":\"GetFileSize\",\n\t\"exception\":0,\n\t\"description\":"
                             "\"Successful.\",\n\t\"result\":[\"1.50KB\"]\n}");

    SAnswer missing = Do("GetFileSize", Texts({File("absent.bin")}));
    EXPECT_NE(missing.Code(), 0) << missing.text;
    // Only the presence of a description is checked, not its wording.
    EXPECT_FALSE(missing.json["description"].asString().empty()) << missing.text;
    EXPECT_EQ(missing.Result(), Json::Value(Json::arrayValue)) << missing.text;
    EXPECT_NE(missing.text.find("\n\t\"result\":[]\n}"), std::string::npos) << missing.text;

    // Every byte value, the zero byte too, in a length that needs padding.
    std::string content;
    // The fixed seed gives the same content in every run, so a failure can be repeated.
    std::mt19937 random(50);
    // The first 256 bytes count from 0 to 255 and the other 4744 are random. 5000 leaves 2 when
    // divided by 3, so the encoding ends in one "=" and is 1667 * 4 = 6668 characters long.
    for (int i = 0; i < 5000; ++i) content += static_cast<char>(i < 256 ? i : static_cast<int>(random() & 0xff));
    kvtest::WriteBytes(File("content.bin"), content);
    // The option -w0 turns off line wrapping, so the output is one unbroken line like the text in
    // the reply.
    const std::string expected = kvtest::Shell("base64 -w0 '" + File("content.bin") + "'").out;
    // Without this, a tool that failed to run would leave an empty text to compare with.
    ASSERT_FALSE(expected.empty());
    // The second parameter may be absent, a number or a text, and the encoded content must be the
    // same each time. Texts closes its array, so the mixed forms are put together by hand.
    for (const std::string& parameters : {Texts({File("content.bin")}), "[" + Json::valueToQuotedString(File("content.bin").c_str()) + ", 5]",
                                          "[" + Json::valueToQuotedString(File("content.bin").c_str()) + ", \"png\"]"}) {
        SCOPED_TRACE(parameters);
        SAnswer encoded = Do("EncodeAsBase64", parameters);
        EXPECT_EQ(encoded.Code(), 0) << encoded.text;
        ASSERT_EQ(encoded.Result().size(), 1u) << encoded.text;
        EXPECT_EQ(encoded.Result()[0].asString(), expected);
        // The closing quote, bracket, newline and brace are four characters, so finding them at
        // size - 4 means that nothing follows them.
        EXPECT_EQ(encoded.text.rfind("\"]\n}"), encoded.text.size() - 4);
    }

    kvtest::WriteBytes(File("empty.bin"), std::string());
    SAnswer empty = Do("EncodeAsBase64", Texts({File("empty.bin")}));
    // An empty file gives an empty result array, not an array with an empty text in it.
    EXPECT_EQ(empty.Result(), Json::Value(Json::arrayValue)) << empty.text;
    EXPECT_NE(empty.text.find("\n\t\"result\":[]\n}"), std::string::npos) << empty.text;
}

// Three pages of different sizes, put together by tiffcp.
std::string ThreePageTiff(const std::string& folder) {
    std::string pages;
    for (int i = 0; i < 3; ++i) {
        const std::string page = folder + "/page" + std::to_string(i) + ".tif";
        // The widths come out as 30, 40 and 50, which lets the split test tell the pages apart.
        // EXPECT is used because GoogleTest's ASSERT macros need a function that returns void.
        EXPECT_EQ(kvtest::Shell("convert -size " + std::to_string(30 + 10 * i) + "x20 xc:gray -compress lzw '" + page +
                                "'").status,
                  0);
        pages += "'" + page + "' ";
    }
    const std::string three = folder + "/three.tif";
    // tiffcp takes its last argument as the output and the ones before it as sources, so the order
    // of the pages is the order of the loop.
    EXPECT_EQ(kvtest::Shell("tiffcp " + pages + "'" + three + "'").status, 0);
    return three;
}

int TiffDirectories(const std::string& path) {
    // tiffinfo prints one such heading for each page. A file that can't be read gives no heading,
    // so the count is 0 and not an error.
    return std::atoi(kvtest::Shell("tiffinfo '" + path + "' 2>/dev/null | grep -c 'TIFF Directory'").out.c_str());
}

TEST_F(LocalCommands, TiffPagesAreCountedSplitAndMerged) {
    const std::string three = ThreePageTiff(folder);
    // Checks the input itself first, so a failure of the tools is not taken for one of the
    // commands.
    ASSERT_EQ(TiffDirectories(three), 3);
    SAnswer count = Do("TiffPageCount", Texts({three}));
    EXPECT_EQ(count.Result(), commandtest::Values("[3]")) << count.text;

    // The folder is not created here; SplitTiff has to make it, or the directory iterator below
    // throws.
    const std::string parts = File("parts");
    SAnswer split = Do("SplitTiff", "[" + Json::valueToQuotedString(three.c_str()) + ", 0, " +
                                        Json::valueToQuotedString(parts.c_str()) + "]");
    EXPECT_EQ(split.Result(), commandtest::Values("[3]")) << split.text;
    // The order and the names of the parts are left open: a set of widths only asks that each page
    // turned up somewhere.
    std::set<std::string> widths;
    for (const auto& entry : std::filesystem::directory_iterator(parts)) {
        kvtest::ShellRun info = kvtest::Shell("tiffinfo '" + entry.path().string() + "'");
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_EQ(TiffDirectories(entry.path().string()), 1) << entry.path();
        // sed prints nothing but the digits of the width, and Trimmed drops the newline after
        // them.
        widths.insert(Trimmed(kvtest::Shell("tiffinfo '" + entry.path().string() +
                                            "' | sed -n 's/.*Image Width: \\([0-9]*\\).*/\\1/p'").out));
    }
    EXPECT_EQ(widths, (std::set<std::string>{"30", "40", "50"}));

    const std::string merged = File("merged.tif");
    // The sources go in as one text separated by commas. Three pages and one more make the four
    // directories counted below.
    SAnswer merge = Do("MergeTiff", Texts({three + "," + File("page0.tif"), merged}));
    // On success the reply has no "exception" member, which Code would read as 0, yet the result
    // still carries the text "Unknown error." after the 1. The comparison is of the whole text, so
    // spacing and the final newline count too.
    EXPECT_EQ(merge.text, "{\n   \"id\" : \"" + clientId +
                              "\",\n   \"method\" : \"MergeTiff\",\n   \"result\" : [ 1, \"Unknown error.\", "
                              "\"Arvo Brevanta 13.2\" ]\n}\n");
    EXPECT_EQ(TiffDirectories(merged), 4);

    // The missing file stands first and a good one second, so the merge must fail as a whole and
    // leave no output with only the readable pages.
    SAnswer failed = Do("MergeTiff", Texts({File("absent.tif") + "," + three, File("never.tif")}));
    EXPECT_EQ(failed.Result(), commandtest::Values("[0]")) << failed.text;
    EXPECT_NE(failed.Code(), 0) << failed.text;
    EXPECT_FALSE(failed.json["description"].asString().empty()) << failed.text;
    EXPECT_FALSE(std::filesystem::exists(File("never.tif")));
}

// A one-page PDF whose page shows the words in Helvetica.
std::string TextPdf(const std::string& words) {
    // The words go into the PDF string as they are, so a caller must not pass unbalanced
    // parentheses or a backslash.
    const std::string stream = "BT /F1 18 Tf 40 100 Td (" + words + ") Tj ET";
    // References such as "2 0 R" count on the objects being numbered from 1 in the order of this
    // list, so an object can't be moved without changing them.
    return kvtest::PdfOfObjects({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
    });
}

// Three JPEG pages of different sizes and resolutions, put into a PDF by img2pdf.
std::string ImagePdf(const std::string& folder) {
    std::string pages;
    const char* const sizes[] = {"120x90", "200x100", "90x160"};
    for (int i = 0; i < 3; ++i) {
        const std::string page = folder + "/scan" + std::to_string(i) + ".jpg";
        // The densities are 72, 96 and 120 per inch. img2pdf sizes a page by pixels / density *
        // 72, so the pages are 120x90, 150x75 and 54x96 points, and pixel sizes can't pass for
        // page sizes.
        EXPECT_EQ(kvtest::Shell(std::string("convert -size ") + sizes[i] + " xc:teal -units PixelsPerInch -density " +
                                std::to_string(72 + 24 * i) + " '" + page + "'")
                      .status,
                  0);
        pages += "'" + page + "' ";
    }
    const std::string pdf = folder + "/scans.pdf";
    EXPECT_EQ(kvtest::Shell("img2pdf -o '" + pdf + "' " + pages).status, 0);
    return pdf;
}

TEST_F(LocalCommands, PdfPagesAreRasterisedAndTextPdfsAreTold) {
    const std::string scans = ImagePdf(folder);
    // The second parameter is the resolution in dots per inch that the expected sizes below are
    // worked out with.
    SAnswer converted = Do("ConvertPDFToImage", "[" + Json::valueToQuotedString(scans.c_str()) + ", 150]");
    EXPECT_EQ(converted.Result(), commandtest::Values("[true]")) << converted.text;
    // The converted pages land in the image buffer. The loop asks for each by index, so a wrong
    // count ends the test here.
    ASSERT_EQ(Do("HowManyImagesInBuffer").Result()[0].asInt(), 3);
    const std::string boxes = kvtest::Shell("pdfinfo -f 1 -l 3 -box '" + scans + "'").out;
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        // "Page    1 MediaBox:     0.00     0.00   120.00    90.00"
        const std::string key = "Page    " + std::to_string(page) + " MediaBox:";
        const size_t at = boxes.find(key);
        ASSERT_NE(at, std::string::npos) << boxes;
        double left = 0, bottom = 0, right = 0, top = 0;
        ASSERT_EQ(std::sscanf(boxes.c_str() + at + key.size(), "%lf %lf %lf %lf", &left, &bottom, &right, &top), 4);
        // A point is 1/72 inch, so the first page should be 120 * 150 / 72 = 250 pixels wide and
        // 90 * 150 / 72 = 187.5 high. The tolerance of one pixel accepts rounding either way.
        const double width = (right - left) * 150 / 72, height = (top - bottom) * 150 / 72;
        // pdfinfo counts pages from 1, the image buffer from 0.
        const std::string index = "[" + std::to_string(page - 1) + "]";
        EXPECT_NEAR(Do("GetImageWidth", index).Result()[0].asInt(), width, 1.0);
        EXPECT_NEAR(Do("GetImageHeight", index).Result()[0].asInt(), height, 1.0);
    }

    const std::string text = File("words.pdf");
    kvtest::WriteBytes(text, TextPdf("Kovrane reads words"));
    // Makes sure that the generated PDF really holds text that can be extracted before the command
    // is asked about it.
    ASSERT_NE(kvtest::Shell("pdftotext '" + text + "' -").out.find("Kovrane reads words"), std::string::npos);
    EXPECT_TRUE(Flag("IsTextBasedPDF", Texts({text})));
    EXPECT_FALSE(Flag("IsTextBasedPDF", Texts({scans})));
}

TEST_F(LocalCommands, PdfSettingsAreKeptAndThePasswordIsInNoLog) {
    // A new dispatcher starts in mode 0; the same question after the set shows that the value was
    // kept.
    EXPECT_EQ(Do("GetPDFConvertMode").Result(), commandtest::Values("[0]"));
    EXPECT_TRUE(Flag("SetPDFConvertMode", "[2]"));
    EXPECT_EQ(Do("GetPDFConvertMode").Result(), commandtest::Values("[2]"));
    EXPECT_TRUE(Flag("SetPDFResolution", "[100]"));

    const std::string secret = "Pdf-Secret-4711";
    // Opening the file with trunc and closing it at once empties it, so what earlier tests wrote
    // to it doesn't count in the checks below.
    std::ofstream(commandtest::Folders().work + "/log/brs.log", std::ios::trunc);
    EXPECT_TRUE(Flag("SetPDFPassword", Texts({secret})));
    // The password goes with the next PDF work to the worker.
    const std::string text = File("words.pdf");
    // This PDF is not encrypted, so the command must still succeed with a password set that the
    // file doesn't need.
    kvtest::WriteBytes(text, TextPdf("locked words"));
    EXPECT_TRUE(Flag("IsTextBasedPDF", Texts({text})));
    // The call without a parameter also takes the error path before the logs are read.
    EXPECT_EQ(Do("SetPDFPassword").Code(), -2202);
    const std::string logs = AllLogs();
    // If nothing had been logged, the search for the password would pass without proving anything.
    EXPECT_NE(logs.find("IsTextBasedPDF"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(logs.find(secret), std::string::npos);
}

TEST_F(LocalCommands, CloseWorkerProcessEndsTheWorkerAndTheNextFileCommandStartsOne) {
    // A file command comes first so that there is a worker whose process id can be noted.
    EXPECT_TRUE(Flag("FolderExists", Texts({folder})));
    const pid_t first = kvtest::WorkerOf(Client(), 20000);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(Flag("CloseWorkerProcess", ""));
    // The reply may come before the process is gone, so its end is waited for, up to 20 seconds.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return kvtest::ProcessEnded(first); }, 20000));
    EXPECT_TRUE(Flag("FolderExists", Texts({folder})));
    const pid_t second = kvtest::WorkerOf(Client(), 20000);
    EXPECT_GT(second, 0);
    // A different process id shows that the second command was served by a new worker and not by
    // the one told to close.
    EXPECT_NE(second, first);
}

TEST_F(LocalCommands, ThePromptSpeaksTheLanguageSet) {
    // The window is cancelled, not answered by one of its rows, and the command must take that as
    // a refusal.
    kvtest::ScriptedResponder responder("local_language", {"cancel"});
    g_bEnableFileAccessAuth = TRUE;
    // Comes before the file command, because the window has to open in this language already. The
    // prompt itself is the only place where the setting shows.
    EXPECT_TRUE(Flag("SetLanguageForSecurity", "[" + std::to_string(SECURITY_LANG_GERMAN) + "]"));
    EXPECT_FALSE(Flag("FolderExists", Texts({folder})));
    std::vector<Json::Value> records = responder.Records();
    ASSERT_EQ(records.size(), 1u);
    const char* label = nullptr;
    const char* title = nullptr;
    const char* question = nullptr;
    // The expected texts come from the product's own table, so a reworded translation doesn't
    // break the test.
    GetUIText(SECURITY_LANG_GERMAN, SECURITY_AUTH_LOCAL_FILE, &label, &title, &question);
    EXPECT_EQ(records[0]["title"].asString(), title);
    EXPECT_EQ(records[0]["texts"][0].asString(), question);
    const char* english = nullptr;
    GetUIText(SECURITY_LANG_ENGLISH, SECURITY_AUTH_LOCAL_FILE, &label, &english, &question);
    // If both languages had the same title, the comparison above would pass even for a window in
    // English.
    EXPECT_STRNE(title, english);
}

}  // namespace
