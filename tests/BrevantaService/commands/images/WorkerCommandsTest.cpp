// Saves and loads through the client's real worker process, each file opened by the standard
// tool that reads its format.
#include "Base64/Base64.h"
#include "BrevantaService/commands/AcknowledgingPage.h"
#include "ImageCommandsTestSupport.h"
#include "tests/BrevantaService/WorkerBothSidesSupport.h"

using namespace imagecommandstest;

namespace {

// Runs the same commands as its base, but against a worker that really starts. SetUp replaces the
// base version without calling it, because that one names /bin/true as the worker and each save
// would fail; the three access switches and the task are therefore set again here. TearDown is
// inherited and releases the task.
class WorkerCommands : public ImageCommands {
protected:
    void SetUp() override {
        const SBothSidesFolders& folders = BothSidesFolders();
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        task = std::make_unique<TwainTask>("images");
        folder = folders.temp + "/files";
        std::filesystem::create_directories(folder);
        // Without a display a panel answers cancelled: the saves go to the paths given.
        Client().m_bShowFileDialog = 0;
    }
    std::string File(const std::string& name) { return folder + "/" + name; }
    // Builds the parameter list from the path and whatever follows it, so extra parameters must
    // begin with their comma: ", 0" gives a path and then 0. The path is pasted in unescaped and
    // must not hold quotes or backslashes. A bad code is reported here, and the result goes back
    // for the caller to assert.
    bool Save(const std::string& method, const std::string& path, const std::string& more = "") {
        SAnswer answer = Call(method, "[\"" + path + "\"" + more + "]");
        EXPECT_EQ(answer.Code(), 0) << answer.text;
        return answer.Result().asBool();
    }
    std::string folder;
};

// Strips newlines and spaces from the end only, so that a tool's output can be compared with a
// plain text.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST_F(WorkerCommands, SavedFilesOpenInTheirTools) {
    // The three sizes differ, so the size read back from a file tells which image was saved.
    Add(imageopstest::FramedPage(200, 100, 4));
    Add(imageopstest::SolidDib(120, 80, 10, 120, 200));
    Add(imageopstest::SolidDib(90, 60, 200, 20, 20));
    ASSERT_TRUE(Save("SaveAsJPEG", File("a.jpg"), ", 0"));
    // Decoding the whole picture to nowhere tests more than the header, since djpeg has to read
    // the data to the end.
    EXPECT_EQ(Shell("djpeg -outfile /dev/null '" + File("a.jpg") + "'").status, 0);
    ASSERT_TRUE(Save("SaveAsPNG", File("a.png"), ", 1"));
    EXPECT_EQ(Shell("pngcheck -q '" + File("a.png") + "'").status, 0);
    ASSERT_TRUE(Save("SaveAsBMP", File("a.bmp"), ", 0"));
    EXPECT_EQ(Trimmed(Shell("identify -format '%m %w %h' '" + File("a.bmp") + "'").out), "BMP3 200 100");
    ASSERT_TRUE(Save("SaveAsGIF", File("a.gif"), ", 1"));
    EXPECT_EQ(Trimmed(Shell("identify -format '%m %w %h' '" + File("a.gif") + "'").out), "GIF 120 80");

    // tiffinfo prints a heading for each directory, and a TIFF page is one directory, so counting
    // those lines counts pages. Warnings are discarded to keep them out of the result.
    auto directories = [&](const std::string& path) {
        return Trimmed(Shell("tiffinfo '" + path + "' 2>/dev/null | grep -c 'TIFF Directory'").out);
    };
    // The structure is checked by qpdf before pdfinfo is asked for the count, so a damaged file is
    // reported even if its page count can still be read.
    auto pages = [&](const std::string& path) {
        EXPECT_EQ(Shell("qpdf --check '" + path + "' > /dev/null").status, 0) << path;
        return Trimmed(Shell("pdfinfo '" + path + "' | sed -n 's/^Pages: *//p'").out);
    };
    ASSERT_TRUE(Save("SaveAsTIFF", File("a.tif"), ", 2"));
    EXPECT_EQ(directories(File("a.tif")), "1");
    ASSERT_TRUE(Save("SaveAllAsMultiPageTIFF", File("all.tif")));
    EXPECT_EQ(directories(File("all.tif")), "3");
    ASSERT_TRUE(Save("SaveAsPDF", File("a.pdf"), ", 0"));
    EXPECT_EQ(pages(File("a.pdf")), "1");
    ASSERT_TRUE(Save("SaveAllAsPDF", File("all.pdf")));
    EXPECT_EQ(pages(File("all.pdf")), "3");
    // Selects two of the three images, so the files of the selection must have two pages where the
    // files of all images have three.
    ASSERT_TRUE(Call("SetSelectedImages", "[0, \"2,0\"]").Result().asBool());
    ASSERT_TRUE(Save("SaveSelectedImagesAsMultiPageTIFF", File("sel.tif")));
    EXPECT_EQ(directories(File("sel.tif")), "2");
    ASSERT_TRUE(Save("SaveSelectedImagesAsMultiPagePDF", File("sel.pdf")));
    EXPECT_EQ(pages(File("sel.pdf")), "2");

