#include "KovraneScanning/LocalSecurityAuth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/AtomicFile.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/ProcessUser.h"
#include "Pub/ReaderWriterLock.h"
#include "Pub/WinTypes.h"

CReaderWriterLock g_lockSecurityAuth;

namespace {

using CWriteLock = CAutoWriteLockT<CReaderWriterLock>;

CLocalSecurityAuth* g_pLocalSecurityAuth = nullptr;

// The framed size of the smallest user (empty name, no sites) and site (empty name) records.
constexpr uint64_t kMinUserBytes = 4 + 4;
constexpr uint64_t kMinSiteBytes = 4 + 3 * 4;
// A store the stream cannot hold is no store of answers.
constexpr uint64_t kMaxStoreBytes = 0x7FFFFFFF;

std::string Lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Pages that name no site of their own ("null" origins, pages without an address) share the
// name, so an answer kept for one would hold for all: they are asked every time.
bool IsUnnamedSite(const std::string& site) { return site.empty() || Lower(site) == "null"; }

bool IsValidType(EnumSecurityAuthType type) { return type >= SECURITY_AUTH_SCANNER && type <= SECURITY_AUTH_CAMERA; }

// Anything else (an error record carries -1) is no answer.
bool IsAnswer(int result) { return result >= SECURITY_AUTH_NONE && result <= SECURITY_AUTH_ALWAYS_BLOCK; }

uint32_t* AnswerOf(SSecurityInfo& info, EnumSecurityAuthType type) {
    switch (type) {
    case SECURITY_AUTH_SCANNER: return &info.scanner;
    case SECURITY_AUTH_LOCAL_FILE: return &info.file;
    case SECURITY_AUTH_CAMERA: return &info.camera;
    }
    return nullptr;
}

// Only standing answers outlive a session; whatever else a file holds counts as none.
uint32_t StandingAnswer(uint32_t value) {
    return value == SECURITY_AUTH_ALWAYS_ALLOW || value == SECURITY_AUTH_ALWAYS_BLOCK ? value : 0;
}

uint64_t BytesLeft(const CMemBuffer& in) {
    return in.GetLength() > in.GetPosition() ? in.GetLength() - in.GetPosition() : 0;
}

bool ReadU32(CMemBuffer& in, uint32_t& value) { return in.Read(&value, sizeof value) == sizeof value; }

bool ReadText(CMemBuffer& in, std::string& text) {
    int32_t length = 0;
    if (in.Read(&length, sizeof length) != sizeof length) return false;
    if (length < 0 || static_cast<uint64_t>(length) > BytesLeft(in)) return false;
    text.assign(static_cast<size_t>(length), '\0');
    unsigned count = static_cast<unsigned>(length);
    return count == 0 || in.Read(text.data(), count) == count;
}

// Every count and length is checked against the bytes left before anything is made for it.
bool ParseStore(CMemBuffer& in, std::map<std::string, CLocalSecurityAuth::SiteMap>& users) {
    uint32_t userCount = 0;
    if (!ReadU32(in, userCount)) return false;
    if (userCount > BytesLeft(in) / kMinUserBytes) return false;
    for (uint32_t u = 0; u < userCount; ++u) {
        std::string user;
        uint32_t siteCount = 0;
        if (!ReadText(in, user) || !ReadU32(in, siteCount)) return false;
        if (siteCount > BytesLeft(in) / kMinSiteBytes) return false;
        CLocalSecurityAuth::SiteMap sites;
        for (uint32_t s = 0; s < siteCount; ++s) {
            std::string site;
            SSecurityInfo info;
            if (!ReadText(in, site) || !ReadU32(in, info.file) || !ReadU32(in, info.scanner) ||
                !ReadU32(in, info.camera)) {
                return false;
            }
            if (IsUnnamedSite(site)) continue;
            info.file = StandingAnswer(info.file);
            info.scanner = StandingAnswer(info.scanner);
            info.camera = StandingAnswer(info.camera);
            sites[site] = info;
        }
        users[user] = std::move(sites);
    }
    return BytesLeft(in) == 0;
}

bool WriteU32(CMemBuffer& out, uint32_t value) { return out.Write(&value, sizeof value) == sizeof value; }

} // namespace

