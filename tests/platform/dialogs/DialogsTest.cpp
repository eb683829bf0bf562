#include "platform/dialogs/Dialogs.h"
#include "platform/dialogs/ZenityDialogs.h"

#include "platform/dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace kv::dialogs;
using kvtest::ScopedEnvironment;
using kvtest::ScriptedResponder;
using kvtest::StandInZenity;

namespace {

std::vector<std::string> Strings(const Json::Value& list) {
    std::vector<std::string> out;
    for (const Json::Value& v : list) out.push_back(v.asString());
    return out;
}

ListRequest ThreeRows() {
    ListRequest request;
    request.title = "Title";
    request.texts = {"first line", "second line"};
    request.column = "Answer";
    request.rows = {"one", "two", "three"};
    request.okLabel = "Yes";
    request.cancelLabel = "No";
    return request;
}

} // namespace

TEST(ScriptedDialogs, AnswersInOrderAndRecordsEachDialog) {
    ScriptedResponder responder("script_order", {
        "# files for the open panel",
        "open\t/tmp/a b.png\t/tmp/c.png",
        "",
        "save\t/x/out.pdf",
        "choose\t2",
        "choose",
        "cancel",
        "timeout",
        "save\t/not/for/an/open/panel",
    });

    OpenFilesRequest open;
    open.title = "Open";
    open.types = {"jpg", "png"};
    open.initialFolder = "/home/me/Pictures";
    open.multiple = true;
    FilesAnswer files = ShowOpenPanel(open);
    EXPECT_EQ(files.outcome, Outcome::Confirmed);
    EXPECT_EQ(files.paths, (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.png"}));

    SaveFileRequest save;
    save.types = {"pdf"};
    PathAnswer path = ShowSavePanel(save);
    EXPECT_EQ(path.outcome, Outcome::Confirmed);
    EXPECT_EQ(path.path, "/x/out.pdf");

    ListAnswer chosen = ShowListDialog(ThreeRows());
    EXPECT_EQ(chosen.outcome, Outcome::Confirmed);
    EXPECT_EQ(chosen.row, 2);
    ListAnswer noRow = ShowListDialog(ThreeRows());
    EXPECT_EQ(noRow.outcome, Outcome::Confirmed);
    EXPECT_EQ(noRow.row, -1);
    EXPECT_EQ(ShowListDialog(ThreeRows()).outcome, Outcome::Cancelled);
    EXPECT_EQ(ShowListDialog(ThreeRows()).outcome, Outcome::TimedOut);
    // an answer for another kind of dialog, then none left: both cancel
    EXPECT_EQ(ShowOpenPanel(open).outcome, Outcome::Cancelled);
    EXPECT_EQ(ShowSavePanel(save).outcome, Outcome::Cancelled);

    std::vector<Json::Value> records = responder.Records();
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[0]["kind"].asString(), "open");
    EXPECT_EQ(records[0]["title"].asString(), "Open");
    EXPECT_EQ(Strings(records[0]["types"]), (std::vector<std::string>{"jpg", "png"}));
    EXPECT_EQ(records[0]["folder"].asString(), "/home/me/Pictures");
    EXPECT_TRUE(records[0]["multiple"].asBool());
    EXPECT_EQ(records[1]["kind"].asString(), "save");
    EXPECT_EQ(Strings(records[1]["types"]), (std::vector<std::string>{"pdf"}));
    EXPECT_EQ(records[2]["kind"].asString(), "list");
    EXPECT_EQ(records[2]["title"].asString(), "Title");
    EXPECT_EQ(Strings(records[2]["texts"]), (std::vector<std::string>{"first line", "second line"}));
    EXPECT_EQ(Strings(records[2]["rows"]), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(records[2]["ok"].asString(), "Yes");
    EXPECT_EQ(records[2]["cancel"].asString(), "No");
    EXPECT_EQ(records[2]["answer"].asString(), "choose\t2");
    EXPECT_EQ(records[7]["answer"].asString(), "");
}

TEST(ScriptedDialogs, RowsTheDialogDoesNotHaveAreNoChoice) {
    ScriptedResponder responder("script_rows", {"choose\t3", "choose\t-1", "choose\tx", "choose\t0"});
    for (int i = 0; i < 3; ++i) {
        ListAnswer answer = ShowListDialog(ThreeRows());
        EXPECT_EQ(answer.outcome, Outcome::Confirmed);
        EXPECT_EQ(answer.row, -1) << i;
    }
    EXPECT_EQ(ShowListDialog(ThreeRows()).row, 0);
}

TEST(ScriptedDialogs, AMissingScriptCancelsAndStillRecords) {
    ScriptedResponder responder("script_missing");
    std::filesystem::remove(responder.Folder() + "/script");
    EXPECT_EQ(ShowOpenPanel({}).outcome, Outcome::Cancelled);
    EXPECT_EQ(responder.Records().size(), 1u);
}

TEST(ScriptedDialogs, AnswersAddedLaterAreTakenByTheNextDialog) {
    ScriptedResponder responder("script_later", {"cancel"});
    EXPECT_EQ(ShowSavePanel({}).outcome, Outcome::Cancelled);
    responder.AddAnswer("save\t/later.png");
    PathAnswer answer = ShowSavePanel({});
    EXPECT_EQ(answer.outcome, Outcome::Confirmed);
    EXPECT_EQ(answer.path, "/later.png");
}

TEST(ZenityDialogs, NothingStartsWithoutADisplay) {
    StandInZenity zenity("zenity_nodisplay", false);
    EXPECT_EQ(ShowOpenPanel({}).outcome, Outcome::Unavailable);
    EXPECT_EQ(ShowSavePanel({}).outcome, Outcome::Unavailable);
    EXPECT_EQ(ShowListDialog(ThreeRows()).outcome, Outcome::Unavailable);
    EXPECT_FALSE(zenity.WasStarted());

    // a Wayland display is a display too
    ScopedEnvironment env;
    env.Set("WAYLAND_DISPLAY", "wayland-0");
    zenity.Answer("/a.png", 0);
    EXPECT_EQ(ShowOpenPanel({}).outcome, Outcome::Confirmed);
    EXPECT_TRUE(zenity.WasStarted());
}

TEST(ZenityDialogs, NothingStartsWithoutZenity) {
    StandInZenity zenity("zenity_missing");
    std::filesystem::remove(zenity.Folder() + "/bin/zenity");
    EXPECT_EQ(ZenityDialogs::FindProgram(), "");
    // said once in the log, however many dialogs come
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShowListDialog(ThreeRows()).outcome, Outcome::Unavailable);
    EXPECT_EQ(ShowSavePanel({}).outcome, Outcome::Unavailable);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "zenity is not installed: dialogs are answered as without a display.\n");
    // a zenity that is not executable is not there either
    kvtest::WriteBytes(zenity.Folder() + "/bin/zenity", "#!/bin/sh\n");
    ::chmod((zenity.Folder() + "/bin/zenity").c_str(), 0644);
    EXPECT_EQ(ZenityDialogs::FindProgram(), "");
}

