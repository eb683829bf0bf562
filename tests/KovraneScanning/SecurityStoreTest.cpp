#include "KovraneScanning/SecurityTestSupport.h"

#include "BrevantaService/KSConfig.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace kvtest;

namespace {

constexpr EnumSecurityLang kEnglish = SECURITY_LANG_ENGLISH;
const std::string kSiteA = "https://a.example";

class SecurityStore : public StoreTest {
protected:
    EnumSecurityAuthResult Ask(CLocalSecurityAuth& store, const std::string& user, const std::string& url,
                               const std::string& session, EnumSecurityAuthType type) {
        return store.AuthenticateRequest(kEnglish, user, url, session, type, nullptr, AskThroughWindow);
    }
};

} // namespace

TEST(SecurityServerName, Table) {
    struct Case {
        const char* url;
        const char* site;
    } cases[] = {
        {"HTTPS://A.Example:8443/x?y", "https://a.example:8443"},
        {"https://a.example:8443/another/path.html", "https://a.example:8443"},
        {"http://Host.Example", "http://host.example"},
        {"file:///Users/A/x.html", "file:///Users/A/x.html"},
        {"null", "null"},
        {"", ""},
        {"https://b\xc3\xbc" "cher.example/shop", "https://xn--bcher-kva.example"},
        {"https://a..b/", ""},  // a host that has no ASCII form
    };
    for (const Case& c : cases) EXPECT_EQ(CLocalSecurityAuth::GetServerName(c.url), c.site) << c.url;
}