CLocalSecurityAuth* CLocalSecurityAuth::GetInstance() {
    CWriteLock lock(&g_lockSecurityAuth);
    if (g_pLocalSecurityAuth == nullptr) g_pLocalSecurityAuth = new CLocalSecurityAuth(GetSecurityExceptionFile());
    return g_pLocalSecurityAuth;
}

CLocalSecurityAuth::CLocalSecurityAuth(const std::string& path) : m_strPath(path) { ReadAll(); }

EnumSecurityAuthResult CLocalSecurityAuth::AuthenticateRequest(EnumSecurityLang language, const std::string& user,
                                                               const std::string& url, const std::string& session,
                                                               EnumSecurityAuthType type, void* context,
                                                               AskCallback ask) {
    // Held for the whole question: questions of the clients of this process come one after
    // the other, and the window's time limit bounds how long one may take.
    CWriteLock lock(&g_lockSecurityAuth);
    std::string site = GetServerName(url);
    ReadAll();
    EnumSecurityAuthResult answer = FindAuthentication(user, site, session, type);
    if (answer != SECURITY_AUTH_NONE || !IsValidType(type)) return answer;

    std::string siteText = Lower(site) == "null" ? std::string() : site;
    int asked = ask ? ask(context, siteText.c_str(), type, language) : SECURITY_AUTH_NONE;
    if (!IsAnswer(asked)) asked = SECURITY_AUTH_NONE;
    SaveSecurityAuthResult(user, site, session, type, asked);
    return static_cast<EnumSecurityAuthResult>(asked);
}

EnumSecurityAuthResult CLocalSecurityAuth::FindAuthentication(const std::string& user, const std::string& site,
                                                              const std::string& session,
                                                              EnumSecurityAuthType type) {
    CWriteLock lock(&g_lockSecurityAuth);
    if (!IsValidType(type) || IsUnnamedSite(site)) return SECURITY_AUTH_NONE;
    auto userIt = m_mapUserSecurity.find(user);
    if (userIt != m_mapUserSecurity.end()) {
        auto siteIt = userIt->second.find(site);
        if (siteIt != userIt->second.end()) {
            uint32_t standing = *AnswerOf(siteIt->second, type);
            if (standing != 0) return static_cast<EnumSecurityAuthResult>(standing);
        }
    }
    // A one-time answer holds only for the site it was given to: the page picks the session's
    // name, so another site could name the same session.
    auto sessionSite = m_mapSessionSite.find(session);
    auto sessionIt = m_mapSessionSecurity.find(session);
    if (sessionSite == m_mapSessionSite.end() || sessionSite->second != site ||
        sessionIt == m_mapSessionSecurity.end()) {
        return SECURITY_AUTH_NONE;
    }
    return static_cast<EnumSecurityAuthResult>(*AnswerOf(sessionIt->second, type));
}

void CLocalSecurityAuth::SaveSecurityAuthResult(const std::string& user, const std::string& site,
                                                const std::string& session, EnumSecurityAuthType type,
                                                int result) {
    CWriteLock lock(&g_lockSecurityAuth);
    if (!IsValidType(type) || !IsAnswer(result) || result == SECURITY_AUTH_NONE || IsUnnamedSite(site)) return;
    if (result == SECURITY_AUTH_ALLOW_ONCE || result == SECURITY_AUTH_BLOCK_ONCE) {
        auto sessionSite = m_mapSessionSite.find(session);
        if (sessionSite == m_mapSessionSite.end() || sessionSite->second != site) {
            // the session's earlier answers were for another site and must not carry over
            m_mapSessionSecurity[session] = SSecurityInfo{};
            m_mapSessionSite[session] = site;
        }
        *AnswerOf(m_mapSessionSecurity[session], type) = static_cast<uint32_t>(result);
        return;
    }
    *AnswerOf(m_mapUserSecurity[user][site], type) = static_cast<uint32_t>(result);
    SaveAll();
}

std::string CLocalSecurityAuth::GetServerName(const std::string& url) {
    if (url.empty()) return url;
    std::string lower = Lower(url);
    if (lower.find("http://") == std::string::npos && lower.find("https://") == std::string::npos) return url;
    // Scheme, host and port of the lower-case copy; only the host is turned into its ASCII
    // labels (converting the whole text would make "https://" part of the first label).
    return GetFullDomain(lower);
}

