// The source, capability and device commands against the virtual scanner through a real worker:
// the dispatcher's client starts the built host in "scan" mode with the module, and the
// scanner's journal file shows what reached the data source manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "AcknowledgingPage.h"
#include "CommandsTestSupport.h"
#include "PDFLib/PDFImageBuffer.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

namespace {

using commandtest::Folders;
using commandtest::ReadText;
using commandtest::SReply;
using commandtest::Values;

class CommandsWorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Folders(); }

    // Each test has a scenario, a journal and a default source of its own; the worker reads
    // them when it starts, that is at the first command that goes to it.
    void Start(const std::string& scenario, const std::string& defaultSource = "", const std::string& dialogs = "") {
        static int counter = 0;
        const std::string base = Folders().temp + "/t" + std::to_string(++counter);
        m_journal = base + ".journal";
        m_dialogs = base + ".dialogs";
        std::ofstream(base + ".scenario") << scenario;
        std::ofstream(m_dialogs) << dialogs;
        std::ofstream(Folders().temp + "/default-source") << defaultSource << "\n";
        setenv("KV_TWAIN_SCENARIO", (base + ".scenario").c_str(), 1);
        setenv("KV_TWAIN_JOURNAL", m_journal.c_str(), 1);
        setenv("KV_TEST_DIALOGS", m_dialogs.c_str(), 1);
        std::ofstream(Folders().work + "/log/brs.log", std::ios::trunc);
        // The page's site is asked before a scan only where a test says so.
        g_bEnableScannerAccessAuth = 0;
        task = std::make_unique<TwainTask>("cw" + std::to_string(counter));
        task->GetTwainClient()->m_bIfShowUI = 0;
        m_socket = std::string(" ") + task->GetTwainClient()->GetSocketName() + " ";
    }
    void TearDown() override {
        task.reset();
        g_bEnableScannerAccessAuth = 0;
        // The worker ends after its client; one still ending when the program does would write
        // its journal into the scratch folder while it is being removed.
        const auto workerGone = [this] {
            if (m_socket.empty()) return true;
            for (const kvtest::SProcessEntry& child : kvtest::ChildProcesses())
                if (child.state != 'Z' && child.commandLine.find(m_socket) != std::string::npos) return false;
            return true;
        };
        EXPECT_TRUE(kvtest::WaitUntil(workerGone, 20000)) << "a worker outlived its client";
    }

    SReply Do(const std::string& name, const std::string& parameters = "") {
        return commandtest::Run(*task, name, parameters);
    }
    std::string Journal() const { return ReadText(m_journal); }
    std::string ServiceLog() const { return ReadText(Folders().work + "/log/brs.log"); }

    std::unique_ptr<TwainTask> task;
    std::string m_journal, m_dialogs, m_socket;
};

// Where each text first occurs in the whole, npos when it does not.
std::vector<size_t> Positions(const std::string& whole, const std::vector<std::string>& texts) {
    std::vector<size_t> at;
    for (const std::string& text : texts) at.push_back(whole.find(text));
    return at;
}

void ExpectInOrder(const std::string& whole, const std::vector<std::string>& texts) {
    std::vector<size_t> at = Positions(whole, texts);
    for (size_t i = 0; i < at.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << texts[i] << " missing in\n" << whole;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << texts[i - 1] << " comes after " << texts[i];
        }
    }
}

const char* kTwoSources =
    "source = Kovrane|Virtual Scanners|Scanner A\n"
    "source = Kovrane|Virtual Scanners|Scanner B\n";

TEST_F(CommandsWorkerTest, SourceNamesListTheSourcesThenTheDefault) {
    Start(std::string(kTwoSources) + "pages = 1\n", "Scanner B");
    EXPECT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    EXPECT_EQ(Do("GetSourceNames").Result(), Values(R"(["Scanner A", "Scanner B", "Scanner B"])"));
    EXPECT_EQ(Do("SourceCount").Result(), Values("[2]"));
    EXPECT_EQ(Do("DefaultSourceName").Result(), Values(R"(["Scanner B"])"));
    EXPECT_EQ(Do("GetSourceNameItems", "[1]").Result(), Values(R"(["Scanner B"])"));
    EXPECT_EQ(Do("GetSourceNameItems", "[2]").Result(), Values(R"([""])"));
    EXPECT_EQ(Do("CloseSourceManager").Result(), Values("[true]"));
    task.reset();

    Start("generated_sources = 0\n");
    EXPECT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    EXPECT_EQ(Do("GetSourceNames").Result(), Values(R"([""])"));
}