TEST_F(SecurityStore, AllowOnceIsKeptForTheSessionOnly) {
    responder_->SetAnswers({"choose\t0", "cancel"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA + "/page", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Ask(store, "alice", kSiteA + "/other", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Windows(), 1u);
    // another device of the same session, and a new session, are asked
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s2", SECURITY_AUTH_SCANNER), SECURITY_AUTH_NONE);
    EXPECT_EQ(Windows(), 2u);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SecurityStore, AlwaysBlockIsStoredPerUserAndSite) {
    responder_->SetAnswers({"choose\t3", "choose\t1"});
    {
        CLocalSecurityAuth store(path_);
        EXPECT_EQ(Ask(store, "alice", kSiteA + "/x", "s1", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_BLOCK);
    }
    Json::Value expected = ParseJson(R"({"alice": {"https://a.example": [0, 0, 4]}})");
    EXPECT_EQ(DumpStore(path_), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // a later process of the same user and site knows it; another user is asked
    CLocalSecurityAuth later(path_);
    EXPECT_EQ(Ask(later, "alice", kSiteA + "/y", "s9", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(Windows(), 1u);
    EXPECT_EQ(Ask(later, "bob", kSiteA, "s10", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Windows(), 2u);
    expected["bob"]["https://a.example"] = ParseJson("[0, 0, 2]");
    EXPECT_EQ(DumpStore(path_), expected);
}

TEST_F(SecurityStore, ACancelIsNoAnswerAndAsksAgain) {
    responder_->SetAnswers({"cancel", "choose", "choose\t2"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_LOCAL_FILE), SECURITY_AUTH_NONE);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_LOCAL_FILE), SECURITY_AUTH_NONE);  // OK, no row
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_LOCAL_FILE), SECURITY_AUTH_BLOCK_ONCE);
    EXPECT_EQ(Windows(), 3u);
}

TEST_F(SecurityStore, AnotherSiteNamingTheSameSessionIsAsked) {
    responder_->SetAnswers({"choose\t0", "choose\t2", "choose\t0"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "shared", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Ask(store, "alice", "https://evil.example", "shared", SECURITY_AUTH_SCANNER), SECURITY_AUTH_BLOCK_ONCE);
    EXPECT_EQ(Windows(), 2u);
    // the session now belongs to the other site: the first one's answer did not carry over,
    // nor does the other's come back
    EXPECT_EQ(store.FindAuthentication("alice", "https://evil.example", "shared", SECURITY_AUTH_SCANNER),
              SECURITY_AUTH_BLOCK_ONCE);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "shared", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Windows(), 3u);
    EXPECT_EQ(store.FindAuthentication("alice", "https://evil.example", "shared", SECURITY_AUTH_SCANNER),
              SECURITY_AUTH_NONE);
}

TEST_F(SecurityStore, PagesWithoutASiteAreAskedEveryTime) {
    responder_->SetAnswers({"choose\t1", "choose\t0", "choose\t3", "choose\t1"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", "null", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Ask(store, "alice", "NULL", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALLOW_ONCE);
    EXPECT_EQ(Ask(store, "alice", "", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(Ask(store, "alice", "null", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
    std::vector<Json::Value> records = responder_->Records();
    ASSERT_EQ(records.size(), 4u);
    for (const Json::Value& r : records) EXPECT_EQ(r["texts"][1].asString(), "This Page");
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(store.FindAuthentication("alice", "null", "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_NONE);
}

TEST_F(SecurityStore, AnswersOutsideTheRangeAreNoAnswer) {
    struct Asked {
        int calls = 0;
        int answer = 0;
    };
    auto ask = [](void* context, const char*, EnumSecurityAuthType, EnumSecurityLang) {
        Asked* a = static_cast<Asked*>(context);
        ++a->calls;
        return a->answer;
    };
    CLocalSecurityAuth store(path_);
    for (int bad : {-1, 5, 1000}) {
        Asked asked{0, bad};
        EXPECT_EQ(store.AuthenticateRequest(kEnglish, "alice", kSiteA, "s1", SECURITY_AUTH_CAMERA, &asked, ask),
                  SECURITY_AUTH_NONE);
        EXPECT_EQ(store.AuthenticateRequest(kEnglish, "alice", kSiteA, "s1", SECURITY_AUTH_CAMERA, &asked, ask),
                  SECURITY_AUTH_NONE);
        EXPECT_EQ(asked.calls, 2) << bad;
    }
    // a type outside 1 to 3 is never asked
    Asked asked{0, SECURITY_AUTH_ALWAYS_ALLOW};
    EXPECT_EQ(store.AuthenticateRequest(kEnglish, "alice", kSiteA, "s1", static_cast<EnumSecurityAuthType>(4),
                                        &asked, ask),
              SECURITY_AUTH_NONE);
    EXPECT_EQ(asked.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SecurityStore, RemovingEveryAnswerDeletesTheFile) {
    responder_->SetAnswers({"choose\t1", "choose\t0", "cancel", "cancel"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_ALLOW);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALLOW_ONCE);
    ASSERT_TRUE(std::filesystem::exists(path_));
    store.RemoveAllAuthorizations();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_SCANNER), SECURITY_AUTH_NONE);
    EXPECT_EQ(Ask(store, "alice", kSiteA, "s1", SECURITY_AUTH_CAMERA), SECURITY_AUTH_NONE);
    EXPECT_EQ(Windows(), 4u);
}

TEST_F(SecurityStore, TheFileLayoutAgainstPython) {
    // file, scanner, camera on disk; one-time answers and sites without a name read as none
    ASSERT_TRUE(WriteStore(path_, R"({"users": {"alice": {
        "https://a.example": [2, 4, 0],
        "https://none.example": [0, 0, 0],
        "https://once.example": [1, 1, 1],
        "https://mixed.example": [1, 3, 2],
        "null": [2, 2, 2]}}})"));
    CLocalSecurityAuth store(path_);
    struct Case {
        const char* site;
        EnumSecurityAuthType type;
        EnumSecurityAuthResult answer;
    } cases[] = {
        {"https://a.example", SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_ALWAYS_ALLOW},
        {"https://a.example", SECURITY_AUTH_SCANNER, SECURITY_AUTH_ALWAYS_BLOCK},
        {"https://a.example", SECURITY_AUTH_CAMERA, SECURITY_AUTH_NONE},
        {"https://once.example", SECURITY_AUTH_SCANNER, SECURITY_AUTH_NONE},
        {"https://mixed.example", SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_NONE},
        {"https://mixed.example", SECURITY_AUTH_SCANNER, SECURITY_AUTH_NONE},
        {"https://mixed.example", SECURITY_AUTH_CAMERA, SECURITY_AUTH_ALWAYS_ALLOW},
        {"null", SECURITY_AUTH_SCANNER, SECURITY_AUTH_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store.FindAuthentication("alice", c.site, "s", c.type), c.answer) << c.site << " " << c.type;
    }

    responder_->SetAnswers({"choose\t3"});
    EXPECT_EQ(Ask(store, "bob", "https://e.example/", "s", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(DumpStore(path_), ParseJson(R"({
        "alice": {"https://a.example": [2, 4, 0], "https://mixed.example": [0, 0, 2]},
        "bob": {"https://e.example": [0, 0, 4]}})"));
    // no working file is left beside the store
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST(SecurityToSave, KeepsSitesWithAStandingAnswer) {
    CLocalSecurityAuth::SiteMap sites;
    sites["none"] = {0, 0, 0};
    sites["once"] = {1, 1, 1};
    sites["some"] = {1, 2, 0};
    sites["block"] = {0, 0, 4};
    CLocalSecurityAuth::SiteMap kept = CLocalSecurityAuth::GetSecurityToSave(sites);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept["some"].scanner, 0u);
    EXPECT_EQ(kept["some"].file, 2u);
    EXPECT_EQ(kept["block"].camera, 4u);
}

TEST_F(SecurityStore, AFailedSaveLeavesTheOldFileWhole) {
    ASSERT_TRUE(WriteStore(path_, R"({"users": {"alice": {"https://a.example": [2, 4, 0]}}})"));
    std::vector<uint8_t> before = ReadBytes(path_);
    responder_->SetAnswers({"choose\t1", "choose\t1"});

    // A file size limit stops the write part way, even for root; in a child, so that the
    // limit stays there.
    pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CLocalSecurityAuth store(path_);
        EnumSecurityAuthResult answer = Ask(store, "bob", kSiteA, "s", SECURITY_AUTH_CAMERA);
        // the answer still holds for the running request
        ::_exit(answer == SECURITY_AUTH_ALWAYS_ALLOW ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBytes(path_), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator{}), 1);

    if (::geteuid() == 0) return;  // root writes into a read-only folder anyway
    ::chmod(folder_.c_str(), 0500);
    {
        CLocalSecurityAuth store(path_);
        EXPECT_EQ(Ask(store, "bob", kSiteA, "s", SECURITY_AUTH_CAMERA), SECURITY_AUTH_ALWAYS_ALLOW);
    }
    ::chmod(folder_.c_str(), 0700);
    EXPECT_EQ(ReadBytes(path_), before);
}

TEST_F(SecurityStore, DamagedStoresHoldNoAnswers) {
    ASSERT_TRUE(WriteStore(path_, R"({"users": {"alice": {"https://a.example": [2, 4, 2], "https://b.example": [4, 4, 4]},
                                                "bob": {"https://a.example": [2, 2, 2]}}})"));
    const std::vector<uint8_t> valid = ReadBytes(path_);
    auto noAnswers = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        WriteBytes(path_, bytes);
        CLocalSecurityAuth store(path_);
        for (const char* user : {"alice", "bob"}) {
            for (const char* site : {"https://a.example", "https://b.example"}) {
                for (EnumSecurityAuthType type : {SECURITY_AUTH_SCANNER, SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_CAMERA}) {
                    EXPECT_EQ(store.FindAuthentication(user, site, "s", type), SECURITY_AUTH_NONE) << what;
                }
            }
        }
        // read, not repaired
        EXPECT_EQ(ReadBytes(path_), bytes) << what;
    };
    for (size_t cut = 0; cut < valid.size(); ++cut) {
        noAnswers(std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<long>(cut)), "cut at " + std::to_string(cut));
    }
    auto patched = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> bytes = valid;
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return bytes;
    };
    // offsets: 0 users, 4 the first user's name length, 13 its site count, 17 the first site's name length
    noAnswers(patched(0, 0xFFFFFFFFu), "huge user count");
    noAnswers(patched(0, 3), "one user too many");
    noAnswers(patched(4, 0x80000000u), "negative name length");
    noAnswers(patched(4, 0x7FFFFFFFu), "name longer than the file");
    noAnswers(patched(13, 0x10000000u), "huge site count");
    noAnswers(patched(17, static_cast<uint32_t>(-1)), "negative site name length");
    std::vector<uint8_t> longer = valid;
    longer.push_back(0);
    noAnswers(longer, "a byte after the last user");

    // the next save replaces the damaged store with a whole one
    responder_->SetAnswers({"choose\t3"});
    CLocalSecurityAuth store(path_);
    EXPECT_EQ(Ask(store, "carol", kSiteA, "s", SECURITY_AUTH_SCANNER), SECURITY_AUTH_ALWAYS_BLOCK);
    EXPECT_EQ(DumpStore(path_), ParseJson(R"({"carol": {"https://a.example": [0, 4, 0]}})"));
}

TEST(SecurityInstance, LivesInTheWorkFolder) {
    std::string work = StoreFolder("instance_work");
    ScopedEnvironment env;
    env.Set("KOVRANE_WORK_FOLDER", work);
    ASSERT_TRUE(InitProgramInfo());
    CLocalSecurityAuth* store = CLocalSecurityAuth::GetInstance();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store, CLocalSecurityAuth::GetInstance());
    EXPECT_EQ(std::filesystem::path(store->Path()), std::filesystem::path(work) / "brevanta.exception");
}
