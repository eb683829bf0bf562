// The permission checks before the scanner, a local file or the camera is used, with the
// client's cached answers and the session name and prompt language they are asked under; and
// the pinning of the client to the site it first came from.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <strings.h>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "Pub/ProcessUser.h"

namespace {

constexpr long kScanRefused = -2133;
constexpr long kFileRefused = -2134;
constexpr long kCaptureRefused = -2135;

// The numbers of the session names that this process makes: seeded once, never repeated.
int NextSessionNumber() {
    static std::atomic<int> counter{std::rand()};
    return ++counter;
}

bool IsAllowed(int answer) { return answer == SECURITY_AUTH_ALLOW_ONCE || answer == SECURITY_AUTH_ALWAYS_ALLOW; }

}  // namespace

// The user who removes every stored answer expects to be asked again, also by a page that is
// still open: its client's cached answers (a standing one included) go with the store's.
void CTwainClient::ForgetAnswersAfterRemoval() {
    const unsigned removals = CLocalSecurityAuth::RemovalCount();
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    if (removals == m_nRemovalsSeen) return;
    m_nRemovalsSeen = removals;
    // A question being asked meanwhile counts for its own request only.
    ++m_nSiteGeneration;
    m_nScanAuthResult = SECURITY_AUTH_NONE;
    m_nFileAuthResult = SECURITY_AUTH_NONE;
    m_nCaptureAuthResult = SECURITY_AUTH_NONE;
}

bool CTwainClient::CheckPermission(std::atomic<int>& cached, EnumSecurityAuthType type, long refusal) {
    ForgetAnswersAfterRemoval();
    int answer = cached.load();
    if (answer == SECURITY_AUTH_NONE) {
        std::lock_guard<std::mutex> asking(m_AuthLock);
        // Another queue may have asked while this one waited.
        answer = cached.load();
        if (answer == SECURITY_AUTH_NONE) {
            unsigned generation;
            {
                std::lock_guard<std::mutex> guard(m_IdentityLock);
                generation = m_nSiteGeneration;
            }
            answer = AuthenticateRequest(type);
            std::lock_guard<std::mutex> guard(m_IdentityLock);
            // An answer for a site the client has since left is used for this request only.
            if (generation == m_nSiteGeneration) cached = answer;
        }
    }
    if (IsAllowed(answer)) return true;
    SetErrorCode(refusal);
    return false;
}

bool CTwainClient::GetIfAllowScan() {
    if (!GetEnableScannerAccessAuth()) return true;
    return CheckPermission(m_nScanAuthResult, SECURITY_AUTH_SCANNER, kScanRefused);
}

bool CTwainClient::GetIfAllowAccessFile(signed char userPicksFile) {
    if (!GetEnableFileAccessAuth()) return true;
    // The user's own choice in a panel is the permission; nothing is cached for it, so a later
    // operation on a path that the page names is still asked.
    if (m_nFileAuthResult.load() == SECURITY_AUTH_NONE && userPicksFile && m_bShowFileDialog) return true;
    return CheckPermission(m_nFileAuthResult, SECURITY_AUTH_LOCAL_FILE, kFileRefused);
}

bool CTwainClient::GetIfAllowCapture() {
    if (!GetEnableWebcamAccessAuth()) return true;
    return CheckPermission(m_nCaptureAuthResult, SECURITY_AUTH_CAMERA, kCaptureRefused);
}

EnumSecurityAuthResult CTwainClient::AuthenticateRequest(EnumSecurityAuthType type) {
    std::string session;
    std::string origin;
    {
        std::lock_guard<std::mutex> guard(m_IdentityLock);
        if (m_strSessionName.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "session_%d", NextSessionNumber());
            m_strSessionName = name;
        }
        session = m_strSessionName;
        origin = m_strOrigin;
    }
    std::string user;
    {
        // The worker's start (under this lock) records the user.
        CAutoReadLockT<CReaderWriterLock> start(m_pStartLock);
        user = m_strUserName;
    }
    // Standing answers belong to a user: never file them under no name.
    if (user.empty()) user = GetCurrentUserName();
    CLocalSecurityAuth* store = CLocalSecurityAuth::GetInstance();
    if (store == nullptr) {
        if (g_enumLogLevel) Log(3, "CTwainClient::AuthenticateRequest no permission store");
        return SECURITY_AUTH_NONE;
    }
    return store->AuthenticateRequest(static_cast<EnumSecurityLang>(m_nSecurityLanguage.load()), user,
                                      origin, session, type, this, &CTwainClient::AuthenticateRequest_Callback);
}

void CTwainClient::SetLanguageForSecurity(int language, signed char* out) {
    m_nSecurityLanguage = language;
    if (out) *out = 1;
}

void CTwainClient::SetSessionName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    m_strSessionName = name;
}

std::string CTwainClient::GetSessionName() {
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    return m_strSessionName;
}

// ---- the origin ----

bool CTwainClient::AcceptsDomain(const std::string& origin) {
    if (GetEnableCORSAll() != 0) return true;
    const std::string domain = GetFullDomain(origin);
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    if (m_strSavedDomain.empty()) return true;
    return !origin.empty() && strcasecmp(domain.c_str(), m_strSavedDomain.c_str()) == 0;
}

bool CTwainClient::SetDomain(const std::string& origin) {
    const bool anySite = GetEnableCORSAll() != 0;
    std::string domain = GetFullDomain(origin);
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    if (origin.empty() && !anySite && !m_strSavedDomain.empty()) {
        if (g_enumLogLevel) Log(3, "Aeccss domain is different. saved domain = [%s].", m_strSavedDomain.c_str());
        return false;
    }
    if (!anySite && !m_strSavedDomain.empty() && strcasecmp(domain.c_str(), m_strSavedDomain.c_str()) != 0) {
        if (g_enumLogLevel)
            Log(3, "Aeccss domain is different. saved domain = [%s], current = [%s].", m_strSavedDomain.c_str(),
                domain.c_str());
        return false;
    }
    if (strcasecmp(domain.c_str(), m_strSavedDomain.c_str()) != 0) {
        // Answers given for one site must not serve another that shares the client id.
        ++m_nSiteGeneration;
        m_nScanAuthResult = SECURITY_AUTH_NONE;
        m_nFileAuthResult = SECURITY_AUTH_NONE;
        m_nCaptureAuthResult = SECURITY_AUTH_NONE;
    }
    // Only an accepted origin is kept: a refused site's request must not leave its name for the
    // questions of the pinned site's requests.
    m_strOrigin = origin;
    m_strSavedDomain = domain;
    return true;
}

std::string CTwainClient::GetOrigin() {
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    return m_strOrigin;
}

std::string CTwainClient::GetSavedDomain() {
    std::lock_guard<std::mutex> guard(m_IdentityLock);
    return m_strSavedDomain;
}
