// A WebSocket message as the module receives it: a text message is a command; a binary one is a
// command, CR LF CR LF, and its attachment. Plain functions of the bytes, apart from the I/O.
#pragma once

#include <string>
#include <string_view>

namespace kv::host {

// Between the command and the attachment of a binary message, and between the reply and its
// binary result going the other way.
inline constexpr std::string_view kAttachmentSeparator = "\r\n\r\n";

struct WebSocketCommand {
    std::string text;
    std::string data;
    bool hasData = false;
};

// Splits a message at its first separator (binary messages only). False when the command holds
// a NUL byte: the module reads the command up to its first NUL, so it would read something
// else than was sent.
bool SplitWebSocketMessage(bool binary, std::string message, WebSocketCommand* command);

}  // namespace kv::host
