// The permission store's file as the store reads it when it is made and again before each
// question. The first byte gives the answer of the user (any number, so that answers out of
// range come too) and whether everything is forgotten at the end, the second the length of
// the page address asked for, which follows; the rest is the file. The file lives in a private
// folder of the run (in memory where the machine has one). What a store saves must
// read back to the same answers, and saving those again must write the same bytes.
#include "fuzz/FuzzTargets.h"
#include "fuzz/RunFolder.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "KovraneScanning/LocalSecurityAuth.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

const std::string& StorePath() {
    static std::string const path = [] {
        std::string const folder = kvfuzz::MakeRunFolder("store");
        Require(!folder.empty());
        return folder + "/brevanta.exception";
    }();
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SAsk {
    int answer;
    int asked;
};

int Answer(void* context, const char*, EnumSecurityAuthType, EnumSecurityLang) {
    auto* ask = static_cast<SAsk*>(context);
    ++ask->asked;
    return ask->answer;
}

// The users of our own seeds and one that no file names.
const char* const kUsers[] = {"kovrane", "alice", ""};
constexpr EnumSecurityAuthType kTypes[] = {SECURITY_AUTH_SCANNER, SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_CAMERA};

}  // namespace

int kvfuzz::FuzzPermissionStore(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t const control = data[0];
    size_t const urlLength = data[1] < size - 2 ? data[1] : size - 2;
    std::string const url(reinterpret_cast<const char*>(data + 2), urlLength);
    const uint8_t* file = data + 2 + urlLength;
    size_t const fileLength = size - 2 - urlLength;

    std::string const& path = StorePath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file), static_cast<std::streamsize>(fileLength));
    }
    {
        CLocalSecurityAuth store(path);
        SAsk ask{static_cast<int>(control >> 1) - 8, 0};
        std::string const site = CLocalSecurityAuth::GetServerName(url);
        for (const char* user : kUsers) {
            for (EnumSecurityAuthType type : kTypes) {
                store.AuthenticateRequest(SECURITY_LANG_ENGLISH, user, url, "session", type, &ask, Answer);
            }
        }
        // An answer once given stands at least for this session: the same questions ask nobody.
        int const askedFirst = ask.asked;
        std::string lowerSite = site;
        for (char& c : lowerSite) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Pages without a name of their own are asked every time.
        bool const named = !site.empty() && lowerSite != "null";
        bool const answerHolds =
            named && ask.answer >= SECURITY_AUTH_ALLOW_ONCE && ask.answer <= SECURITY_AUTH_ALWAYS_BLOCK;
        for (const char* user : kUsers) {
            for (EnumSecurityAuthType type : kTypes) {
                store.AuthenticateRequest(SECURITY_LANG_ENGLISH, user, url, "session", type, &ask, Answer);
            }
        }
        if (answerHolds) Require(ask.asked == askedFirst);

        if (control & 1) {
            store.RemoveAllAuthorizations();
            CLocalSecurityAuth emptied(path);
            for (const char* user : kUsers) {
                for (EnumSecurityAuthType type : kTypes) {
                    Require(emptied.FindAuthentication(user, site, "other", type) == SECURITY_AUTH_NONE);
                }
            }
        } else if (store.SaveAll()) {
            // What was saved reads back to the same standing answers and saves to the same bytes.
            std::string const saved = ReadFile(path);
            CLocalSecurityAuth reread(path);
            for (const char* user : kUsers) {
                for (EnumSecurityAuthType type : kTypes) {
                    Require(reread.FindAuthentication(user, site, "other", type) ==
                            store.FindAuthentication(user, site, "other", type));
                }
            }
            Require(reread.SaveAll());
            Require(ReadFile(path) == saved);
        }
    }
    std::remove(path.c_str());
    return 0;
}

KV_FUZZ_ENTRY(FuzzPermissionStore)
