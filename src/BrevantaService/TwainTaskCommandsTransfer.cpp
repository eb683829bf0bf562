// FTP transfers, their cancel and connection settings, and the settings that later saves use.
#include "BrevantaService/TwainTaskCommandRows.h"

using namespace commandrows;

namespace {

using TwoTexts = void (CTwainClient::*)(const char*, const char*, signed char*);
using ThreeTexts = void (CTwainClient::*)(const char*, const char*, const char*, signed char*);

// server and remote path.
TwainTask::CommandHandler ServerAndPath(TwoTexts call) {
    // The member pointer is captured by value, so the handler stays usable after ServerAndPath has
    // returned. Five rows of the table share this body and differ only in the engine method they
    // bind.
    return [call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        // The count is settled before any parameter is picked by position; a null result lets the
        // command go on.
        if (CommandStruct* refused = CountRefusal(task, command, 2)) return refused;
        std::string server, path;
        if (!Read(command, 0, &server) || !Read(command, 1, &path)) return TypeRefusal(task, command);
        // Starts at 0, so that only a value written by the engine can turn the reply into a
        // success.
        signed char ok = 0;
        (task.GetTwainClient()->*call)(server.c_str(), path.c_str(), &ok);
        return FlagReply(task, command, ok);
    };
}

// server and two paths (the direct transfers).
TwainTask::CommandHandler ServerAndTwoPaths(ThreeTexts call) {
    // Used by FTPDownloadDirectly and FTPUploadDirectly. The two paths reach the engine in the
    // order the page gave them, so their meaning is set by the bound method and not by this
    // handler. Swapping them here would change both commands at once.
    return [call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        if (CommandStruct* refused = CountRefusal(task, command, 3)) return refused;
        std::string server, first, second;
        // Evaluated from left to right and stopped at the first failure; no transfer starts with
        // only some of its parameters read.
        if (!Read(command, 0, &server) || !Read(command, 1, &first) || !Read(command, 2, &second))
            return TypeRefusal(task, command);
        signed char ok = 0;
        (task.GetTwainClient()->*call)(server.c_str(), first.c_str(), second.c_str(), &ok);
        return FlagReply(task, command, ok);
    };
}

// Stands apart from ServerAndPath because of the numeric type in third place. That number is
// handed to the engine without a range check here.
CommandStruct* FTPDownloadEx(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal(task, command, 3)) return refused;
    std::string server, path;
    int type = 0;
    if (!Read(command, 0, &server) || !Read(command, 1, &path) || !Read(command, 2, &type))
        return TypeRefusal(task, command);
    signed char ok = 0;
    task.GetTwainClient()->FTPDownloadEx(server.c_str(), path.c_str(), type, &ok);
    return FlagReply(task, command, ok);
}

// The image index sits between the two texts, so neither shared handler fits. For example, the
// parameters "host", 2, "/in/a.tif" become FTPUpload("host", 2, "/in/a.tif", &ok).
CommandStruct* FTPUpload(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal(task, command, 3)) return refused;
    std::string server, path;
    // The variable's type selects the conversion that Read performs, so it has to stay in step
    // with the engine's parameter: short for the index, int for the type in the Ex calls.
    short index = 0;
    if (!Read(command, 0, &server) || !Read(command, 1, &index) || !Read(command, 2, &path))
        return TypeRefusal(task, command);
    signed char ok = 0;
    task.GetTwainClient()->FTPUpload(server.c_str(), index, path.c_str(), &ok);
    return FlagReply(task, command, ok);
}

// Takes the parameters of FTPUpload in the same order and adds the type as a fourth. For example,
// "host", 2, "/in/a.tif", 1 passes index 2 and type 1.
CommandStruct* FTPUploadEx(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal(task, command, 4)) return refused;
    std::string server, path;
    short index = 0;
    int type = 0;
    // The positions follow the page's order, with the index at 1 and the path at 2; changing them
    // would break the callers even though the code still compiled.
    if (!Read(command, 0, &server) || !Read(command, 1, &index) || !Read(command, 2, &path) ||
        !Read(command, 3, &type))
        return TypeRefusal(task, command);
    signed char ok = 0;
    task.GetTwainClient()->FTPUploadEx(server.c_str(), index, path.c_str(), type, &ok);
    return FlagReply(task, command, ok);
}

