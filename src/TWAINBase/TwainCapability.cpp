// The capability model and its exchange with the source: the values a page fills in travel
// to the source in a TWAIN container built here, and the container a source answers is read
// back into the same model.
#include <cmath>
#include <cstring>
#include <limits>

#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"
#include "platform/scanner/PaperSizes.h"

namespace {

constexpr unsigned kOneValueBlock = 264;
constexpr unsigned kRangeBlock = 24;
constexpr unsigned kArrayHead = 12;
constexpr unsigned kEnumerationHead = 20;
constexpr unsigned kArrayItems = 8;
constexpr unsigned kEnumerationItems = 16;

// A model value as a whole number: towards zero, clamped to the 64-bit range (NaN is 0), so
// that a value no container can hold still converts to a defined number.
int64_t WholeValue(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Reads size bytes at offset of a block of room bytes; bytes past the block read as zero.
void ReadBounded(const unsigned char* base, unsigned long room, unsigned long offset, void* target,
                 unsigned long size) {
    std::memset(target, 0, size);
    if (offset >= room) return;
    unsigned long available = room - offset;
    std::memcpy(target, base + offset, available < size ? available : size);
}

uint16_t ReadU16(const unsigned char* base, unsigned long room, unsigned long offset) {
    uint16_t value;
    ReadBounded(base, room, offset, &value, sizeof value);
    return value;
}

uint32_t ReadU32(const unsigned char* base, unsigned long room, unsigned long offset) {
    uint32_t value;
    ReadBounded(base, room, offset, &value, sizeof value);
    return value;
}

TW_FIX32 ReadFix32(const unsigned char* base, unsigned long room, unsigned long offset) {
    TW_FIX32 value;
    ReadBounded(base, room, offset, &value, sizeof value);
    return value;
}

CTwainBase::BLUE_FRAME ReadFrame(const unsigned char* base, unsigned long room, unsigned long offset) {
    CTwainBase::BLUE_FRAME frame;
    frame.left = CTwainBase::Fix32ToFloat(ReadFix32(base, room, offset));
    frame.top = CTwainBase::Fix32ToFloat(ReadFix32(base, room, offset + 4));
    frame.right = CTwainBase::Fix32ToFloat(ReadFix32(base, room, offset + 8));
    frame.bottom = CTwainBase::Fix32ToFloat(ReadFix32(base, room, offset + 12));
    return frame;
}

void WriteFrame(unsigned char* target, const CTwainBase::BLUE_FRAME& frame) {
    TW_FIX32 parts[4] = {CTwainBase::FloatToFix32(frame.left), CTwainBase::FloatToFix32(frame.top),
                         CTwainBase::FloatToFix32(frame.right), CTwainBase::FloatToFix32(frame.bottom)};
    std::memcpy(target, parts, sizeof parts);
}

template <class T>
void Put(unsigned char* target, T value) {
    std::memcpy(target, &value, sizeof value);
}

bool IsStringType(uint16_t type) { return type >= TWTY_STR32 && type <= TWTY_STR255; }

// Copies a string item of its full size and ends it inside the item.
void ReadStringItem(const unsigned char* base, unsigned long room, unsigned long offset, unsigned size, char* target) {
    ReadBounded(base, room, offset, target, size);
    target[size - 1] = '\0';
}

// A container handle the source answered: locked for reading, with the bytes the block holds.
class CLockedContainer {
public:
    explicit CLockedContainer(TW_HANDLE handle)
        : m_hHandle(handle), m_pBytes(static_cast<unsigned char*>(GlobalLock(handle))),
          m_nRoom(m_pBytes ? GlobalSize(handle) : 0) {}
    ~CLockedContainer() {
        if (m_pBytes) GlobalUnlock(m_hHandle);
    }
    CLockedContainer(const CLockedContainer&) = delete;
    CLockedContainer& operator=(const CLockedContainer&) = delete;

    const unsigned char* Bytes() const { return m_pBytes; }
    unsigned long Room() const { return m_nRoom; }

private:
    TW_HANDLE m_hHandle;
    unsigned char* m_pBytes;
    unsigned long m_nRoom;
};

void FreeContainer(TW_CAPABILITY& capability) {
    if (capability.hContainer) GlobalFree(static_cast<char**>(capability.hContainer));
    capability.hContainer = nullptr;
}

} // namespace

const CTwainBase::SCapTypeRow CTwainBase::m_CapsSupported[] = {
    {0x0001, TWTY_INT16},  // CAP_XFERCOUNT
    {0x1033, TWTY_INT16},  // CAP_BATTERYPERCENTAGE
    {0x113E, TWTY_INT16},  // ICAP_ZOOMFACTOR
    {0x1153, TWTY_INT16},  // ICAP_JPEGQUALITY
    {0x1019, TWTY_INT32},  // CAP_ALARMVOLUME
    {0x101A, TWTY_INT32},  // CAP_AUTOMATICCAPTURE
    {0x101B, TWTY_INT32},  // CAP_TIMEBEFOREFIRSTCAPTURE
    {0x101C, TWTY_INT32},  // CAP_TIMEBETWEENCAPTURES
    {0x1032, TWTY_INT32},  // CAP_BATTERYMINUTES
    {0x1104, TWTY_UINT8},  // ICAP_CUSTHALFTONE
    {0x1018, TWTY_UINT16},  // CAP_ALARMS
    {0x1140, TWTY_UINT16},  // ICAP_SUPPORTEDPATCHCODETYPES
    {0x1142, TWTY_UINT16},  // ICAP_PATCHCODESEARCHPRIORITIES
    {0x1143, TWTY_UINT16},  // ICAP_PATCHCODESEARCHMODE
    {0x1138, TWTY_UINT16},  // ICAP_SUPPORTEDBARCODETYPES
    {0x113A, TWTY_UINT16},  // ICAP_BARCODESEARCHPRIORITIES
    {0x113B, TWTY_UINT16},  // ICAP_BARCODESEARCHMODE
    {0x0100, TWTY_UINT16},  // ICAP_COMPRESSION
    {0x0101, TWTY_UINT16},  // ICAP_PIXELTYPE
    {0x0102, TWTY_UINT16},  // ICAP_UNITS
    {0x0103, TWTY_UINT16},  // ICAP_XFERMECH
    {0x1005, TWTY_UINT16},  // CAP_SUPPORTEDCAPS
    {0x1006, TWTY_UINT16},  // CAP_EXTENDEDCAPS
    {0x1012, TWTY_UINT16},  // CAP_DUPLEX
    {0x101D, TWTY_UINT16},  // CAP_CLEARBUFFERS
    {0x1020, TWTY_UINT16},  // CAP_POWERSUPPLY
    {0x1026, TWTY_UINT16},  // CAP_PRINTER
    {0x1029, TWTY_UINT16},  // CAP_PRINTERMODE
    {0x102C, TWTY_UINT16},  // CAP_LANGUAGE
    {0x102D, TWTY_UINT16},  // CAP_FEEDERALIGNMENT
    {0x102E, TWTY_UINT16},  // CAP_FEEDERORDER
    {0x1106, TWTY_UINT16},  // ICAP_FILTER
    {0x110C, TWTY_UINT16},  // ICAP_IMAGEFILEFORMAT
    {0x110E, TWTY_UINT16},  // ICAP_LIGHTSOURCE
    {0x1110, TWTY_UINT16},  // ICAP_ORIENTATION
    {0x111A, TWTY_UINT16},  // ICAP_MAXFRAMES
    {0x111C, TWTY_UINT16},  // ICAP_BITORDER
    {0x111D, TWTY_UINT16},  // ICAP_CCITTKFACTOR
    {0x111E, TWTY_UINT16},  // ICAP_LIGHTPATH
    {0x111F, TWTY_UINT16},  // ICAP_PIXELFLAVOR
    {0x1120, TWTY_UINT16},  // ICAP_PLANARCHUNKY
    {0x1122, TWTY_UINT16},  // ICAP_SUPPORTEDSIZES
    {0x1126, TWTY_UINT16},  // ICAP_BITORDERCODES
    {0x1127, TWTY_UINT16},  // ICAP_PIXELFLAVORCODES
    {0x1128, TWTY_UINT16},  // ICAP_JPEGPIXELTYPE
    {0x112A, TWTY_UINT16},  // ICAP_TIMEFILL
    {0x112B, TWTY_UINT16},  // ICAP_BITDEPTH
    {0x112C, TWTY_UINT16},  // ICAP_BITDEPTHREDUCTION
    {0x1136, TWTY_UINT16},  // ICAP_FLIPROTATION
    {0x1146, TWTY_UINT16},  // ICAP_FLASHUSED2
    {0x1147, TWTY_UINT16},  // ICAP_IMAGEFILTER
    {0x1148, TWTY_UINT16},  // ICAP_NOISEFILTER
    {0x1149, TWTY_UINT16},  // ICAP_OVERSCAN
    {0x1141, TWTY_UINT32},  // ICAP_PATCHCODEMAXSEARCHPRIORITIES
    {0x1144, TWTY_UINT32},  // ICAP_PATCHCODEMAXRETRIES
    {0x1145, TWTY_UINT32},  // ICAP_PATCHCODETIMEOUT
    {0x1139, TWTY_UINT32},  // ICAP_BARCODEMAXSEARCHPRIORITIES
    {0x113C, TWTY_UINT32},  // ICAP_BARCODEMAXRETRIES
    {0x113D, TWTY_UINT32},  // ICAP_BARCODETIMEOUT
    {0x1016, TWTY_UINT32},  // CAP_ENDORSER
    {0x101E, TWTY_UINT32},  // CAP_MAXBATCHBUFFERS
    {0x1028, TWTY_UINT32},  // CAP_PRINTERINDEX
    {0x113F, TWTY_BOOL},  // ICAP_PATCHCODEDETECTIONENABLED
    {0x1137, TWTY_BOOL},  // ICAP_BARCODEDETECTIONENABLED
    {0x1002, TWTY_BOOL},  // CAP_FEEDERENABLED
    {0x1003, TWTY_BOOL},  // CAP_FEEDERLOADED
    {0x1007, TWTY_BOOL},  // CAP_AUTOFEED
    {0x1008, TWTY_BOOL},  // CAP_CLEARPAGE
    {0x1009, TWTY_BOOL},  // CAP_FEEDPAGE
    {0x100A, TWTY_BOOL},  // CAP_REWINDPAGE
    {0x100B, TWTY_BOOL},  // CAP_INDICATORS
    {0x100D, TWTY_BOOL},  // CAP_PAPERDETECTABLE
    {0x100E, TWTY_BOOL},  // CAP_UICONTROLLABLE
    {0x100F, TWTY_BOOL},  // CAP_DEVICEONLINE
    {0x1010, TWTY_BOOL},  // CAP_AUTOSCAN
    {0x1011, TWTY_BOOL},  // CAP_THUMBNAILSENABLED
    {0x1013, TWTY_BOOL},  // CAP_DUPLEXENABLED
    {0x1014, TWTY_BOOL},  // CAP_ENABLEDSUIONLY
    {0x1015, TWTY_BOOL},  // CAP_CUSTOMDSDATA
    {0x1021, TWTY_BOOL},  // CAP_CAMERAPREVIEWUI
    {0x1027, TWTY_BOOL},  // CAP_PRINTERENABLED
    {0x1030, TWTY_BOOL},  // CAP_REACQUIREALLOWED
    {0x1100, TWTY_BOOL},  // ICAP_AUTOBRIGHT
    {0x1107, TWTY_BOOL},  // ICAP_FLASHUSED
    {0x110D, TWTY_BOOL},  // ICAP_LAMPSTATE
    {0x111B, TWTY_BOOL},  // ICAP_TILES
    {0x112D, TWTY_BOOL},  // ICAP_UNDEFINEDIMAGESIZE
    {0x112F, TWTY_BOOL},  // ICAP_EXTIMAGEINFO
    {0x1150, TWTY_BOOL},  // ICAP_AUTOMATICBORDERDETECTION
    {0x1151, TWTY_BOOL},  // ICAP_AUTOMATICDESKEW
    {0x1152, TWTY_BOOL},  // ICAP_AUTOMATICROTATE
    {0x1101, TWTY_FIX32},  // ICAP_BRIGHTNESS
    {0x1103, TWTY_FIX32},  // ICAP_CONTRAST
    {0x1105, TWTY_FIX32},  // ICAP_EXPOSURETIME
    {0x1108, TWTY_FIX32},  // ICAP_GAMMA
    {0x110A, TWTY_FIX32},  // ICAP_HIGHLIGHT
    {0x1111, TWTY_FIX32},  // ICAP_PHYSICALWIDTH
    {0x1112, TWTY_FIX32},  // ICAP_PHYSICALHEIGHT
    {0x1113, TWTY_FIX32},  // ICAP_SHADOW
    {0x1116, TWTY_FIX32},  // ICAP_XNATIVERESOLUTION
    {0x1117, TWTY_FIX32},  // ICAP_YNATIVERESOLUTION
    {0x1118, TWTY_FIX32},  // ICAP_XRESOLUTION
    {0x1119, TWTY_FIX32},  // ICAP_YRESOLUTION
    {0x1121, TWTY_FIX32},  // ICAP_ROTATION
    {0x1123, TWTY_FIX32},  // ICAP_THRESHOLD
    {0x1124, TWTY_FIX32},  // ICAP_XSCALING
    {0x1125, TWTY_FIX32},  // ICAP_YSCALING
    {0x1130, TWTY_FIX32},  // ICAP_MINIMUMHEIGHT
    {0x1131, TWTY_FIX32},  // ICAP_MINIMUMWIDTH
    {0x1114, TWTY_FRAME},  // ICAP_FRAMES
    {0x1004, TWTY_STR32},  // CAP_TIMEDATE
    {0x101F, TWTY_STR32},  // CAP_DEVICETIMEDATE
    {0x1109, TWTY_STR32},  // ICAP_HALFTONES
    {0x1000, TWTY_STR128},  // CAP_AUTHOR
    {0x1001, TWTY_STR255},  // CAP_CAPTION
    {0x1024, TWTY_STR255},  // CAP_SERIALNUMBER
    {0x102A, TWTY_STR255},  // CAP_PRINTERSTRING
    {0x102B, TWTY_STR255},  // CAP_PRINTERSUFFIX
};
const unsigned CTwainBase::m_nCapsSupported = sizeof(m_CapsSupported) / sizeof(m_CapsSupported[0]);
static_assert(sizeof(CTwainBase::m_CapsSupported) / sizeof(CTwainBase::m_CapsSupported[0]) == 118);

int CTwainBase::LookupCapabilityType(uint16_t capability) {
    for (const SCapTypeRow& row : m_CapsSupported)
        if (row.capability == capability) return row.itemType;
    return -1;
}

float CTwainBase::Fix32ToFloat(TW_FIX32 value) {
    return static_cast<float>(value.Whole) + static_cast<float>(value.Frac) / 65536.0f;
}

TW_FIX32 CTwainBase::FloatToFix32(double value) {
    float single = static_cast<float>(value);
    double scaled = single >= 0 ? single * 65536.0 + 0.5 : single * 65536.0 - 0.5;
    // Values beyond what 16.16 can hold saturate instead of wrapping through an undefined cast.
    int32_t whole;
    if (std::isnan(scaled))
        whole = 0;
    else if (scaled >= 2147483647.0)
        whole = std::numeric_limits<int32_t>::max();
    else if (scaled <= -2147483648.0)
        whole = std::numeric_limits<int32_t>::min();
    else
        whole = static_cast<int32_t>(scaled);
    uint32_t bits = static_cast<uint32_t>(whole);
    TW_FIX32 fix;
    fix.Whole = static_cast<TW_INT16>(static_cast<uint16_t>(bits >> 16));
    fix.Frac = static_cast<TW_UINT16>(bits & 0xFFFF);
    return fix;
}

unsigned CTwainBase::ItemSize(uint16_t itemType) {
    switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    case TWTY_FRAME: return 16;
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    default: return 2;
    }
}

