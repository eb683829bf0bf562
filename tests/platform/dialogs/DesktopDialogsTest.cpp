// The permission window and the file panels as the real zenity windows on a private X display,
// used as a person would: with the keyboard (xdotool), looked at through screenshots (kept
// under test-artifacts/ in the build tree) that tesseract reads back. Each test skips with the
// reason when the display, zenity or tesseract is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KovraneScanning/SecurityTestSupport.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/dialogs/ZenityDialogs.h"
#include "platform/runloop/MainThreadTest.h"
#include "tests/ImageOperator/OperatorTestSupport.h"
#include "tests/common/TestDisplay.h"
#include "tests/support/OwnHome.h"

namespace {

using namespace std::chrono_literals;
using kvtest::Shell;
using kvtest::TestDisplay;

constexpr auto kWindowWait = 30s;  // a window surely comes; a loaded machine may take long

std::string Artifact(const std::string& name) {
    std::string folder = std::string(KV_BINARY_DIR) + "/test-artifacts";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
}

// Why a desktop test cannot run here, or "" when it can. The dialogs must reach the real
// zenity, so a responder script of the environment is set aside for the whole process.
std::string MissingForDesktop() {
    TestDisplay& display = TestDisplay::Shared();
    if (!display.Ready()) return "no test display: " + display.Error();
    ::unsetenv(kv::dialogs::kScriptVariable);
    ::unsetenv("WAYLAND_DISPLAY");
    // zenity keeps its recent files and settings in the home; ours goes with the scratch files
    kvtest::UseOwnHome(kvtest::TempPath("desktop-home"));
    if (kv::dialogs::ZenityDialogs::FindProgram().empty()) return "zenity is not installed";
    return "";
}

bool HasTesseract(const std::string& language) {
    kvtest::ShellRun r = Shell("timeout 20 tesseract --list-langs");
    return r.status == 0 && r.out.find("\n" + language + "\n") != std::string::npos;
}

// The text tesseract reads in a window, enlarged three times first (the desktop's small font
// reads far better so), on one thread (its threads crawl on a loaded machine). A sparse window
// (the file list) reads better as scattered words. The shot and its enlargement are made in the
// program's own scratch folder, so that two runs at once do not read each other's; the shot is
// then kept as the artifact.
std::string ReadWindow(const std::string& window, const std::string& png, const std::string& languages,
                       bool sparse = false) {
    const std::string shot = kvtest::TempPath("window-shot.png");
    const std::string big = kvtest::TempPath("window-shot.big.png");
    if (Shell("timeout 20 import -window " + window + " '" + shot + "'").status != 0) return "";
    std::error_code ignored;
    std::filesystem::copy_file(shot, png, std::filesystem::copy_options::overwrite_existing, ignored);
    if (Shell("timeout 20 convert '" + shot + "' -resize 300% '" + big + "'").status != 0) return "";
    kvtest::ShellRun r = Shell("OMP_THREAD_LIMIT=1 timeout 60 tesseract '" + big + "' - -l " + languages +
                                (sparse ? " --psm 11" : "") + " 2>/dev/null");
    std::filesystem::remove(big, ignored);
    return r.status == 0 ? r.out : "";
}

// Text without blanks and without the direction marks tesseract puts around mixed runs, so
// that a line is found whatever the spacing of the reading.
std::string Squeezed(const std::string& text) {
    static const std::vector<std::string> marks = {"\u200e", "\u200f", "\u061c", "\u202a", "\u202b", "\u202c"};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool mark = false;
        for (const std::string& m : marks) {
            if (text.compare(i, m.size(), m) == 0) {
                i += m.size();
                mark = true;
                break;
            }
        }
        if (mark) continue;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out += text[i];
        ++i;
    }
    return out;
}

// A window that is still open after its test is closed, so that nothing waits on it.
void CloseIfOpen(const std::string& window) {
    if (window.empty()) return;
    TestDisplay::Xdotool("windowkill " + window);
}

// Keys for the window with the keyboard focus, one after another as a person types them.
void Press(const std::string& window, const std::vector<std::string>& keys) {
    TestDisplay::Xdotool("windowfocus --sync " + window);
    for (const std::string& key : keys) {
        TestDisplay::Xdotool("key " + key);
        std::this_thread::sleep_for(150ms);
    }
}

// The first zenity window on the screen, waiting for it.
std::string FindZenityWindow(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
        kvtest::ShellRun r = TestDisplay::Xdotool("search --onlyvisible --class '^zenity$'");
        if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return "";
}

// Closes the panel when a test leaves early, so that its waiting call ends; made after the
// call's future, so that it goes first.
struct ClosedAtTheEnd {
    const std::string& window;
    ~ClosedAtTheEnd() { CloseIfOpen(window.empty() ? FindZenityWindow(1s) : window); }
};

// ---- The permission window ----

