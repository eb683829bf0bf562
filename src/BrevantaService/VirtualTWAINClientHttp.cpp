// The registry's side of HTTP requests and of the image export.
#include <cstdlib>
#include <cstring>

#include <json/json.h>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/HttpRoutes.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/VirtualTWAINAdapter.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "KovraneScanning/LocalSecurityAuth.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/ProcessUser.h"

namespace {

constexpr const char kInvalidCommand[] = "Invalid command";

// A memory block holding the bytes and extra zero bytes after them; null for no bytes.
void* NewBlock(const std::vector<unsigned char>& bytes, unsigned long extra)
{
    if (bytes.empty() && extra == 0) return nullptr;
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, bytes.size() + extra);
    if (!block) return nullptr;
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

// The text after the first occurrence of key at or after start, up to the next "&"; false when
// the key is absent. end receives the position of that "&" (or the end of the URL).
bool QueryText(const std::string& url, const char* key, size_t start, std::string* value, size_t* end)
{
    size_t const at = url.find(key, start);
    if (at == std::string::npos) return false;
    size_t const from = at + std::strlen(key);
    size_t const to = std::min(url.find('&', from), url.size());
    *value = url.substr(from, to - from);
    *end = to;
    return true;
}

}  // namespace

signed char VirtualTWAINClient::DistributeHttpCommand(int connectionId, void* hostContext, const char* url,
                                                      const char* body, int browserType, SendBackFunc sendBack,
                                                      int socketId, const char* origin)
{
    SHttpRoute route = ParseHttpRoute(url, body);
    switch (route.kind) {
    case SHttpRoute::ROUTE_NONE:
        ResetTimeout();
        return sendBack ? sendBack(connectionId, hostContext, kInvalidCommand, nullptr, 0, nullptr) : 0;
    case SHttpRoute::ROUTE_REMOVE_AUTH:
        // Any page can reach this path with an <img> or a link. Browsers send an Origin with
        // every cross-origin POST, so a request without one comes from a local tool; one with
        // an Origin must come from a page of this machine's own service.
        if (!IsLocalOrigin(origin)) {
            LogErr("Refused to remove the stored permissions for the origin [%s].", origin);
            ResetTimeout();
            return sendBack ? sendBack(connectionId, hostContext, kInvalidCommand, nullptr, 0, nullptr) : 0;
        }
        CLocalSecurityAuth::GetInstance()->RemoveAllAuthorizations();
        return sendBack ? sendBack(connectionId, hostContext, "", nullptr, 0, nullptr) : 0;
    case SHttpRoute::ROUTE_RECOGNIZE_ERROR:
        return SendBack(sendBack, connectionId, hostContext, route.text.c_str(), nullptr, 0, nullptr);
    case SHttpRoute::ROUTE_IMAGE:
        LogInfo("brv_http_body, Websocket callback http request image %d %d.", connectionId, socketId);
        break;
    case SHttpRoute::ROUTE_FILE:
        LogInfo("brv_http_body, Websocket callback http request disk file %d %d.", connectionId, socketId);
        break;
    default:
        break;
    }

    // The recognition body travels as text with a NUL after it; its length counts the text.
    bool const recognition = route.kind == SHttpRoute::ROUTE_RECOGNIZE;
    void* data = NewBlock(route.data, recognition ? 1 : 0);
    if (!data && !route.data.empty()) {
        LogErr("not enough memory.");
        return 0;
    }
    auto* request = new ProtocolParam(connectionId, hostContext, route.text, browserType, socketId,
                                      origin ? origin : "", WSI_PROTOCOL_HTTP, route.asynchronous, &SendBack, sendBack,
                                      data, static_cast<int>(route.data.size()), true);
    LogInfo("Url encode json command succeed. Processing...");
    LogInfo("cmd = [%s]", MaskCommandTextForLog(route.text).c_str());
    if (!route.dispatch) {
        delete request;
        return 0;
    }
    return DistributeCommand(request);
}

signed char VirtualTWAINClient::GetImage(const char* url, void* buffer, unsigned* size)
{
    if (!url || !size || !std::strstr(url, "/img?")) return 0;
    std::string const text = url;
    std::string clientId;
    std::string index;
    size_t idEnd = 0;
    size_t indexEnd = 0;
    // Without both values there is no image to name: nothing happens and *size stays.
    if (!QueryText(text, "id=", 0, &clientId, &idEnd) || !QueryText(text, "index=", idEnd, &index, &indexEnd)) {
        return 0;
    }
    // The id is quoted and the index made a number, so a URL cannot change the command's shape.
    int const imageIndex = std::atoi(index.c_str());
    std::string const command = DealWithMacHomeDir("{\"id\":" + Json::valueToQuotedString(clientId.c_str()) +
                                                   ",\"method\":\"GetImageDIP\",\"parameter\":[" +
                                                   std::to_string(imageIndex) + "]}");
    auto* request = new ProtocolParam(std::atoi(clientId.c_str()), nullptr, command, 0, 0, "", WSI_PROTOCOL_HTTP,
                                      false, nullptr, nullptr, nullptr, 0, false);
    signed char const result =
        DistributeCommandForGetImage(request, static_cast<short>(imageIndex), buffer, size);
    delete request;
    return result;
}

signed char VirtualTWAINClient::DistributeCommandForGetImage(ProtocolParam* request, short index, void* buffer,
                                                             unsigned* size)
{
    LogInfo("Receive Command: %s", request->m_strCommand.c_str());
    VirtualTWAINAdapter* adapter = GetWorkClient(request);
    if (!adapter) return 0;
    bool const copied = adapter->GetImageDIP(index, static_cast<unsigned char*>(buffer), size);
    adapter->Release();
    return copied ? 1 : 0;
}