    // Edits shown in the saved files.
    ASSERT_TRUE(Call("ChangeBitDepth", "[0, 1, false]").Result().asBool());
    ASSERT_TRUE(Save("SaveAsTIFF", File("bw.tif"), ", 0"));
    EXPECT_NE(Shell("tiffinfo '" + File("bw.tif") + "'").out.find("Bits/Sample: 1"), std::string::npos);
    ASSERT_TRUE(Call("ConvertToGrayScale", "[1]").Result().asBool());
    ASSERT_TRUE(Save("SaveAsPNG", File("grey.png"), ", 1"));
    EXPECT_NE(Shell("identify -format '%[type]' '" + File("grey.png") + "'").out.find("Gray"), std::string::npos);
}

TEST_F(WorkerCommands, LoadedFilesHaveTheToolsCountsAndSizes) {
    // One PPM made by ImageMagick feeds cjpeg, so the JPEG that is loaded comes from the standard
    // encoder.
    std::string ppm = File("page.ppm");
    ASSERT_EQ(Shell("convert -size 64x48 gradient:red-blue '" + ppm + "'").status, 0);
    ASSERT_EQ(Shell("cjpeg -outfile '" + File("c.jpg") + "' '" + ppm + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 70x30 xc:green '" + File("m.png") + "'").status, 0);
    // Widths 40, 41 and 42 mark the pages, so a multi-page TIFF loaded in the wrong order would
    // show.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Shell("convert -size " + std::to_string(40 + i) + "x20 xc:white -compress lzw '" +
                        File("p" + std::to_string(i) + ".tif") + "'")
                      .status,
                  0);
    ASSERT_EQ(Shell("tiffcp '" + File("p0.tif") + "' '" + File("p1.tif") + "' '" + File("p2.tif") + "' '" +
                    File("three.tif") + "'")
                  .status,
              0);
    ASSERT_EQ(Shell("img2pdf -o '" + File("i.pdf") + "' '" + File("c.jpg") + "'").status, 0);

    struct SCase {
        const char* name;
        int pages;
    };
    // Nothing is removed between the files, so this running total is both the count to expect and
    // the way to find the newest pages.
    short expected = 0;
    for (const SCase& c : {SCase{"c.jpg", 1}, SCase{"m.png", 1}, SCase{"three.tif", 3}, SCase{"i.pdf", 1}}) {
        SAnswer loaded = Call("LoadImage", "[\"" + File(c.name) + "\"]");
        EXPECT_TRUE(loaded.Result().asBool()) << c.name << loaded.text;
        std::vector<std::string> sizes;
        // The doubled backslash leaves \n for identify to interpret, and it then prints one line
        // per page. The loop below cuts the output at those line ends.
        std::string identified = Shell("identify -format '%w,%h\\n' '" + File(c.name) + "'").out;
        for (size_t at = 0, end; (end = identified.find('\n', at)) != std::string::npos; at = end + 1)
            sizes.push_back(identified.substr(at, end - at));
        ASSERT_EQ(static_cast<int>(sizes.size()), c.pages) << c.name;
        expected = static_cast<short>(expected + c.pages);
        ASSERT_EQ(Count(), expected) << c.name;
        // PDF pages are rasterised at the engine's resolution: only the count is the tool's.
        if (std::string(c.name).find(".pdf") != std::string::npos) continue;
        // The pages of the file just loaded are the last ones in the buffer. After three.tif the
        // total is 5, so its three pages are indexes 2, 3 and 4.
        for (int p = 0; p < c.pages; ++p)
            EXPECT_EQ(Call("GetImageInfo", "[" + std::to_string(expected - c.pages + p) + "]").Result().asString(),
                      sizes[p])
                << c.name;
    }
}