bool CTwainBase::CompressionRefused() const { return m_nTransferMode == 2 && m_Capability.Cap == ICAP_COMPRESSION; }

bool CTwainBase::CapSetName(int capability) {
    SetErrorCode(0);
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    if (m_nTransferMode == 2 && static_cast<uint16_t>(capability) == ICAP_COMPRESSION) return false;
    m_Capability.Cap = static_cast<TW_UINT16>(capability);
    return true;
}

uint16_t CTwainBase::CapGetName() {
    SetErrorCode(0);
    return m_Capability.Cap;
}

bool CTwainBase::CapSetType(int container) {
    if (container < TWON_ARRAY || container > TWON_RANGE) {
        SetErrorCode(-1034);
        return false;
    }
    m_Capability.ConType = static_cast<TW_UINT16>(container);
    SetErrorCode(0);
    return true;
}

bool CTwainBase::CapSetNumItems(int count) {
    if (count < 1 || count > kMaxItems) {
        SetErrorCode(-1034);
        return false;
    }
    m_ArrayHeader.numItems = count;
    m_EnumHeader.numItems = count;
    SetErrorCode(0);
    return true;
}

int CTwainBase::CapGetNumItems() {
    SetErrorCode(0);
    int count = 0;
    if (m_Capability.ConType == TWON_ENUMERATION)
        count = m_EnumHeader.numItems;
    else if (m_Capability.ConType == TWON_ARRAY)
        count = m_ArrayHeader.numItems;
    return count > kMaxItems ? kMaxItems : count;
}

