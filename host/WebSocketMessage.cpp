#include "host/WebSocketMessage.h"

namespace kv::host {

bool SplitWebSocketMessage(bool binary, std::string message, WebSocketCommand* command) {
    command->data.clear();
    command->hasData = false;
    if (binary) {
        size_t const separator = message.find(kAttachmentSeparator);
        if (separator != std::string::npos) {
            command->data = message.substr(separator + kAttachmentSeparator.size());
            message.resize(separator);
            command->hasData = true;
        }
    }
    command->text = std::move(message);
    return command->text.find('\0') == std::string::npos;
}

}  // namespace kv::host