TEST(ZenityDialogs, PageTextsReachZenityLiterally) {
    StandInZenity zenity("zenity_literal");
    std::string marker = zenity.Folder() + "/marker";
    std::string hostile = "a\"b'c;$(touch " + marker + ")`touch " + marker + "`";
    zenity.Answer("/p/one.png\n/p/two words.png\n", 0);

    OpenFilesRequest open;
    open.title = "Pick; $(touch " + marker + ")";
    open.types = {"jpg", hostile};
    open.initialFolder = "/tmp/it's \"here\"";
    open.multiple = true;
    FilesAnswer files = ShowOpenPanel(open);
    ASSERT_EQ(files.outcome, Outcome::Confirmed);
    EXPECT_EQ(files.paths, (std::vector<std::string>{"/p/one.png", "/p/two words.png"}));

    std::optional<std::string> filter = zenity.Option("file-filter");
    ASSERT_TRUE(filter.has_value());
    EXPECT_NE(filter->find("*.jpg *.JPG"), std::string::npos) << *filter;
    EXPECT_NE(filter->find("*." + hostile), std::string::npos) << *filter;
    EXPECT_EQ(zenity.Option("title"), open.title);
    EXPECT_EQ(zenity.Option("filename"), open.initialFolder + "/");
    EXPECT_EQ(zenity.Option("separator"), "\n");
    EXPECT_EQ(zenity.Arguments().front(), "--file-selection");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ZenityDialogs, SavePanelAndItsAnswers) {
    StandInZenity zenity("zenity_save");
    zenity.Answer("/out/scan.pdf\n", 0);
    SaveFileRequest save;
    save.types = {"pdf"};
    PathAnswer path = ShowSavePanel(save);
    EXPECT_EQ(path.outcome, Outcome::Confirmed);
    EXPECT_EQ(path.path, "/out/scan.pdf");
    std::vector<std::string> args = zenity.Arguments();
    EXPECT_NE(std::find(args.begin(), args.end(), "--save"), args.end());
    EXPECT_EQ(zenity.Option("file-filter"), "*.pdf *.PDF | *.pdf *.PDF");
    EXPECT_FALSE(zenity.Option("filename").has_value());

    zenity.Answer("", 1);
    EXPECT_EQ(ShowSavePanel(save).outcome, Outcome::Cancelled);
    // zenity's failures (no display to open, say) are no answer either
    zenity.Answer("", 255);
    EXPECT_EQ(ShowSavePanel(save).outcome, Outcome::Unavailable);
}

