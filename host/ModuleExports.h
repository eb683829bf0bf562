// The eleven C functions through which the host drives the scanning module, and the send-back
// callback through which the module answers. The module includes this header for its
// definitions and the host for the types of the pointers it looks up, so that a signature
// changed on one side fails to compile on the other instead of failing at run time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KV_MODULE_EXPORT __attribute__((visibility("default")))

// The host's send-back callback: the module hands it every reply, event message and HTTP
// answer, from any thread. The text is NUL-terminated; data with its length is an optional
// binary result; extra is always null. Non-zero when the answer was taken.
typedef signed char (*SendBackFunc)(int connectionId, void* hostContext, const char* text, const void* data,
                                    unsigned dataLength, const char* extra);

// The worker's start in a process that the host began with "scan"; argv as the host got it.
KV_MODULE_EXPORT int StartWorkerInNewProcess(int argc, const char** argv);
// Type 0 starts the module (executable path, module path, seed of generated names), 2 stops
// its close sweep, 3 destroys every client; 1 for a known type, 0 otherwise.
KV_MODULE_EXPORT int DoAction(int type, const char* exePath, const char* modulePath, int seed);
// A WebSocket connection has closed: its clients may be freed.
KV_MODULE_EXPORT void CloseWebSocket(int connectionId);
// 100 when the module has been idle for a while, 1 otherwise.
KV_MODULE_EXPORT int GetWaitTimeout(void);
// Writes "brv" and its NUL (four bytes) into *out when out is not null; returns 4.
KV_MODULE_EXPORT int GetAlias(int* out);
// Writes the version text and its NUL into out when out is not null; returns its size.
KV_MODULE_EXPORT int GetVersionDesc(char* out);
// Writes the two ports (plain, then TLS) into ports when it is not null; returns 2.
KV_MODULE_EXPORT int GetPorts(char flag, int* ports);
// Hands one request over: a WebSocket command (isWebSocket non-zero, with its attachment) or
// an HTTP request (text is the request path, httpBody its NUL-terminated body).
KV_MODULE_EXPORT int DistributeCommand(int connectionId, void* hostContext, int isWebSocket, const char* text,
                                       const char* httpBody, const void* data, int dataLength, int browserType,
                                       SendBackFunc sendBack, int socketId, const char* origin);
// Copies a buffered image for an "/img?" URL; *size is the buffer's capacity on entry and the
// image's size on return.
KV_MODULE_EXPORT int GetImage(const char* url, void* buffer, unsigned* size);
KV_MODULE_EXPORT int SetImage(void);
KV_MODULE_EXPORT int Reserved(void);

#ifdef __cplusplus
}  // extern "C"

namespace kv::host {

// The pointer types the host looks up, taken from the declarations above.
using StartWorkerInNewProcessFn = decltype(&::StartWorkerInNewProcess);
using DoActionFn = decltype(&::DoAction);
using CloseWebSocketFn = decltype(&::CloseWebSocket);
using GetWaitTimeoutFn = decltype(&::GetWaitTimeout);
using GetAliasFn = decltype(&::GetAlias);
using GetVersionDescFn = decltype(&::GetVersionDesc);
using GetPortsFn = decltype(&::GetPorts);
using DistributeCommandFn = decltype(&::DistributeCommand);
using GetImageFn = decltype(&::GetImage);
using SetImageFn = decltype(&::SetImage);
using ReservedFn = decltype(&::Reserved);

// DoAction's types.
constexpr int kActionStart = 0;
constexpr int kActionStopSweep = 2;
constexpr int kActionDestroyClients = 3;

// Browser type the host reports for every request; 0 would mark an unsupported browser.
constexpr int kBrowserType = 1;

}  // namespace kv::host
#endif