void CTwainBase::ReadListItems(const unsigned char* items, unsigned long room, uint16_t itemType, uint32_t count) {
    unsigned size = ItemSize(itemType);
    uint32_t limit = count < static_cast<uint32_t>(kMaxItems) ? count : static_cast<uint32_t>(kMaxItems);
    for (uint32_t k = 0; k < limit; ++k) {
        unsigned long offset = static_cast<unsigned long>(k) * size;
        // Items the block does not hold are not read at all.
        if (offset + size > room) break;
        const unsigned char* item = items + offset;
        switch (itemType) {
        case TWTY_INT8: m_dItemValues[k] = static_cast<int8_t>(item[0]); break;
        case TWTY_UINT8: m_dItemValues[k] = item[0]; break;
        case TWTY_INT16: m_dItemValues[k] = static_cast<int16_t>(ReadU16(item, size, 0)); break;
        case TWTY_UINT16:
        case TWTY_BOOL: m_dItemValues[k] = ReadU16(item, size, 0); break;
        case TWTY_INT32: m_dItemValues[k] = static_cast<int32_t>(ReadU32(item, size, 0)); break;
        case TWTY_UINT32: m_dItemValues[k] = ReadU32(item, size, 0); break;
        case TWTY_FIX32: m_dItemValues[k] = Fix32ToFloat(ReadFix32(item, size, 0)); break;
        case TWTY_FRAME: m_ItemFrames[k] = ReadFrame(item, size, 0); break;
        default:
            if (IsStringType(itemType)) ReadStringItem(item, size, 0, size, m_szItemStrings[k]);
            break;
        }
    }
}

