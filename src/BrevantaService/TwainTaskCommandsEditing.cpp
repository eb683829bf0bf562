// Editing, measuring and testing buffered images, and the buffer, its selection and the viewer's
// page mode. The edits run in this process; the buffer raises its own change events.
#include <cstdlib>
#include <string>
#include <vector>

#include "BrevantaService/TwainTaskCommandRows.h"

using namespace commandrows;

namespace {

using C = CTwainClient;

// The selection from a list of indexes: "3,1," selects 3 and 1 (a trailing comma adds none),
// ",2" selects 0 and 2 (an empty entry reads 0); an empty list leaves the selection alone.
bool SetSelectedImages(C& client, short current, const char* text) {
    // A copy to search and cut; the text must not be null, since a string cannot be built from a
    // null pointer.
    const std::string list = text;
    // Done before the test for an empty list, so a call with 5 and an empty text still makes image
    // 5 current while the selection stays as it was.
    client.SetCurrentImageIndexInBuffer(current);
    if (list.empty()) return true;
    std::vector<std::string> entries;
    size_t start = 0;
    // Ends once start reaches the list's size, which is what drops a trailing comma: in "3,1,"
    // start goes 0, 2, 4 and the size is 4. In ",2" the first comma is at 0, so an empty entry is
    // cut before the "2".
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        // The last entry has no comma after it; taking the end of the list as one lets the same
        // cut serve, and start then lands past the end and stops the loop.
        if (comma == std::string::npos) comma = list.size();
        entries.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    if (entries.empty()) return true;
    // The count goes in first, then the loop fills the positions 0 to count - 1 one by one.
    client.SetSelectedImagesCount(static_cast<short>(entries.size()));
    // Order and duplicates are kept as given: "3,1" puts 3 at position 0 and 1 at position 1. The
    // conversion reads leading digits only, so "2x" counts as 2.
    for (size_t i = 0; i < entries.size(); ++i) {
        // Text that is not a number counts as 0.
        short index = static_cast<short>(std::atoi(entries[i].c_str()));
        // No result is asked for, so an index the engine does not take does not stop the ones
        // after it.
        client.SetSelectedImageIndex(static_cast<short>(i), index, nullptr);
    }
    // True says only that the list was worked through, not that the engine took each index.
    return true;
}

// The viewer's page mode, one of its two values (0 columns, 1 rows).
template <int Which>
CommandStruct* ViewMode(TwainTask& task, CommandStruct* command) {
    // The engine hands out both values in one call, so both are read and the template argument
    // picks the one to answer. They start at 0, which is the answer if the engine writes nothing.
    short columns = 0, rows = 0;
    Engine(task).GetViewMode(&columns, &rows);
    return Reply(task, command, Which == 0 ? columns : rows);
}

}  // namespace

