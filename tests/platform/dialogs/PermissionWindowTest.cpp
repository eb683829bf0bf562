#include "platform/permissionwindow/PermissionWindow.h"

#include "platform/dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

using kv::permissionwindow::PermissionTexts;
using kv::permissionwindow::PermissionWindow;
using kvtest::ScriptedResponder;

namespace {

PermissionTexts TextsFor(int language, int type) {
    PermissionTexts t;
    std::string tag = std::to_string(language) + "/" + std::to_string(type);
    t.pageLabel = "page " + tag;
    t.title = "title " + tag;
    t.question = "question " + tag;
    t.allowOnce = "AO";
    t.alwaysAllow = "AA";
    t.blockOnce = "BO";
    t.alwaysBlock = "AB";
    t.ok = "OK " + tag;
    t.cancel = "Cancel " + tag;
    return t;
}

struct Heard {
    int calls = 0;
    int answer = -99;
};

void Hear(void* context, int answer) {
    Heard* h = static_cast<Heard*>(context);
    ++h->calls;
    h->answer = answer;
}

} // namespace

TEST(PermissionWindow, AnswersFollowTheRows) {
    struct Case {
        const char* script;
        int answer;
    } cases[] = {
        {"choose\t0", 1}, {"choose\t1", 2}, {"choose\t2", 3}, {"choose\t3", 4},
        {"choose", 0},  // OK without a choice
        {"cancel", 0},  {"timeout", 0},
    };
    ScriptedResponder responder("window_rows");
    std::vector<std::string> script;
    for (const Case& c : cases) script.push_back(c.script);
    responder.SetAnswers(script);

    PermissionWindow window(TextsFor);
    for (const Case& c : cases) {
        Heard heard;
        window.SetParams("https://a.example", 1, 0, &heard, Hear);
        window.ShowUI();
        EXPECT_EQ(heard.calls, 1) << c.script;
        EXPECT_EQ(heard.answer, c.answer) << c.script;
        EXPECT_EQ(window.Answer(), c.answer) << c.script;
    }
}

TEST(PermissionWindow, ShowsTheTextsOfItsLanguageAndType) {
    ScriptedResponder responder("window_texts", {"cancel", "cancel"});
    PermissionWindow window(TextsFor);
    window.SetTimeLimit(42);
    Heard heard;
    window.SetParams("https://a.example:8443", 3, 5, &heard, Hear);
    window.ShowUI();
    window.SetParams("", 2, 1, &heard, Hear);
    window.ShowUI();

    std::vector<Json::Value> records = responder.Records();
    ASSERT_EQ(records.size(), 2u);
    const Json::Value& first = records[0];
    EXPECT_EQ(first["kind"].asString(), "list");
    EXPECT_EQ(first["title"].asString(), "title 5/3");
    ASSERT_EQ(first["texts"].size(), 2u);
    EXPECT_EQ(first["texts"][0].asString(), "question 5/3");
    EXPECT_EQ(first["texts"][1].asString(), "https://a.example:8443");
    ASSERT_EQ(first["rows"].size(), 4u);
    EXPECT_EQ(first["rows"][0].asString(), "AO");
    EXPECT_EQ(first["rows"][1].asString(), "AA");
    EXPECT_EQ(first["rows"][2].asString(), "BO");
    EXPECT_EQ(first["rows"][3].asString(), "AB");
    EXPECT_EQ(first["ok"].asString(), "OK 5/3");
    EXPECT_EQ(first["cancel"].asString(), "Cancel 5/3");
    EXPECT_EQ(first["timeLimit"].asInt(), 42);
    // a site without a name shows the page label
    EXPECT_EQ(records[1]["texts"][1].asString(), "page 1/2");
}

TEST(PermissionWindow, WithoutDialogsTheAnswerIsNoAnswer) {
    kvtest::StandInZenity zenity("window_nodisplay", false);
    PermissionWindow window(TextsFor);
    Heard heard;
    window.SetParams("https://a.example", 1, 0, &heard, Hear);
    window.ShowUI();
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.answer, 0);
    EXPECT_FALSE(zenity.WasStarted());
}

TEST(PermissionWindow, TheSiteReachesZenityAsTyped) {
    kvtest::StandInZenity zenity("window_markup");
    zenity.Answer("3\n", 0);
    PermissionWindow window(TextsFor);
    window.SetTimeLimit(120);
    Heard heard;
    window.SetParams("http://x/?a=<b>&c=1", 1, 0, &heard, Hear);
    window.ShowUI();
    EXPECT_EQ(heard.answer, 4);
    EXPECT_EQ(zenity.Option("text"), "question 0/1\nhttp://x/?a=&lt;b&gt;&amp;c=1");
    EXPECT_EQ(zenity.Option("timeout"), "120");
    EXPECT_EQ(zenity.Option("title"), "title 0/1");
}