struct PermissionCase {
    const char* name;
    EnumSecurityLang language;
    EnumSecurityAuthType type;
    const char* ocrLanguages;
    const char* title;
    const char* question;
    std::vector<std::string> choices;  // Allow Once, Always Allow, Block Once, Always Block
};

const std::vector<PermissionCase>& PermissionCases() {
    static const std::vector<PermissionCase> cases = {
        {"english", SECURITY_LANG_ENGLISH, SECURITY_AUTH_CAMERA, "eng", "Camera Security", "wants to use your camera:",
         {"Allow Once", "Always Allow", "Block Once", "Always Block"}},
        // written right to left
        {"arabic", SECURITY_LANG_ARABIC, SECURITY_AUTH_SCANNER, "ara+eng", "الأمن الماسح الضوئي",
         "يريد استخدام الماسح الضوئي:", {"السماح مرة واحدة", "اسمح دائما", "كتلة مرة واحدة", "دائما بلوك"}},
    };
    return cases;
}

TEST(DesktopPermissionWindow, ShowsTheSiteAndTheFourChoicesAndAlwaysBlockChosenByKeyboardIsStored) {
    if (std::string why = MissingForDesktop(); !why.empty()) GTEST_SKIP() << why;
    if (!HasTesseract("eng") || !HasTesseract("ara")) GTEST_SKIP() << "tesseract with English and Arabic is missing";
    const std::string site = "https://scan.example.test:8443";

    for (const PermissionCase& c : PermissionCases()) {
        SCOPED_TRACE(c.name);
        std::string folder = kvtest::StoreFolder(std::string("desktop_store_") + c.name);
        std::string path = folder + "/brevanta.exception";
        CLocalSecurityAuth store(path);

        // The person at the desktop: waits for the window, looks at it, then moves down to the
        // fourth row, ticks it and goes to OK.
        std::string window;
        std::string seen;
        std::thread person([&] {
            window = TestDisplay::FindWindow(c.title, kWindowWait);
            if (window.empty()) {
                // whatever came up under another name must not hold the question open
                CloseIfOpen(FindZenityWindow(1s));
                return;
            }
            // A window is mapped before it is painted: on a loaded machine the first shot can be
            // all black, so the window is read again until its question shows (or the wait ends).
            for (auto until = std::chrono::steady_clock::now() + kWindowWait;;) {
                seen = ReadWindow(window, Artifact(std::string("permission-window-") + c.name + ".png"), c.ocrLanguages);
                if (Squeezed(seen).find(Squeezed(c.question)) != std::string::npos ||
                    std::chrono::steady_clock::now() >= until)
                    break;
                std::this_thread::sleep_for(200ms);
            }
            Press(window, {"Down", "Down", "Down", "Right", "space", "Tab", "Tab", "Return"});
            // keys that went astray must not leave the question open
            for (auto until = std::chrono::steady_clock::now() + kWindowWait;
                 std::chrono::steady_clock::now() < until && !TestDisplay::FindWindow(c.title, 0s).empty();) {
                std::this_thread::sleep_for(200ms);
            }
            CloseIfOpen(TestDisplay::FindWindow(c.title, 0s));
        });
        EnumSecurityAuthResult answer = store.AuthenticateRequest(c.language, "alice", site + "/scan/page?x=1", "s1",
                                                                  c.type, nullptr, kvtest::AskThroughWindow);
        person.join();
        ASSERT_FALSE(window.empty()) << "no window named " << c.title;

        std::string text = Squeezed(seen);
        EXPECT_NE(text.find(Squeezed(c.question)), std::string::npos) << seen;
        EXPECT_NE(text.find(Squeezed(site)), std::string::npos) << seen;
        for (const std::string& choice : c.choices) {
            EXPECT_NE(text.find(Squeezed(choice)), std::string::npos) << choice << " not on screen:\n" << seen;
        }

        EXPECT_EQ(answer, SECURITY_AUTH_ALWAYS_BLOCK);
        // The file holds it (file, scanner, camera), and a later session is not asked again.
        Json::Value stored;
        stored[0] = 0;
        stored[1] = c.type == SECURITY_AUTH_SCANNER ? 4 : 0;
        stored[2] = c.type == SECURITY_AUTH_CAMERA ? 4 : 0;
        EXPECT_EQ(kvtest::DumpStore(path)["alice"][site], stored) << kvtest::DumpStore(path).toStyledString();
        auto again = std::async(std::launch::async, [&] {
            return store.AuthenticateRequest(c.language, "alice", site + "/other", "s2", c.type, nullptr,
                                             kvtest::AskThroughWindow);
        });
        if (again.wait_for(kWindowWait) != std::future_status::ready) {
            CloseIfOpen(TestDisplay::FindWindow(c.title, 1s));
            FAIL() << "a stored answer was asked again";
        }
        EXPECT_EQ(again.get(), SECURITY_AUTH_ALWAYS_BLOCK);
        CloseIfOpen(TestDisplay::FindWindow(c.title, 0s));
    }
}