TEST_F(CommandsWorkerTest, AnAcquisitionAppliesItsSettingsInNameOrderThenScans) {
    Start(std::string(kTwoSources) + "pages = 3\n", "Scanner A");
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    SReply reply = Do("AcquireImage", R"([{"SelectSourceByIndex": 1, "PixelType": 2, "IfShowUI": false}])");
    EXPECT_EQ(reply.Result(), Values("[true]"));
    EXPECT_EQ(reply.Code(), 0);
    EXPECT_EQ(Do("CurrentSourceName").Result(), Values(R"(["Scanner B"])"));
    EXPECT_EQ(Do("IfShowUI").Result(), Values("[false]"));

    // The selection and the open, then the pixel type set on the source (ICAP_PIXELTYPE), then
    // the enable (DAT_USERINTERFACE / MSG_ENABLEDS).
    ExpectInOrder(Journal(), {"DAT=0x0003 MSG=0x0401", "DAT=0x0001 MSG=0x0006", "DAT=0x0009 MSG=0x0502"});
    EXPECT_NE(Journal().find("MSG=0x0006 RC=0 CC=0"), std::string::npos) << Journal();
    EXPECT_NE(Journal().find("CAP=0x0101"), std::string::npos) << Journal();
    // The settings ran in the byte order of their names: "IfShowUI" before "PixelType".
    ExpectInOrder(ServiceLog(), {"Twain function [AcquireImage]", "Twain function [SelectSourceByIndex]",
                                 "Twain function [OpenSource]", "Twain function [IfShowUI]",
                                 "Twain function [PixelType]"});

    // Three pages landed; the last transfer's information is the third page's.
    CTwainClient& client = *task->GetTwainClient();
    ASSERT_EQ(client.GetHowManyImages(), 3);
    tagBITMAPINFOHEADER header{};
    {
        CCachedImageforRead last(client.GetCachedImage(2), 0);
        void* dib = last.GetDIB();
        ASSERT_NE(dib, nullptr);
        std::memcpy(&header, GlobalLock(dib), sizeof header);
        GlobalUnlock(dib);
    }
    EXPECT_EQ(Do("ImageWidth").Result(), Values("[" + std::to_string(header.biWidth) + "]"));
    EXPECT_EQ(Do("ImageLength").Result(), Values("[" + std::to_string(header.biHeight) + "]"));
    EXPECT_EQ(Do("ImageBitsPerPixel").Result(), Values("[24]"));
    EXPECT_EQ(Do("ImagePixelType").Result(), Values("[2]"));
    EXPECT_EQ(Do("ImageXResolution").Result(), Values("[100.0]"));

    // The selection is clamped to the images there are.
    SReply selected = Do("SelectedImagesCount", "[10]");
    EXPECT_EQ(selected.Result(), Values("[1]"));
    EXPECT_EQ(selected.Code(), -1034);
    EXPECT_EQ(Do("SelectedImagesCount").Result(), Values("[3]"));
}

// The PNG of a buffered image as an independent reader sees it: "width height", or "" when
// pngcheck refuses the file.
std::string PngSize(const std::vector<unsigned char>& png) {
    static int counter = 0;
    const std::string path = Folders().temp + "/shown" + std::to_string(++counter) + ".png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                static_cast<std::streamsize>(png.size()));
    if (std::system(("pngcheck -q " + path + " > /dev/null").c_str()) != 0) return "";
    const std::string out = path + ".size";
    std::system(("identify -format '%w %h' " + path + " > " + out).c_str());
    return ReadText(out);
}

