// The worker's half of the permission prompt: request 507 carries the site text, the device
// and the language; the worker shows the permission window on its main thread and sends the
// answer back through the callback.
#pragma once

#include <cstdint>
#include <string>

#include "KovraneScanning/LocalSecurityAuth.h"
#include "KovraneScanning/SecurityLanguage.h"

class CMemBuffer;
struct HWND__;

struct SSecurityRequest {
    std::string site;
    int32_t type = 0;
    int32_t language = 0;
};

// The payload of request 507: string site, int32 type, int32 language.
bool WriteSecurityRequest(CMemBuffer& out, const std::string& site, int32_t type, int32_t language);
// False for a payload that is cut short or holds more than the three fields.
bool ReadSecurityRequest(const unsigned char* payload, uint32_t length, SSecurityRequest& request);

// Seconds the window waits for the user before it answers 0 ("SecurityDialogTimeout" of the
// configuration; 300 when missing, not a whole number, or not above 0).
constexpr int kDefaultSecurityDialogTimeout = 300;
int GetSecurityDialogTimeout();

// Shows the permission window on the main thread and returns once it is closed, after the
// callback has had the answer (0 when the window could not be shown).
void ShowDialog(void* owner, HWND__* parent, const char* site, EnumSecurityAuthType type,
                EnumSecurityLang language, void* context, void (*callback)(void*, int));

// Reads a request 507 payload and shows the window for it; a payload that does not read is
// answered 0 at once. The answer reaches the callback in every case.
void ShowSecurityDialog(const unsigned char* payload, uint32_t length, void* context,
                        void (*callback)(void*, int));