void CTwainBase::WriteListItems(unsigned char* items, uint16_t itemType, uint32_t count) const {
    unsigned size = ItemSize(itemType);
    uint32_t limit = count < static_cast<uint32_t>(kMaxItems) ? count : static_cast<uint32_t>(kMaxItems);
    for (uint32_t k = 0; k < limit; ++k) {
        unsigned char* item = items + static_cast<unsigned long>(k) * size;
        int64_t whole = WholeValue(m_dItemValues[k]);
        switch (itemType) {
        case TWTY_INT8:
        case TWTY_UINT8: item[0] = static_cast<uint8_t>(whole); break;
        case TWTY_INT16:
        case TWTY_UINT16:
        case TWTY_BOOL: Put(item, static_cast<uint16_t>(whole)); break;
        case TWTY_INT32:
        case TWTY_UINT32: Put(item, static_cast<uint32_t>(whole)); break;
        case TWTY_FIX32: Put(item, FloatToFix32(m_dItemValues[k])); break;
        case TWTY_FRAME: WriteFrame(item, m_ItemFrames[k]); break;
        default:
            if (IsStringType(itemType)) {
                std::memcpy(item, m_szItemStrings[k], size);
                item[size - 1] = '\0';
            }
            break;
        }
    }
}

bool CTwainBase::CapGetByMsg(TW_UINT16 msg) {
    if (g_enumLogLevel) Log(0, "CapGetByMsg: %x\r\n", m_Capability.Cap);
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    if (CompressionRefused()) return false;

    m_dValue = 0;
    std::memset(m_szValue, 0, sizeof m_szValue);
    m_FrameValue = {};
    m_Range.minValue = m_Range.maxValue = m_Range.stepSize = m_Range.defaultValue = m_Range.currentValue = 0;
    m_Capability.ConType = kNoContainer;
    m_Capability.hContainer = nullptr;

    if (m_nImageCaptureDriverType != ICDT_TWAIN) return CapGetByScanner();

    TW_UINT16 capability = m_Capability.Cap;
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CAPABILITY, msg, &m_Capability);
    m_Capability.Cap = capability;
    if (rc != TWRC_SUCCESS) {
        FreeContainer(m_Capability);
        return false;
    }

    bool locked = true;
    {
        CLockedContainer container(m_Capability.hContainer);
        const unsigned char* base = container.Bytes();
        unsigned long room = container.Room();
        if (base == nullptr) {
            locked = false;
        } else if (m_Capability.ConType == TWON_ARRAY) {
            m_ArrayHeader.itemType = ReadU16(base, room, 0);
            m_ArrayHeader.numItems = static_cast<int32_t>(ReadU32(base, room, 4));
            m_ArrayHeader.firstItem = static_cast<int32_t>(ReadU32(base, room, kArrayItems));
            m_nItemType = m_ArrayHeader.itemType;
            if (room > kArrayItems)
                ReadListItems(base + kArrayItems, room - kArrayItems, m_nItemType, ReadU32(base, room, 4));
        } else if (m_Capability.ConType == TWON_ENUMERATION) {
            m_EnumHeader.itemType = ReadU16(base, room, 0);
            m_EnumHeader.numItems = static_cast<int32_t>(ReadU32(base, room, 4));
            m_EnumHeader.currentIndex = static_cast<int32_t>(ReadU32(base, room, 8));
            m_EnumHeader.defaultIndex = static_cast<int32_t>(ReadU32(base, room, 12));
            m_EnumHeader.firstItem = static_cast<int32_t>(ReadU32(base, room, kEnumerationItems));
            m_nItemType = m_EnumHeader.itemType;
            if (room > kEnumerationItems)
                ReadListItems(base + kEnumerationItems, room - kEnumerationItems, m_nItemType,
                              ReadU32(base, room, 4));
        } else if (m_Capability.ConType == TWON_ONEVALUE) {
            m_nItemType = ReadU16(base, room, 0);
            uint32_t item = ReadU32(base, room, 4);
            switch (m_nItemType) {
            case TWTY_INT16: m_dValue = static_cast<int16_t>(item & 0xFFFF); break;
            case TWTY_INT32: m_dValue = static_cast<int32_t>(item); break;
            case TWTY_UINT16:
            case TWTY_BOOL: m_dValue = static_cast<uint16_t>(item & 0xFFFF); break;
            case TWTY_UINT32: m_dValue = item; break;
            case TWTY_FIX32: m_dValue = Fix32ToFloat(ReadFix32(base, room, 4)); break;
            case TWTY_FRAME: m_FrameValue = ReadFrame(base, room, 4); break;
            default:
                if (IsStringType(m_nItemType)) ReadStringItem(base, room, 4, ItemSize(m_nItemType), m_szValue);
                break;
            }
        } else if (m_Capability.ConType == TWON_RANGE) {
            uint16_t type = ReadU16(base, room, 0);
            m_Range.itemType = type;
            m_nItemType = type;
            double* slots[5] = {&m_Range.minValue, &m_Range.maxValue, &m_Range.stepSize, &m_Range.defaultValue,
                                &m_Range.currentValue};
            for (int i = 0; i < 5; ++i) {
                unsigned long offset = 4 + 4 * static_cast<unsigned long>(i);
                uint32_t raw = ReadU32(base, room, offset);
                switch (type) {
                case TWTY_INT16: *slots[i] = static_cast<int16_t>(raw & 0xFFFF); break;
                case TWTY_INT32: *slots[i] = static_cast<int32_t>(raw); break;
                case TWTY_UINT16: *slots[i] = static_cast<uint16_t>(raw & 0xFFFF); break;
                case TWTY_UINT32: *slots[i] = raw; break;
                case TWTY_FIX32: *slots[i] = Fix32ToFloat(ReadFix32(base, room, offset)); break;
                default: break;
                }
            }
        }
    }
    FreeContainer(m_Capability);
    if (!locked) {
        SetErrorCode(-1002);
        return false;
    }
    return true;
}

