#include "platform/twain/VirtualSource.h"

#include "platform/memory/MemoryRegistry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace kvtwain {

namespace {

std::string DefaultTransferFile() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kv_twain_scan.tif";
}

// The frame is read in the units in force; pixels need the resolution.
int PixelsOf(double extent, double resolution, TW_UINT16 units) {
    double inches = extent;
    if (units == TWUN_PIXELS) return std::max(1, static_cast<int>(std::lround(extent)));
    if (units == TWUN_CENTIMETERS) inches = extent / 2.54;
    return std::max(1, static_cast<int>(std::lround(inches * resolution)));
}

template <typename T>
T* As(TW_MEMREF data) {
    return static_cast<T*>(data);
}

}  // namespace

VirtualSource::VirtualSource(const TW_IDENTITY& identity, const Scenario& scenario, Notifier notify)
    : identity_(identity), scenario_(scenario), notify_(std::move(notify)),
      defaultFileName_(DefaultTransferFile()),
      fileName_(defaultFileName_) {
    for (const ExtraCapability& extra : scenario_.extraCaps) {
        Capability c;
        c.id = extra.id, c.itemType = extra.itemType, c.conType = TWON_ONEVALUE, c.settable = extra.settable;
        c.current.num = c.byDefault.num = extra.value;
        c.label = "Scenario capability";
        caps_.Add(c);
    }
    for (TW_UINT16 id : scenario_.removedCaps) caps_.Remove(id);
}

VirtualSource::~VirtualSource() { FreeTransferBlocks(); }

void VirtualSource::FreeTransferBlocks() {
    for (TW_HANDLE h : ownedBlocks_) kvmem::Dispose(h);
    ownedBlocks_.clear();
}

void VirtualSource::Notify(TW_UINT16 msg) {
    if (scenario_.route == Route::Event) pendingMessages_.push_back(msg);
    else if (notify_) notify_(msg);
}

void VirtualSource::SyncDerivedCaps() {
    caps_.SetNumber(ICAP_BITDEPTH, BitsPerPixelOf(static_cast<TW_UINT16>(caps_.Number(ICAP_PIXELTYPE))));
}

void VirtualSource::Dimensions(int& width, int& height) const {
    const double* f = caps_.Find(ICAP_FRAMES)->current.frame;
    const auto units = static_cast<TW_UINT16>(caps_.Number(ICAP_UNITS));
    width = PixelsOf(f[2] - f[0], caps_.Number(ICAP_XRESOLUTION), units);
    height = PixelsOf(f[3] - f[1], caps_.Number(ICAP_YRESOLUTION), units);
}

const PageImage& VirtualSource::Page() {
    if (!page_) {
        const double xres = caps_.Number(ICAP_XRESOLUTION), yres = caps_.Number(ICAP_YRESOLUTION);
        int width = 0, height = 0;
        Dimensions(width, height);
        page_ = RenderPage(pageNumber_, width, height, static_cast<TW_UINT16>(caps_.Number(ICAP_PIXELTYPE)),
                           static_cast<TW_UINT16>(caps_.Number(ICAP_PIXELFLAVOR)), xres, yres);
    }
    return *page_;
}

void VirtualSource::FillImageInfo(TW_IMAGEINFO& info) {
    const PageImage& p = Page();
    std::memset(&info, 0, sizeof info);
    info.XResolution = ToFix32(p.xResolution);
    info.YResolution = ToFix32(p.yResolution);
    info.ImageWidth = p.width;
    info.ImageLength = p.height;
    const bool colour = p.pixelType == TWPT_RGB;
    info.SamplesPerPixel = colour ? 3 : 1;
    for (int i = 0; i < info.SamplesPerPixel; ++i)
        info.BitsPerSample[i] = static_cast<TW_INT16>(colour ? 8 : p.bitsPerPixel);
    info.BitsPerPixel = static_cast<TW_INT16>(p.bitsPerPixel);
    info.Planar = 0;
    info.PixelType = static_cast<TW_INT16>(p.pixelType);
    info.Compression = TWCP_NONE;
}

void VirtualSource::StartScan() {
    int pages = scenario_.pages;
    const double count = caps_.Number(CAP_XFERCOUNT);
    if (count > 0) pages = std::min(pages, static_cast<int>(count));
    if (pages <= 0) return;
    pagesLeft_ = pages;
    pageNumber_ = 1;
    page_.reset();
    rowsSent_ = 0;
    state_ = 6;
    Notify(MSG_XFERREADY);
}