TEST_F(CommandsWorkerTest, AnImageFetchedForDisplayIsAPngOfTheAskedSizeAndVersion) {
    Start("pages = 1\n", "Kovrane Virtual Scanner");
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    // At 200 dpi the page is larger than 320 x 240 both ways: display copies only shrink.
    ASSERT_EQ(Do("AcquireImage", R"([{"SelectSourceByIndex": 0, "Resolution": 200}])").Result(), Values("[true]"));
    CTwainClient& client = *task->GetTwainClient();
    ASSERT_EQ(client.GetHowManyImages(), 1);
    SReply own = Do("GetImageByIndex", "[0]");
    ASSERT_EQ(own.Result(), Values("[true]"));
    const std::string size = PngSize(own.data);
    ASSERT_NE(size, "");
    const int width = std::stoi(size), height = std::stoi(size.substr(size.find(' ') + 1));
    ASSERT_NE(width, height) << "a square page would not show the turn";
    ASSERT_GT(width, 320);
    ASSERT_GT(height, 240);

    SReply scaled = Do("GetImageByIndex", "[0, 320, 240]");
    EXPECT_EQ(scaled.Result(), Values("[true]"));
    EXPECT_EQ(PngSize(scaled.data), "320 240");

    signed char out = 0;
    client.RotateRight(0, &out);
    ASSERT_EQ(out, 1) << client.m_nErrorCode;
    const std::string turned = std::to_string(height) + " " + std::to_string(width);
    // Four or more parameters: mode 0 at the image's own size, the turned one.
    SReply four = Do("GetImageByIndex", "[0, 1, 2, 3]");
    EXPECT_EQ(four.Result(), Values("[true]"));
    EXPECT_EQ(PngSize(four.data), turned);
    // Mode 1: the image before its last edit.
    SReply before = Do("GetImageByIndex", "[0, 1]");
    EXPECT_EQ(before.Result(), Values("[true]"));
    EXPECT_EQ(PngSize(before.data), size);

    for (const char* parameters : {"[0, 100]", "[5]"}) {
        SCOPED_TRACE(parameters);
        SReply none = Do("GetImageByIndex", parameters);
        EXPECT_EQ(none.Result(), Values("[false]"));
        EXPECT_TRUE(none.data.empty());
    }
}

// A settings object runs settings only: other commands named there are skipped, and so is a
// nested acquisition. Recording stand-ins take the place of the commands that would act.
TEST_F(CommandsWorkerTest, ASettingsObjectRunsNoOtherCommand) {
    Start("pages = 1\n", "Kovrane Virtual Scanner");
    std::atomic<int> ran{0};
    for (const char* name : {"BRVDeleteFolder", "CloseWorkerProcess", "SaveAsJPEG"})
        task->SetCommandForTests(name, [&ran](TwainTask& t, CommandStruct* command) {
            ++ran;
            return t.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
        });
    const std::string folder = Folders().temp + "/keep";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result(), Values("[true]"));
    ASSERT_EQ(Do("OpenSource").Result(), Values("[true]"));
    SReply reply = Do("AcquireImage", R"([{"BRVDeleteFolder": ")" + folder +
                                          R"(", "CloseWorkerProcess": true, "SaveAsJPEG": [0, "/tmp/x.jpg"],
                                           "AcquireImage": {"IfShowUI": false}, "SourceCount": 5,
                                           "XferCount": -1}])");
    EXPECT_EQ(reply.Result(), Values("[true]"));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(task->GetTwainClient()->GetHowManyImages(), 1) << "one acquisition, not two";
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("\"BRVDeleteFolder\" is not a setting"), std::string::npos);
    EXPECT_EQ(log.find("Twain function [CloseWorkerProcess]"), std::string::npos);
    EXPECT_NE(log.find("Twain function [XferCount]"), std::string::npos);
    // The worker that served the scan still serves.
    EXPECT_EQ(Do("CloseSource").Result(), Values("[true]"));
}

