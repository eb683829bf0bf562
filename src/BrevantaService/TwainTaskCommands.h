// The command table's registration form. Each group of commands lives in a file of its own and
// gives its rows through one function declared here; AllCommandGroups lists every group, and
// the dispatcher enters their rows in that order. A name listed twice keeps its first row.
//
// To add a group: write TwainTaskCommandsGROUP.cpp defining `SCommandGroup GROUPCommandGroup()`,
// declare it below and add it to the list in TwainTaskCommandTable.cpp.
#pragma once

#include <vector>

#include "BrevantaService/TwainTask.h"

struct SCommandRow {
    const char* name;  // compared exactly, with regard to case
    TwainTask::CommandHandler handler;
};

struct SCommandGroup {
    const char* name;
    std::vector<SCommandRow> rows;
};

// Every group, built once.
const std::vector<SCommandGroup>& AllCommandGroups();

// The handshake, the event acknowledgements and the engine's session state.
SCommandGroup SessionCommandGroup();

// The source manager, sources and acquisition; capability negotiation; the device and
// image-information properties.
SCommandGroup SourceCommandGroup();
SCommandGroup CapabilityCommandGroup();
SCommandGroup DeviceCommandGroup();
// FTP transfers and their settings, and the settings of later saves.
SCommandGroup TransferCommandGroup();

// The engine's error, log level and identity, custom source data, TIFF tags and limits.
SCommandGroup SettingsCommandGroup();

// The webcam commands.
SCommandGroup WebcamCommandGroup();

// Barcode reading and the add-on versions.
SCommandGroup BarcodeCommandGroup();

// Loading and saving, the image exports, and editing with the buffer.
SCommandGroup FilesCommandGroup();
SCommandGroup ExportCommandGroup();
SCommandGroup EditingCommandGroup();

// PDF settings and conversion, local files and folders, TIFF pages, printing, ending the
// worker and the permission prompt's language.
SCommandGroup LocalCommandGroup();

// Plain OCR and the recognition add-on's requests.
SCommandGroup RecognitionCommandGroup();