bool CTwainBase::CapGetWithIdentifier(int identifier, TW_UINT16 msg) {
    int elsewhere = RunElsewhereFirst(identifier, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    return CapGetByMsg(msg);
}

bool CTwainBase::CapGet() { return CapGetWithIdentifier(Plugin::CapGet, MSG_GET); }

bool CTwainBase::CapGetCurrent() { return CapGetWithIdentifier(Plugin::CapGetCurrent, MSG_GETCURRENT); }

bool CTwainBase::CapGetDefault() { return CapGetWithIdentifier(Plugin::CapGetDefault, MSG_GETDEFAULT); }

bool CTwainBase::CapGetHelp() { return CapGetWithIdentifier(Plugin::CapGetHelp, MSG_GETHELP); }

bool CTwainBase::CapGetLabel() { return CapGetWithIdentifier(Plugin::CapGetLabel, MSG_GETLABEL); }

bool CTwainBase::CapGetLabels() { return CapGetWithIdentifier(Plugin::CapGetLabels, MSG_GETLABELENUM); }

bool CTwainBase::CapSet() {
    int elsewhere = RunElsewhereFirst(Plugin::CapSet, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "CapSet: %x\r\n", m_Capability.Cap);
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    if (CompressionRefused()) return false;
    if (m_nImageCaptureDriverType != ICDT_TWAIN) return CapSetByScanner();

    int listed = LookupCapabilityType(m_Capability.Cap);
    uint16_t type = listed >= 0 ? static_cast<uint16_t>(listed) : m_nItemType;
    unsigned size = ItemSize(type);

    uint64_t blockSize = 0;
    uint32_t count = 0;
    switch (m_Capability.ConType) {
    case TWON_ARRAY:
        count = m_ArrayHeader.numItems > 0 ? static_cast<uint32_t>(m_ArrayHeader.numItems) : 0;
        blockSize = static_cast<uint64_t>(count) * size + kArrayHead;
        break;
    case TWON_ENUMERATION:
        count = m_EnumHeader.numItems > 0 ? static_cast<uint32_t>(m_EnumHeader.numItems) : 0;
        blockSize = static_cast<uint64_t>(count) * size + kEnumerationHead;
        break;
    case TWON_ONEVALUE: blockSize = kOneValueBlock; break;
    case TWON_RANGE: blockSize = kRangeBlock; break;
    default: break;
    }

    m_Capability.hContainer = nullptr;
    if (blockSize != 0) {
        char** handle = blockSize <= 0xFFFFFFFFu ? GlobalAlloc(static_cast<unsigned long>(blockSize)) : nullptr;
        unsigned char* base = handle ? static_cast<unsigned char*>(GlobalLock(handle)) : nullptr;
        if (base == nullptr) {
            if (handle) GlobalFree(handle);
            SetErrorCode(-1002);
            return false;
        }
        Put(base, static_cast<uint16_t>(type));
        int64_t whole = WholeValue(m_dValue);
        switch (m_Capability.ConType) {
        case TWON_ARRAY:
            Put(base + 4, count);
            WriteListItems(base + kArrayItems, type, count);
            break;
        case TWON_ENUMERATION:
            Put(base + 4, count);
            Put(base + 8, static_cast<uint32_t>(m_EnumHeader.currentIndex));
            Put(base + 12, static_cast<uint32_t>(0));
            WriteListItems(base + kEnumerationItems, type, count);
            break;
        case TWON_ONEVALUE:
            switch (type) {
            case TWTY_INT16:
            case TWTY_UINT16:
            case TWTY_BOOL: Put(base + 4, static_cast<uint16_t>(whole)); break;
            case TWTY_INT32:
            case TWTY_UINT32: Put(base + 4, static_cast<uint32_t>(whole)); break;
            case TWTY_FIX32: Put(base + 4, FloatToFix32(m_dValue)); break;
            case TWTY_FRAME: WriteFrame(base + 4, m_FrameValue); break;
            default:
                if (IsStringType(type)) {
                    unsigned length = ItemSize(type);
                    std::memcpy(base + 4, m_szValue, length);
                    base[4 + length - 1] = '\0';
                }
                break;
            }
            break;
        case TWON_RANGE: {
            double values[5] = {m_Range.minValue, m_Range.maxValue, m_Range.stepSize, m_Range.defaultValue,
                                m_Range.currentValue};
            for (int i = 0; i < 5; ++i) {
                unsigned char* slot = base + 4 + 4 * i;
                int64_t value = WholeValue(values[i]);
                switch (type) {
                case TWTY_INT16: Put(slot, static_cast<uint32_t>(static_cast<uint16_t>(value))); break;
                case TWTY_INT32:
                case TWTY_UINT16:
                case TWTY_UINT32: Put(slot, static_cast<uint32_t>(value)); break;
                case TWTY_FIX32: Put(slot, FloatToFix32(values[i])); break;
                default: break;
                }
            }
            break;
        }
        default: break;
        }
        GlobalUnlock(handle);
        m_Capability.hContainer = handle;
    }

    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &m_Capability);
    FreeContainer(m_Capability);
    bool done = rc == TWRC_SUCCESS;
    if (done && m_Capability.Cap == ICAP_XFERMECH && m_Capability.ConType == TWON_ONEVALUE)
        m_nTransferMode = static_cast<uint16_t>(static_cast<int>(WholeValue(m_dValue)));
    return done;
}