TEST_F(CommandsWorkerTest, EdgeCasesWithASource) {
    Start("pages = 1\n", "Kovrane Virtual Scanner");
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result(), Values("[true]"));
    ASSERT_EQ(Do("OpenSource").Result(), Values("[true]"));
    struct Case {
        const char* name;
        const char* parameters;
        const char* result;
        int code;
    };
    const Case cases[] = {
        {"PixelType", "[2.7]", "[1]", 0},
        {"PixelType", "", "[2]", 0},
        {"Resolution", "[\"200\"]", "[1.0]", 0},
        {"Resolution", "", "[200.0]", 0},
        {"IfFeederEnabled", "[\"True\"]", "[true]", 0},
        {"IfFeederEnabled", "", "[true]", 0},
        {"IfFeederEnabled", "[2]", "[true]", 0},
        {"IfFeederEnabled", "", "[true]", 0},
        {"Capability", "[4376]", "[1]", 0},
        {"Capability", "", "[4376]", 0},
        {"CapGet", "", "[true]", 0},
        {"CapType", "", "[4]", 0},
        {"CapNumItems", "", "[5]", 0},
        {"GetCapItems", "[4]", "[300.0]", 0},
        {"CapIfSupported", "[0]", "[true]", 0},
        {"DataSourceStatus", "", "[1]", 0},
        {"ImageCaptureDriverType", "[1]", "[1]", -1031},
        {"ImageCaptureDriverType", "", "[0]", -1031},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        SReply reply = Do(c.name, c.parameters);
        EXPECT_EQ(reply.Result(), Values(c.result));
        EXPECT_EQ(reply.Code(), c.code);
    }
    // The resolution went to the source as X and as Y.
    for (const char* cap : {"CAP=0x1118 CON=5", "CAP=0x1119 CON=5"}) {
        const std::string j = Journal();
        size_t at = j.find(cap);
        ASSERT_NE(at, std::string::npos) << cap << " was not set\n" << j;
        const size_t line = j.rfind('\n', at);
        EXPECT_NE(j.substr(line + 1, at - line).find("MSG=0x0006 RC=0"), std::string::npos) << cap;
    }

    // A read-only value reads whatever it is given, and sets nothing at the source.
    const size_t sets = [&] {
        std::string j = Journal();
        size_t n = 0;
        for (size_t at = j.find("MSG=0x0006"); at != std::string::npos; at = j.find("MSG=0x0006", at + 1)) ++n;
        return n;
    }();
    SReply loaded = Do("IfFeederLoaded", "[false]");
    ASSERT_EQ(loaded.Result().size(), 1u);
    EXPECT_TRUE(loaded.Result()[0].isBool());
    std::string j = Journal();
    size_t after = 0;
    for (size_t at = j.find("MSG=0x0006"); at != std::string::npos; at = j.find("MSG=0x0006", at + 1)) ++after;
    EXPECT_EQ(after, sets);
}

TEST_F(CommandsWorkerTest, ARefusedScannerPermissionSendsNoEnable) {
    // The permission window is answered "block once".
    Start("pages = 1\n", "Kovrane Virtual Scanner", "choose\t2\n");
    g_bEnableScannerAccessAuth = 1;
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result(), Values("[true]"));
    ASSERT_EQ(Do("OpenSource").Result(), Values("[true]"));
    SReply reply = Do("EnableSource");
    EXPECT_EQ(reply.Result(), Values("[false]"));
    EXPECT_EQ(reply.Code(), -2133);
    EXPECT_EQ(Journal().find("DAT=0x0009 MSG=0x0502"), std::string::npos) << Journal();
}

// Every command of the three groups reaches a handler of its own, with or without its
// parameters, in a worker session that runs from an open source to a closed manager.
TEST_F(CommandsWorkerTest, EveryCommandReachesItsHandler) {
    Start("pages = 1\n", "Kovrane Virtual Scanner");
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result(), Values("[true]"));
    ASSERT_EQ(Do("OpenSource").Result(), Values("[true]"));
    std::vector<std::string> names;
    for (const SCommandGroup& group : AllCommandGroups())
        if (group.name == std::string("sources") || group.name == std::string("capabilities") ||
            group.name == std::string("device"))
            for (const SCommandRow& row : group.rows) names.push_back(row.name);
    // The closing ones last, so that the others run against an open source.
    for (const char* last : {"CloseSource", "CloseSourceManager"}) {
        names.erase(std::remove(names.begin(), names.end(), last), names.end());
        names.push_back(last);
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        SReply reply = Do(name);
        EXPECT_NE(reply.Code(), -2200);
        EXPECT_EQ(reply.Result().size(), name == "GetSourceNames" ? 2u : 1u);
        EXPECT_EQ(reply.json["method"], name);
    }
}

}  // namespace

