// The host's split of a WebSocket message into the command and its attachment. The first byte
// says whether the message came as binary; the rest is the message. The parts must give the
// message back, the command must hold no separator of a binary message, and a command with a
// NUL byte must be refused.
#include "fuzz/FuzzTargets.h"

#include <cstdlib>
#include <string>

#include "host/WebSocketMessage.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

int kvfuzz::FuzzWebSocketMessage(const uint8_t* data, size_t size) {
    using kv::host::kAttachmentSeparator;
    if (size < 1) return 0;
    bool const binary = (data[0] & 1) != 0;
    std::string const message(reinterpret_cast<const char*>(data + 1), size - 1);
    kv::host::WebSocketCommand command;
    command.data = "left over";
    command.hasData = true;
    bool const accepted = kv::host::SplitWebSocketMessage(binary, message, &command);
    Require(accepted == (command.text.find('\0') == std::string::npos));
    if (!binary || message.find(kAttachmentSeparator) == std::string::npos) {
        Require(command.text == message && !command.hasData && command.data.empty());
        return 0;
    }
    Require(command.hasData);
    Require(command.text.find(kAttachmentSeparator) == std::string::npos);
    Require(command.text + std::string(kAttachmentSeparator) + command.data == message);
    return 0;
}

KV_FUZZ_ENTRY(FuzzWebSocketMessage)
