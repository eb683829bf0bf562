// The dispatcher's calls into its engine object, in one place.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"

void TwainTask::EngineSetBrowserType(int /*type*/) {}

bool TwainTask::EngineSetDomain(const std::string& /*origin*/) { return true; }

void TwainTask::EngineSetSessionName(const std::string& /*name*/) {}

int TwainTask::EngineErrorCode() { return m_pTwainClient->m_nErrorCode; }

std::string TwainTask::EngineErrorText() {
    const char* message = m_pTwainClient->m_TwainError.GetErrorString(m_pTwainClient->m_nErrorCode, 0);
    return message ? message : "";
}

void TwainTask::SubscribeEngineEvents() { m_bSubscribed = true; }

void TwainTask::UnsubscribeEngineEvents() { m_bSubscribed = false; }

void TwainTask::CloseWebcam() {}

bool TwainTask::GetImageDIP(short index, unsigned char* buffer, unsigned* size) {
    unsigned long length = m_pTwainClient->CopyImage(index, buffer);
    if (size) *size = static_cast<unsigned>(length);
    return true;
}