bool CTwainBase::CapReset() {
    if (g_enumLogLevel) Log(0, "CapReSet\r\n");
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    if (CompressionRefused()) return false;
    m_Capability.ConType = kNoContainer;
    m_Capability.hContainer = nullptr;
    return CapResetEx();
}

bool CTwainBase::CapResetEx() {
    int elsewhere = RunElsewhereFirst(Plugin::CapReset, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &m_Capability);
    // What the source may answer is not read, only released.
    FreeContainer(m_Capability);
    return rc == TWRC_SUCCESS;
}

bool CTwainBase::CapIfSupportedEx() {
    int elsewhere = RunElsewhereFirst(Plugin::CapIfSupported, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "CapIfSupport: %x\r\n", m_Capability.Cap);
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, &m_Capability);
    if (rc != TWRC_SUCCESS) {
        FreeContainer(m_Capability);
        return false;
    }
    uint32_t flags = 0;
    bool locked;
    {
        CLockedContainer container(m_Capability.hContainer);
        locked = container.Bytes() != nullptr;
        if (locked) flags = ReadU32(container.Bytes(), container.Room(), 4);
    }
    FreeContainer(m_Capability);
    if (!locked) {
        SetErrorCode(-1002);
        return false;
    }
    m_dValue = flags;
    return (flags & 0xFF) != 0;
}

