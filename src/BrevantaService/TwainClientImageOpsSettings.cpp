// The client's remaining local methods: the PDF convert mode, the log switch, ending the
// worker, and the print, OCR and recognition methods, which do no work on this platform.
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"

using namespace image_ops;

namespace {

constexpr int kEveryLogType = 0xffff;

}  // namespace

void CTwainClient::SetPDFConvertMode(int mode, signed char* out) {
    if (mode == m_nPDFConvertMode) {
        Answer(out, true);
        return;
    }
    Answer(out, CImageOperator::SetPDFConvertMode(mode));
}

bool CTwainClient::SetLogLevel(short level) {
    SetErrorCode(0);
    // The switch that a new worker gets on its command line follows the effective level: on
    // only when it holds every message type.
    bool everyType = ChangeLogLevel(level != 0 ? kEveryLogType : 0) != 0;
    CTwainBase::SetLogLevel(everyType ? 1 : 0);
    return true;
}

void CTwainClient::GetLogLevel(short* level) {
    SetErrorCode(0);
    if (level) *level = CTwainBase::GetLogLevel();
}

void CTwainClient::CloseWorkerProcess(signed char* out) {
    SetErrorCode(0);
    NotifyServerExist(false);
    Answer(out, true);
}

bool CTwainClient::PrintEx(signed char) {
    m_TwainError.SetErrorString(nullptr);
    return false;
}

bool CTwainClient::ScrivoRecognize(const char*, const char*, void**) {
    m_TwainError.SetErrorString(nullptr);
    return false;
}

bool CTwainClient::OCRRecognize(short source, short index, const char*, int, int, int, int, const char*, signed char,
                                int, const char*, int, int) {
    m_TwainError.SetErrorString(nullptr);
    short images = GetHowManyImages();
    if ((source == 0 || source == 2) && images == 0)
        SetErrorCode(kNoImage);
    else if (source == 0 && images > 0 && index < 0)
        SetErrorCode(kInvalidIndex);
    return false;
}

void CTwainClient::DeleteFile(const char*, signed char*) {}
