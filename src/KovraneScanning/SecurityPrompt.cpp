/*
 * Carries a permission question from its byte payload to the window and one answer back.
 * ShowSecurityDialog decodes the payload that WriteSecurityRequest lays out, then passes the
 * fields to ShowDialog, which runs the window on the main thread and relays the answer to the
 * caller's callback. A payload that does not decode, or a window that gives no answer, ends in
 * SECURITY_AUTH_NONE.
 */
#include "KovraneScanning/SecurityPrompt.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemBuffer.h"
#include "platform/permissionwindow/PermissionWindow.h"
#include "platform/runloop/RunLoop.h"

namespace {

kv::permissionwindow::PermissionTexts TextsFor(int language, int type) {
    using namespace SecurityLanguage;
    const char* const* set = TextsOf(language);
    kv::permissionwindow::PermissionTexts texts;
    const char* label = nullptr;
    const char* title = nullptr;
    const char* question = nullptr;
    GetUIText(language, type, &label, &title, &question);
    texts.pageLabel = label;
    texts.title = title;
    texts.question = question;
    texts.allowOnce = set[TEXT_ALLOW_ONCE];
    texts.alwaysAllow = set[TEXT_ALWAYS_ALLOW];
    texts.blockOnce = set[TEXT_BLOCK_ONCE];
    texts.alwaysBlock = set[TEXT_ALWAYS_BLOCK];
    texts.ok = set[TEXT_OK];
    texts.cancel = set[TEXT_CANCEL];
    return texts;
}

// The one window of the process, made on first use and used on the main thread only.
kv::permissionwindow::PermissionWindow& Window() {
    // Created with new and not deleted here, so no destructor runs at process exit while the
    // window might still be in use.
    static kv::permissionwindow::PermissionWindow* window = new kv::permissionwindow::PermissionWindow(TextsFor);
    return *window;
}

} // namespace

bool WriteSecurityRequest(CMemBuffer& out, const std::string& site, int32_t type, int32_t language) {
    // The size is cast to int below; a larger one would not fit.
    if (site.size() > 0x7FFFFFFF) return false;
    // The chain stops at the first failed write, so on false the buffer may already hold part of
    // the record.
    return out.WriteString(site.c_str(), static_cast<int>(site.size())) &&
           out.Write(&type, sizeof type) == sizeof type && out.Write(&language, sizeof language) == sizeof language;
}

bool ReadSecurityRequest(const unsigned char* payload, uint32_t length, SSecurityRequest& request) {
    // Twelve bytes is the record with an empty site: text length, type and language. This also
    // keeps the subtraction of 4 below from wrapping.
    if (payload == nullptr || length < 4 + 4 + 4) return false;
    CMemBuffer in(const_cast<unsigned char*>(payload), length, 0, 0);
    // For a 5-byte site the payload is 17 bytes: 5 + 8 must equal 17 - 4.
    int32_t textLength = 0;
    if (in.Read(&textLength, sizeof textLength) != sizeof textLength) return false;
    // the text and both numbers must fit in what is left
    if (textLength < 0 || static_cast<uint64_t>(textLength) + 8 != length - 4ull) return false;
    // Allocated only after the length has matched the payload, so a corrupt length cannot demand a
    // huge string.
    request.site.assign(static_cast<size_t>(textLength), '\0');
    unsigned count = static_cast<unsigned>(textLength);
    if (count > 0 && in.Read(request.site.data(), count) != count) return false;
    return in.Read(&request.type, sizeof request.type) == sizeof request.type &&
           in.Read(&request.language, sizeof request.language) == sizeof request.language;
}

int GetSecurityDialogTimeout() {
    std::string value = GetConfigurationfromInitFile("SecurityDialogTimeout", "", nullptr);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an older error would reject a good
    // value.
    errno = 0;
    long seconds = std::strtol(value.c_str(), &end, 10);
    // "45" gives 45; "45s" stops at the s, and "90000" exceeds one day, so both give the default.
    if (value.empty() || errno != 0 || end == nullptr || *end != '\0' || seconds <= 0 || seconds > 86400) {
        return kDefaultSecurityDialogTimeout;
    }
    return static_cast<int>(seconds);
}

void ShowDialog(void* /*owner*/, HWND__* /*parent*/, const char* site, EnumSecurityAuthType type,
                EnumSecurityLang language, void* context, void (*callback)(void*, int)) {
    // Tells whether the window answered, so that the caller has an answer in every case.
    struct SRelay {
        void* context;
        void (*callback)(void*, int);
        bool answered;
    } relay{context, callback, false};
    // It captures nothing, so it converts to a plain function pointer; its state travels through
    // the context pointer.
    auto relayAnswer = [](void* p, int answer) {
        SRelay* r = static_cast<SRelay*>(p);
        r->answered = true;
        if (r->callback) r->callback(r->context, answer);
    };
    std::string siteText = site ? site : "";
    int timeLimit = GetSecurityDialogTimeout();
    // The window belongs to the main thread; its parameters are set there too, so that two
    // questions never mix their sites.
    kv::runloop::PerformOnMainThread(
        [&] {
            kv::permissionwindow::PermissionWindow& window = Window();
            window.SetParams(siteText, type, language, &relay, relayAnswer);
            window.SetTimeLimit(timeLimit);
            window.ShowUI();
        },
        true);
    // Still false if the block never ran or the window closed without answering.
    if (!relay.answered) {
        LogErr("The permission window could not be shown on the main thread.");
        relayAnswer(&relay, SECURITY_AUTH_NONE);
    }
}

void ShowSecurityDialog(const unsigned char* payload, uint32_t length, void* context,
                        void (*callback)(void*, int)) {
    SSecurityRequest request;
    if (!ReadSecurityRequest(payload, length, request)) {
        LogErr("A permission request of %u bytes does not read.", length);
        if (callback) callback(context, SECURITY_AUTH_NONE);
        return;
    }
    ShowDialog(nullptr, nullptr, request.site.c_str(), static_cast<EnumSecurityAuthType>(request.type),
               static_cast<EnumSecurityLang>(request.language), context, callback);
}
