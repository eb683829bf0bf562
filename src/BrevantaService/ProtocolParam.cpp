#include "BrevantaService/ProtocolParam.h"

#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

CommandStruct::~CommandStruct() {
    ClearValues();
    if (m_pInputData) GlobalFree(m_pInputData);
    if (m_hBinaryResult) GlobalFree(m_hBinaryResult);
}

void* CommandStruct::DetachInputData() {
    void* data = m_pInputData;
    m_pInputData = nullptr;
    m_nInputLength = 0;
    return data;
}

void CommandStruct::ClearValues() {
    for (Json::Value* value : m_aryValues) delete value;
    m_aryValues.clear();
}

ProtocolParam::ProtocolParam(int connection, void* context, const std::string& command, int browserType, int socket,
                             const std::string& origin, WSI_Protocol protocol, bool asynchronous,
                             SendBackWrapperFunc sendBack, SendBackFunc callback, void* data, int length, bool http)
    : m_pContext(context),
      m_nConnection(connection),
      m_strCommand(command),
      m_nSocket(socket),
      m_strOrigin(origin),
      m_eProtocol(protocol),
      m_bAsynchronous(asynchronous),
      m_pSendBack(sendBack),
      m_pCallback(callback),
      m_pInputData(data),
      m_nInputLength(data ? length : 0),
      m_bHttp(http),
      m_nCreateTick(GetTickCount()),
      m_nStageTick(m_nCreateTick),
      m_llSequence(0),
      m_nBrowserType(browserType),
      m_pCommand(nullptr) {}

ProtocolParam::~ProtocolParam() {
    if (m_pInputData) GlobalFree(m_pInputData);
    delete m_pCommand;
}

bool ProtocolParam::Sendback(const char* text, const void* data, unsigned length, const char* extra) {
    if (m_pSendBack == nullptr) return false;
    return m_pSendBack(m_pCallback, m_nConnection, m_pContext, text, data, length, extra) != 0;
}

void ProtocolParam::AttachCommand(CommandStruct* command) {
    if (command == m_pCommand) return;
    delete m_pCommand;
    m_pCommand = command;
}

void* ProtocolParam::DetachInputData() {
    void* data = m_pInputData;
    m_pInputData = nullptr;
    m_nInputLength = 0;
    return data;
}
