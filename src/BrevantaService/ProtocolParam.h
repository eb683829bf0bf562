// One request in flight from the host's call to its handler and back (ProtocolParam), and one
// command as parsed, which is also the shape of one reply as built (CommandStruct).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

// The host's send-back callback: connection id, host context, text, data with its length, an
// extra text (the module always passes null). Non-zero for success.
typedef signed char (*SendBackFunc)(int connection, void* context, const char* text, const void* data,
                                    unsigned length, const char* extra);

// The module's wrapper around the host's callback, kept in every request that can be answered;
// it gets the callback first, then the six arguments it passes on.
typedef signed char (*SendBackWrapperFunc)(SendBackFunc callback, int connection, void* context, const char* text,
                                           const void* data, unsigned length, const char* extra);

enum WSI_Protocol { WSI_PROTOCOL_HTTP = 0, WSI_PROTOCOL_WEBSOCKET = 1 };

// A command's name and parameters, or a reply's name, values, text and binary result.
class CommandStruct {
public:
    CommandStruct() = default;
    ~CommandStruct();
    CommandStruct(const CommandStruct&) = delete;
    CommandStruct& operator=(const CommandStruct&) = delete;

    // Hands the input data over (the command no longer frees it).
    void* DetachInputData();
    // Deletes the values and empties the list.
    void ClearValues();

    std::string m_strName;
    // Owned heap values: a command's parameters in order (null for one that could not be
    // classified), or a reply's result values.
    std::vector<Json::Value*> m_aryValues;
    std::string m_strReply;
    // A memory block (GlobalAlloc) that the command owns and frees with GlobalFree.
    void* m_pInputData = nullptr;
    int m_nInputLength = 0;
    // True when the request came by HTTP: byte parameters arrive as Base64 text then.
    bool m_bInputFlag = false;
    // A memory block sent beside the reply text; owned, freed with GlobalFree.
    void* m_hBinaryResult = nullptr;
};

class ProtocolParam {
public:
    // data is a memory block (GlobalAlloc) that the request takes over; null for none.
    ProtocolParam(int connection, void* context, const std::string& command, int browserType, int socket,
                  const std::string& origin, WSI_Protocol protocol, bool asynchronous, SendBackWrapperFunc sendBack,
                  SendBackFunc callback, void* data, int length, bool http);
    ~ProtocolParam();
    ProtocolParam(const ProtocolParam&) = delete;
    ProtocolParam& operator=(const ProtocolParam&) = delete;

    // False when the request has nowhere to send (no wrapper); otherwise the wrapper's answer.
    bool Sendback(const char* text, const void* data, unsigned length, const char* extra);
    // Takes the parsed command; a command attached before is freed.
    void AttachCommand(CommandStruct* command);
    // Hands the input data over (the request no longer frees it).
    void* DetachInputData();

    void* m_pContext;
    int m_nConnection;
    std::string m_strCommand;
    int m_nSocket;
    std::string m_strOrigin;
    WSI_Protocol m_eProtocol;
    bool m_bAsynchronous;
    SendBackWrapperFunc m_pSendBack;
    SendBackFunc m_pCallback;
    void* m_pInputData;
    int m_nInputLength;
    bool m_bHttp;
    unsigned m_nCreateTick;
    unsigned m_nStageTick;
    int64_t m_llSequence;
    int m_nBrowserType;
    CommandStruct* m_pCommand;
    // The command's "cmdId" as the command's text gives it, once the text has been parsed for
    // it: every reply and event message carries it, and the text need not be parsed again.
    std::string m_strCmdId;
    bool m_bCmdIdKnown = false;
};