TEST(ZenityDialogs, ListDialogArgumentsAndAnswers) {
    StandInZenity zenity("zenity_list");
    ListRequest request = ThreeRows();
    request.texts = {"<b>bold</b> & co", "back\\slash"};
    request.rows = {"one & <all>", "two", "three"};
    request.timeLimitSeconds = 30;

    struct Case {
        std::string out;
        int status;
        Outcome outcome;
        int row;
    } cases[] = {
        {"2\n", 0, Outcome::Confirmed, 2},
        {"0", 0, Outcome::Confirmed, 0},
        {"\n", 0, Outcome::Confirmed, -1},   // OK with no row chosen
        {"7\n", 0, Outcome::Confirmed, -1},  // not one of the rows
        {"", 1, Outcome::Cancelled, -1},
        {"", 5, Outcome::TimedOut, -1},
    };
    for (const Case& c : cases) {
        zenity.Answer(c.out, c.status);
        ListAnswer answer = ShowListDialog(request);
        EXPECT_EQ(answer.outcome, c.outcome) << c.out << c.status;
        EXPECT_EQ(answer.row, c.row) << c.out << c.status;
    }

    EXPECT_EQ(zenity.Option("text"), "&lt;b&gt;bold&lt;/b&gt; &amp; co\nback\\\\slash");
    EXPECT_EQ(zenity.Option("title"), "Title");
    EXPECT_EQ(zenity.Option("ok-label"), "Yes");
    EXPECT_EQ(zenity.Option("cancel-label"), "No");
    EXPECT_EQ(zenity.Option("timeout"), "30");
    std::vector<std::string> args = zenity.Arguments();
    EXPECT_EQ(args[0], "--list");
    EXPECT_EQ(args[1], "--radiolist");
    auto end = std::find(args.begin(), args.end(), "--");
    ASSERT_NE(end, args.end());
    EXPECT_EQ(std::vector<std::string>(end + 1, args.end()),
              (std::vector<std::string>{"FALSE", "0", "one & <all>", "FALSE", "1", "two", "FALSE", "2", "three"}));
}

TEST(ZenityDialogs, AZenityPastItsTimeLimitIsEnded) {
    StandInZenity zenity("zenity_hang");
    zenity.SleepFor(60);
    ListRequest request = ThreeRows();
    request.timeLimitSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    ListAnswer answer = ShowListDialog(request);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.outcome, Outcome::TimedOut);
    EXPECT_LT(took, std::chrono::seconds(30));
}
