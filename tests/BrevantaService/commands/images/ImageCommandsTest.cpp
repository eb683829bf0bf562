// The loading, editing and buffer commands through the dispatcher's table: every name reaches
// its handler, each row's own error result, uploads bounded by what came, the file panel's own
// reply text, edits checked by their effect, the selection list and the buffer's events.
#include <cmath>
#include <cstring>

#include "ImageCommandsTestSupport.h"
#include "Base64/Base64.h"
#include "ImageEditor/Dib.h"

using namespace imagecommandstest;

namespace {

// The name-reaching test below calls each entry with no parameters, so an entry only has to be a
// name in the dispatcher's table, whatever arguments its handler wants. The count asserted there
// has to change together with this list.
const char* const kNames[] = {
    // loading and saving
    "FileExists", "LoadDibFromClipboard", "LoadImage", "LoadImageEx", "SaveAllAsMultiPageTIFF", "SaveAllAsPDF",
    "SaveAsBMP", "SaveAsJPEG", "SaveAsPDF", "SaveAsPNG", "SaveAsTIFF", "SaveAsGIF", "SaveSelectedImagesAsMultiPagePDF",
    "SaveSelectedImagesAsMultiPageTIFF", "SaveSelectedImagesToBytes", "LoadImageFromBytes", "ShowFileDialog",
    "LoadImageFromBase64Binary", "SaveSelectedImagesToBase64Binary", "GetImageInfo",
    // editing and the buffer
    "AddText", "CreateTextFont", "ChangeImageSize", "CopyToClipboard", "Crop", "CropToClipboard",
    "CutFrameToClipboard", "CutToClipboard", "Erase", "Flip", "GetImageBitDepth", "GetImageWidth", "GetImageHeight",
    "GetImageSize", "GetImageSizeWithSpecifiedType", "GetImageXResolution", "GetImageYResolution",
    "GetSelectedImageIndex", "SetSelectedImageIndex", "GetSelectedImagesSize", "GetSkewAngle", "GetSkewAngleEx",
    "IsBlankImage", "IsBlankImageEx", "Mirror", "MoveImage", "OverlayRectangle", "RemoveAllImages",
    "RemoveAllSelectedImages", "RemoveImage", "Rotate", "RotateEx", "RotateLeft", "RotateRight", "SetDPI",
    "SetViewMode", "GetViewModeH", "GetViewModeV", "SwitchImage", "BackgroundFillColor", "BlankImageCurrentStdDev",
    "BlankImageMaxStdDev", "BlankImageThreshold", "CurrentImageIndexInBuffer", "HowManyImagesInBuffer",
    "MaxImagesInBuffer", "ChangeBitDepth", "ConvertToGrayScale", "AutoCropMethod", "SetImageWidth",
    "SetSelectedImages"};

TEST_F(ImageCommands, EveryNameReachesItsHandler) {
    // Pins the length of the list, so that a name dropped or added by accident stops the test
    // before the loop.
    ASSERT_EQ(std::size(kNames), 71u);
    for (const char* name : kNames) {
        EXPECT_TRUE(task->HasCommand(name)) << name;
        // No parameters are passed, so handlers that need some answer a parameter error, and that
        // is accepted here. Only the not-found code means that the name has no handler. Commands
        // without required parameters really run, on the empty buffer of a fresh task.
        SAnswer answer = Call(name);
        EXPECT_NE(answer.Code(), BRV_ERR_FUNCTION_NOT_FOUND) << name;
        // The echoed name also proves that a reply came. Without one, Call returns an empty
        // SAnswer whose code is 0, which would pass the check above, while its method is an empty
        // text.
        EXPECT_EQ(answer.json["method"].asString(), name);
    }
}

// One call whose parameters must be refused, with the error code and the fallback result its row
// in the dispatcher's table should give. The result differs by command, so each row states both
// the JSON type and the value.
struct SRefusal {
    const char* method;
    const char* parameters;
    int code;
    Json::ValueType type;  // of the result's one element
    const char* value;     // its text as the reply writes it
};

TEST_F(ImageCommands, EachRowAnswersItsOwnErrorResult) {
    // In these rows -2202 goes with a parameter list that is too short, and -2201 with an object
    // or array where a plain value is wanted. SaveAsJPEG shows both: a path alone lacks the second
    // parameter, and a path followed by {} has one that can't be read.
    const SRefusal cases[] = {
        {"SaveAsJPEG", "[\"/tmp/x.jpg\"]", -2202, Json::booleanValue, "false"},
        {"SaveAsJPEG", "[\"/tmp/x.jpg\", {}]", -2201, Json::booleanValue, "false"},
        {"LoadImageFromBase64Binary", "[\"AAAA\"]", -2202, Json::intValue, "0"},
        {"LoadImageFromBase64Binary", "[\"AAAA\", {}]", -2201, Json::intValue, "0"},
        {"GetImageInfo", "", -2202, Json::intValue, "0"},
        {"GetImageInfo", "[{}]", -2201, Json::intValue, "0"},
        {"SaveSelectedImagesToBytes", "[1]", -2202, Json::stringValue, ""},
        {"SaveSelectedImagesToBytes", "[1, -2, {}]", -2201, Json::stringValue, ""},
        {"SaveSelectedImagesToBytes", "[1, -2, \"\", {}]", -2201, Json::stringValue, ""},
        {"SaveSelectedImagesToBase64Binary", "[1, {}, 0]", -2201, Json::stringValue, ""},
        {"LoadImageFromBytes", "[1, 0, 0]", -2202, Json::booleanValue, "false"},
        {"ShowFileDialog", "[false, \"\", 0, \"\", \"\", false, false]", -2202, Json::booleanValue, "false"},
        {"GetImageWidth", "[[]]", -2201, Json::intValue, "0"},
        {"GetSkewAngle", "[]", -2202, Json::realValue, "0"},
        {"Crop", "[0, 1, 2, 3]", -2202, Json::booleanValue, "false"},
        {"CreateTextFont", "[1,2,3,4,5,6,7,8,9,10,11,12,13]", -2202, Json::booleanValue, "false"},
        {"SetSelectedImages", "[0]", -2202, Json::booleanValue, "false"},
        {"BackgroundFillColor", "[{}]", -2201, Json::uintValue, "1"},
        {"BlankImageMaxStdDev", "[[]]", -2201, Json::realValue, "1"},
        {"BlankImageThreshold", "[{}]", -2201, Json::intValue, "1"},
    };
    // The cases share one task and run in table order. The trace carries the call and the whole
    // reply, so a failure names its row.
    for (const SRefusal& c : cases) {
        SAnswer answer = Call(c.method, c.parameters);
        SCOPED_TRACE(std::string(c.method) + " " + c.parameters + "\n" + answer.text);
        EXPECT_EQ(answer.Code(), c.code);
        // Result() reads element 0, so the size is asserted first. A different size ends the test
        // here instead of comparing a missing element.
        ASSERT_EQ(answer.json["result"].size(), 1u);
        const Json::Value& value = answer.Result();
        if (c.type == Json::realValue) {
            EXPECT_TRUE(value.isDouble() && !value.isIntegral() ? true : answer.text.find(".0") != std::string::npos ||
                                                                         value.isDouble());
            // Reals are compared as numbers, with atof turning the row's text into a double, so
            // the spelling of the zero or one in the reply doesn't matter to this check.
            EXPECT_DOUBLE_EQ(value.asDouble(), std::atof(c.value));
        } else if (c.type == Json::uintValue) {
            // JsonCpp parses a small positive number as a signed integer, so the question is
            // whether the value fits an unsigned one, not which type tag it carries.
            EXPECT_TRUE(value.isUInt());
            EXPECT_EQ(value.asUInt(), 1u);
        } else {
            // Signed and unsigned integers count as the same type here, since the reply text
            // doesn't tell them apart. Booleans and strings must match exactly, so a false can't
            // pass for a 0.
            EXPECT_EQ(value.type() == Json::uintValue ? Json::intValue : value.type(), c.type);
            // asString() writes a boolean as true or false and an integer in decimal, which is the
            // form the rows use.
            EXPECT_EQ(value.asString(), c.value);
        }
    }
    // A refused setting keeps its value.
    EXPECT_EQ(Call("BlankImageThreshold", "[40]").Result().asInt(), 1);
    // Setting answers 1 and not the new value, so the refusal is followed by a call without
    // parameters, which reads the setting. It must still give the 40 stored just before.
    EXPECT_EQ(Call("BlankImageThreshold", "[{}]").Code(), -2201);
    EXPECT_EQ(Call("BlankImageThreshold").Result().asInt(), 40);
    // A read-only value ignores its parameters.
    EXPECT_EQ(Call("HowManyImagesInBuffer", "[5]").Result().asInt(), 0);
}

TEST_F(ImageCommands, ImageInfoIsWidthAndHeightOrNothing) {
    // The buffer is empty, so index 0 is well formed but names no image, and the answer is an
    // empty string. The refusal table above expects the integer 0 when the index itself can't be
    // read, so the two cases stay distinct.
    EXPECT_EQ(Call("GetImageInfo", "[0]").Result().asString(), "");
    // Width and height differ, so a reply with the two swapped would fail.
    Add(imageopstest::SolidDib(37, 21, 0, 0, 0));
    EXPECT_EQ(Call("GetImageInfo", "[0]").Result().asString(), "37,21");
    EXPECT_EQ(Call("GetImageInfo", "[1]").Result().asString(), "");
}

TEST_F(ImageCommands, SelectionListsSelectInOrder) {
    // Five images give the valid indexes 0 to 4, which covers the indexes used in the lists below.
    for (int i = 0; i < 5; ++i) Add(imageopstest::SolidDib(10 + i, 8, 0, 0, 0));
    struct SCase {
        const char* list;
        std::vector<short> selected;
    };
    // A trailing comma adds no entry, so "3,1," selects two images, in the order given and not
    // sorted. An empty item before a comma reads as 0, so ",2" selects images 0 and 2.
    const SCase cases[] = {{"3,1,", {3, 1}}, {",2", {0, 2}}, {"4", {4}}};
    for (const SCase& c : cases) {
        // The current image is set to 2 in each round. Since 2 is missing from the lists "3,1,"
        // and "4", their expected selections show that the current image isn't added to the
        // selection on its own.
        SAnswer answer = Call("SetSelectedImages", std::string("[2, \"") + c.list + "\"]");
        EXPECT_TRUE(answer.Result().asBool()) << c.list;
        short count = 0;
        Client().GetSelectedImagesCount(&count);
        // The count must match before the loop asks for each position, so a short selection fails
        // here once and not again for each missing entry.
        ASSERT_EQ(count, static_cast<short>(c.selected.size())) << c.list;
        for (size_t i = 0; i < c.selected.size(); ++i)
            EXPECT_EQ(Call("GetSelectedImageIndex", "[" + std::to_string(i) + "]").Result().asInt(), c.selected[i])
                << c.list;
    }
    // An empty list only moves the current image.
    EXPECT_TRUE(Call("SetSelectedImages", "[1, \"\"]").Result().asBool());
    EXPECT_EQ(Call("CurrentImageIndexInBuffer").Result().asInt(), 1);
    short count = 0;
    Client().GetSelectedImagesCount(&count);
    // The last list, "4", left one image selected, and after the empty list the count is still
    // one.
    EXPECT_EQ(count, 1);
}

// The bytes of the image's top-down row y, pixel x (24-bit images).
std::vector<uint8_t> PixelOf(CTwainClient& client, short index, int x, int y) {
    unsigned size = 0;
    // With a null buffer the call only reports the size needed. The second call then fills a
    // buffer of exactly that size.
    client.GetImageDIP(index, nullptr, &size);
    std::vector<uint8_t> dib(size);
    client.GetImageDIP(index, dib.data(), &size);
    auto* header = reinterpret_cast<tagBITMAPINFOHEADER*>(dib.data());
    int64_t stride = DibStride(header->biWidth, header->biBitCount);
    // A DIB stores its bottom row first, so the row is counted back from the height. For the 80 by
    // 40 image used below, y = 2 is stored row 37, and with a stride of 240 bytes it starts 8880
    // bytes after the header.
    const uint8_t* row = dib.data() + header->biSize + (header->biHeight - 1 - y) * stride;
    return {row + x * 3, row + x * 3 + 3};
}

// Returns the whole DIB, header included, so comparing two results also notices a change of size,
// depth or resolution. Callers that want colours alone have to step over the header themselves.
std::vector<uint8_t> AllPixels(CTwainClient& client, short index) {
    unsigned size = 0;
    client.GetImageDIP(index, nullptr, &size);
    std::vector<uint8_t> dib(size);
    client.GetImageDIP(index, dib.data(), &size);
    return dib;
}

TEST_F(ImageCommands, EditsChangeTheImageAsAsked) {
    // The edits build on each other, so the sizes expected further down hold only in this order.
    // The sides differ, which lets a quarter turn show as swapped width and height.
    Add(imageopstest::SolidDib(200, 100, 255, 255, 255));
    EXPECT_TRUE(Call("RotateRight", "[0]").Result().asBool());
    EXPECT_EQ(Width(0), 100);
    EXPECT_EQ(Height(0), 200);
    // Turning back restores 200 by 100. The crop that follows needs this, since its right edge at
    // 110 would lie outside the turned image, which is only 100 wide.
    EXPECT_TRUE(Call("RotateLeft", "[0]").Result().asBool());
    // The four numbers after the index are left, top, right and bottom, not a width and height:
    // 110 - 10 gives 100 and 60 - 10 gives 50.
    EXPECT_TRUE(Call("Crop", "[0, 10, 10, 110, 60]").Result().asBool());
    EXPECT_EQ(Width(0), 100);
    EXPECT_EQ(Height(0), 50);
    EXPECT_TRUE(Call("ChangeImageSize", "[0, 80, 40, 0]").Result().asBool());
    EXPECT_EQ(Width(0), 80);
    EXPECT_EQ(Height(0), 40);
    // Different values for the two directions show that they are stored separately and not
    // swapped.
    EXPECT_TRUE(Call("SetDPI", "[0, 300, 200, false, 0]").Result().asBool());
    EXPECT_EQ(Call("GetImageXResolution", "[0]").Result().asInt(), 300);
    EXPECT_EQ(Call("GetImageYResolution", "[0]").Result().asInt(), 200);

    // The erased rectangle takes the background colour, red in the low byte.
    EXPECT_EQ(Call("BackgroundFillColor", "[255]").Result().asUInt(), 1u);
    // Setting the colour answers 1, so the stored value is read back by the same command without
    // parameters.
    EXPECT_EQ(Call("BackgroundFillColor").Result().asUInt(), 255u);
    EXPECT_TRUE(Call("Erase", "[0, 0, 0, 10, 10]").Result().asBool());
    // The colour 255 has only its low byte set, which is red, and a DIB pixel ends with red, hence
    // 0, 0, 255. The point (2, 2) lies inside the erased square, while (50, 30) on the next line
    // lies outside it and must stay white.
    EXPECT_EQ(PixelOf(Client(), 0, 2, 2), (std::vector<uint8_t>{0, 0, 255}));
    EXPECT_EQ(PixelOf(Client(), 0, 50, 30), (std::vector<uint8_t>{255, 255, 255}));

    // A coloured image, appended as index 1, so the conversion to grey has a real change of depth
    // to make, from 24 bits to 8.
    Add(imageopstest::SolidDib(64, 64, 10, 120, 200));
    EXPECT_TRUE(Call("ConvertToGrayScale", "[1]").Result().asBool());
    EXPECT_EQ(Call("GetImageBitDepth", "[1]").Result().asInt(), 8);
    // Starts from the 8-bit grey result above, so the step down to one bit is tested on an image
    // with a palette.
    EXPECT_TRUE(Call("ChangeBitDepth", "[1, 1, true]").Result().asBool());
    EXPECT_EQ(Call("GetImageBitDepth", "[1]").Result().asInt(), 1);
    // Only two images exist, so index 7 names none and the depth is 0.
    EXPECT_EQ(Call("GetImageBitDepth", "[7]").Result().asInt(), 0);
}

TEST_F(ImageCommands, TextIsDrawnInANamedFaceOnly) {
    Add(imageopstest::SolidDib(300, 80, 255, 255, 255));
    // Taken before the drawing as the reference. The later comparison asks only that something
    // changed, so it doesn't depend on how the font is rendered.
    const std::vector<uint8_t> before = AllPixels(Client(), 0);
    // AddText names no face in its own parameters, so the font has to be created first.
    EXPECT_TRUE(Call("CreateTextFont", "[32, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, \"DejaVu Sans\"]").Result().asBool());
    SAnswer drawn = Call("AddText", "[0, 10, 10, \"Kovrane\", 0, 16777215, 1.0, 0.0]");
    EXPECT_TRUE(drawn.Result().asBool()) << drawn.text;
    EXPECT_NE(AllPixels(Client(), 0), before);

    // No other face stands in for a name that is not there.
    SAnswer unknown = Call("CreateTextFont", "[32, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, \"No Such Face 9\"]");
    // Both signs of failure are wanted, a false result and a non-zero code, so a page that reads
    // either one learns that the face is missing.
    EXPECT_FALSE(unknown.Result().asBool());
    EXPECT_NE(unknown.Code(), 0);
}

// A page of ImageMagick's with bars of "text", as PNG bytes.
std::vector<uint8_t> BarPage(double rotation, bool bars) {
    std::string draw;
    if (bars)
        for (int y = 60; y < 540; y += 30) draw += " -draw 'rectangle 60," + std::to_string(y) + " 740," +
                                                   std::to_string(y + 8) + "'";
    std::string rotate = rotation != 0 ? " -background white -rotate " + std::to_string(rotation) : "";
    // TrueColor asks for a colour PNG although the page is only black and white. The file name
    // holds the angle and a letter for the bars, so pages with different settings don't overwrite
    // each other.
    return imageopstest::MagickFile("-size 800x600 xc:white -fill black" + draw + rotate + " -type TrueColor",
                                    "page" + std::to_string(rotation) + (bars ? "b" : "w") + ".png");
}

TEST_F(ImageCommands, SkewAndBlankPagesAreMeasured) {
    std::vector<uint8_t> skewed = BarPage(2.5, true);
    // The first parameter must be the exact length of the attachment; a mismatch is refused, as
    // the upload test below shows.
    SAnswer loaded = Call("LoadImageFromBytes", "[" + std::to_string(skewed.size()) + ", 0, 0, \"\"]", &skewed);
    ASSERT_TRUE(loaded.Result().asBool()) << loaded.text;
    double angle = Call("GetSkewAngle", "[0]").Result().asDouble();
    // The sign is left open, so the test fixes only the size of the angle, to within 0.2 degrees.
    EXPECT_NEAR(std::fabs(angle), 2.5, 0.2) << angle;
    // The rectangle 0, 0, -1, -1 must give the same angle as the call without a rectangle.
    EXPECT_DOUBLE_EQ(Call("GetSkewAngleEx", "[0, 0, 0, -1, -1]").Result().asDouble(), angle);

    std::vector<uint8_t> white = BarPage(0, false);
    std::vector<uint8_t> text = BarPage(0, true);
    // Loading appends, so after the skewed page at index 0 the white page becomes 1 and the page
    // of text 2. The calls below rely on that order.
    for (auto* page : {&white, &text})
        ASSERT_TRUE(Call("LoadImageFromBytes", "[" + std::to_string(page->size()) + ", 0, 0, \"\"]", page)
                        .Result()
                        .asBool());
    EXPECT_TRUE(Call("IsBlankImage", "[1, false]").Result().asBool());
    EXPECT_FALSE(Call("IsBlankImage", "[2, false]").Result().asBool());
    // Limited to a white rectangle between the bars, the page of text is blank there.
    EXPECT_TRUE(Call("IsBlankImageEx", "[2, 100, 72, 700, 86, true]").Result().asBool());
    // The same rectangle with the last flag false finds the page not blank, as the whole-page call
    // did, so the flag decides whether the rectangle counts.
    EXPECT_FALSE(Call("IsBlankImageEx", "[2, 100, 72, 700, 86, false]").Result().asBool());
}

TEST_F(ImageCommands, UploadsMustHoldWhatTheyName) {
    std::vector<uint8_t> png = BarPage(0, false);
    const std::string size = std::to_string(png.size());
    // One byte less and one byte more than the stated size are both refused, so the length has to
    // match exactly and isn't just an upper limit.
    std::vector<uint8_t> shorter(png.begin(), png.end() - 1);
    std::vector<uint8_t> longer = png;
    longer.push_back(0);
    EXPECT_EQ(Call("LoadImageFromBytes", "[" + size + ", 0, 0, \"\"]", &shorter).Code(), -2201);
    EXPECT_EQ(Call("LoadImageFromBytes", "[" + size + ", 0, 0, \"\"]", &longer).Code(), -2201);
    EXPECT_EQ(Call("LoadImageFromBytes", "[" + size + ", 10, 0, \"\"]", &png).Code(), -2201);
    EXPECT_EQ(Call("LoadImageFromBytes", "[" + size + ", 0, 0, \"\"]").Code(), -2201);
    // None of the refused uploads may leave an image behind, not even the one whose bytes were a
    // complete PNG.
    EXPECT_EQ(Count(), 0);

    // By HTTP the text after the command is Base64, and its decoded length is the data length.
    CBase64 encoder;
    encoder.Encode(png.data(), static_cast<unsigned>(png.size()));
    std::string text = encoder.EncodedMessage();
    std::vector<uint8_t> base64(text.begin(), text.end());
    // A stated length of 1 would be refused for an attachment of this size. With the HTTP flag set
    // the load succeeds, because the length is taken from the decoded text.
    SAnswer http = Call("LoadImageFromBytes", "[1, 0, 0, \"\"]", &base64, true);
    EXPECT_TRUE(http.Result().asBool()) << http.text;
    EXPECT_EQ(Call("GetImageInfo", "[" + std::to_string(Count() - 1) + "]").Result().asString(), "800,600");
    // Four padding signs are no Base64 data. The stated length equals the length of the text, and
    // the upload is still refused.
    std::vector<uint8_t> junk = {'=', '=', '=', '='};
    EXPECT_EQ(Call("LoadImageFromBytes", "[4, 0, 0, \"\"]", &junk, true).Code(), -2201);
}

TEST_F(ImageCommands, APackageWithAnUnlistedDigestIsRefusedAndWritesNothing) {
    std::string zipPath = TempPath("addon.zip");
    std::string inner = TempPath("addon-inner.txt");
    WriteBytes(inner, std::string("add-on"));
    // An old archive is deleted first because zip adds to an existing file. Changing into the
    // folder keeps the entry a bare file name without a path.
    ASSERT_EQ(Shell("cd '" + TempDir() + "' && rm -f addon.zip && zip -q addon.zip addon-inner.txt").status, 0);
    std::vector<uint8_t> zip = ReadBytes(zipPath);
    std::string target = TempPath("installed");
    // A folder left by an earlier run would make the last check fail for the wrong reason.
    std::filesystem::remove_all(target);
    // The stated length is the true size of the archive, so the refusal doesn't come from the
    // length check.
    SAnswer answer = Call("LoadImageFromBytes",
                          "[" + std::to_string(zip.size()) + ", 0, 100, \"" + target + "\"]", &zip);
    EXPECT_FALSE(answer.Result().asBool()) << answer.text;
    EXPECT_NE(answer.Code(), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ImageCommands, TheBufferRaisesItsChangesAsEvents) {
    dispatchtest::Recorder recorder;
    // The images go straight to the client before any request carries the recorder. Their widths,
    // 10 to 13, serve as names when the order changes below.
    for (int i = 0; i < 4; ++i) Add(imageopstest::SolidDib(10 + i, 8, 0, 0, 0));
    // Uses the request form of Function and not Call, because the replies and events then go to
    // the recorder. The caller owns the request and deletes it after the run.
    auto run = [&](const std::string& method, const std::string& parameters) {
        ProtocolParam* request = dispatchtest::MakeRequest(recorder, dispatchtest::Command("images", method, parameters));
        task->Function(request);
        delete request;
    };
    // Reads all texts recorded so far on each call, so the list only grows and later steps compare
    // its length with an earlier one. Replies and other events are left out by the event name.
    auto events = [&] {
        std::vector<Json::Value> found;
        for (const auto& sent : recorder.Texts()) {
            Json::Value json = dispatchtest::Parse(sent.text);
            if (json["event"].asString() == "OnBitmapChanged") found.push_back(json["result"]);
        }
        return found;
    };
    run("RemoveImage", "[1]");
    std::vector<Json::Value> seen = events();
    ASSERT_FALSE(seen.empty());
    // In the event's result, element 1 is the image index as text and element 2 is the kind, here
    // 3 for a removal. The count on the line after is also 3, but only because one of four images
    // is gone.
    EXPECT_EQ(seen.back()[1].asString(), "1");
    EXPECT_EQ(seen.back()[2].asInt(), 3);
    EXPECT_EQ(Count(), 3);
    // Moving and switching only reorder: the buffer tells the viewer, and raises no page event.
    const size_t before = seen.size();
    // After the removal the widths are 10, 12, 13. Moving index 0 to 2 gives 12, 13, 10, and
    // switching 0 with 1 then gives 13, 12, 10.
    run("MoveImage", "[0, 2]");
    EXPECT_EQ(Width(2), 10);
    EXPECT_EQ(Width(0), 12);
    run("SwitchImage", "[0, 1]");
    EXPECT_EQ(Width(0), 13);
    EXPECT_EQ(Width(1), 12);
    EXPECT_EQ(events().size(), before);
    // The current image moved: kind 5 with the previous index.
    run("CurrentImageIndexInBuffer", "[0]");
    seen = events();
    // Exactly one event may be new, so the last entry read below is surely the one raised by this
    // call and not an older one.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back()[2].asInt(), 5);
    EXPECT_EQ(seen.back()[3].asInt(), 0);
}

TEST_F(ImageCommands, TheClipboardGivesBackTheSamePixels) {
    Add(imageopstest::SolidDib(40, 30, 10, 120, 200));
    ASSERT_TRUE(Call("CopyToClipboard", "[0]").Result().asBool());
    SAnswer loaded = Call("LoadDibFromClipboard");
    ASSERT_TRUE(loaded.Result().asBool()) << loaded.text;
    // The loaded image is appended and doesn't replace the original, so indexes 0 and 1 can be
    // compared.
    ASSERT_EQ(Count(), 2);
    std::vector<uint8_t> first = AllPixels(Client(), 0), second = AllPixels(Client(), 1);
    // The pasteboard may keep a few colours as a palette: compared as colours, pixel by pixel.
    auto colours = [](const std::vector<uint8_t>& dib) {
        auto* header = reinterpret_cast<const tagBITMAPINFOHEADER*>(dib.data());
        const int depth = header->biBitCount;
        // Above 8 bits no palette is expected. Otherwise a colour count of 0 stands for the full
        // table, so an 8-bit image with 0 there has 256 entries.
        const size_t entries = depth > 8 ? 0 : (header->biClrUsed ? header->biClrUsed : (1u << depth));
        const uint8_t* palette = dib.data() + header->biSize;
        const uint8_t* pixels = palette + entries * 4;
        const int64_t stride = DibStride(header->biWidth, depth);
        std::vector<uint8_t> out;
        for (int y = 0; y < header->biHeight; ++y)
            for (int x = 0; x < header->biWidth; ++x) {
                const uint8_t* row = pixels + y * stride;
                if (depth == 24) {
                    out.insert(out.end(), row + x * 3, row + x * 3 + 3);
                    continue;
                }
                // Pixels are packed with the leftmost in the highest bits. At 4 bits, x = 3 starts
                // at bit 12, which is byte 1 with shift 8 - 4 - 4 = 0, the low half; x = 2 gives
                // shift 4, the high half.
                unsigned bit = static_cast<unsigned>(x * depth);
                unsigned entry = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
                // A palette entry has four bytes, and the last is no colour. The first three are
                // blue, green and red, the same order as a 24-bit pixel, so both forms give equal
                // output. Row padding never gets in either.
                out.insert(out.end(), palette + entry * 4, palette + entry * 4 + 3);
            }
        return out;
    };
    EXPECT_EQ(colours(first), colours(second));
}

TEST_F(ImageCommands, ACancelledPanelAnswersTheEnginesCodeAndNoPaths) {
    dispatchtest::Recorder recorder;
    ProtocolParam* request = dispatchtest::MakeRequest(
        recorder, dispatchtest::Command("images", "ShowFileDialog", "[false, \"\", 0, \"\", \"\", true, false, 100]", "9"));
    task->Function(request);
    delete request;
    // The reply must be the only message sent, which also makes it correct to read the first text
    // below.
    ASSERT_EQ(recorder.Count(), 1u);
    const std::string text = recorder.Texts()[0].text;
    Json::Value json = dispatchtest::Parse(text);
    EXPECT_EQ(json["id"].asString(), "images");
    EXPECT_EQ(json["method"].asString(), "ShowFileDialog");
    EXPECT_NE(json["exception"].asInt(), 0);
    EXPECT_TRUE(json["result"].isArray() && json["result"].empty());
    EXPECT_EQ(json["cmdId"].asString(), "9");
    // Checked in the raw text, since parsing drops the line breaks and tabs that belong to this
    // reply's own layout.
    EXPECT_NE(text.find("\n\t\"result\":[]"), std::string::npos) << text;
    // Finding the last match exactly its own length before the end means that the reply finishes
    // with these characters. The spaces around the colon are part of what is checked.
    EXPECT_EQ(text.rfind("\t\"cmdId\" : \"9\"\n}"), text.size() - std::strlen("\t\"cmdId\" : \"9\"\n}")) << text;
}

}  // namespace
