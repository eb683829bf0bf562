// The scanner's and the acquisition's settings, and what the last transfer reported about its
// image. The capability ones are read and written in the worker; the others are engine fields.
#include "BrevantaService/TwainTaskCommandRows.h"

namespace commandrows {

// Builds the table of properties; no row here is a method, so none takes an image index. The Image
// rows therefore answer for one image only, while the editing group has indexed commands for
// buffered images: ImageWidth takes nothing, GetImageWidth takes a Short index. The types differ
// as well: ImageXResolution answers a Float, GetImageXResolution an Int.
std::vector<SRow> DeviceRows() {
    using C = CTwainClient;
    // P rows name a getter and a setter, R rows a getter alone. Making a read-only row writable
    // takes both changes together: the kind, and Property with a setter in place of ReadOnly.
    constexpr EKind P = EKind::Property, R = EKind::ReadOnly;
    // The template argument is the type the value has in the command and its reply, and it has to
    // suit the engine's accessors: Float for Brightness, Contrast and Resolution, Short for the
    // likes of PixelType and XferCount, BOOL for the If switches, which the engine side handles as
    // a signed char. SelectedImagesCount shares its setter with SetSelectedImages in the editing
    // group, so writing either command changes the same count.
    return {
        {"BitDepth", P, Property<Short>(&C::GetBitDepth, &C::SetBitDepth)},
        {"Brightness", P, Property<Float>(&C::GetBrightness, &C::SetBrightness)},
        {"Contrast", P, Property<Float>(&C::GetContrast, &C::SetContrast)},
        {"CurrentSourceName", R, ReadOnly<String>(&C::GetCurrentSourceName)},
        {"DataSourceStatus", R, ReadOnly<Int>(&C::GetDataSourceStatus)},
        {"DefaultSourceName", R, ReadOnly<String>(&C::GetDefaultSourceName)},
        {"Duplex", R, ReadOnly<Int>(&C::GetDuplex)},
        {"IfAppendImage", P, Property<BOOL>(&C::GetIfAppendImage, &C::SetIfAppendImage)},
        {"IfAutoBright", P, Property<BOOL>(&C::GetIfAutoBright, &C::SetIfAutoBright)},
        {"IfAutoDiscardBlankpages", P, Property<BOOL>(&C::GetIfAutoDiscardBlankpages, &C::SetIfAutoDiscardBlankpages)},
        {"IfAutoFeed", P, Property<BOOL>(&C::GetIfAutoFeed, &C::SetIfAutoFeed)},
        {"IfAutomaticBorderDetection", P,
         Property<BOOL>(&C::GetIfAutomaticBorderDetection, &C::SetIfAutomaticBorderDetection)},
        {"IfAutomaticDeskew", P, Property<BOOL>(&C::GetIfAutomaticDeskew, &C::SetIfAutomaticDeskew)},
        {"IfAutoScan", P, Property<BOOL>(&C::GetIfAutoScan, &C::SetIfAutoScan)},
        {"IfDeviceOnline", R, ReadOnly<BOOL>(&C::GetIfDeviceOnline)},
        {"IfDisableSourceAfterAcquire", P,
         Property<BOOL>(&C::GetIfDisableSourceAfterAcquire, &C::SetIfDisableSourceAfterAcquire)},
        {"IfDuplexEnabled", P, Property<BOOL>(&C::GetIfDuplexEnabled, &C::SetIfDuplexEnabled)},
        {"IfFeederEnabled", P, Property<BOOL>(&C::GetIfFeederEnabled, &C::SetIfFeederEnabled)},
        {"IfFeederLoaded", R, ReadOnly<BOOL>(&C::GetIfFeederLoaded)},
        {"IfModalUI", P, Property<BOOL>(&C::GetIfModalUI, &C::SetIfModalUI)},
        {"IfPaperDetectable", R, ReadOnly<BOOL>(&C::GetIfPaperDetectable)},
        {"IfShowCancelDialogWhenImageTransfer", P,
         Property<BOOL>(&C::GetIfShowCancelDialogWhenImageTransfer, &C::SetIfShowCancelDialogWhenImageTransfer)},
        {"IfShowUI", P, Property<BOOL>(&C::GetIfShowUI, &C::SetIfShowUI)},
        {"IfShowIndicator", P, Property<BOOL>(&C::GetIfShowIndicator, &C::SetIfShowIndicator)},
        {"IfUIControllable", R, ReadOnly<BOOL>(&C::GetIfUIControllable)},
        {"ImageBitsPerPixel", R, ReadOnly<Short>(&C::GetImageBitsPerPixel)},
        {"ImageCaptureDriverType", P, Property<Int>(&C::GetImageCaptureDriverType, &C::SetImageCaptureDriverType)},
        {"ImageLayoutDocumentNumber", R, ReadOnly<Int>(&C::GetImageLayoutDocumentNumber)},
        {"ImageLayoutFrameBottom", R, ReadOnly<Float>(&C::GetImageLayoutFrameBottom)},
        {"ImageLayoutFrameLeft", R, ReadOnly<Float>(&C::GetImageLayoutFrameLeft)},
        {"ImageLayoutFrameNumber", R, ReadOnly<Int>(&C::GetImageLayoutFrameNumber)},
        {"ImageLayoutFrameRight", R, ReadOnly<Float>(&C::GetImageLayoutFrameRight)},
        {"ImageLayoutFrameTop", R, ReadOnly<Float>(&C::GetImageLayoutFrameTop)},
        {"ImageLayoutPageNumber", R, ReadOnly<Int>(&C::GetImageLayoutPageNumber)},
        {"ImageLength", R, ReadOnly<Int>(&C::GetImageLength)},
        {"ImagePixelType", R, ReadOnly<Int>(&C::GetImagePixelType)},
        {"ImageWidth", R, ReadOnly<Int>(&C::GetImageWidth)},
        {"ImageXResolution", R, ReadOnly<Float>(&C::GetImageXResolution)},
        {"ImageYResolution", R, ReadOnly<Float>(&C::GetImageYResolution)},
        {"MagData", R, ReadOnly<String>(&C::GetMagData)},
        {"MagType", R, ReadOnly<Short>(&C::GetMagType)},
        {"PageSize", P, Property<Short>(&C::GetPageSize, &C::SetPageSize)},
        {"PendingXfers", R, ReadOnly<Short>(&C::GetPendingXfers)},
        {"PixelFlavor", P, Property<Short>(&C::GetPixelFlavor, &C::SetPixelFlavor)},
        {"PixelType", P, Property<Short>(&C::GetPixelType, &C::SetPixelType)},
        // The engine writes the Y resolution with the X one.
        {"Resolution", P, Property<Float>(&C::GetResolution, &C::SetResolution)},
        {"SourceCount", R, ReadOnly<Short>(&C::GetSourceCount)},
        {"TransferMode", P, Property<Int>(&C::GetTransferMode, &C::SetTransferMode)},
        {"Unit", P, Property<Short>(&C::GetUnit, &C::SetUnit)},
        {"XferCount", P, Property<Short>(&C::GetXferCount, &C::SetXferCount)},
        {"SelectedImagesCount", P, Property<Short>(&C::GetSelectedImagesCount, &C::SetSelectedImagesCount)},
    };
}

}  // namespace commandrows

// Kept outside the commandrows namespace, hence the qualified names; the rows are built inside it,
// where the templates and EKind can be named without a prefix.
SCommandGroup DeviceCommandGroup() { return commandrows::MakeGroup("device", commandrows::DeviceRows()); }