// Parameters are ignored. The engine call returns no outcome, so true says that the cancel was
// requested, not that a transfer was running or has already stopped.
CommandStruct* SetCancel(TwainTask& task, CommandStruct* command) {
    task.GetTwainClient()->SetCancel();
    return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, "");
}

}  // namespace

// The transfer calls above carry no user name, password, port or proxy. Those are engine state set
// through their own rows, so a page has to set them before it starts the transfer that needs them.
SCommandGroup TransferCommandGroup() {
    using C = CTwainClient;
    // The command name and the engine's name can differ: IfShowFileDialog is bound to the
    // IfShowBrowserDialog accessors. The template argument also matters, as TIFFCompressionType
    // uses ShortCode where PDFCompressionType and JPEGQuality use Short.
    return SCommandGroup{
        "transfer",
        {
            {"FTPDownload", ServerAndPath(&C::FTPDownload)},
            {"FTPDownloadEx", FTPDownloadEx},
            {"FTPDownloadDirectly", ServerAndTwoPaths(&C::FTPDownloadDirectly)},
            {"FTPUpload", FTPUpload},
            {"FTPUploadEx", FTPUploadEx},
            {"FTPUploadDirectly", ServerAndTwoPaths(&C::FTPUploadDirectly)},
            {"FTPUploadAllAsMultiPageTIFF", ServerAndPath(&C::FTPUploadAllAsMultiPageTIFF)},
            {"FTPUploadAllAsPDF", ServerAndPath(&C::FTPUploadAllAsPDF)},
            {"FTPUploadAsMultiPageTIFF", ServerAndPath(&C::FTPUploadAsMultiPageTIFF)},
            {"FTPUploadAsMultiPagePDF", ServerAndPath(&C::FTPUploadAsMultiPagePDF)},
            {"SetCancel", SetCancel},
            {"FTPUserName", Property<String>(&C::GetFTPUserName, &C::SetFTPUserName)},
            // Write-only: the stored password is never read back.
            {"FTPPassword", Property<String>(nullptr, &C::SetFTPPassword)},
            {"FTPPort", Property<Int>(&C::GetFTPPort, &C::SetFTPPort)},
            {"ProxyServer", Property<String>(&C::GetProxyServer, &C::SetProxyServer)},
            {"IfPASVMode", Property<Flag>(&C::GetIfPASVMode, &C::SetIfPASVMode)},
            {"IfSSL", Property<Flag>(&C::GetIfSSL, &C::SetIfSSL)},
            {"IfShowProgressBar", Property<Flag>(&C::GetIfShowProgressBar, &C::SetIfShowProgressBar)},
            {"IfShowFileDialog", Property<Flag>(&C::GetIfShowBrowserDialog, &C::SetIfShowBrowserDialog)},
            {"IfTiffMultiPage", Property<Flag>(&C::GetIfTiffMultiPage, &C::SetIfTiffMultiPage)},
            {"TIFFCompressionType", Property<ShortCode>(&C::GetTiffCompressionType, &C::SetTiffCompressionType)},
            {"PDFCompressionType", Property<Short>(&C::GetPDFCompressionType, &C::SetPDFCompressionType)},
            {"JPEGQuality", Property<Short>(&C::GetJPEGQuality, &C::SetJPEGQuality)},
            {"PDFVersion", Property<String>(&C::GetPDFVersion, &C::SetPDFVersion)},
            {"PDFTitle", Property<String>(&C::GetPDFTitle, &C::SetPDFTitle)},
            {"PDFAuthor", Property<String>(&C::GetPDFAuthor, &C::SetPDFAuthor)},
            {"PDFSubject", Property<String>(&C::GetPDFSubject, &C::SetPDFSubject)},
            {"PDFKeywords", Property<String>(&C::GetPDFKeywords, &C::SetPDFKeywords)},
            {"PDFCreationDate", Property<String>(&C::GetPDFCreationDate, &C::SetPDFCreationDate)},
            {"PDFModifiedDate", Property<String>(&C::GetPDFModifiedDate, &C::SetPDFModifiedDate)},
            {"PDFCreator", Property<String>(&C::GetPDFCreator, &C::SetPDFCreator)},
            {"PDFProducer", Property<String>(&C::GetPDFProducer, &C::SetPDFProducer)},
        }};
}