namespace {

// A grey page that scanimage gives for the arguments with the tests' SANE configuration: its
// size and its samples, rows from the top; empty when it fails (it is run again once, as it can
// hang in its own exit).
struct SGreyPage {
    int width = 0, height = 0;
    std::string samples;
};

SGreyPage ScanimageGrey(const std::string& arguments) {
    const std::string out = Folders().temp + "/scanimage-grey.pnm";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string command = "SANE_CONFIG_DIR='" + Folders().temp + "/sane' timeout -k 2 20 scanimage " +
                                    "--format=pnm " + arguments + " > " + out + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) continue;
        std::istringstream in(ReadText(out));
        std::string magic, word;
        std::vector<int> numbers;
        in >> magic;
        while (numbers.size() < 3 && in >> word) {
            if (word[0] == '#') {
                std::getline(in, word);
                continue;
            }
            numbers.push_back(std::atoi(word.c_str()));
        }
        in.get();  // the one white space before the samples
        SGreyPage page;
        if (magic != "P5" || numbers.size() != 3 || numbers[2] != 255) continue;
        page.width = numbers[0];
        page.height = numbers[1];
        page.samples.assign(std::istreambuf_iterator<char>(in), {});
        if (page.samples.size() == size_t(page.width) * size_t(page.height)) return page;
    }
    return {};
}

std::pair<int, int> ScanimageSize(const std::string& arguments) {
    const SGreyPage page = ScanimageGrey(arguments);
    return {page.width, page.height};
}

class CommandsSaneTest : public CommandsWorkerTest {
protected:
    void SetUp() override {
        const std::string sane = Folders().temp + "/sane";
        std::ofstream(sane + "/dll.conf") << "test\n";
        std::ofstream(sane + "/test.conf")
            << "number_of_devices 2\nmode Gray\ndepth 8\nresolution 50.0\n"
            << "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\nbr_x 80.0\nbr_y 100.0\n"
            << "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\nread-delay false\n";
    }
    void TearDown() override {
        CommandsWorkerTest::TearDown();
        // The other tests of the program find no device again.
        std::ofstream(Folders().temp + "/sane/dll.conf") << "# none\n";
    }

    // SANE's test backend with one device showing the picture.
    static void OneTestDevice(const std::string& picture) {
        std::ofstream(Folders().temp + "/sane/test.conf")
            << "number_of_devices 1\nresolution 50.0\ntest-picture \"" << picture << "\"\n"
            << "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\nbr_x 80.0\nbr_y 100.0\n"
            << "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\nread-delay false\n";
    }

    // The DIB bytes of a page of the service's buffer.
    std::vector<uint8_t> BufferPage(int index) {
        std::vector<uint8_t> bytes;
        CCachedImageforRead page(task->GetTwainClient()->GetCachedImage(static_cast<short>(index)), 0);
        if (void* block = page.GetDIB()) {
            const auto* data = static_cast<const uint8_t*>(GlobalLock(block));
            bytes.assign(data, data + GlobalSize(block));
            GlobalUnlock(block);
        }
        return bytes;
    }

    // The buffer's page after a flatbed scan of the pixel type at 100 dpi by a worker of its
    // own, as its DIB's bytes; empty when there is none.
    std::vector<uint8_t> FirstPageOfAScan(int pixelType) {
        Start("pages = 1\n", "Kovrane Virtual Scanner");
        std::vector<uint8_t> bytes;
        EXPECT_EQ(Do("ImageCaptureDriverType", "[1]").Result(), Values("[1]"));
        EXPECT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
        SReply scan = Do("AcquireImage", "[{\"SelectSourceByIndex\": 0, \"PixelType\": " + std::to_string(pixelType) +
                                             ", \"Resolution\": 100}]");
        EXPECT_EQ(scan.Result(), Values("[true]")) << scan.json.toStyledString();
        if (task->GetTwainClient()->GetHowManyImages() == 1) bytes = BufferPage(0);
        EXPECT_EQ(Do("CloseSourceManager").Result(), Values("[true]"));
        // The worker ends here, so that the next scan's worker reads the switches afresh.
        CommandsWorkerTest::TearDown();
        return bytes;
    }
};