TEST_F(WorkerCommands, TheExtendedPanelAnswersTheChosenPathsAsBase64) {
    const std::string script = folder + "/dialogs.txt";
    // The second name holds a bar on purpose, the same character that separates the paths in the
    // list built further down.
    const std::string first = folder + "/one.png", second = folder + "/a|b.png";
    // One line is one panel's answer: the word open, then the chosen paths, separated by tabs.
    WriteBytes(script, std::string("open\t" + first + "\t" + second + "\n"));
    setenv("KV_TEST_DIALOGS", script.c_str(), 1);
    dispatchtest::Recorder recorder;
    auto run = [&](const std::string& cmdId) {
        ProtocolParam* request = dispatchtest::MakeRequest(
            recorder,
            dispatchtest::Command("images", "ShowFileDialog", "[false, \"\", 0, \"\", \"\", true, false, 100]", cmdId));
        task->Function(request);
        delete request;
        // The reply is taken as the last text recorded, so events sent before it don't matter.
        return recorder.Texts().back().text;
    };
    auto b64 = [](const std::string& text) {
        CBase64 encoder;
        encoder.Encode(reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                       static_cast<unsigned>(text.size()));
        return std::string(encoder.EncodedMessage());
    };
    const std::string chosen = run("1");
    const std::string list = first + "|" + second;
    // The last bar is the one inside the second file name, so the expected reply has three parts:
    // the first path, the folder with "/a", and "b.png". The name is split at its own bar, and a
    // page sees three entries for two files.
    const size_t bar = list.rfind('|');
    EXPECT_EQ(chosen, "{\n\t\"id\":\"images\",\n\t\"method\":\"ShowFileDialog\",\n\t\"exception\":0,\n\t"
                      "\"description\":\"Successful.\",\n\t\"result\":[\"" +
                          b64(first) + "\",\"" + b64(list.substr(first.size() + 1, bar - first.size() - 1)) + "\",\"" +
                          b64(list.substr(bar + 1)) + "\"],\n\t\"cmdId\" : \"1\"\n}")
        << chosen;
    // The variable belongs to the process, so it is removed to keep later tests from reading this
    // script.
    unsetenv("KV_TEST_DIALOGS");
}

// Two panels in one worker, as a page runs them (each waiting event answered): the first
// chooses a file, the second is cancelled; then the same with plain panels. The cancelled
// extended panel answers the panel's code with no paths; every cancel reaches the page as an
// "OnGetFilePath" event that carries the code, which waits for the page's answer.
TEST_F(WorkerCommands, ACancelledPanelAfterAChosenOneAnswersItsCodeAndNoPaths) {
    const std::string script = folder + "/cancelled.txt";
    const std::string chosen = folder + "/one.png";
    // Four lines for four panels, used in order: the extended panel chooses and cancels, then the
    // plain one does the same.
    WriteBytes(script, "open\t" + chosen + "\ncancel\nopen\t" + chosen + "\ncancel\n");
    // The record counts the answers used: each run starts from the script's first line.
    std::filesystem::remove(script + ".record");
    setenv("KV_TEST_DIALOGS", script.c_str(), 1);
    commandtest::AcknowledgingPage page(*task);
    // The two forms differ only in the last parameter, 100 for the extended panel and 0 for the
    // plain one.
    const std::string extended = "[false, \"\", 0, \"\", \"\", true, false, 100]";
    const std::string plain = "[false, \"\", 0, \"\", \"\", true, false, 0]";

    page.Send("ShowFileDialog", extended, "first");
    Json::Value first = dispatchtest::Parse(page.ReplyTo("first"));
    EXPECT_EQ(first["exception"], 0) << first.toStyledString();
    // The chosen path is in the reply itself, one entry for one file.
    EXPECT_EQ(first["result"].size(), 1u);
    page.Send("ShowFileDialog", extended, "second");
    const std::string second = page.ReplyTo("second");
    Json::Value reply = dispatchtest::Parse(second);
    // A cancel is told by this code and by the empty result, not by a result of false.
    EXPECT_EQ(reply["exception"], -1032) << second;
    EXPECT_TRUE(reply["result"].isArray() && reply["result"].empty()) << second;
    EXPECT_NE(second.find("\n\t\"result\":[]"), std::string::npos) << second;

    // The plain panel answers that the worker ran it; its choice and its cancel reach the page
    // as events only.
    for (const char* cmdId : {"third", "fourth"}) {
        page.Send("ShowFileDialog", plain, cmdId);
        // The same answer is wanted for the choice and for the cancel, so a page can't tell them
        // apart by the reply.
        EXPECT_EQ(dispatchtest::Parse(page.ReplyTo(cmdId))["result"], dispatchtest::Parse("[true]")) << cmdId;
    }

    std::vector<std::string> paths;
    for (const Json::Value& event : page.Events())
        if (event["event"] == "OnGetFilePath") paths.push_back(event["result"][1].asString());
    // Four panels give three events, because the extended choice raises none. In order they are
    // the extended cancel, the plain choice and the plain cancel.
    ASSERT_EQ(paths.size(), 3u);
    // Save flag, count, index, then folder and file name in Base64; a cancel counts -1 and has
    // the panel's code as its index.
    CBase64 name;
    name.Encode(reinterpret_cast<unsigned char*>(const_cast<char*>("one.png")), 7);
    // A search limited to position 0 is a test for how the text begins. The same form is used for
    // the other two events.
    EXPECT_EQ(paths[0].rfind("0,-1,-1032,", 0), 0u) << paths[0];
    EXPECT_EQ(paths[1].rfind("0,1,0,", 0), 0u) << paths[1];
    // Base64 has no comma in its alphabet, so the text after the last comma is the whole encoded
    // file name.
    EXPECT_EQ(paths[1].substr(paths[1].rfind(',') + 1), name.EncodedMessage()) << paths[1];
    EXPECT_EQ(paths[2].rfind("0,-1,-1032,", 0), 0u) << paths[2];
    unsetenv("KV_TEST_DIALOGS");
}

}  // namespace
