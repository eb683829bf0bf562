#include "KovraneScanning/SecurityTestSupport.h"

#include "BrevantaService/KSConfig.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "platform/runloop/MainThreadTest.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kvtest;

namespace {

std::vector<std::string> Texts(const Json::Value& record) {
    std::vector<std::string> texts{record["title"].asString()};
    for (const Json::Value& t : record["texts"]) texts.push_back(t.asString());
    for (const Json::Value& r : record["rows"]) texts.push_back(r.asString());
    texts.push_back(record["ok"].asString());
    texts.push_back(record["cancel"].asString());
    return texts;
}

std::vector<uint8_t> RequestBytes(const std::string& site, int32_t type, int32_t language) {
    CMemBuffer out(0x80000);
    EXPECT_TRUE(WriteSecurityRequest(out, site, type, language));
    size_t length = static_cast<size_t>(out.GetLength());
    unsigned char* data = out.Detach();
    std::vector<uint8_t> bytes(data, data + length);
    GlobalFree(data);
    return bytes;
}

} // namespace

TEST(SecurityPrompt, TextsOfEachLanguageReachTheWindowByteForByte) {
    ScriptedResponder responder("prompt_texts", {"cancel", "cancel", "cancel", "cancel"});
    auto show = [](EnumSecurityAuthType type, int language) {
        AskThroughWindow(nullptr, "https://a.example", type, static_cast<EnumSecurityLang>(language));
    };
    show(SECURITY_AUTH_SCANNER, 9);
    show(SECURITY_AUTH_CAMERA, SECURITY_LANG_ARABIC);
    show(SECURITY_AUTH_LOCAL_FILE, SECURITY_LANG_CHINESE);
    show(SECURITY_AUTH_SCANNER, SECURITY_LANG_SPANISH);
    std::vector<Json::Value> records = responder.Records();
    ASSERT_EQ(records.size(), 4u);

    EXPECT_EQ(Texts(records[0]),
              (std::vector<std::string>{"Scanner Security", "wants to use your scanner:", "https://a.example",
                                        "Allow Once", "Always Allow", "Block Once", "Always Block", "OK", "Cancel"}));
    EXPECT_EQ(Texts(records[1]),
              (std::vector<std::string>{
                  "\xd9\x83\xd8\xa7\xd9\x85\xd9\x8a\xd8\xb1\xd8\xa7 \xd8\xa7\xd9\x84\xd8\xa3\xd9\x85\xd9\x86",
                  "\xd9\x8a\xd8\xb1\xd9\x8a\xd8\xaf \xd8\xa7\xd8\xb3\xd8\xaa\xd8\xae\xd8\xaf\xd8\xa7\xd9\x85 "
                  "\xd8\xa7\xd9\x84\xd9\x83\xd8\xa7\xd9\x85\xd9\x8a\xd8\xb1\xd8\xa7:",
                  "https://a.example",
                  "\xd8\xa7\xd9\x84\xd8\xb3\xd9\x85\xd8\xa7\xd8\xad \xd9\x85\xd8\xb1\xd8\xa9 "
                  "\xd9\x88\xd8\xa7\xd8\xad\xd8\xaf\xd8\xa9",
                  "\xd8\xa7\xd8\xb3\xd9\x85\xd8\xad \xd8\xaf\xd8\xa7\xd8\xa6\xd9\x85\xd8\xa7",
                  "\xd9\x83\xd8\xaa\xd9\x84\xd8\xa9 \xd9\x85\xd8\xb1\xd8\xa9 \xd9\x88\xd8\xa7\xd8\xad\xd8\xaf\xd8\xa9",
                  "\xd8\xaf\xd8\xa7\xd8\xa6\xd9\x85\xd8\xa7 \xd8\xa8\xd9\x84\xd9\x88\xd9\x83",
                  "\xd8\xad\xd8\xb3\xd9\x86\xd8\xa7",
                  "\xd8\xa5\xd9\x84\xd8\xba\xd8\xa7\xd8\xa1",
              }));
    EXPECT_EQ(Texts(records[2]),
              (std::vector<std::string>{
                  "\xe6\x96\x87\xe4\xbb\xb6\xe5\xae\x89\xe5\x85\xa8",
                  "\xe8\xa6\x81\xe8\xae\xbf\xe9\x97\xae\xe6\x82\xa8\xe7\x9a\x84\xe6\x9c\xac\xe5\x9c\xb0"
                  "\xe6\x96\x87\xe4\xbb\xb6\xef\xbc\x9a",
                  "https://a.example",
                  "\xe5\x85\x81\xe8\xae\xb8\xe4\xb8\x80\xe6\xac\xa1",
                  "\xe6\x80\xbb\xe6\x98\xaf\xe5\x85\x81\xe8\xae\xb8",
                  "\xe9\x98\xbb\xe6\xad\xa2\xe4\xb8\x80\xe6\xac\xa1",
                  "\xe5\xa7\x8b\xe7\xbb\x88\xe9\x98\xbb\xe6\xad\xa2",
                  "\xe7\xa1\xae\xe5\xae\x9a",
                  "\xe5\x8f\x96\xe6\xb6\x88",
              }));
    EXPECT_EQ(records[3]["ok"].asString(), "DE ACUERDO");
}