// Rows here are a name and a handler without a kind, methods and properties alike. A command's
// name need not be the engine's: ConvertToGrayScale calls GrayScale, and GetSkewAngle and
// GetSkewAngleEx both end in the engine's GetSkewAngle. Small lambdas stand where the engine's
// signature does not match the command's, for instance where a fixed argument is added or a result
// has to be cast.
SCommandGroup EditingCommandGroup() {
    return SCommandGroup{
        "editing",
        {
            {"AddText", Method<BOOL, Short, Int, Int, String, UInt, UInt, Float, Float>(
                            [](C& client, short index, int x, int y, const char* text, unsigned colour,
                               unsigned background, float opacity, float backgroundOpacity) {
                                // The engine writes its verdict through a pointer; starting at 0
                                // makes a verdict it never wrote read as false.
                                signed char out = 0;
                                client.AddText(index, x, y, text, colour, background, opacity, backgroundOpacity,
                                               &out);
                                // Only exactly 1 is true; another non-zero value would answer
                                // false.
                                return out == 1;
                            })},
            // The values of a tagLOGFONT in its field order.
            {"CreateTextFont",
             Answer<Int, Int, Int, Int, Int, UChar, UChar, UChar, UChar, UChar, UChar, UChar, UChar, String>(
                 &C::CreateTextFont)},
            {"ChangeImageSize", Answer<Short, Int, Int, Short>(&C::ChangeImageSize)},
            {"ChangeBitDepth", Answer<Short, Short, BOOL>(&C::ChangeBitDepth)},
            {"ConvertToGrayScale", Answer<Short>(&C::GrayScale)},
            {"SetImageWidth", Answer<Short, Int>(&C::SetImageWidth)},
            {"SetDPI", Answer<Short, Int, Int, BOOL, Int>(&C::SetDPI)},
            {"Rotate", Answer<Short, Float, BOOL>(&C::Rotate)},
            {"RotateEx", Answer<Short, Float, BOOL, Short>(&C::RotateEx)},
            {"RotateLeft", Answer<Short>(&C::RotateLeft)},
            {"RotateRight", Answer<Short>(&C::RotateRight)},
            {"Flip", Answer<Short>(&C::Flip)},
            {"Mirror", Answer<Short>(&C::Mirror)},
            {"Crop", Answer<Short, Int, Int, Int, Int>(&C::Crop)},
            {"Erase", Answer<Short, Int, Int, Int, Int>(&C::Erase)},
            {"CopyToClipboard", Answer<Short>(&C::CopyToClipboard)},
            {"CutToClipboard", Answer<Short>(&C::CutToClipboard)},
            {"CropToClipboard", Answer<Short, Int, Int, Int, Int>(&C::CropToClipboard)},
            {"CutFrameToClipboard", Answer<Short, Int, Int, Int, Int>(&C::CutFrameToClipboard)},
            {"OverlayRectangle", Answer<Short, Int, Int, Int, Int, UInt, Float>(&C::OverlayRectangle)},
            {"GetImageBitDepth", Fetch<Short, Short>(&C::GetImageBitDepth)},
            {"GetImageWidth", Fetch<Int, Short>(&C::GetImageWidth)},
            {"GetImageHeight", Fetch<Int, Short>(&C::GetImageHeight)},
            {"GetImageXResolution", Fetch<Int, Short>(&C::GetImageXResolution)},
            {"GetImageYResolution", Fetch<Int, Short>(&C::GetImageYResolution)},
            {"GetImageSize", Method<Int, Short, Int, Int>(
                                                     [](C& client, short index, int width, int height) {
                                                         // The engine writes a long while the reply is an
                                                         // Int, so the size passes through this local and is
                                                         // cast. The width and height come from the command,
                                                         // not from the image.
                                                         long size = 0;
                                                         client.GetImageSize(index, width, height, &size);
                                                         return static_cast<int>(size);
                                                     })},
            {"GetImageSizeWithSpecifiedType", Fetch<Int, Short, Int>(&C::GetImageSizeWithSpecifiedType)},
            // The whole image.
            {"GetSkewAngle", Method<Double, Short>(
                                           [](C& client, short index) {
                                               // Stays 0 if the engine writes no angle, so an
                                               // answer of 0 alone does not prove that a straight
                                               // image was measured.
                                               double angle = 0;
                                               // The -1 pair stands for the image's far edges.
                                               // GetSkewAngleEx passes the command's own four
                                               // values to the same engine call, so 0, 0, -1, -1
                                               // there gives the same measurement.
                                               client.GetSkewAngle(index, 0, 0, -1, -1, &angle);
                                               return angle;
                                           })},
            {"GetSkewAngleEx", Fetch<Double, Short, Int, Int, Int, Int>(&C::GetSkewAngle)},
            {"IsBlankImage", Answer<Short, BOOL>(&C::IsBlankImage)},
            // The flag limits the test to the rectangle.
            {"IsBlankImageEx",
             Method<BOOL, Short, Int, Int, Int, Int, BOOL>(
                                                     [](C& client, short index, int left, int top, int right,
                                                        int bottom, signed char useRect) {
                                                         signed char out = 0;
                                                         // The 0 after the flag is fixed here and cannot be
                                                         // set by the command.
                                                         client.IsBlankImageEx(index, left, top, right, bottom,
                                                                               useRect, 0, &out);
                                                         return out == 1;
                                                     })},
            {"MoveImage", Answer<Short, Short>(&C::MoveImage)},
            {"SwitchImage", Answer<Short, Short>(&C::SwitchImage)},
            {"RemoveImage", Answer<Short>(&C::RemoveImage)},
            // True whatever the engine managed; its code says the rest.
            {"RemoveAllImages", Method<BOOL>(
                                         [](C& client) {
                                             client.RemoveAllImages();
                                             return true;
                                         })},
            {"RemoveAllSelectedImages", Answer<>(&C::RemoveAllSelectedImages)},
            {"GetSelectedImageIndex", Fetch<Short, Short>(&C::GetSelectedImageIndex)},
            {"SetSelectedImageIndex", Answer<Short, Short>(&C::SetSelectedImageIndex)},
            {"SetSelectedImages", Method<BOOL, Short, String>(&SetSelectedImages)},
            {"GetSelectedImagesSize", Fetch<UInt, Int>(&C::GetSelectedImagesSize)},
            {"SetViewMode", Method<BOOL, Short, Short>(
                                                 [](C& client, short columns, short rows) {
                                                     // Columns first, then rows, the same order in which
                                                     // ViewMode reads them back: after 2 and 3,
                                                     // GetViewModeH answers 2 and GetViewModeV answers 3.
                                                     client.SetViewMode(columns, rows);
                                                     return true;
                                                 })},
            {"GetViewModeH", &ViewMode<0>},
            {"GetViewModeV", &ViewMode<1>},
            {"CurrentImageIndexInBuffer",
             Property<Short>(&C::GetCurrentImageIndexInBuffer, &C::SetCurrentImageIndexInBuffer)},
            {"HowManyImagesInBuffer", ReadOnly<Short>(&C::GetHowManyImagesInBuffer)},
            {"MaxImagesInBuffer", Property<Short>(&C::GetMaxImagesInBuffer, &C::SetMaxImagesInBuffer)},
            {"BackgroundFillColor", Property<UInt>(&C::GetBackgroundFillColor, &C::SetBackgroundFillColor)},
            {"BlankImageCurrentStdDev", ReadOnly<Float>(&C::GetBlankImageCurrentStdDev)},
            {"BlankImageMaxStdDev", Property<Float>(&C::GetBlankImageMaxStdDev, &C::SetBlankImageMaxStdDev)},
            {"BlankImageThreshold", Property<Short>(&C::GetBlankImageThreshold, &C::SetBlankImageThreshold)},
            {"AutoCropMethod", Property<Int>(&C::GetAutoCropMethod, &C::SetAutoCropMethod)},
        }};
}