// ---- The file panels ----

void TypeText(const std::string& window, const std::string& text) {
    TestDisplay::Xdotool("windowfocus --sync " + window);
    Shell("timeout 20 xdotool type --delay 80 '" + text + "'");
    // the entry completes what was typed on its own time; a key pressed meanwhile goes astray
    std::this_thread::sleep_for(700ms);
}

TEST(DesktopPanels, AnOpenPanelReturnsThreeFilesChosenByKeyboardInOrder) {
    if (std::string why = MissingForDesktop(); !why.empty()) GTEST_SKIP() << why;
    if (!HasTesseract("eng")) GTEST_SKIP() << "tesseract with English is missing";
    // The panel opens in the page's folder; the person picks the first three of its four files
    // with the keyboard. One name holds a blank and a bar, zenity's own separator. (Typing the
    // paths is no way to choose several: the chooser's location entry takes one path, and the
    // folder list it pops up while one types takes the keys that follow.)
    std::string folder = kvtest::StoreFolder("desktop_open_files");
    const std::vector<std::string> names = {"a.png", "b one|two.png", "c.png", "d.png"};
    for (const std::string& name : names) kvtest::WriteBytes(folder + "/" + name, "not looked at");

    kv::dialogs::OpenFilesRequest request;
    request.title = "Open three";
    request.types = {"png"};
    request.initialFolder = folder;
    request.multiple = true;
    auto panel = std::async(std::launch::async, [&] { return kv::dialogs::ShowOpenPanel(request); });

    std::string window = TestDisplay::FindWindow("Open three", kWindowWait);
    ClosedAtTheEnd closer{window};
    ASSERT_FALSE(window.empty());
    // The keys act on the list once the chooser has read the folder and shows its files.
    bool listed = false;
    for (auto until = std::chrono::steady_clock::now() + kWindowWait; !listed && std::chrono::steady_clock::now() < until;) {
        std::string text = Squeezed(ReadWindow(window, Artifact("open-panel-folder.png"), "eng", true));
        listed = text.find("c.png") != std::string::npos && text.find("d.png") != std::string::npos;
    }
    ASSERT_TRUE(listed) << "the folder's files never showed; see test-artifacts/open-panel-folder.png";
    Press(window, {"Home", "shift+Down", "shift+Down"});
    Shell("timeout 20 import -window " + window + " '" + Artifact("open-panel-three-chosen.png") + "'");
    Press(window, {"Return"});

    ASSERT_EQ(panel.wait_for(kWindowWait), std::future_status::ready) << "the open panel did not end";
    kv::dialogs::FilesAnswer answer = panel.get();
    EXPECT_EQ(answer.outcome, kv::dialogs::Outcome::Confirmed);
    EXPECT_EQ(answer.paths, (std::vector<std::string>{folder + "/a.png", folder + "/b one|two.png", folder + "/c.png"}));
}

TEST(DesktopPanels, ACancelledSavePanelSavesNothing) {
    if (std::string why = MissingForDesktop(); !why.empty()) GTEST_SKIP() << why;
    optest::AsWorkerProcess worker;
    std::string folder = kvtest::StoreFolder("desktop_save");
    optest::OperatorEngine engine;
    std::vector<uint8_t> bmp = kvtest::ReadBytes(optest::MakeImageMagickBmp("desktop_save_bmp", 24) + ".bmp");
    ASSERT_TRUE(engine.LoadBMPFromBytesInner(unsigned(bmp.size()), bmp.data(), TaskFromDefault));
    engine.m_bShowFileDialog = 1;
    const std::string asked = folder + "/asked.bmp";

    // The panel opens in the folder of the page's path. The person types a name into it, then
    // thinks better of it and presses Escape (again while the panel stays: a pop-up of the name
    // entry takes the first).
    std::string window;
    std::thread person([&] {
        window = FindZenityWindow(kWindowWait);
        if (window.empty()) return;
        std::this_thread::sleep_for(500ms);
        TypeText(window, "typed.bmp");
        Shell("timeout 20 import -window " + window + " '" + Artifact("save-panel-before-cancel.png") + "'");
        for (auto until = std::chrono::steady_clock::now() + kWindowWait; std::chrono::steady_clock::now() < until;) {
            Press(window, {"Escape"});
            if (FindZenityWindow(2s).empty()) return;
        }
        CloseIfOpen(window);
    });
    bool saved = true;
    kv::runloop::RunWhileMainThreadPumps([&] { saved = engine.SaveAsBMPFile(asked.c_str(), 0); });
    person.join();
    ASSERT_FALSE(window.empty()) << "no save panel";
    EXPECT_FALSE(saved);
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file was saved";
}

} // namespace
