// The permission store's way into the worker: the prompt is shown by the worker (on its main
// thread), and its answer comes back in the record's index-or-result field.
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "KovraneScanning/SecurityPrompt.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr unsigned kRequestGrowStep = 0x80000;

}  // namespace

int CTwainClient::AuthenticateRequest_Callback(void* client, const char* site, EnumSecurityAuthType type,
                                               EnumSecurityLang language) {
    auto* self = static_cast<CTwainClient*>(client);
    if (self == nullptr) return SECURITY_AUTH_NONE;
    CMemBuffer buffer(kRequestGrowStep);
    if (!WriteSecurityRequest(buffer, site ? site : "", type, language)) return SECURITY_AUTH_NONE;
    void* block = buffer.DetachEx();
    if (block == nullptr) return SECURITY_AUTH_NONE;
    int result = SECURITY_AUTH_NONE;
    self->DoOperationInNewProcessInner(Plugin::Authenticate, 1, block, &result);
    // Only the five answers of the window count; anything else is no answer, never an allow.
    if (result < SECURITY_AUTH_NONE || result > SECURITY_AUTH_ALWAYS_BLOCK) {
        if (g_enumLogLevel) Log(3, "CTwainClient: permission answer %d from the worker taken as no answer", result);
        result = SECURITY_AUTH_NONE;
    }
    return result;
}
