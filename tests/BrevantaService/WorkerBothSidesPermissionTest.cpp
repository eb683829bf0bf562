// The permission prompt through a real worker: the store of the test process asks through the
// client, the client sends the question to its worker, the worker's window is answered by the
// scripted responder, and the answer comes back over the socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "KovraneScanning/SecurityTestSupport.h"
#include "tests/BrevantaService/WorkerBothSidesSupport.h"

namespace {

using namespace kvtest;

const std::string kSiteA = "https://a.example";

class WorkerBothSidesPermission : public StoreTest {
protected:
    WorkerBothSidesPermission() : StoreTest("store_") {}
    static void SetUpTestSuite() { BothSidesFolders(); }
    void SetUp() override {
        // The responder is set up before the client starts its worker, which inherits it.
        StoreTest::SetUp();
        client_ = std::make_unique<CRecordingClient>();
    }
    void TearDown() override { client_.reset(); }

    EnumSecurityAuthResult Ask(CLocalSecurityAuth& store, const std::string& user, const std::string& url,
                               const std::string& session, EnumSecurityAuthType type,
                               EnumSecurityLang language = SECURITY_LANG_ENGLISH) {
        return store.AuthenticateRequest(language, user, url, session, type, client_.get(),
                                         &CTwainClient::AuthenticateRequest_Callback);
    }
    // A worker of the client answered: the windows were the worker's, not this process's.
    void ExpectTheWorkerAsked() { EXPECT_NE(WorkerOf(*client_, 0), 0); }

    std::unique_ptr<CRecordingClient> client_;
};

TEST_F(WorkerBothSidesPermission, AllowOnceIsKeptForTheSessionAndACancelAsksAgain) {
    // Rows from 0: Allow Once, Always Allow, Block Once, Always Block.
    responder_->SetAnswers({"choose\t0", "cancel", "choose\t2", "choose\t0"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA + "/page", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    ExpectTheWorkerAsked();
    EXPECT_EQ(Ask(store, "alice", kSiteA + "/other", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Windows(), 1u);
    // A new session is asked; the cancel is no answer, and the next request asks again.
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s2", SECURITY_AUTH_SCANNER), SECURITY_AUTH_NONE);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s2", SECURITY_AUTH_SCANNER), SECURITY_AUTH_BLOCK_ONCE);
    EXPECT_EQ(Windows(), 3u);
    // One-time answers never reach the file.
    EXPECT_FALSE(std::filesystem::exists(path_));
    // Another site that names the same session is asked.
    EXPECT_EQ(Ask(store, "alice", "https://other.example", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Windows(), 4u);
    std::vector<Json::Value> records = responder_->Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["texts"][1].asString(), kSiteA);
    EXPECT_EQ(records[3]["texts"][1].asString(), "https://other.example");
}

TEST_F(WorkerBothSidesPermission, AlwaysBlockIsStoredAndALaterServiceKnowsIt) {
    responder_->SetAnswers({"choose\t3", "choose\t1"});
    {
        CLocalSecurityAuth store(path_);
        EXPECT_EQ(Ask(store, "alice", kSiteA + "/x", "s1", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_BLOCK);
    }
    // Read by the independent witness: file, scanner, camera.
    Json::Value expected = ParseJson(R"({"alice": {"https://a.example": [0, 0, 4]}})");
    EXPECT_EQ(DumpStore(path_), expected);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A later service (a new store, a new client with a worker of its own) knows it without a
    // window; another user is asked.
    client_ = std::make_unique<CRecordingClient>();
    CLocalSecurityAuth later(path_);
    EXPECT_EQ(Ask(later, "alice", kSiteA + "/y", "s9", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(Windows(), 1u);
    EXPECT_EQ(Ask(later, "bob", kSiteA, "s10", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Windows(), 2u);
    expected["bob"]["https://a.example"] = ParseJson("[0, 0, 2]");
    EXPECT_EQ(DumpStore(path_), expected);
}

TEST_F(WorkerBothSidesPermission, AStoreWrittenBeforeAnswersWithoutAWindow) {
    ASSERT_TRUE(WriteStore(path_, R"({"users": {"alice": {"https://a.example": [2, 4, 0]}}})"));
    responder_->SetAnswers({"choose\t0"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_LOCAL_FILE), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(Windows(), 0u);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Windows(), 1u);
    // After every answer is removed the file is gone and the next request asks.
    store.RemoveAllAuthorizations();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_LOCAL_FILE), SECURITY_AUTH_NONE);
    EXPECT_EQ(Windows(), 2u);
}

TEST_F(WorkerBothSidesPermission, APageWithoutASiteIsAskedEveryTime) {
    responder_->SetAnswers({"choose\t1", "choose\t1"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", "null", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Ask(store, "alice", "null", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
    std::vector<Json::Value> records = responder_->Records();
    ASSERT_EQ(records.size(), 2u);
    for (const Json::Value& r : records) EXPECT_EQ(r["texts"][1].asString(), "This Page");
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(WorkerBothSidesPermission, TheWindowsTextsCrossTheSocketByteForByte) {
    responder_->SetAnswers({"cancel", "cancel", "cancel"});
    CLocalSecurityAuth store(path_);
    const std::string site = "https://b\xc3\xbc" "cher.example/<&>";
    struct SCase {
        int language;
        EnumSecurityAuthType type;
    } cases[] = {{9, SECURITY_AUTH_SCANNER}, {SECURITY_LANG_ARABIC, SECURITY_AUTH_CAMERA},
                 {SECURITY_LANG_CHINESE, SECURITY_AUTH_LOCAL_FILE}};
    for (const SCase& c : cases)
        EXPECT_EQ(Ask(store, "alice", site, "s1", c.type, static_cast<EnumSecurityLang>(c.language)), SECURITY_AUTH_NONE);
    std::vector<Json::Value> records = responder_->Records();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const char* label = nullptr;
        const char* title = nullptr;
        const char* question = nullptr;
        GetUIText(cases[i].language, cases[i].type, &label, &title, &question);
        const char* const* texts = SecurityLanguage::TextsOf(cases[i].language);
        EXPECT_EQ(records[i]["title"].asString(), title);
        EXPECT_EQ(records[i]["texts"][0].asString(), question);
        // The site as the store names it (scheme and host), in its ASCII form.
        EXPECT_EQ(records[i]["texts"][1].asString(), "https://xn--bcher-kva.example");
        ASSERT_EQ(records[i]["rows"].size(), 4u);
        EXPECT_EQ(records[i]["rows"][0].asString(), texts[SecurityLanguage::TEXT_ALLOW_ONCE]);
        EXPECT_EQ(records[i]["rows"][3].asString(), texts[SecurityLanguage::TEXT_ALWAYS_BLOCK]);
    }
    EXPECT_EQ(records[0]["title"].asString(), "Scanner Security");
    EXPECT_EQ(records[0]["ok"].asString(), "OK");
}

}  // namespace
