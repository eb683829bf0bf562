// A second process for the pasteboard tests of the image operator.
//   copy BMP     loads the BMP file and copies it to the board
//   paste BMP    pastes from the board and saves the first image as a BMP file
// The work folder (and with it the board) comes from KOVRANE_WORK_FOLDER. Exit status 0 on
// success.
#include <cstring>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperator.h"

int main(int argc, char** argv) {
    if (argc != 3 || !InitProgramInfo()) return 2;
    SetIfScanningProcess(true);
    CImageOperator engine(0);
    if (std::strcmp(argv[1], "copy") == 0) {
        if (!engine.LoadImageOnMac(argv[2], -1)) return 1;
        CCachedImageforRead read(engine.GetCachedImage(0), 0);
        return engine.CopyDIBToClipBoard(read.GetDIB()) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "paste") == 0) {
        if (!engine.PasteFromClipBoard()) return 1;
        engine.m_nSaveType = 0;
        return engine.SaveImage(argv[2], 0) ? 0 : 1;
    }
    return 2;
}
