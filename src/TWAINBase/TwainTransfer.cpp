// The transfer loop: every image that an enabled source has pending is taken in the engine's
// mode (native: an image object decoded from the source's picture; file: the source writes the
// file itself; memory: strips assembled into a DIB block), with its info, layout and barcode
// results, and the engine's transfer events are raised in a fixed order.
//
// Everything the source hands over (counts, sizes, palettes, strips, info items) is read only as
// far as the block that holds it reaches, and a cancel always leaves the source back in the state
// from which it can be disabled and closed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "BrevantaService/KSLog.h"
#include "ImageEditor/Dib.h"
#include "Pub/CloneImage.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"
#include "platform/image/ImageObject.h"

namespace {

// Header and room for a full palette in front of the strips of a memory transfer.
constexpr unsigned long kDibRoom = DIB_HEADER_SIZE + 256 * sizeof(tagRGBQUAD);
// The strips land straight in the engine's own block, so the source is told that the application
// owns the memory and that TheMem is a plain pointer, not a handle it would have to lock.
constexpr TW_UINT32 kStripFlags = TWMF_APPOWNS | TWMF_POINTER;
// Bytes that one barcode text takes in m_pBarcodeText, closing zero included, so at most
// kBarcodeTextSlot - 1 characters are kept.
constexpr int kBarcodeTextSlot = CTwainBase::kBarcodeTextSlot;

using EngineEvent = void (CTwainBase::*)();

// The log line is written before the handler runs, so in the log it stands ahead of whatever the
// handler itself causes.
void Raise(CTwainBase& engine, EngineEvent event, const char* line) {
    if (g_enumLogLevel) Log(0, "%s", line);
    (engine.*event)();
}

// The image is an image object in the native loop and a memory block holding a DIB in the memory
// loop. Neither loop frees or touches it after this call, so it belongs to the receiver from here
// on.
void RaiseBitmap(CTwainBase& engine, void* image) {
    if (g_enumLogLevel) Log(0, "OnBitmapAcquiredInner\r\n");
    engine.OnBitmapAcquired(image, TaskFromDefault);
}

void PreAll(CTwainBase& e) { Raise(e, &CTwainBase::OnPreAllTransfers, "OnPreAllTransfersInner\r\n"); }
void PreOne(CTwainBase& e) { Raise(e, &CTwainBase::OnPreTransfer, "OnPreTransferInner\r\n"); }
void PostOne(CTwainBase& e) { Raise(e, &CTwainBase::OnPostTransfer, "OnPostTransferInner\r\n"); }
void Cancelled(CTwainBase& e) { Raise(e, &CTwainBase::OnTransferCancelled, "OnTransferCancelledInner\r\n"); }
void Failed(CTwainBase& e) { Raise(e, &CTwainBase::OnTransferError, "OnTransferErrorInner\r\n"); }
void PostAll(CTwainBase& e) { Raise(e, &CTwainBase::OnPostAllTransfers, "OnPostAllTransfersInner\r\n"); }

// Each call can replace m_nErrorCode, which is why the code that ends a transfer saves the code
// first and puts it back afterwards.
TW_UINT16 Call(CTwainBase& e, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return e.CallDSMEntry(&e.m_AppId, &e.m_SourceId, dg, dat, msg, data);
}

// State 0 is a running loop and 1 a finished one; 2 and 3 both ask for a stop. State 2 also makes
// the end of the loop call CancelScan, while 3 is tested right after an image and leaves the loop
// there.
bool CancelRequested(const CTwainBase& e) {
    int32_t state = e.m_nTransferState.load();
    return state == 2 || state == 3;
}

// A source stopped between images still holds the rest of its batch and cannot be disabled
// until it lets go of it.
void ResetPendingTransfers(CTwainBase& e) {
    // The count is -1 until the first image has ended, and that passes as pending too, so a cancel
    // raised before the first image still resets the source. After a refused reset the old count
    // stays.
    if (e.m_nPendingXfers == 0 || !e.m_bSourceEnabled || e.m_nImageCaptureDriverType != ICDT_TWAIN) return;
    TW_PENDINGXFERS pending{};
    if (Call(e, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending) == TWRC_SUCCESS) e.m_nPendingXfers = 0;
}

// The end of a loop that found a cancel before its next image.
void EndCancelled(CTwainBase& e, bool nativeOrFile, bool clear) {
    // The state has to be read before it is set to 1 below, or the scanner would not hear of the
    // cancel. The reset comes ahead of DisableSource, because a source with transfers pending
    // cannot be disabled.
    if (e.m_nTransferState.load() == 2 && e.m_pScanner) e.m_pScanner->CancelScan();
    if (nativeOrFile && g_enumLogLevel) Log(0, "TransferImageNativeOrFile: cancelled\r\n");
    e.m_nTransferState.store(1);
    ResetPendingTransfers(e);
    if (clear) e.ClearImageInfoAndLayout();
    if (nativeOrFile && e.m_bIfDisableSourceAfterAcquire) e.DisableSource();
    PostAll(e);
}

// The start of a loop; true when a cancel that came first has ended it already.
bool StartLoop(CTwainBase& e, bool nativeOrFile) {
    // Cleared before the first event: a handler of OnPreAllTransfers may ask for a cancel, and
    // storing 0 after it would wipe that request out.
    e.m_nTransferState.store(0);
    // The number of images is not known yet. GetPendingXfers hands out this -1 until EndTransfer
    // stores the source's first count.
    e.m_nPendingXfers = -1;
    PreAll(e);
    if (!CancelRequested(e)) return false;
    EndCancelled(e, nativeOrFile, false);
    return true;
}

// The start of one image; true when a cancel has ended the loop instead.
bool StartImage(CTwainBase& e, bool nativeOrFile) {
    // The info and layout are read before the event, so a handler of OnPreTransfer finds those of
    // the image about to come. The error code is cleared after that, so a source that refuses the
    // info query does not leave its error on the transfer.
    e.GetImageInfoInner();
    e.SetErrorCode(0);
    PreOne(e);
    if (!CancelRequested(e)) return false;
    EndCancelled(e, nativeOrFile, true);
    return true;
}

// A file transfer whose setup the source refuses takes no image, but the source still holds
// its batch (state 6), from which it can be neither disabled nor closed: the batch is let go
// of and the page hears of a failed transfer. The error stays that of the setup.
bool FailFileSetup(CTwainBase& e) {
    // The event handler, the reset and the disabling below can each overwrite the code, so it is
    // kept here and restored just before OnPostAllTransfers.
    const int32_t error = e.m_nErrorCode;
    Failed(e);
    TW_PENDINGXFERS pending{};
    if (Call(e, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending) == TWRC_SUCCESS) e.m_nPendingXfers = 0;
    e.m_nTransferState.store(1);
    if (e.m_bIfDisableSourceAfterAcquire) e.DisableSource();
    e.m_nErrorCode = error;
    PostAll(e);
    return false;
}

// Ends a loop that has left through its last image, a failure or a cancel. After a normal batch
// the count is already 0 and no reset is sent; after a cancel with, say, 3 images left, the source
// drops those 3 before it is disabled. The result is true in each of these cases, so failures
// reach the page through the events and the error code.
bool EndLoop(CTwainBase& e) {
    if (e.m_nTransferState.load() == 2 && e.m_pScanner) e.m_pScanner->CancelScan();
    if (CancelRequested(e)) ResetPendingTransfers(e);
    if (e.m_bIfDisableSourceAfterAcquire) e.DisableSource();
    PostAll(e);
    e.m_nTransferState.store(1);
    return true;
}

// The end of one transfer; the error code stays that of the transfer call.
TW_UINT16 EndTransfer(CTwainBase& e, TW_UINT16& count) {
    // Zeroed first, so that a call which fails without filling it in reports no further images. A
    // source that does not know how many are left answers 65535: the signed member then holds -1,
    // while count stays nonzero and the loop goes on.
    TW_PENDINGXFERS pending{};
    TW_UINT16 rc = Call(e, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    count = pending.Count;
    e.m_nPendingXfers = static_cast<int16_t>(pending.Count);
    return rc;
}

// Copied bytewise because the values lie in blocks laid out by the source, where a 32-bit value
// need not be aligned.
uint32_t ReadU32(const unsigned char* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The current one-value of a capability (low 16 bits); false when the source gives none.
bool CurrentOneValue(CTwainBase& e, TW_UINT16 cap, uint16_t& value) {
    // When the result is false, value is left as it was, so a caller can put its default there
    // beforehand, as the pixel flavor lookup does.
    TW_CAPABILITY capability{};
    capability.Cap = cap;
    capability.ConType = CTwainBase::kNoContainer;
    capability.hContainer = nullptr;
    if (Call(e, DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &capability) != TWRC_SUCCESS) return false;
    bool found = false;
    if (capability.hContainer) {
        auto* bytes = static_cast<const unsigned char*>(GlobalLock(capability.hContainer));
        // Eight bytes cover the 16-bit item type and the 32-bit item, with or without padding
        // between them. Another container type is not read.
        if (bytes && capability.ConType == TWON_ONEVALUE && GlobalSize(capability.hContainer) >= 8) {
            value = static_cast<uint16_t>(ReadU32(bytes + offsetof(TW_ONEVALUE, Item)) & 0xFFFF);
            found = true;
        }
        // After a successful call the container is the application's to free, also when it is of a
        // type that is not read here.
        if (bytes) GlobalUnlock(capability.hContainer);
        GlobalFree(capability.hContainer);
    }
    return found;
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// The user's Pictures folder as the desktop's user-dirs file names it, else ~/Pictures; made
// when it is missing.
std::string PicturesFolder() {
    std::string home = HomeFolder();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; an unset or relative one falls back to .config in
    // the home folder.
    std::string dirs = (config && config[0] == '/' ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
    std::string folder;
    std::ifstream in(dirs);
    // The whole file is read and the last usable entry wins. Commented lines start with # and so
    // do not match the key.
    for (std::string line; std::getline(in, line);) {
        const std::string key = "XDG_PICTURES_DIR=\"";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        value = value.substr(0, value.find('"'));
        // The 5 is the length of $HOME: with the home folder /home/user, the entry $HOME/Bilder
        // becomes /home/user/Bilder. A value that is still not absolute after this is ignored.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') folder = value;
    }
    if (folder.empty()) {
        if (home.empty()) return "";
        folder = home + "/Pictures";
    }
    // The result is not looked at, since the call also fails when the folder exists already. Only
    // the last part of the path is made, not its parents.
    mkdir(folder.c_str(), 0700);
    return folder;
}

// A copy of the source's raw picture for diagnosing a scanner, written only at the debug level.
void DumpNativeData(const void* data, unsigned long size) {
    // The level is fetched afresh for each picture, so a change of the log level takes effect in
    // the middle of a batch.
    if ((UpdateLogLevel() & LOG_TYPE_DEBUG) == 0) return;
    std::string folder = PicturesFolder();
    if (folder.empty()) return;
    _SYSTEMTIME now{};
    GetSystemTime(&now);
    char path[2048];
    // The time down to the millisecond keeps the pictures of one batch apart.
    std::snprintf(path, sizeof path, "%s/kovrane_mac_scan_test_%04d%02d%02d%02d%02d%02d%03d.pict", folder.c_str(),
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    CUtil::SaveDataToFileInner(path, static_cast<unsigned char*>(const_cast<void*>(data)),
                               static_cast<unsigned>(size), 0);
}

// The image object of a native transfer; the handle is freed whatever happens. Null when no
// image can be made of it.
void* BuildNativeImage(void* handle) {
    using kv::image::ImageObject;
    // The size is asked for only when the lock worked, so the decoder is not reached with a null
    // pointer or an empty block.
    void* data = GlobalLock(handle);
    unsigned long size = data ? GlobalSize(handle) : 0;
    std::shared_ptr<kv::image::ImageRepresentation> representation;
    if (data && size > 0) {
        ImageObject* decoded = ImageObject::FromBytes(data, size);
        if (decoded) {
            // The shared pointer keeps the representation alive after the decoded image object is
            // released on the next line.
            if (decoded->FirstRepresentation()) representation = decoded->Representations().front();
            decoded->Release();
        }
        // Must come before the unlock and the free below, as it reads the source's block directly.
        DumpNativeData(data, size);
    }
    if (data) GlobalUnlock(handle);
    GlobalFree(handle);

    ImageObject* first = ImageObject::Create();
    if (!first) {
        if (g_enumLogLevel) Log(0, "TransferImageNativeOrFile: first alloc failed\r\n");
        return nullptr;
    }
    std::fprintf(stderr, "TransferImageNativeOrFile:ImageHandle: %p, %lu, image:%p, %f, %f\r\n",
                 static_cast<void*>(representation.get()), size, static_cast<void*>(first),
                 representation ? static_cast<double>(representation->PixelsWide()) : 0.0,
                 representation ? static_cast<double>(representation->PixelsHigh()) : 0.0);
    first->SetCacheMode(kv::image::CacheMode::Never);
    if (representation) first->AddRepresentation(representation);
    // The caller gets the clone and owns it; the object built here is given up straight after.
    void* copy = CloneImage(first);
    first->Release();
    return copy;
}

// One image of the memory loop; false when the loop is to end after it.
bool TransferOneMemoryImage(CTwainBase& e) {
    // The way out for an image whose info or setup is of no use. The info and layout are cleared
    // before the event, so that its handler does not see the values of an image that never came,
    // and the false ends the loop.
    auto failImage = [&e] {
        e.ClearImageInfoAndLayout();
        Failed(e);
        return false;
    };
    TW_IMAGEINFO info{};
    if (Call(e, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) return failImage();
    // A size the source cannot mean is not allocated for, whatever its width.
    int64_t rowSize = DibStride(info.ImageWidth, info.BitsPerPixel);
    // Dividing the limit by the height tests rowSize * ImageLength without forming a product that
    // could overflow. The checks for zero and negative values must stand first, as they also
    // protect the division.
    if (info.ImageWidth <= 0 || info.ImageLength <= 0 || info.BitsPerPixel <= 0 ||
        rowSize > DIB_MAX_SIZE / info.ImageLength) {
        e.SetErrorCode(-1034);
        return failImage();
    }
    int64_t imageSize = rowSize * info.ImageLength;

    TW_SETUPMEMXFER setup{};
    if (Call(e, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS || setup.Preferred == 0)
        return failImage();
    const int64_t preferred = setup.Preferred;
    // Rounds up to whole strips with room to spare: an image of 100000 bytes with strips of 65536
    // gives (1 + 1) * 65536 = 131072. An exact multiple gets one strip more, so 65536 also gives
    // 131072. Computed in 64 bits, because the preferred size may fill all 32 bits.
    const int64_t bufferSize = (imageSize / preferred + 1) * preferred;
    if (bufferSize + static_cast<int64_t>(kDibRoom) > DIB_MAX_SIZE) {
        e.SetErrorCode(-1002);
        Failed(e);
        return false;
    }
    // Room for a full palette of 256 entries is always reserved, although the pixels start right
    // behind the entries in use. The rest lies behind the pixels.
    const unsigned long blockSize = static_cast<unsigned long>(bufferSize) + kDibRoom;
    void* block = GlobalAlloc(GMEM_MOVEABLE_FLAG | GMEM_ZEROINIT_FLAG, blockSize);
    auto* bytes = block ? static_cast<unsigned char*>(GlobalLock(block)) : nullptr;
    if (!bytes) {
        if (block) GlobalFree(block);
        e.SetErrorCode(-1002);
        Failed(e);
        return false;
    }

    tagBITMAPINFOHEADER header{};
    header.biSize = DIB_HEADER_SIZE;
    header.biWidth = info.ImageWidth;
    header.biHeight = info.ImageLength;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(info.BitsPerPixel);
    header.biCompression = 0;
    header.biSizeImage = static_cast<uint32_t>(bufferSize);
    uint16_t units = 0;
    // Without an answer, or with units other than inches and centimeters, the resolution in the
    // header stays 0. DIB headers count pixels per meter: 300 per inch gives 300 * 100 / 2.54 =
    // 11811, and 118 per centimeter gives 11800.
    if (CurrentOneValue(e, ICAP_UNITS, units)) {
        float x = CTwainBase::Fix32ToFloat(info.XResolution), y = CTwainBase::Fix32ToFloat(info.YResolution);
        if (units == TWUN_CENTIMETERS) {
            header.biXPelsPerMeter = static_cast<int32_t>(x * 100.0f);
            header.biYPelsPerMeter = static_cast<int32_t>(y * 100.0f);
        } else if (units == TWUN_INCHES) {
            header.biXPelsPerMeter = static_cast<int32_t>(x * 100.0f / 2.54f);
            header.biYPelsPerMeter = static_cast<int32_t>(y * 100.0f / 2.54f);
        }
    }

    auto* palette = reinterpret_cast<tagRGBQUAD*>(bytes + DIB_HEADER_SIZE);
    // The number of palette entries decides where the pixels begin, so it must be final before the
    // header is written and dest is set. RGB has none and its pixels follow the header at once;
    // gray needs 256 entries of 4 bytes, black and white 2.
    uint32_t colours = 0;
    if (info.PixelType == TWPT_RGB) {
        colours = 0;
    } else if (info.PixelType == TWPT_GRAY) {
        colours = 256;
        for (int i = 0; i < 256; ++i) {
            auto level = static_cast<uint8_t>(i);
            palette[i] = tagRGBQUAD{level, level, level, 0};
        }
    } else if (info.PixelType == TWPT_BW) {
        colours = 2;
        // Chocolate means that a 0 bit is black, so entry 0 is black and entry 1 white; any other
        // flavor swaps the two. A source that does not answer is taken as chocolate.
        uint16_t flavor = TWPF_CHOCOLATE;
        bool vanilla = CurrentOneValue(e, ICAP_PIXELFLAVOR, flavor) && flavor != TWPF_CHOCOLATE;
        palette[vanilla ? 0 : 1] = tagRGBQUAD{255, 255, 255, 0};
        palette[vanilla ? 1 : 0] = tagRGBQUAD{0, 0, 0, 0};
    } else {
        TW_PALETTE8 source{};
        if (Call(e, DG_IMAGE, DAT_PALETTE8, MSG_GET, &source) == TWRC_SUCCESS) {
            // Capped at the 256 entries that both the source's table and the reserved room hold.
            // The channels come as red, green, blue, while a palette entry is stored as blue,
            // green, red, hence the reversed order.
            colours = std::min<uint32_t>(source.NumColors, 256);
            for (uint32_t i = 0; i < colours; ++i)
                palette[i] = tagRGBQUAD{source.Colors[i].Channel3, source.Colors[i].Channel2,
                                        source.Colors[i].Channel1, 0};
        } else {
            colours = 256;
        }
    }
    header.biClrUsed = colours;
    header.biClrImportant = 0;
    // The header goes into the block before the strips do, because FlipBitMap later takes the
    // width, height, depth and pixel offset from there.
    std::memcpy(bytes, &header, sizeof header);

    auto dropBlock = [&] {
        GlobalUnlock(block);
        GlobalFree(block);
    };
    // The strip size stays the one read before the block was allocated, whatever this second
    // answer says, because the block was sized from it.
    if (Call(e, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup) != TWRC_SUCCESS) {
        dropBlock();
        return false;
    }

    unsigned char* dest = bytes + DIB_HEADER_SIZE + colours * sizeof(tagRGBQUAD);
    unsigned char* const end = bytes + blockSize;
    TW_UINT16 rc;
    for (;;) {
        TW_IMAGEMEMXFER strip{};
        strip.Memory.Flags = kStripFlags;
        // The last strip is cut to what is left of the block. Once the block is full the length is
        // 0, so a source that still has data writes nothing that counts, and the loop below ends
        // as a failure.
        strip.Memory.Length = static_cast<TW_UINT32>(std::min<int64_t>(preferred, end - dest));
        strip.Memory.TheMem = dest;
        rc = Call(e, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &strip);
        // Success means that more strips follow. The final strip comes with TWRC_XFERDONE and is
        // already in place, so dest need not move on for it.
        if (rc != TWRC_SUCCESS) break;
        // A strip counts only as far as the room it was given; one that brings nothing while
        // asking for more would never end.
        TW_UINT32 written = std::min(strip.BytesWritten, strip.Memory.Length);
        if (written == 0) {
            rc = TWRC_FAILURE;
            break;
        }
        dest += written;
    }
    // Saved before the calls that end the transfer, as they would replace the code that the page
    // is to read in the events.
    int32_t error = e.m_nErrorCode;
    TW_UINT16 count = 0;
    bool goOn;
    if (rc == TWRC_XFERDONE) {
        // Unlocked first because FlipBitMap locks the block itself. It turns the source's top-down
        // rows into the bottom-up order of a DIB.
        GlobalUnlock(block);
        CTwainBase::FlipBitMap(block, info.PixelType);
        // Must precede EndTransfer: a source answers for extended image info only until the
        // transfer has been ended.
        e.GetImageExtInfoInner();
        goOn = EndTransfer(e, count) == TWRC_SUCCESS;
        e.m_nErrorCode = error;
        // Raised after EndTransfer, so a handler that asks for the pending count gets the one
        // without this image. The block passes to the receiver here and must not be dropped.
        RaiseBitmap(e, block);
        PostOne(e);
    } else {
        // A cancelled or failed transfer has to be ended as well, or the source would stay in its
        // transferring state. The block was not handed out, so it is freed here.
        goOn = EndTransfer(e, count) == TWRC_SUCCESS;
        e.m_nErrorCode = error;
        dropBlock();
        e.ClearImageInfoAndLayout();
        if (rc == TWRC_CANCEL)
            Cancelled(e);
        else
            Failed(e);
    }
    // A failed image does not by itself stop the batch: the source's remaining count decides.
    // State 2 is not tested here, since StartImage of the next image finds it and ends the loop as
    // cancelled.
    return goOn && count != 0 && e.m_nTransferState.load() != 3;
}

// Gives the index in m_BarcodeInfo, which differs from the order in which the infos are requested.
// Texts are not numbers and get -1; the caller handles them separately.
int BarcodeList(TW_UINT16 infoId) {
    switch (infoId) {
    case TWEI_BARCODEX: return 0;
    case TWEI_BARCODEY: return 1;
    case TWEI_BARCODETYPE: return 2;
    case TWEI_BARCODECONFIDENCE: return 3;
    case TWEI_BARCODEROTATION: return 4;
    case TWEI_BARCODETEXTLENGTH: return 5;
    default: return -1;
    }
}

// One group of these is requested for each barcode. The text of barcode b therefore stands at
// index 7 * b + 2 of the request.
constexpr TW_UINT16 kPerBarcodeInfos[] = {TWEI_BARCODETYPE, TWEI_BARCODETEXTLENGTH, TWEI_BARCODETEXT,
                                          TWEI_BARCODEX,    TWEI_BARCODEY,          TWEI_BARCODEROTATION,
                                          TWEI_BARCODECONFIDENCE};
// Requested once per image, behind the barcode groups. Their values are not stored, but blocks
// that come with them still have to be freed.
constexpr TW_UINT16 kOtherInfos[] = {TWEI_PIXELFLAVOR, TWEI_ENDORSEDTEXT, TWEI_BOOKNAME,
                                     TWEI_CHAPTERNUMBER, TWEI_DOCUMENTNUMBER, TWEI_PAGENUMBER,
                                     TWEI_CAMERA,      TWEI_FRAMENUMBER,  TWEI_FRAME};
constexpr uint32_t kPerBarcodeCount = sizeof kPerBarcodeInfos / sizeof kPerBarcodeInfos[0];
constexpr uint32_t kOtherCount = sizeof kOtherInfos / sizeof kOtherInfos[0];

// Drops the value when the list could not be allocated or is full, so a source that returns more
// values than it announced barcodes cannot write past the list.
void AppendValue(CTwainBase::SBarcodeInfo& list, int32_t capacity, uint32_t value) {
    if (!list.m_pValues || list.m_nCount >= capacity) return;
    list.m_pValues[list.m_nCount++] = static_cast<int32_t>(value);
}

// The values of one barcode info: in the Item field itself, or in a block that it names,
// read no further than that block holds.
void ReadBarcodeValues(CTwainBase& e, const TW_INFO& item, CTwainBase::SBarcodeInfo& list) {
    // TWAIN keeps values of up to 4 bytes in Item and puts larger ones in a block: one 32-bit
    // value is read directly, two of them take 8 bytes and make Item a handle. The product is
    // formed in 64 bits so it cannot wrap.
    uint64_t bytes = static_cast<uint64_t>(CTwainBase::ItemSize(item.ItemType)) * item.NumItems;
    if (bytes <= 4) {
        if (item.NumItems != 0) AppendValue(list, e.m_nBarcodeCount, static_cast<uint32_t>(item.Item));
        return;
    }
    void* block = reinterpret_cast<void*>(item.Item);
    auto* values = block ? static_cast<const unsigned char*>(GlobalLock(block)) : nullptr;
    if (!values) return;
    // The block is counted in whole 32-bit values, so 10 bytes give 2 values and the odd rest is
    // left out.
    uint64_t held = GlobalSize(block) / 4;
    uint64_t n = std::min<uint64_t>(item.NumItems, held);
    for (uint64_t k = 0; k < n; ++k) AppendValue(list, e.m_nBarcodeCount, ReadU32(values + 4 * k));
    GlobalUnlock(block);
}

// The slot moves on only when a text was stored. An item without text leaves no gap, and the
// stored texts fill the slots from 0 upwards in the order of the request.
void ReadBarcodeText(CTwainBase& e, const TW_INFO& item, int& slot) {
    void* block = reinterpret_cast<void*>(item.Item);
    auto* text = block ? static_cast<const char*>(GlobalLock(block)) : nullptr;
    if (!text) return;
    // A text need not end in a zero within its block, so the search stops at the block's end or
    // one byte short of a slot. The local copy is zero-filled, which supplies the terminator that
    // the second copy carries along.
    size_t length = strnlen(text, std::min<unsigned long>(GlobalSize(block), kBarcodeTextSlot - 1));
    char copy[kBarcodeTextSlot] = {};
    std::memcpy(copy, text, length);
    GlobalUnlock(block);
    if (g_enumLogLevel) Log(0, "barcode text:%s, index:%d\r\n", copy, slot);
    if (!e.m_pBarcodeText || slot >= e.m_nBarcodeCount) return;
    std::memcpy(e.m_pBarcodeText + static_cast<size_t>(slot) * kBarcodeTextSlot, copy, length + 1);
    ++slot;
}

} // namespace

// File mode sends the stored file setup before each loop. If that fails, no loop starts, so the
// page gets OnTransferError and OnPostAllTransfers without an OnPreAllTransfers. A mode not listed
// here does nothing and still returns true.
bool CTwainBase::TransferImage() {
    if (g_enumLogLevel) Log(0, "TransferImage, transfermode:%d\r\n", m_nTransferMode);
    switch (m_nTransferMode) {
    case TWSX_NATIVE: return TransferImageNativeOrFile(false);
    case TWSX_FILE:
    case TWSX_FILE2:
        if (!SetFileXferInfoEx()) return FailFileSetup(*this);
        return TransferImageNativeOrFile(true);
    case TWSX_MEMORY: return TransferImageMemory();
    default: return true;
    }
}

// Each pass takes one image: start, transfer call, extended info, end of transfer, then the
// events. A cancel found at the start has already raised the closing event, so those returns
// bypass EndLoop to keep it from being raised twice.
bool CTwainBase::TransferImageNativeOrFile(bool file) {
    if (g_enumLogLevel) Log(0, "TransferImageNativeOrFile\r\n");
    if (StartLoop(*this, true)) return true;
    for (;;) {
        if (g_enumLogLevel) Log(0, "TransferImageNativeOrFile: transfer state=%d\r\n", m_nTransferState.load());
        if (StartImage(*this, true)) return true;

        // Stays null in file mode, where the source writes the file and hands over nothing.
        TW_HANDLE handle = nullptr;
        TW_UINT16 rc = file ? Call(*this, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr)
                            : Call(*this, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
        int32_t error = m_nErrorCode;
        // The extended info must be read before EndTransfer, and the error of the transfer call is
        // put back after both, since they make calls of their own.
        GetImageExtInfoInner();
        TW_UINT16 count = 0;
        TW_UINT16 ended = EndTransfer(*this, count);
        m_nErrorCode = error;
        if (g_enumLogLevel)
            Log(0, "TransferImageNativeOrFile, pendingxfers: count=%u, rc=%u, rc1=%u, error=%d\r\n", count, rc, ended,
                m_nErrorCode);

        if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
            // Tells whether the image ended well. When no image object can be built, the page
            // hears OnTransferError instead of OnPostTransfer, not both.
            bool made = true;
            if (!file && handle) {
                void* image = BuildNativeImage(handle);
                if (image) {
                    RaiseBitmap(*this, image);
                } else {
                    made = false;
                    SetErrorCode(-1002);
                    ClearImageInfoAndLayout();
                    Failed(*this);
                }
            }
            if (made) PostOne(*this);
        } else {
            // A handle that came with a failure is still ours to free.
            if (handle) GlobalFree(handle);
            ClearImageInfoAndLayout();
            if (rc == TWRC_CANCEL)
                Cancelled(*this);
            else
                Failed(*this);
        }
        // An image that failed does not stop the loop as long as the source reports more. A
        // refused end of transfer does, because the source is then not ready for the next image.
        if (count == 0 || m_nTransferState.load() == 3 || ended != TWRC_SUCCESS) break;
    }
    return EndLoop(*this);
}

// TransferOneMemoryImage returns false both for a failure that ends the batch and for the plain
// last image, so the way out and the result are the same for both.
bool CTwainBase::TransferImageMemory() {
    if (g_enumLogLevel) Log(0, "TransferImageMemory\r\n");
    if (StartLoop(*this, false)) return true;
    for (;;) {
        if (StartImage(*this, false)) return true;
        if (!TransferOneMemoryImage(*this)) break;
    }
    return EndLoop(*this);
}

// Gives a count only while a loop runs. Once a cancel is requested or the loop has finished it is
// 0, and before the first image has ended it is -1.
short CTwainBase::GetPendingXfers() {
    SetErrorCode(0);
    if (m_bSourceEnabled && m_nTransferState.load() == 0) return m_nPendingXfers;
    return 0;
}

void CTwainBase::ClearImageInfoAndLayout() {
    m_ImageInfo = tagBLUE_IMAGEINFO{};
    m_ImageLayout = tagBLUE_IMAGELAYOUT{};
}

void CTwainBase::GetImageInfoInner() {
    if (g_enumLogLevel) Log(0, "GetImageInfo\r\n");
    TW_IMAGEINFO info{};
    bool infoRead = Call(*this, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) == TWRC_SUCCESS;
    if (infoRead) {
        m_ImageInfo.xResolution = Fix32ToFloat(info.XResolution);
        m_ImageInfo.yResolution = Fix32ToFloat(info.YResolution);
        m_ImageInfo.imageWidth = info.ImageWidth;
        m_ImageInfo.imageLength = info.ImageLength;
        m_ImageInfo.samplesPerPixel = info.SamplesPerPixel;
        for (int i = 0; i < 8; ++i) m_ImageInfo.bitsPerSample[i] = info.BitsPerSample[i];
        m_ImageInfo.bitsPerPixel = info.BitsPerPixel;
        m_ImageInfo.planar = static_cast<uint8_t>(info.Planar);
        m_ImageInfo.pixelType = info.PixelType;
        m_ImageInfo.compression = static_cast<int16_t>(info.Compression);
    }
    TW_IMAGELAYOUT layout{};
    bool layoutRead = Call(*this, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout) == TWRC_SUCCESS;
    if (layoutRead) {
        m_ImageLayout.frame = BLUE_FRAME{Fix32ToFloat(layout.Frame.Left), Fix32ToFloat(layout.Frame.Top),
                                         Fix32ToFloat(layout.Frame.Right), Fix32ToFloat(layout.Frame.Bottom)};
        m_ImageLayout.documentNumber = static_cast<int32_t>(layout.DocumentNumber);
        m_ImageLayout.pageNumber = static_cast<int32_t>(layout.PageNumber);
        m_ImageLayout.frameNumber = static_cast<int32_t>(layout.FrameNumber);
    }
    // Both or neither: if one of the two queries fails, the values of the other are dropped too,
    // and nothing from the previous image is left behind.
    if (!infoRead || !layoutRead) ClearImageInfoAndLayout();
}

void CTwainBase::GetImageExtInfoInner() {
    if (g_enumLogLevel) Log(0, "GetImageExtInfoInner %d\r\n", m_bExtImageInfoSupported);
    if (!m_bExtImageInfoSupported) return;
    // The results of the previous image go before the source is asked, so that a query which fails
    // does not leave them to be taken for this image's.
    FreeImageExtInfo();
    if (m_hMagneticData) GlobalFree(m_hMagneticData);
    m_hMagneticData = nullptr;

    // Two queries are needed: this one asks only for the number of barcodes, which fixes how many
    // infos the second must have room for.
    TW_EXTIMAGEINFO first{};
    first.NumInfos = 1;
    first.Info[0].InfoID = TWEI_BARCODECOUNT;
    first.Info[0].ItemType = TWTY_UINT32;
    if (Call(*this, DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, &first) != TWRC_SUCCESS) {
        if (g_enumLogLevel) Log(0, "DAT_EXTIMAGEINFO not supported\r\n");
        m_nBarcodeCount = 0;
        return;
    }
    uint32_t barcodes = 0;
    if (first.Info[0].ReturnCode == TWRC_SUCCESS) {
        auto reported = static_cast<uint32_t>(first.Info[0].Item);
        if (g_enumLogLevel) Log(0, "Barcode count %u\r\n", reported);
        // A count with all bits set is taken as no barcodes. The upper limit bounds the request
        // and the result blocks, whatever number the source gives.
        barcodes = reported == 0xFFFFFFFFu ? 0 : std::min<uint32_t>(reported, static_cast<uint32_t>(CTwainBase::kMaxBarcodes));
    }
    // With 2 barcodes that makes 7 * 2 + 9 = 23 infos.
    uint32_t n = kPerBarcodeCount * barcodes + kOtherCount;
    if (g_enumLogLevel) Log(0, "How may infos %d\r\n", static_cast<int>(n));

    unsigned long requestSize = offsetof(TW_EXTIMAGEINFO, Info) + sizeof(TW_INFO) * n;
    auto* request = static_cast<TW_EXTIMAGEINFO*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, requestSize));
    if (!request) {
        m_nBarcodeCount = 0;
        return;
    }
    request->NumInfos = n;
    // The groups lie one behind the other and the other infos follow: with 2 barcodes, indexes 0
    // to 6 and 7 to 13 are theirs and the rest starts at 14.
    for (uint32_t b = 0; b < barcodes; ++b)
        for (uint32_t k = 0; k < kPerBarcodeCount; ++k) request->Info[b * kPerBarcodeCount + k].InfoID = kPerBarcodeInfos[k];
    for (uint32_t k = 0; k < kOtherCount; ++k) request->Info[barcodes * kPerBarcodeCount + k].InfoID = kOtherInfos[k];
    if (Call(*this, DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, request) != TWRC_SUCCESS) {
        if (g_enumLogLevel) Log(0, "DAT_EXTIMAGEINFO 2 not supported\r\n");
        m_nBarcodeCount = 0;
        GlobalFree(request);
        return;
    }

    // Set before any value is read, because the readers use it as the capacity of the lists and of
    // the text slots allocated below.
    m_nBarcodeCount = static_cast<int32_t>(barcodes);
    if (barcodes > 0)
        m_pBarcodeText = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, barcodes * kBarcodeTextSlot));
    for (int list = 0; list < kBarcodeLists; ++list) {
        m_BarcodeInfo[list].m_nCount = 0;
        m_BarcodeInfo[list].m_pValues =
            barcodes > 0 ? static_cast<int32_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, barcodes * 4)) : nullptr;
        if (barcodes > 0 && !m_BarcodeInfo[list].m_pValues && g_enumLogLevel)
            Log(0, "Failed to allocate barcode memory %d:%d\r\n", list, static_cast<int>(barcodes));
    }
    // A single text reported as not available discards the number lists of all barcodes and leaves
    // the text slots empty. The barcode count stays as it is.
    bool textsMissing = false;
    for (uint32_t i = 0; i < n; ++i)
        if (request->Info[i].InfoID == TWEI_BARCODETEXT && request->Info[i].ReturnCode == TWRC_DATANOTAVAILABLE)
            textsMissing = true;
    if (textsMissing) {
        for (SBarcodeInfo& list : m_BarcodeInfo) {
            if (list.m_pValues) GlobalFree(list.m_pValues);
            list.m_pValues = nullptr;
            list.m_nCount = 0;
        }
    }

    int textSlot = 0;
    // Runs through all infos even when the texts are missing, because blocks the source allocated
    // for the answers must be freed either way.
    for (uint32_t i = 0; i < n; ++i) {
        const TW_INFO& item = request->Info[i];
        if (g_enumLogLevel)
            Log(0, "image info index:%d infoID:%d returnCode:%d itemtype:%d itemnums:%d\r\n", static_cast<int>(i),
                item.InfoID, item.ReturnCode, item.ItemType, item.NumItems);
        if (item.ReturnCode == TWRC_INFONOTSUPPORTED) continue;
        int list = BarcodeList(item.InfoID);
        if (!textsMissing && list >= 0) {
            if (g_enumLogLevel) Log(0, "barcode info type index:%d\r\n", list);
            ReadBarcodeValues(*this, item, m_BarcodeInfo[list]);
        } else if (!textsMissing && item.InfoID == TWEI_BARCODETEXT) {
            ReadBarcodeText(*this, item, textSlot);
        }
        uint64_t bytes = static_cast<uint64_t>(ItemSize(item.ItemType)) * item.NumItems;
        // The same limit of 4 bytes as in ReadBarcodeValues: below it Item holds the value itself,
        // and freeing that as a handle would be wrong. This has to follow the readers, which still
        // use the block.
        if (item.ReturnCode == TWRC_SUCCESS && item.Item != 0 && bytes > 4)
            GlobalFree(reinterpret_cast<void*>(item.Item));
    }
    GlobalFree(request);
}

// Turns the rows of a DIB upside down in place and, for RGB, puts its colors in DIB order. The
// block must not need the caller's lock meanwhile. On false it is unchanged.
bool CTwainBase::FlipBitMap(void* dib, int pixelType) {
    auto* bytes = static_cast<unsigned char*>(GlobalLock(dib));
    if (!bytes) return false;
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    const int64_t stride = DibStride(header.biWidth, header.biBitCount);
    const int64_t offset = DibPixelOffset(header);
    const int64_t rows = header.biHeight;
    // The rows named by the header must lie within the block. A DIB with a negative height, which
    // is top-down already, is refused here too.
    if (stride <= 0 || rows <= 0 || offset + stride * rows > static_cast<int64_t>(GlobalSize(dib))) {
        GlobalUnlock(dib);
        return false;
    }
    unsigned char* pixels = bytes + offset;
    std::vector<unsigned char> flipped(static_cast<size_t>(stride * rows));
    // Row i takes the row as far from the other end: of 3 rows, 0 gets 2, 1 keeps its place and 2
    // gets 0. A full copy is used, as copying within the block would overwrite rows still to be
    // read.
    for (int64_t i = 0; i < rows; ++i)
        std::memcpy(flipped.data() + i * stride, pixels + (rows - 1 - i) * stride, static_cast<size_t>(stride));
    std::memcpy(pixels, flipped.data(), flipped.size());
    // The source delivers red, green, blue and a DIB stores blue, green, red, so the outer bytes
    // of each pixel change places. The width test keeps this within a row: 5 pixels take 15 bytes
    // of a 16-byte row, and shallower pixels fail it and are left alone.
    if (pixelType == TWPT_RGB && header.biWidth > 0 && int64_t(header.biWidth) * 3 <= stride) {
        for (int64_t y = 0; y < rows; ++y) {
            unsigned char* row = pixels + y * stride;
            for (int64_t x = 0; x < header.biWidth; ++x) std::swap(row[3 * x], row[3 * x + 2]);
        }
    }
    GlobalUnlock(dib);
    return true;
}