TEST_F(CommandsSaneTest, TheSecondBackEndListsScansAndKeepsItsTypeWhileOpen) {
    Start("pages = 1\n", "Kovrane Virtual Scanner");
    SReply type = Do("ImageCaptureDriverType", "[1]");
    EXPECT_EQ(type.Result(), Values("[1]"));
    EXPECT_EQ(type.Code(), 0);
    ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
    SReply names = Do("GetSourceNames");
    ASSERT_EQ(names.Result().size(), 3u) << names.json.toStyledString();
    EXPECT_NE(names.Result()[0].asString(), "");
    EXPECT_EQ(names.Result()[2], Do("DefaultSourceName").Result()[0]);

    // The back end stays while the source manager is open.
    SReply refused = Do("ImageCaptureDriverType", "[0]");
    EXPECT_EQ(refused.Result(), Values("[1]"));
    EXPECT_EQ(refused.Code(), -1031);
    EXPECT_EQ(Do("ImageCaptureDriverType").Result(), Values("[1]"));

    // A grey flatbed page at 100 dpi, the size scanimage gives for the same settings: the
    // flatbed's whole area, as no page size was set.
    SReply scan = Do("AcquireImage",
                     R"([{"SelectSourceByIndex": 0, "PixelType": 1, "BitDepth": 8, "Resolution": 100}])");
    EXPECT_EQ(scan.Result(), Values("[true]")) << scan.json.toStyledString();
    CTwainClient& client = *task->GetTwainClient();
    ASSERT_EQ(client.GetHowManyImages(), 1);
    tagBITMAPINFOHEADER header{};
    {
        CCachedImageforRead page(client.GetCachedImage(0), 0);
        void* dib = page.GetDIB();
        ASSERT_NE(dib, nullptr);
        std::memcpy(&header, GlobalLock(dib), sizeof header);
        GlobalUnlock(dib);
    }
    const std::pair<int, int> expected = ScanimageSize("-d test:0 --mode Gray --depth 8 --resolution 100 -l 0 -t 0 -x 200 -y 200");
    ASSERT_NE(expected.first, 0) << "scanimage gave no page";
    EXPECT_EQ(header.biWidth, expected.first);
    EXPECT_EQ(header.biHeight, expected.second);
    EXPECT_EQ(Do("ImagePixelType").Result(), Values("[1]"));
    EXPECT_EQ(Do("ImageBitsPerPixel").Result(), Values("[8]"));
    EXPECT_EQ(Do("CloseSourceManager").Result(), Values("[true]"));
}


