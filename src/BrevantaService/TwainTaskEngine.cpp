// The dispatcher's calls into its engine object, in one place.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"

// Forwards the dispatcher's requests to the engine client and binds the engine's events to this
// object's handlers. The forwarding calls use m_pTwainClient without a test, so it must be set
// before them. Events flow the other way, from subscribing until unsubscribing. A transfer
// acknowledgement taken from the engine is parked in a map under the event's handle until the
// page's answer sends it or the raiser drops it, and a mutex guards that map.
void TwainTask::EngineSetBrowserType(int type) { m_pTwainClient->SetBrowserType(type); }

bool TwainTask::EngineSetDomain(const std::string& origin) { return m_pTwainClient->SetDomain(origin); }
bool TwainTask::AcceptsOrigin(const std::string& origin) { return m_pTwainClient->AcceptsDomain(origin); }

void TwainTask::EngineSetSessionName(const std::string& name) { m_pTwainClient->SetSessionName(name); }

// Starts from 0, so a getter that writes nothing reads as no error.
int TwainTask::EngineErrorCode() {
    int code = 0;
    m_pTwainClient->GetErrorCode(&code);
    return code;
}

std::string TwainTask::EngineErrorText() { return m_pTwainClient->GetErrorStringAsUtf8(); }

// PostLoadDelegate and GetFilePathDelegate stand in for OnPostLoadEvent and OnGetFilePathEvent:
// these take their text by value, the signature CacheEventIfHeld stores, while the engine's events
// pass a const reference. An event added here needs its Clear in UnsubscribeEngineEvents.
void TwainTask::SubscribeEngineEvents() {
    using T = TwainTask;
    using C = CTwainClient;
    C& client = *m_pTwainClient;
    client.m_eventPostTransfer += events::delegate1<T, T, int>(this, &T::OnPostTransferEvent);
    client.m_eventPostAllTransfers += events::delegate1<T, T, int>(this, &T::OnPostAllTransfersEvent);
    client.m_eventPreTransfer += events::delegate0<T, T>(this, &T::OnPreTransferEvent);
    client.m_eventPreAllTransfers += events::delegate1<T, T, int>(this, &T::OnPreAllTransfersEvent);
    client.m_eventTransferCancelled += events::delegate0<T, T>(this, &T::OnTransferCancelledEvent);
    client.m_eventTransferError += events::delegate1<T, T, int>(this, &T::OnTransferErrorEvent);
    client.m_eventSourceUIClose += events::delegate0<T, T>(this, &T::OnSourceUICloseEvent);
    client.m_eventPostLoad += events::delegate1<T, T, const std::string&>(this, &T::PostLoadDelegate);
    client.m_eventBitmapChanged += events::delegate1<T, T, C::SOnBitmapChanged>(this, &T::OnBitmapChangedEvent);
    client.m_eventGetFilePath += events::delegate1<T, T, const std::string&>(this, &T::GetFilePathDelegate);
    client.m_eventPercentDone += events::delegate1<T, T, C::SOnPercentDone>(this, &T::OnPercentDoneEvent);
    m_bSubscribed = true;
}

void TwainTask::UnsubscribeEngineEvents() {
    // Without a subscription the client is not touched, so a repeated call does nothing.
    if (!m_bSubscribed) return;
    m_bSubscribed = false;
    CTwainClient& client = *m_pTwainClient;
    client.m_eventPreTransfer.Clear();
    client.m_eventPostTransfer.Clear();
    client.m_eventPostAllTransfers.Clear();
    client.m_eventPreAllTransfers.Clear();
    client.m_eventTransferCancelled.Clear();
    client.m_eventTransferError.Clear();
    client.m_eventBitmapChanged.Clear();
    client.m_eventSourceUIClose.Clear();
    client.m_eventOperationError.Clear();
    client.m_eventPostLoad.Clear();
    client.m_eventGetFilePath.Clear();
    client.m_eventPercentDone.Clear();
}

void TwainTask::CloseWebcam() {
    // The engine's answer is dropped; callers do not learn whether the capture stopped.
    signed char stopped = 0;
    m_pTwainClient->StopCapture(&stopped);
}

// *size on entry is the buffer's capacity when a buffer is given; the engine's answer goes on,
// so a buffer too small for the image is refused rather than overrun.
bool TwainTask::GetImageDIP(short index, unsigned char* buffer, unsigned* size) {
    return m_pTwainClient->GetImageDIP(index, buffer, size);
}

// DealWithEventStart calls this before it sends the message, so even an immediate answer finds the
// entry. With nothing to take, no entry is made and the later send or drop does nothing.
void TwainTask::HoldTransferAcknowledgement(long long handle) {
    CTwainClient::TransferAcknowledgement acknowledgement = m_pTwainClient->TakeTransferAcknowledgement();
    if (acknowledgement == nullptr) return;
    std::lock_guard<std::mutex> hold(m_HeldAcknowledgementLock);
    m_mapHeldAcknowledgements[handle] = std::move(acknowledgement);
}

void TwainTask::SendHeldAcknowledgement(long long handle) {
    CTwainClient::TransferAcknowledgement acknowledgement;
    {
        std::lock_guard<std::mutex> hold(m_HeldAcknowledgementLock);
        auto found = m_mapHeldAcknowledgements.find(handle);
        if (found == m_mapHeldAcknowledgements.end()) return;
        // Moved out and erased under the lock, then sent after it is released, so the engine call
        // does not hold up other users of the map. If the page answers handle 7 twice, the second
        // answer finds no entry and sends nothing.
        acknowledgement = std::move(found->second);
        m_mapHeldAcknowledgements.erase(found);
    }
    m_pTwainClient->SendTransferAcknowledgement(acknowledgement);
}

// Runs when the raiser's wait is over. After an answer the entry is already gone and erase does
// nothing; after a timeout this removes it, so a late answer sends nothing.
void TwainTask::DropHeldAcknowledgement(long long handle) {
    std::lock_guard<std::mutex> hold(m_HeldAcknowledgementLock);
    m_mapHeldAcknowledgements.erase(handle);
}
