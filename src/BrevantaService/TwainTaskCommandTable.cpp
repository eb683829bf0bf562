/*
 * Builds the list of groups on the first call, under the one-time initialisation of local statics,
 * and gives each later caller a reference to that same list.
 */
#include "BrevantaService/TwainTaskCommands.h"

const std::vector<SCommandGroup>& AllCommandGroups() {
    static const std::vector<SCommandGroup> groups = {
        SessionCommandGroup(),
        SourceCommandGroup(), CapabilityCommandGroup(), DeviceCommandGroup(),
        TransferCommandGroup(),
        SettingsCommandGroup(),
        WebcamCommandGroup(),
        BarcodeCommandGroup(),
        FilesCommandGroup(), ExportCommandGroup(), EditingCommandGroup(),
        LocalCommandGroup(),
        RecognitionCommandGroup(),
    };
    return groups;
}
