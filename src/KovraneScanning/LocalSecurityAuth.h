// The store of the user's answers to the permission prompt: standing answers per user and site
// in the file "brevanta.exception" of the work folder, one-time answers per session in memory.
// When no answer is known the user is asked (through the client's worker, which shows the
// window) and the answer is recorded.
//
// The store file, host byte order, a string being an int32 length and that many bytes:
//     uint32 users; per user: string name, uint32 sites;
//     per site: string name, uint32 local-file answer, uint32 scanner answer, uint32 camera answer
// (file first on disk, against scanner first in memory).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "KovraneScanning/SecurityLanguage.h"

class CReaderWriterLock;

enum EnumSecurityAuthType : int {
    SECURITY_AUTH_SCANNER = 1,
    SECURITY_AUTH_LOCAL_FILE = 2,
    SECURITY_AUTH_CAMERA = 3,
};

enum EnumSecurityAuthResult : int {
    SECURITY_AUTH_NONE = 0,
    SECURITY_AUTH_ALLOW_ONCE = 1,
    SECURITY_AUTH_ALWAYS_ALLOW = 2,
    SECURITY_AUTH_BLOCK_ONCE = 3,
    SECURITY_AUTH_ALWAYS_BLOCK = 4,
};

// The three answers of one site or session, in the order scanner, local file, camera.
struct SSecurityInfo {
    uint32_t scanner = 0;
    uint32_t file = 0;
    uint32_t camera = 0;
};

// Guards the store, its maps and its file; held for writing during a whole question.
extern CReaderWriterLock g_lockSecurityAuth;

class CLocalSecurityAuth {
public:
    using SiteMap = std::map<std::string, SSecurityInfo>;
    // Asks the user: the site text ("" for a page without a name), the device, the language;
    // answers an EnumSecurityAuthResult.
    using AskCallback = int (*)(void* context, const char* site, EnumSecurityAuthType type, EnumSecurityLang language);

    // The process's store, made on first use with the work folder's store file.
    static CLocalSecurityAuth* GetInstance();

    explicit CLocalSecurityAuth(const std::string& path);

    // The answer for this user, page and session; asks through ask when none is known.
    EnumSecurityAuthResult AuthenticateRequest(EnumSecurityLang language, const std::string& user,
                                               const std::string& url, const std::string& session,
                                               EnumSecurityAuthType type, void* context, AskCallback ask);
    // The standing answer of user and site, else the session's one-time answer, else 0.
    EnumSecurityAuthResult FindAuthentication(const std::string& user, const std::string& site,
                                              const std::string& session, EnumSecurityAuthType type);
    void SaveSecurityAuthResult(const std::string& user, const std::string& site, const std::string& session,
                                EnumSecurityAuthType type, int result);

    // The site of a page address: scheme, host (ASCII form) and port in lower case for http
    // and https addresses; any other text as it is.
    static std::string GetServerName(const std::string& url);

    void ReadAll();
    // False when the file could not be written; the answers in memory stay.
    bool SaveAll();
    // The sites worth keeping: those with a standing answer, with one-time answers cleared.
    static SiteMap GetSecurityToSave(const SiteMap& sites);

    // Forgets every answer and deletes the store file.
    void RemoveAllAuthorizations();
    // How often any store of this process has forgotten every answer: clients that keep
    // answers of their own drop them when it has changed.
    static unsigned RemovalCount();

    const std::string& Path() const { return m_strPath; }

private:
    std::map<std::string, SiteMap> m_mapUserSecurity;
    std::map<std::string, SSecurityInfo> m_mapSessionSecurity;
    std::map<std::string, std::string> m_mapSessionSite;
    std::string m_strPath;
};
