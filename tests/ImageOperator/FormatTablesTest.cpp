// The extension table and the five codec maps, row by row.
#include <gtest/gtest.h>

#include "ImageOperator/ImageFormats.h"

TEST(FormatTables, ImageTypeOfPath) {
    struct Case {
        char const* path;
        long code;
        short type;  // -2: left as it was
    };
    // Matching ignores case and looks at what follows the last dot, so "/p/scan.v2.TIFF" is 2
    // while "/p/scan.tif.bak" is unknown. A dot in a folder name counts too: "/dir.png/file" ends
    // in -1. A path without a dot fails with the same -1110 but leaves the type unwritten.
    Case const cases[] = {
        {"/a/b.bmp", 0, 0},       {"c.DIB", 0, 0},          {"x.jpg", 0, 1},        {"x.JPE", 0, 1},
        {"x.jpeg", 0, 1},         {"x.jfif", 0, 1},         {"x.tif", 0, 2},        {"/p/scan.v2.TIFF", 0, 2},
        {"x.png", 0, 3},          {"x.Pdf", 0, 4},          {"x.gif", 0, 6},        {"/p/scan.tif.bak", -1110, -1},
        {"/p/noextension", -1110, -2}, {"x.", -1110, -1},   {"/dir.png/file", -1110, -1}, {"x.jpgx", -1110, -1},
    };
    for (Case const& c : cases) {
        // Starts at a value that is no result, so an untouched type (-2) can be told from one set
        // to unknown (-1).
        short type = -2;
        EXPECT_EQ(ImageTypeOfPath(c.path, &type), c.code) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
    short type = 0;
    // A null path and a null output are both refused with -1034 instead of the -1110 of an unknown
    // extension.
    EXPECT_EQ(ImageTypeOfPath(nullptr, &type), -1034);
    EXPECT_EQ(ImageTypeOfPath("a.png", nullptr), -1034);
}

TEST(FormatTables, CodecMaps) {
    struct Row {
        long (*map)(long);
        char const* name;
        long result;
        long code;
    };
    // The same codec result means different things in each map: -3 becomes -1073 for JPEG, -1081
    // for TIFF, -1100 for PNG and -1036 for PDF. Numbers outside the JPEG, TIFF and PNG tables
    // give 0, as with TIFF 5 and -14, while the PDF map turns its unlisted 1 into -1200.
    Row const rows[] = {
        {MatchJPEGErrorCode, "jpeg", 0, 0},      {MatchJPEGErrorCode, "jpeg", 1, 2},
        {MatchJPEGErrorCode, "jpeg", -1, 2},     {MatchJPEGErrorCode, "jpeg", 2, -1071},
        {MatchJPEGErrorCode, "jpeg", -4, -1071}, {MatchJPEGErrorCode, "jpeg", 3, -1070},
        {MatchJPEGErrorCode, "jpeg", -2, -1070}, {MatchJPEGErrorCode, "jpeg", -3, -1073},
        {MatchJPEGErrorCode, "jpeg", -5, 0},     {MatchJPEGErrorCode, "jpeg", 4, 0},

        {MatchTIFFErrorCode, "tiff", -12, -1080}, {MatchTIFFErrorCode, "tiff", -11, 22},
        {MatchTIFFErrorCode, "tiff", -9, 22},     {MatchTIFFErrorCode, "tiff", -5, 22},
        {MatchTIFFErrorCode, "tiff", -2, 22},     {MatchTIFFErrorCode, "tiff", -7, 2},
        {MatchTIFFErrorCode, "tiff", -6, 2},      {MatchTIFFErrorCode, "tiff", -1, 2},
        {MatchTIFFErrorCode, "tiff", -13, -1081}, {MatchTIFFErrorCode, "tiff", -10, -1081},
        {MatchTIFFErrorCode, "tiff", -8, -1081},  {MatchTIFFErrorCode, "tiff", -4, -1081},
        {MatchTIFFErrorCode, "tiff", -3, -1081},  {MatchTIFFErrorCode, "tiff", 0, 0},
        {MatchTIFFErrorCode, "tiff", 5, 0},       {MatchTIFFErrorCode, "tiff", -14, 0},

        {MatchPNGErrorCode, "png", -11, 22},    {MatchPNGErrorCode, "png", -9, 22},
        {MatchPNGErrorCode, "png", -5, 22},     {MatchPNGErrorCode, "png", -2, 22},
        {MatchPNGErrorCode, "png", -10, -1100}, {MatchPNGErrorCode, "png", -8, -1100},
        {MatchPNGErrorCode, "png", -4, -1100},  {MatchPNGErrorCode, "png", -3, -1100},
        {MatchPNGErrorCode, "png", -7, 2},      {MatchPNGErrorCode, "png", -6, 2},
        {MatchPNGErrorCode, "png", -1, 2},      {MatchPNGErrorCode, "png", 0, 0},
        {MatchPNGErrorCode, "png", -12, 0},

        {MatchPDFErrorCode, "pdf", 0, 0},     {MatchPDFErrorCode, "pdf", -9, -1073},
        {MatchPDFErrorCode, "pdf", -7, 2},    {MatchPDFErrorCode, "pdf", -6, 2},
        {MatchPDFErrorCode, "pdf", -1, 2},    {MatchPDFErrorCode, "pdf", -3, -1036},
        {MatchPDFErrorCode, "pdf", -2, 22},   {MatchPDFErrorCode, "pdf", -4, -1200},
        {MatchPDFErrorCode, "pdf", 1, -1200}, {MatchPDFErrorCode, "pdf", -1200, -1200},
    };
    for (Row const& r : rows) EXPECT_EQ(r.map(r.result), r.code) << r.name << " " << r.result;

    struct EditorRow {
        long result, code;
    };
    // The second argument is the fallback code. In these rows 1, 3 and 5 have codes of their own;
    // the others, 0 included, return the fallback, so a 0 here does not come out as success.
    EditorRow const editor[] = {{0, -1036}, {1, -1032}, {2, -1036}, {3, -1033}, {4, -1036}, {5, -1034}, {6, -1036}, {7, -1036}};
    for (EditorRow const& r : editor) EXPECT_EQ(MatchImageEditorErrorCode(r.result, -1036), r.code) << r.result;
}