TEST(SecurityPrompt, UITextPicksTheDevicesTexts) {
    struct Case {
        int language;
        int type;
        const char* title;
        const char* question;
    } cases[] = {
        {0, 1, "Scanner Security", "wants to use your scanner:"},
        {0, 2, "File Security", "wants to access your local file:"},
        {0, 3, "Camera Security", "wants to use your camera:"},
        {0, 0, "File Security", "wants to access your local file:"},
        {6, 1, "Security Scanner", "Vuole utilizzare lo scanner:"},
        {-1, 3, "Camera Security", "wants to use your camera:"},
        {100, 1, "Scanner Security", "wants to use your scanner:"},
    };
    for (const Case& c : cases) {
        const char* label = nullptr;
        const char* title = nullptr;
        const char* question = nullptr;
        GetUIText(c.language, c.type, &label, &title, &question);
        EXPECT_STREQ(title, c.title) << c.language << "/" << c.type;
        EXPECT_STREQ(question, c.question) << c.language << "/" << c.type;
    }
    GetUIText(5, 1, nullptr, nullptr, nullptr);  // every output may be left out
    EXPECT_STREQ(SecurityLanguage::german_str[SecurityLanguage::TEXT_BLOCK_ONCE], "Block einma");
}

TEST(SecurityPrompt, TheWindowRunsOnTheMainThread) {
    ScriptedResponder responder("prompt_thread", {"choose\t1"});
    struct Heard {
        int answer = -1;
        bool onMain = false;
    } heard;
    kv::runloop::RunWhileMainThreadPumps([&] {
        ASSERT_FALSE(kv::runloop::IsMainThread());
        ShowDialog(nullptr, nullptr, "https://a.example", SECURITY_AUTH_SCANNER, SECURITY_LANG_ENGLISH, &heard,
                   [](void* context, int answer) {
                       Heard* h = static_cast<Heard*>(context);
                       h->answer = answer;
                       h->onMain = kv::runloop::IsMainThread();
                   });
        // ShowDialog returns only once the window has answered
        EXPECT_EQ(heard.answer, SECURITY_AUTH_ALWAYS_ALLOW);
    });
    EXPECT_TRUE(heard.onMain);
    ASSERT_EQ(responder.Records().size(), 1u);
    EXPECT_EQ(responder.Records()[0]["timeLimit"].asInt(), kDefaultSecurityDialogTimeout);
}

TEST(SecurityPrompt, RequestPayloads) {
    std::vector<uint8_t> bytes = RequestBytes("https://a.example", 3, 8);
    ASSERT_EQ(bytes.size(), 4u + 17u + 8u);
    SSecurityRequest request;
    ASSERT_TRUE(ReadSecurityRequest(bytes.data(), static_cast<uint32_t>(bytes.size()), request));
    EXPECT_EQ(request.site, "https://a.example");
    EXPECT_EQ(request.type, 3);
    EXPECT_EQ(request.language, 8);

    std::vector<uint8_t> empty = RequestBytes("", 1, 0);
    ASSERT_TRUE(ReadSecurityRequest(empty.data(), static_cast<uint32_t>(empty.size()), request));
    EXPECT_EQ(request.site, "");

    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_FALSE(ReadSecurityRequest(bytes.data(), static_cast<uint32_t>(cut), request)) << cut;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(ReadSecurityRequest(longer.data(), static_cast<uint32_t>(longer.size()), request));
    std::vector<uint8_t> negative = bytes;
    int32_t minus = -1;
    std::memcpy(negative.data(), &minus, 4);
    EXPECT_FALSE(ReadSecurityRequest(negative.data(), static_cast<uint32_t>(negative.size()), request));
}

TEST(SecurityPrompt, ARequestThatDoesNotReadIsAnsweredWithoutAWindow) {
    ScriptedResponder responder("prompt_bad", {"choose\t1", "choose\t3"});
    int answer = -1;
    auto hear = [](void* context, int result) { *static_cast<int*>(context) = result; };
    std::vector<uint8_t> bytes = RequestBytes("https://a.example", 3, 0);
    ShowSecurityDialog(bytes.data(), static_cast<uint32_t>(bytes.size() - 1), &answer, hear);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(responder.Records().size(), 0u);
    ShowSecurityDialog(bytes.data(), static_cast<uint32_t>(bytes.size()), &answer, hear);
    EXPECT_EQ(answer, SECURITY_AUTH_ALWAYS_ALLOW);
    ASSERT_EQ(responder.Records().size(), 1u);
    EXPECT_EQ(responder.Records()[0]["title"].asString(), "Camera Security");
}

TEST(SecurityPrompt, TheTimeLimitComesFromTheConfiguration) {
    std::string work = StoreFolder("prompt_config");
    ScopedEnvironment env;
    env.Set("KOVRANE_WORK_FOLDER", work);
    ASSERT_TRUE(InitProgramInfo());
    struct Case {
        const char* value;
        int seconds;
    } cases[] = {{"45", 45}, {"0", 300}, {"-5", 300}, {"ten", 300}, {"", 300}, {"12x", 300}};
    for (const Case& c : cases) {
        WriteBytes(work + "/KSConfiguration.ini", std::string("[KS]\nSecurityDialogTimeout=") + c.value + "\n");
        EXPECT_EQ(GetSecurityDialogTimeout(), c.seconds) << c.value;
    }
}