void CLocalSecurityAuth::ReadAll() {
    CWriteLock lock(&g_lockSecurityAuth);
    m_mapUserSecurity.clear();
    FILE* file = std::fopen(m_strPath.c_str(), "rb");
    if (file == nullptr) return;
    struct stat st {};
    std::vector<unsigned char> bytes;
    bool readable = ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uint64_t>(st.st_size) <= kMaxStoreBytes;
    if (readable) {
        bytes.resize(static_cast<size_t>(st.st_size));
        readable = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);

    std::map<std::string, SiteMap> users;
    bool parsed = false;
    if (readable && !bytes.empty()) {
        CMemBuffer in(bytes.data(), static_cast<unsigned>(bytes.size()), FALSE, 0);
        parsed = ParseStore(in, users);
    }
    if (!parsed) {
        // Left as it is until the next save replaces it: nothing in it can be trusted.
        LogErr("The permission store %s is damaged; none of its answers is used.", m_strPath.c_str());
        return;
    }
    m_mapUserSecurity = std::move(users);
}

CLocalSecurityAuth::SiteMap CLocalSecurityAuth::GetSecurityToSave(const SiteMap& sites) {
    SiteMap kept;
    for (const auto& [site, info] : sites) {
        bool allNone = info.scanner == 0 && info.file == 0 && info.camera == 0;
        bool allOnce = info.scanner == SECURITY_AUTH_ALLOW_ONCE && info.file == SECURITY_AUTH_ALLOW_ONCE &&
                       info.camera == SECURITY_AUTH_ALLOW_ONCE;
        if (allNone || allOnce) continue;
        SSecurityInfo written = info;
        for (uint32_t* answer : {&written.scanner, &written.file, &written.camera}) {
            if (*answer == SECURITY_AUTH_ALLOW_ONCE) *answer = 0;
        }
        kept[site] = written;
    }
    return kept;
}

bool CLocalSecurityAuth::SaveAll() {
    CWriteLock lock(&g_lockSecurityAuth);
    CMemBuffer out(0x1000);
    bool built = WriteU32(out, static_cast<uint32_t>(m_mapUserSecurity.size()));
    for (const auto& [user, sites] : m_mapUserSecurity) {
        SiteMap kept = GetSecurityToSave(sites);
        built = built && out.WriteString(user.c_str(), static_cast<int>(user.size())) &&
                WriteU32(out, static_cast<uint32_t>(kept.size()));
        for (const auto& [site, info] : kept) {
            built = built && out.WriteString(site.c_str(), static_cast<int>(site.size())) &&
                    WriteU32(out, info.file) && WriteU32(out, info.scanner) && WriteU32(out, info.camera);
        }
    }
    if (!built) {
        LogErr("The permission store %s could not be built in memory.", m_strPath.c_str());
        return false;
    }
    size_t length = static_cast<size_t>(out.GetLength());
    unsigned char* data = out.Detach();

    // Written whole beside the store and renamed over it: a failure at any point leaves the
    // older store as it was, never a store cut short.
    CAtomicFile file;
    if (!file.Create(m_strPath.c_str(), ".saving")) {
        GlobalFree(data);
        LogErr("Failed to open file %s.", m_strPath.c_str());
        return false;
    }
    bool written = ::fchmod(::fileno(file.Stream()), 0600) == 0 &&
                   (length == 0 || std::fwrite(data, 1, length, file.Stream()) == length);
    GlobalFree(data);
    if (!written) {
        file.Discard();
        LogErr("Failed to write file %s.", m_strPath.c_str());
        return false;
    }
    if (!file.Commit()) {
        LogErr("Failed to write file %s.", m_strPath.c_str());
        return false;
    }
    return true;
}

namespace {
std::atomic<unsigned> g_nRemovals{0};
}  // namespace

void CLocalSecurityAuth::RemoveAllAuthorizations() {
    CWriteLock lock(&g_lockSecurityAuth);
    m_mapUserSecurity.clear();
    m_mapSessionSecurity.clear();
    m_mapSessionSite.clear();
    if (::unlink(m_strPath.c_str()) != 0 && errno != ENOENT) {
        LogErr("Failed to delete file %s.", m_strPath.c_str());
    }
    ++g_nRemovals;
}

unsigned CLocalSecurityAuth::RemovalCount() { return g_nRemovals.load(); }