bool CTwainBase::CapIfSupported(int mask) {
    if (g_enumLogLevel) Log(0, "CapIfSupported\r\n");
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    if (CompressionRefused()) return false;
    m_Capability.ConType = TWON_ONEVALUE;
    m_Capability.hContainer = nullptr;
    uint32_t flags = CapIfSupportedEx() ? static_cast<uint32_t>(WholeValue(m_dValue)) : 0;
    uint32_t wanted = static_cast<uint32_t>(mask);
    return (flags & wanted) == wanted;
}

bool CTwainBase::SetTransferMode(short mode) {
    if (mode != 0 && mode != 1) {
        SetErrorCode(-1034);
        return false;
    }
    m_nTransferMode = static_cast<uint16_t>(mode);
    if (m_bSourceOpen) SetTransferMode();
    return true;
}

bool CTwainBase::SetTransferMode() {
    // The model is filled before the remote-first step, so that it travels with the state copy.
    m_Capability.Cap = ICAP_XFERMECH;
    m_Capability.ConType = TWON_ONEVALUE;
    m_dValue = m_nTransferMode == 1 ? TWSX_FILE2 : m_nTransferMode;
    int elsewhere = RunElsewhereFirst(Plugin::TransferMode, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!CapSet()) return false;
    m_nTransferMode = static_cast<uint16_t>(WholeValue(m_dValue));
    return true;
}