bool VirtualSource::PressButton(const std::string& button) {
    if (!windowShown_ || (button != "scan" && button != "close")) return false;
    if (button == "close") {
        Notify(MSG_CLOSEDSREQ);
    } else if (uiOnly_) {
        Notify(MSG_CLOSEDSOK);
    } else if (state_ == 5) {
        StartScan();
    } else {
        return false;
    }
    return true;
}

bool VirtualSource::RequestClose() {
    if (state_ < 5) return false;
    Notify(MSG_CLOSEDSREQ);
    return true;
}

TW_UINT16 VirtualSource::Handle(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16& cc,
                                JournalEntry& entry) {
    cc = TWCC_SUCCESS;
    // A file transfer carries no record; everything else does.
    if (!data && dat != DAT_NULL && dat != DAT_IMAGEFILEXFER) {
        cc = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    if (dg == DG_CONTROL) return Control(dat, msg, data, cc, entry);
    if (dg == DG_IMAGE) return Image(dat, msg, data, cc);
    cc = TWCC_BADPROTOCOL;
    return TWRC_FAILURE;
}

TW_UINT16 VirtualSource::Control(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16& cc,
                                 JournalEntry& entry) {
    auto fail = [&](TW_UINT16 code) {
        cc = code;
        return TWRC_FAILURE;
    };
    switch (dat) {
        case DAT_CAPABILITY: {
            auto* cap = As<TW_CAPABILITY>(data);
            entry.cap = cap->Cap;
            SyncDerivedCaps();
            CapMalformations bad{scenario_.oversizedEnumerationCap, scenario_.unterminatedStr32Cap};
            CapResult r = caps_.Handle(msg, *cap, state_ == 4, bad);
            SyncDerivedCaps();
            entry.conType = r.conType, entry.itemType = r.itemType, entry.numItems = r.numItems;
            cc = r.cc;
            return r.rc;
        }
        case DAT_USERINTERFACE:
            return Enable(msg, As<TW_USERINTERFACE>(data), cc);
        case DAT_EVENT: {
            if (msg != MSG_PROCESSEVENT) return fail(TWCC_BADPROTOCOL);
            if (state_ < 5) return fail(TWCC_SEQERROR);
            auto* ev = As<TW_EVENT>(data);
            ev->TWMessage = MSG_NULL;
            if (pendingMessages_.empty()) return TWRC_NOTDSEVENT;
            ev->TWMessage = pendingMessages_.front();
            pendingMessages_.pop_front();
            return TWRC_DSEVENT;
        }
        case DAT_PENDINGXFERS:
            return EndTransfer(msg, As<TW_PENDINGXFERS>(data), cc);
        case DAT_SETUPMEMXFER: {
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            SyncDerivedCaps();
            int width = 0, height = 0;
            Dimensions(width, height);
            const std::size_t row =
                PaddedRowBytes(width, BitsPerPixelOf(static_cast<TW_UINT16>(caps_.Number(ICAP_PIXELTYPE))));
            auto* setup = As<TW_SETUPMEMXFER>(data);
            setup->MinBufSize = static_cast<TW_UINT32>(row);
            setup->MaxBufSize = static_cast<TW_UINT32>(row * 64);
            setup->Preferred = scenario_.preferredMemorySize ? scenario_.preferredMemorySize
                                                              : static_cast<TW_UINT32>(row * 8);
            return TWRC_SUCCESS;
        }
        case DAT_SETUPFILEXFER:
        case DAT_SETUPFILEXFER2:
            return FileSetup(dat, msg, data, cc);
        case DAT_CUSTOMDSDATA: {
            auto* custom = As<TW_CUSTOMDSDATA>(data);
            if (msg == MSG_GET) {
                char** h = kvmem::NewHandle(customData_.size(), true);
                if (!h) return fail(TWCC_LOWMEMORY);
                if (!customData_.empty()) {
                    std::memcpy(kvmem::Lock(h), customData_.data(), customData_.size());
                    kvmem::Unlock(h);
                }
                custom->InfoLength = static_cast<TW_UINT32>(customData_.size());
                custom->hData = h;
                return TWRC_SUCCESS;
            }
            if (msg != MSG_SET) return fail(TWCC_BADPROTOCOL);
            if (state_ != 4) return fail(TWCC_SEQERROR);
            auto* bytes = static_cast<const std::uint8_t*>(kvmem::Lock(custom->hData));
            if (!bytes || kvmem::SizeOf(custom->hData) < custom->InfoLength) {
                if (bytes) kvmem::Unlock(custom->hData);
                return fail(TWCC_BADVALUE);
            }
            customData_.assign(bytes, bytes + custom->InfoLength);
            kvmem::Unlock(custom->hData);
            return TWRC_SUCCESS;
        }
        default:
            return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 VirtualSource::Enable(TW_UINT16 msg, const TW_USERINTERFACE* ui, TW_UINT16& cc) {
    if (msg == MSG_DISABLEDS) {
        if (state_ != 5) {
            cc = TWCC_SEQERROR;
            return TWRC_FAILURE;
        }
        state_ = 4;
        windowShown_ = uiOnly_ = false;
        pendingMessages_.clear();
        return TWRC_SUCCESS;
    }
    if (msg != MSG_ENABLEDS && msg != MSG_ENABLEDSUIONLY) {
        cc = TWCC_BADPROTOCOL;
        return TWRC_FAILURE;
    }
    if (state_ != 4) {
        cc = TWCC_SEQERROR;
        return TWRC_FAILURE;
    }
    state_ = 5;
    uiOnly_ = msg == MSG_ENABLEDSUIONLY;
    windowShown_ = uiOnly_ || ui->ShowUI != 0;
    if (!windowShown_) StartScan();
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualSource::EndTransfer(TW_UINT16 msg, TW_PENDINGXFERS* pending, TW_UINT16& cc) {
    if (msg == MSG_GET) {
        pending->Count = static_cast<TW_UINT16>(state_ >= 6 ? pagesLeft_ : 0);
        pending->EOJ = 0;
        return TWRC_SUCCESS;
    }
    if (msg != MSG_ENDXFER && msg != MSG_RESET) {
        cc = TWCC_BADPROTOCOL;
        return TWRC_FAILURE;
    }
    if ((msg == MSG_ENDXFER && state_ < 6) || (msg == MSG_RESET && state_ != 6)) {
        cc = TWCC_SEQERROR;
        return TWRC_FAILURE;
    }
    FreeTransferBlocks();
    if (msg == MSG_RESET || (scenario_.endAfterPage != 0 && pageNumber_ >= scenario_.endAfterPage))
        pagesLeft_ = 0;
    else
        --pagesLeft_;
    page_.reset();
    rowsSent_ = 0;
    pending->Count = static_cast<TW_UINT16>(pagesLeft_);
    pending->EOJ = 0;
    if (pagesLeft_ > 0) {
        ++pageNumber_;
        state_ = 6;
    } else {
        state_ = 5;
        pageNumber_ = 0;
        if (scenario_.closeRequestAfterTransfers) Notify(MSG_CLOSEDSREQ);
    }
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualSource::FileSetup(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16& cc) {
    if (state_ < 4 || state_ > 6) {
        cc = TWCC_SEQERROR;
        return TWRC_FAILURE;
    }
    if (msg == MSG_RESET || msg == MSG_GETDEFAULT) {
        if (msg == MSG_RESET) fileName_ = defaultFileName_, fileFormat_ = TWFF_TIFF;
    } else if (msg == MSG_SET) {
        std::string name;
        TW_UINT16 format;
        if (dat == DAT_SETUPFILEXFER2) {
            auto* setup = As<TW_SETUPFILEXFER2>(data);
            const char* text = static_cast<const char*>(setup->FileName);
            const std::size_t length = text ? strnlen(text, 4096) : 4096;
            if (!text || length == 0 || length == 4096) {
                cc = TWCC_BADVALUE;
                return TWRC_FAILURE;
            }
            name.assign(text, length);
            format = setup->Format;
        } else {
            auto* setup = As<TW_SETUPFILEXFER>(data);
            name.assign(setup->FileName, strnlen(setup->FileName, sizeof setup->FileName));
            format = setup->Format;
        }
        if (name.empty() || (format != TWFF_TIFF && format != TWFF_JFIF)) {
            cc = TWCC_BADVALUE;
            return TWRC_FAILURE;
        }
        fileName_ = name;
        fileFormat_ = format;
        return TWRC_SUCCESS;
    } else if (msg != MSG_GET) {
        cc = TWCC_BADPROTOCOL;
        return TWRC_FAILURE;
    }
    const std::string& name = msg == MSG_GETDEFAULT ? defaultFileName_ : fileName_;
    const TW_UINT16 format = msg == MSG_GETDEFAULT ? TWFF_TIFF : fileFormat_;
    if (dat == DAT_SETUPFILEXFER2) {
        // The name stays ours; it lives until the next setup call.
        auto* setup = As<TW_SETUPFILEXFER2>(data);
        setup->FileName = const_cast<char*>(name.c_str());
        setup->FileNameType = TWFN_PATHNAME;
        setup->Format = format;
        setup->VRefNum = 0;
        setup->parID = 0;
    } else {
        auto* setup = As<TW_SETUPFILEXFER>(data);
        std::memset(setup->FileName, 0, sizeof setup->FileName);
        std::memcpy(setup->FileName, name.data(), std::min(name.size(), sizeof setup->FileName - 1));
        setup->Format = format;
        setup->VRefNum = 0;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 VirtualSource::Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16& cc) {
    auto fail = [&](TW_UINT16 code) {
        cc = code;
        return TWRC_FAILURE;
    };
    SyncDerivedCaps();
    switch (dat) {
        case DAT_IMAGEINFO:
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            if (state_ < 6) return fail(TWCC_SEQERROR);
            FillImageInfo(*As<TW_IMAGEINFO>(data));
            return TWRC_SUCCESS;
        case DAT_IMAGELAYOUT: {
            auto* layout = As<TW_IMAGELAYOUT>(data);
            Capability* frames = caps_.Find(ICAP_FRAMES);
            if (msg == MSG_SET || msg == MSG_RESET) {
                if (state_ != 4) return fail(TWCC_SEQERROR);
                CapValue f = frames->byDefault;
                if (msg == MSG_SET) {
                    const TW_FIX32* in = &layout->Frame.Left;
                    for (int i = 0; i < 4; ++i) f.frame[i] = FromFix32(in[i]);
                    if (f.frame[2] <= f.frame[0] || f.frame[3] <= f.frame[1]) return fail(TWCC_BADVALUE);
                }
                frames->current = f;
            } else if (msg != MSG_GET && msg != MSG_GETDEFAULT) {
                return fail(TWCC_BADPROTOCOL);
            }
            const CapValue& f = msg == MSG_GETDEFAULT ? frames->byDefault : frames->current;
            TW_FIX32* out = &layout->Frame.Left;
            for (int i = 0; i < 4; ++i) out[i] = ToFix32(f.frame[i]);
            layout->DocumentNumber = 1;
            layout->PageNumber = static_cast<TW_UINT32>(std::max(pageNumber_, 1));
            layout->FrameNumber = 1;
            return TWRC_SUCCESS;
        }
        case DAT_PALETTE8: {
            if (msg != MSG_GET && msg != MSG_GETDEFAULT) return fail(TWCC_BADPROTOCOL);
            const auto type = static_cast<TW_UINT16>(caps_.Number(ICAP_PIXELTYPE));
            if (type != TWPT_PALETTE && type != TWPT_GRAY) return fail(TWCC_BADPROTOCOL);
            auto* palette = As<TW_PALETTE8>(data);
            palette->NumColors = 256;
            palette->PaletteType = type == TWPT_GRAY ? TWPA_GRAY : TWPA_RGB;
            for (int i = 0; i < 256; ++i) {
                const Rgb c = type == TWPT_GRAY ? Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                                                      static_cast<std::uint8_t>(i)}
                                                : PaletteEntry(i);
                palette->Colors[i] = TW_ELEMENT8{static_cast<TW_UINT8>(i), c.r, c.g, c.b};
            }
            return TWRC_SUCCESS;
        }
        case DAT_IMAGENATIVEXFER:
        case DAT_IMAGEFILEXFER:
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            if (state_ != 6) return fail(TWCC_SEQERROR);
            if (IsCancelPage()) {
                state_ = 7;
                return TWRC_CANCEL;
            }
            return dat == DAT_IMAGENATIVEXFER ? NativeTransfer(As<TW_HANDLE>(data), cc) : FileTransfer(cc);
        case DAT_IMAGEMEMXFER:
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
            if (IsCancelPage()) {
                state_ = 7;
                return TWRC_CANCEL;
            }
            return MemoryTransfer(As<TW_IMAGEMEMXFER>(data), cc);
        case DAT_EXTIMAGEINFO:
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            if (state_ != 7) return fail(TWCC_SEQERROR);
            return ExtendedInfo(As<TW_EXTIMAGEINFO>(data), cc);
        default:
            return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 VirtualSource::NativeTransfer(TW_HANDLE* out, TW_UINT16& cc) {
    std::vector<std::uint8_t> tiff;
    if (!EncodeTiff(Page(), tiff, nullptr)) {
        cc = TWCC_OPERATIONERROR;
        return TWRC_FAILURE;
    }
    void* block = nullptr;
    void* bytes = nullptr;
    if (scenario_.nativeAsPointer) {
        block = bytes = kvmem::NewPointer(tiff.size(), false);
    } else if (char** h = kvmem::NewHandle(tiff.size(), false)) {
        block = h;
        bytes = kvmem::Lock(h);
    }
    if (!block || !bytes) {
        cc = TWCC_LOWMEMORY;
        return TWRC_FAILURE;
    }
    std::memcpy(bytes, tiff.data(), tiff.size());
    if (!scenario_.nativeAsPointer) kvmem::Unlock(block);
    *out = block;
    state_ = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 VirtualSource::FileTransfer(TW_UINT16& cc) {
    const PageImage& p = Page();
    const bool ok = fileFormat_ == TWFF_JFIF
                        ? WriteJpegFile(p, fileName_, static_cast<int>(caps_.Number(ICAP_JPEGQUALITY)), nullptr)
                        : WriteTiffFile(p, fileName_, nullptr);
    if (!ok) {
        cc = TWCC_FILEWRITEERROR;
        return TWRC_FAILURE;
    }
    state_ = 7;
    return TWRC_XFERDONE;
}

TW_UINT16 VirtualSource::MemoryTransfer(TW_IMAGEMEMXFER* xfer, TW_UINT16& cc) {
    const PageImage& p = Page();
    const bool isHandle = (xfer->Memory.Flags & TWMF_HANDLE) != 0;
    std::size_t room = xfer->Memory.Length;
    auto* dest = static_cast<std::uint8_t*>(isHandle ? kvmem::Lock(xfer->Memory.TheMem) : xfer->Memory.TheMem);
    // A block of the registry is never written past its end, whatever Length says.
    if (kvmem::KindOf(xfer->Memory.TheMem) != kvmem::BlockKind::None && !isHandle) {
        const std::size_t size = kvmem::SizeOf(xfer->Memory.TheMem);
        room = std::min(room, size);
    } else if (isHandle && dest) {
        room = std::min(room, kvmem::SizeOf(xfer->Memory.TheMem));
    }
    const std::size_t rows = p.bytesPerRow ? room / p.bytesPerRow : 0;
    if (!dest || rows == 0) {
        if (isHandle && dest) kvmem::Unlock(xfer->Memory.TheMem);
        cc = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    const int count = static_cast<int>(std::min<std::size_t>(rows, static_cast<std::size_t>(p.height - rowsSent_)));
    std::memcpy(dest, p.rows.data() + p.bytesPerRow * rowsSent_, p.bytesPerRow * count);
    if (isHandle) kvmem::Unlock(xfer->Memory.TheMem);
    xfer->Compression = TWCP_NONE;
    xfer->BytesPerRow = static_cast<TW_UINT32>(p.bytesPerRow);
    xfer->Columns = static_cast<TW_UINT32>(p.width);
    xfer->Rows = static_cast<TW_UINT32>(count);
    xfer->XOffset = 0;
    xfer->YOffset = static_cast<TW_UINT32>(rowsSent_);
    xfer->BytesWritten = static_cast<TW_UINT32>(p.bytesPerRow * count);
    rowsSent_ += count;
    state_ = 7;
    return rowsSent_ >= p.height ? TWRC_XFERDONE : TWRC_SUCCESS;
}

TW_UINT16 VirtualSource::ExtendedInfo(TW_EXTIMAGEINFO* info, TW_UINT16& cc) {
    // A request that lies in a block of the registry must fit in it.
    const std::size_t size = kvmem::SizeOf(info);
    if (info->NumInfos == 0 || info->NumInfos > 10000 ||
        (size != 0 && size < offsetof(TW_EXTIMAGEINFO, Info) + sizeof(TW_INFO) * info->NumInfos)) {
        cc = TWCC_BADVALUE;
        return TWRC_FAILURE;
    }
    const std::size_t pageIndex = static_cast<std::size_t>(pageNumber_ - 1);
    static const std::vector<Barcode> none;
    const std::vector<Barcode>& codes = pageIndex < scenario_.barcodes.size() ? scenario_.barcodes[pageIndex] : none;
    std::map<TW_UINT16, std::size_t> seen;
    for (TW_UINT32 i = 0; i < info->NumInfos; ++i) {
        TW_INFO& item = info->Info[i];
        const std::size_t k = seen[item.InfoID]++;
        item.NumItems = 1;
        item.ReturnCode = TWRC_SUCCESS;
        item.Item = 0;
        auto value = [&](TW_UINT16 type, std::uint32_t v) {
            item.ItemType = type;
            item.Item = v;
        };
        auto barcode = [&](std::uint32_t Barcode::*field) {
            if (k >= codes.size()) item.NumItems = 0, item.ReturnCode = TWRC_DATANOTAVAILABLE;
            else value(TWTY_UINT32, codes[k].*field);
        };
        switch (item.InfoID) {
            case TWEI_BARCODECOUNT: value(TWTY_UINT32, static_cast<std::uint32_t>(codes.size())); break;
            case TWEI_BARCODETYPE: barcode(&Barcode::type); break;
            case TWEI_BARCODEX: barcode(&Barcode::x); break;
            case TWEI_BARCODEY: barcode(&Barcode::y); break;
            case TWEI_BARCODECONFIDENCE: barcode(&Barcode::confidence); break;
            case TWEI_BARCODEROTATION: barcode(&Barcode::rotation); break;
            case TWEI_BARCODETEXTLENGTH:
                if (k >= codes.size()) item.NumItems = 0, item.ReturnCode = TWRC_DATANOTAVAILABLE;
                else value(TWTY_UINT32, static_cast<std::uint32_t>(codes[k].text.size()));
                break;
            case TWEI_BARCODETEXT: {
                if (k >= codes.size()) {
                    item.NumItems = 0, item.ReturnCode = TWRC_DATANOTAVAILABLE;
                    break;
                }
                // The source keeps the text block and frees it when the transfer ends.
                char** h = kvmem::NewHandle(codes[k].text.size() + 1, true);
                if (!h) {
                    item.NumItems = 0, item.ReturnCode = TWRC_DATANOTAVAILABLE;
                    break;
                }
                std::memcpy(kvmem::Lock(h), codes[k].text.c_str(), codes[k].text.size() + 1);
                kvmem::Unlock(h);
                ownedBlocks_.push_back(h);
                item.ItemType = TWTY_HANDLE;
                item.Item = reinterpret_cast<TW_UINTPTR>(h);
                break;
            }
            case TWEI_DOCUMENTNUMBER: value(TWTY_UINT32, 1); break;
            case TWEI_PAGENUMBER: value(TWTY_UINT32, static_cast<std::uint32_t>(pageNumber_)); break;
            case TWEI_FRAMENUMBER: value(TWTY_UINT32, 1); break;
            case TWEI_PIXELFLAVOR: value(TWTY_UINT16, static_cast<std::uint32_t>(caps_.Number(ICAP_PIXELFLAVOR))); break;
            case TWEI_FRAME: {
                // Larger than the Item field: a block that the application frees.
                CapValue f = caps_.Find(ICAP_FRAMES)->current;
                char** h = kvmem::NewHandle(ItemSize(TWTY_FRAME), true);
                if (!h) {
                    item.NumItems = 0, item.ReturnCode = TWRC_DATANOTAVAILABLE;
                    break;
                }
                PutItem(static_cast<std::uint8_t*>(kvmem::Lock(h)), TWTY_FRAME, f);
                kvmem::Unlock(h);
                item.ItemType = TWTY_FRAME;
                item.Item = reinterpret_cast<TW_UINTPTR>(h);
                break;
            }
            default:
                item.NumItems = 0;
                item.ReturnCode = TWRC_INFONOTSUPPORTED;
                break;
        }
    }
    return TWRC_SUCCESS;
}

}  // namespace kvtwain