// A grey page at 8 bits arrives with its samples as SANE gives them: the buffer keeps its DIB
// at the depth the page's grey levels need (eight bits for a real picture, one bit where the
// page holds only black and white) and every pixel's grey through the palette is scanimage's.
TEST_F(CommandsSaneTest, AGreyPageAtEightBitsKeepsEverySampleOfTheScanner) {
    struct Case {
        const char* picture;
        int depth;
    } cases[] = {{"Color pattern", 8}, {"Grid", 1}, {"Solid black", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        OneTestDevice(c.picture);
        Start("pages = 1\n", "Kovrane Virtual Scanner");
        ASSERT_EQ(Do("ImageCaptureDriverType", "[1]").Result(), Values("[1]"));
        ASSERT_EQ(Do("OpenSourceManager").Result(), Values("[true]"));
        SReply scan = Do("AcquireImage",
                         R"([{"SelectSourceByIndex": 0, "PixelType": 1, "BitDepth": 8, "Resolution": 100}])");
        ASSERT_EQ(scan.Result(), Values("[true]")) << scan.json.toStyledString();
        EXPECT_EQ(Do("ImagePixelType").Result(), Values("[1]"));
        EXPECT_EQ(Do("ImageBitsPerPixel").Result(), Values("[8]"));
        CTwainClient& client = *task->GetTwainClient();
        ASSERT_EQ(client.GetHowManyImages(), 1);
        const std::vector<uint8_t> dib = BufferPage(0);
        ASSERT_FALSE(dib.empty());
        const SGreyPage expected = ScanimageGrey(std::string("-d test:0 --mode Gray --depth 8 --resolution 100 ") +
                                                 "-l 0 -t 0 -x 200 -y 200 --test-picture '" + c.picture + "'");
        ASSERT_NE(expected.width, 0) << "scanimage gave no page";
        tagBITMAPINFOHEADER header{};
        ASSERT_GE(dib.size(), sizeof header);
        std::memcpy(&header, dib.data(), sizeof header);
        ASSERT_EQ(header.biWidth, expected.width);
        ASSERT_EQ(header.biHeight, expected.height);
        EXPECT_EQ(header.biBitCount, c.depth);
        const size_t colours = header.biClrUsed != 0 ? header.biClrUsed : size_t(1) << header.biBitCount;
        const size_t stride = ((size_t(header.biBitCount) * size_t(header.biWidth) + 31) / 32) * 4;
        ASSERT_EQ(dib.size(), 40 + 4 * colours + stride * size_t(header.biHeight));
        const uint8_t* palette = dib.data() + 40;
        size_t wrong = 0;
        for (int y = 0; y < expected.height; ++y) {
            const uint8_t* row = palette + 4 * colours + stride * size_t(expected.height - 1 - y);
            for (int x = 0; x < expected.width; ++x) {
                const unsigned index = header.biBitCount == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
                const uint8_t* entry = palette + 4 * index;
                const uint8_t grey = uint8_t(expected.samples[size_t(y) * size_t(expected.width) + size_t(x)]);
                if (entry[0] != grey || entry[1] != grey || entry[2] != grey) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(Do("CloseSourceManager").Result(), Values("[true]"));
        // The next picture needs a new worker: this one goes first.
        CommandsWorkerTest::TearDown();
    }
}

// The worker converts each scanned page for the buffer on the scanner's thread, ahead of the
// page's transfer; the buffer gets the very bytes the conversion on the main thread gives.
TEST_F(CommandsSaneTest, APageConvertedAheadIsThePageConvertedOnTheMainThread) {
    OneTestDevice("Color pattern");
    struct Case {
        const char* name;
        int pixelType;
    } cases[] = {{"grey", 1}, {"colour", 2}, {"black and white", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> ahead = FirstPageOfAScan(c.pixelType);
        setenv("KV_TEST_WORKER_PAGES_ON_MAIN_THREAD", "1", 1);
        const std::vector<uint8_t> onMainThread = FirstPageOfAScan(c.pixelType);
        unsetenv("KV_TEST_WORKER_PAGES_ON_MAIN_THREAD");
        ASSERT_GT(ahead.size(), 40u);
        EXPECT_TRUE(ahead == onMainThread) << ahead.size() << " bytes against " << onMainThread.size();
    }
}

}  // namespace

namespace {

using commandtest::AcknowledgingPage;

bool IsTransferEventName(const std::string& name) {
    static const char* const names[] = {"OnPreAllTransfers",  "OnPreTransfer",   "OnPostTransfer",
                                        "OnPostAllTransfers", "OnTransferError", "OnTransferCancelled",
                                        "OnSourceUIClose"};
    for (const char* entry : names)
        if (name == entry) return true;
    return false;
}

// An acquisition as a page runs it: by WebSocket, each waiting event acknowledged as it comes.
class AcquisitionEventsTest : public CommandsWorkerTest {
protected:
    void TearDown() override {
        page.reset();
        CommandsWorkerTest::TearDown();
    }
    Json::Value Acquire(const std::string& settings, AcknowledgingPage::BeforeAcknowledgement before = nullptr) {
        page = std::make_unique<AcknowledgingPage>(*task, std::move(before));
        page->Send("OpenSourceManager", "", "open");
        EXPECT_EQ(dispatchtest::Parse(page->ReplyTo("open"))["result"], Values("[true]"));
        page->Send("AcquireImage", "[" + settings + "]", "scan");
        return dispatchtest::Parse(page->ReplyTo("scan"));
    }
    std::vector<std::string> TransferEvents() {
        return page->EventNamesUpTo("OnPostAllTransfers", IsTransferEventName);
    }

    std::unique_ptr<AcknowledgingPage> page;
};

TEST_F(AcquisitionEventsTest, AThreePageFeederRaisesEachTransfersEventsAndWaitsForTheirAcknowledgements) {
    Start("pages = 3\n", "Kovrane Virtual Scanner");
    Json::Value reply = Acquire(R"({"SelectSourceByIndex": 0, "IfShowUI": false})");
    EXPECT_EQ(reply["result"], Values("[true]")) << reply.toStyledString();
    const std::vector<std::string> expected = {"OnPreAllTransfers", "OnPreTransfer",  "OnPostTransfer",
                                               "OnPreTransfer",     "OnPostTransfer", "OnPreTransfer",
                                               "OnPostTransfer",    "OnPostAllTransfers"};
    EXPECT_EQ(TransferEvents(), expected);
    EXPECT_EQ(task->GetTwainClient()->GetHowManyImages(), 3);
    // Every waiting event was answered: no handle is left open once the last event's raiser,
    // which runs on a thread of its own, has closed the one it sent.
    for (int i = 0; i < 400 && task->LiveHandleCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(task->LiveHandleCount(), 0u);
}

// The worker hears of the page's acknowledgement from the thread that brings it; a close asked
// for before it still ends the scan before the page's image.
TEST_F(AcquisitionEventsTest, ACloseAskedForBeforeAPreTransferIsAcknowledgedEndsTheScanWithoutItsPage) {
    Start("pages = 3\n", "Kovrane Virtual Scanner");
    std::atomic<int> closes{0};
    Json::Value reply = Acquire(R"({"SelectSourceByIndex": 0, "IfShowUI": false})", [&](const Json::Value& event) {
        if (event["event"].asString() == "OnPreTransfer" && closes++ == 0) {
            page->Send("CloseSource", "", "close");
            EXPECT_EQ(dispatchtest::Parse(page->ReplyTo("close"))["result"], Values("[true]"));
        }
        return true;
    });
    EXPECT_EQ(reply["result"], Values("[false]")) << reply.toStyledString();
    const std::vector<std::string> expected = {"OnPreAllTransfers", "OnPreTransfer", "OnPostAllTransfers"};
    EXPECT_EQ(TransferEvents(), expected);
    EXPECT_EQ(task->GetTwainClient()->GetHowManyImages(), 0);
}

// A transfer event that the page leaves unanswered past its limit lets the scan go on; the
// late acknowledgement is refused and reaches the worker as nothing.
TEST_F(AcquisitionEventsTest, ATransferEventAnsweredOnlyAfterItsLimitStillBringsEveryPageOnce) {
    ASSERT_TRUE(SetConfigurationToInitFile("EventAckTimeout", 1, nullptr));
    Start("pages = 3\n", "Kovrane Virtual Scanner");
    std::string held;
    Json::Value reply = Acquire(R"({"SelectSourceByIndex": 0, "IfShowUI": false})", [&](const Json::Value& event) {
        const std::string name = event["event"].asString();
        if (name == "OnPreTransfer" && held.empty()) {
            held = event["result"][0].asString();
            return false;
        }
        if (name == "OnPostTransfer" && !held.empty()) {
            page->Send("OnPreTransfer", "[\"" + std::exchange(held, "-") + "\"]", "late");
            EXPECT_EQ(dispatchtest::Parse(page->ReplyTo("late"))["exception"], -2201);
        }
        return true;
    });
    SetConfigurationToInitFile("EventAckTimeout", 300, nullptr);
    EXPECT_EQ(reply["result"], Values("[true]")) << reply.toStyledString();
    const std::vector<std::string> expected = {"OnPreAllTransfers", "OnPreTransfer",  "OnPostTransfer",
                                               "OnPreTransfer",     "OnPostTransfer", "OnPreTransfer",
                                               "OnPostTransfer",    "OnPostAllTransfers"};
    EXPECT_EQ(TransferEvents(), expected);
    EXPECT_EQ(task->GetTwainClient()->GetHowManyImages(), 3);
}

TEST_F(AcquisitionEventsTest, AnEventMaskOfFourSendsOnlyTheTransfersEnds) {
    Start("pages = 3\n", "Kovrane Virtual Scanner");
    Json::Value reply = Acquire(R"({"SelectSourceByIndex": 0, "IfShowUI": false, "EnableEvents": 4})");
    EXPECT_EQ(reply["result"], Values("[true]")) << reply.toStyledString();
    // The end of all transfers is not one of the events the mask governs.
    const std::vector<std::string> expected = {"OnPostTransfer", "OnPostTransfer", "OnPostTransfer",
                                               "OnPostAllTransfers"};
    EXPECT_EQ(TransferEvents(), expected);
    EXPECT_EQ(task->GetTwainClient()->GetHowManyImages(), 3);
}

}  // namespace