bool CTwainBase::CapGetByScanner() {
    SetErrorCode(0);
    if (!m_pScanner) {
        SetErrorCode(-1001);
        return false;
    }
    m_Capability.ConType = TWON_ONEVALUE;
    switch (m_Capability.Cap) {
    case ICAP_PIXELTYPE:
        m_dValue = m_ScanSettings.m_nPixelType;
        return m_ScanSettings.m_nPixelType != -1;
    case ICAP_UNITS:
        m_dValue = m_ScanSettings.m_nUnits;
        return m_ScanSettings.m_nUnits != -1;
    case CAP_FEEDERENABLED: {
        int answer = m_pScanner->GetFeederEnabled();
        m_dValue = answer;
        m_ScanSettings.m_bFeederEnabled = static_cast<uint8_t>(answer);
        return m_nErrorCode == 0;
    }
    case CAP_FEEDERLOADED:
        m_dValue = m_pScanner->GetFeederLoaded();
        return m_nErrorCode == 0;
    case CAP_DUPLEXENABLED: {
        int answer = m_pScanner->GetDuplexEnabled();
        m_dValue = answer;
        m_ScanSettings.m_bDuplexEnabled = static_cast<uint8_t>(answer);
        return m_nErrorCode == 0;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        float resolution = m_pScanner->GetResolution();
        m_dValue = resolution;
        m_ScanSettings.m_fXResolution = resolution;
        m_ScanSettings.m_fYResolution = resolution;
        return resolution != 0;
    }
    default: SetErrorCode(-1006); return false;
    }
}

bool CTwainBase::CapSetByScanner() {
    SetErrorCode(0);
    if (!m_pScanner) {
        SetErrorCode(-1001);
        return false;
    }
    int64_t whole = WholeValue(m_dValue);
    switch (m_Capability.Cap) {
    case ICAP_PIXELTYPE: m_ScanSettings.m_nPixelType = static_cast<int16_t>(whole); return true;
    case ICAP_UNITS: m_ScanSettings.m_nUnits = static_cast<int16_t>(whole); return true;
    case kCapSupportedSizes:
        // A number without a paper size would scan the scanner's own area instead of the page
        // asked for.
        if (whole != -1 && (whole < 0 || whole > kv::scanner::kPaperMaxSize || !kv::scanner::IsKnownPaperSize(int(whole)))) {
            SetErrorCode(TWCC_BADVALUE);
            return false;
        }
        m_ScanSettings.m_nPageSize = static_cast<int16_t>(whole);
        return true;
    case CAP_FEEDERENABLED:
    case kCapFeedPage: {
        bool on = m_dValue == 1;
        bool answer = m_pScanner->SetFeederEnabled(on);
        if (m_Capability.Cap == CAP_FEEDERENABLED)
            m_ScanSettings.m_bFeederEnabled = on ? 1 : 0;
        else
            m_ScanSettings.m_bAutoFeed = on ? 1 : 0;
        return answer;
    }
    case CAP_DUPLEXENABLED: {
        bool on = m_dValue == 1;
        bool answer = m_pScanner->SetDuplexEnabled(on);
        m_ScanSettings.m_bDuplexEnabled = on ? 1 : 0;
        return answer;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        float resolution = static_cast<float>(m_dValue);
        bool answer = m_pScanner->SetResolution(resolution);
        m_ScanSettings.m_fXResolution = resolution;
        m_ScanSettings.m_fYResolution = resolution;
        return answer;
    }
    default: SetErrorCode(-1006); return false;
    }
}
