#include "platform/twain/CapabilityStore.h"

#include "platform/memory/MemoryRegistry.h"
#include "platform/twain/VirtualScanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvtwain {

bool CapValue::operator==(const CapValue& other) const {
    return num == other.num && text == other.text && std::equal(frame, frame + 4, other.frame);
}

std::size_t ItemSize(TW_UINT16 itemType) {
    switch (itemType) {
        case TWTY_INT8: case TWTY_UINT8: return 1;
        case TWTY_INT16: case TWTY_UINT16: case TWTY_BOOL: return 2;
        case TWTY_INT32: case TWTY_UINT32: case TWTY_FIX32: return 4;
        case TWTY_FRAME: return 16;
        case TWTY_STR32: return 34;
        case TWTY_STR64: return 66;
        case TWTY_STR128: return 130;
        case TWTY_STR255: return 256;
        default: return 2;
    }
}

bool IsStringType(TW_UINT16 t) { return t >= TWTY_STR32 && t <= TWTY_STR255; }
bool IsNumericType(TW_UINT16 t) { return t <= TWTY_FIX32; }

TW_FIX32 ToFix32(double value) {
    const long v = std::lround(value * 65536.0);
    TW_FIX32 f;
    f.Whole = static_cast<TW_INT16>(v >> 16);
    f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
    return f;
}

double FromFix32(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }

namespace {

template <typename T>
void Store(std::uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

template <typename T>
T Load(const std::uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Range slots are 32 bits whatever the item type.
void PutSlot(std::uint8_t* at, TW_UINT16 t, double v) {
    if (t == TWTY_FIX32) Store(at, ToFix32(v));
    else if (t == TWTY_INT8 || t == TWTY_INT16 || t == TWTY_INT32) Store(at, static_cast<std::int32_t>(v));
    else Store(at, static_cast<std::uint32_t>(v));
}

double GetSlot(const std::uint8_t* at, TW_UINT16 t) {
    switch (t) {
        case TWTY_FIX32: return FromFix32(Load<TW_FIX32>(at));
        case TWTY_INT8: return static_cast<std::int8_t>(at[0]);
        case TWTY_INT16: return Load<std::int16_t>(at);
        case TWTY_INT32: return Load<std::int32_t>(at);
        case TWTY_UINT8: return at[0];
        case TWTY_UINT16: case TWTY_BOOL: return Load<std::uint16_t>(at);
        default: return Load<std::uint32_t>(at);
    }
}

TW_HANDLE NewBlock(std::size_t size, std::uint8_t*& data) {
    char** h = kvmem::NewHandle(size, true);
    if (!h) return nullptr;
    data = static_cast<std::uint8_t*>(kvmem::Lock(h));
    return h;
}

void Done(TW_HANDLE h) { kvmem::Unlock(h); }

CapValue Num(double v) {
    CapValue c;
    c.num = v;
    return c;
}

CapValue Text(const std::string& s) {
    CapValue c;
    c.text = s;
    return c;
}

CapValue Frame(double l, double t, double r, double b) {
    CapValue c;
    c.frame[0] = l, c.frame[1] = t, c.frame[2] = r, c.frame[3] = b;
    return c;
}

std::vector<CapValue> Nums(std::initializer_list<double> values) {
    std::vector<CapValue> out;
    for (double v : values) out.push_back(Num(v));
    return out;
}

bool SameFamily(TW_UINT16 a, TW_UINT16 b) {
    if (IsNumericType(a) && IsNumericType(b)) return true;
    if (IsStringType(a) && IsStringType(b)) return true;
    return a == b;
}

}  // namespace

void PutItem(std::uint8_t* at, TW_UINT16 t, const CapValue& value) {
    switch (t) {
        case TWTY_INT8: Store(at, static_cast<std::int8_t>(value.num)); break;
        case TWTY_UINT8: Store(at, static_cast<std::uint8_t>(value.num)); break;
        case TWTY_INT16: Store(at, static_cast<std::int16_t>(value.num)); break;
        case TWTY_INT32: Store(at, static_cast<std::int32_t>(value.num)); break;
        case TWTY_UINT32: Store(at, static_cast<std::uint32_t>(value.num)); break;
        case TWTY_FIX32: Store(at, ToFix32(value.num)); break;
        case TWTY_FRAME:
            for (int i = 0; i < 4; ++i) Store(at + 4 * i, ToFix32(value.frame[i]));
            break;
        case TWTY_STR32: case TWTY_STR64: case TWTY_STR128: case TWTY_STR255: {
            const std::size_t room = ItemSize(t);
            std::memset(at, 0, room);
            std::memcpy(at, value.text.data(), std::min(value.text.size(), room - 1));
            break;
        }
        default: Store(at, static_cast<std::uint16_t>(value.num)); break;
    }
}

CapValue GetItem(const std::uint8_t* at, TW_UINT16 t) {
    CapValue v;
    if (t == TWTY_FRAME) {
        for (int i = 0; i < 4; ++i) v.frame[i] = FromFix32(Load<TW_FIX32>(at + 4 * i));
    } else if (IsStringType(t)) {
        const std::size_t room = ItemSize(t);
        v.text.assign(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), room));
    } else if (IsNumericType(t)) {
        v.num = GetSlot(at, t);
    } else {
        v.num = Load<std::uint16_t>(at);
    }
    return v;
}

TW_HANDLE MakeOneValue(TW_UINT16 itemType, const CapValue& value) {
    std::uint8_t* p = nullptr;
    TW_HANDLE h = NewBlock(4 + std::max<std::size_t>(ItemSize(itemType), 4), p);
    if (!h) return nullptr;
    Store(p, itemType);
    PutItem(p + 4, itemType, value);
    Done(h);
    return h;
}

TW_HANDLE MakeEnumeration(TW_UINT16 itemType, const std::vector<CapValue>& items, TW_UINT32 current,
                          TW_UINT32 byDefault) {
    const std::size_t size = ItemSize(itemType);
    std::uint8_t* p = nullptr;
    TW_HANDLE h = NewBlock(16 + size * items.size(), p);
    if (!h) return nullptr;
    Store(p, itemType);
    Store(p + 4, static_cast<TW_UINT32>(items.size()));
    Store(p + 8, current);
    Store(p + 12, byDefault);
    for (std::size_t i = 0; i < items.size(); ++i) PutItem(p + 16 + i * size, itemType, items[i]);
    Done(h);
    return h;
}

TW_HANDLE MakeArray(TW_UINT16 itemType, const std::vector<CapValue>& items) {
    const std::size_t size = ItemSize(itemType);
    std::uint8_t* p = nullptr;
    TW_HANDLE h = NewBlock(8 + size * items.size(), p);
    if (!h) return nullptr;
    Store(p, itemType);
    Store(p + 4, static_cast<TW_UINT32>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) PutItem(p + 8 + i * size, itemType, items[i]);
    Done(h);
    return h;
}

TW_HANDLE MakeRange(TW_UINT16 itemType, double minimum, double maximum, double step, double byDefault,
                    double current) {
    std::uint8_t* p = nullptr;
    TW_HANDLE h = NewBlock(24, p);
    if (!h) return nullptr;
    Store(p, itemType);
    const double slots[5] = {minimum, maximum, step, byDefault, current};
    for (int i = 0; i < 5; ++i) PutSlot(p + 4 + 4 * i, itemType, slots[i]);
    Done(h);
    return h;
}

CapabilityStore::CapabilityStore() {
    auto oneValue = [](TW_UINT16 id, TW_UINT16 type, bool settable, CapValue value, const char* label) {
        Capability c;
        c.id = id, c.itemType = type, c.conType = TWON_ONEVALUE, c.settable = settable;
        c.current = c.byDefault = value;
        c.label = label;
        return c;
    };
    auto enumeration = [](TW_UINT16 id, TW_UINT16 type, std::vector<CapValue> items, std::size_t def,
                          const char* label, std::vector<std::string> labels = {}) {
        Capability c;
        c.id = id, c.itemType = type, c.conType = TWON_ENUMERATION, c.settable = true;
        c.items = c.defaultItems = items;
        c.current = c.byDefault = items[def];
        c.label = label;
        c.itemLabels = std::move(labels);
        return c;
    };
    auto range = [](TW_UINT16 id, TW_UINT16 type, double lo, double hi, double step, double def,
                    const char* label) {
        Capability c;
        c.id = id, c.itemType = type, c.conType = TWON_RANGE, c.settable = true;
        c.minimum = lo, c.maximum = hi, c.step = step;
        c.current = c.byDefault = Num(def);
        c.label = label;
        return c;
    };
    auto array = [](TW_UINT16 id, TW_UINT16 type, bool settable, std::vector<CapValue> items, const char* label) {
        Capability c;
        c.id = id, c.itemType = type, c.conType = TWON_ARRAY, c.settable = settable;
        c.items = c.defaultItems = items;
        c.label = label;
        return c;
    };

    Add(oneValue(CAP_XFERCOUNT, TWTY_INT16, true, Num(-1), "Transfer count"));
    Add(enumeration(ICAP_XFERMECH, TWTY_UINT16, Nums({TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY, TWSX_FILE2}), 0,
                    "Transfer mechanism", {"Native", "File", "Memory", "File (2)"}));
    Add(enumeration(ICAP_PIXELTYPE, TWTY_UINT16, Nums({TWPT_BW, TWPT_GRAY, TWPT_RGB, TWPT_PALETTE}), 2,
                    "Pixel type", {"Black and white", "Grey", "Colour", "Palette"}));
    Add(oneValue(ICAP_BITDEPTH, TWTY_UINT16, false, Num(24), "Bit depth"));
    Add(enumeration(ICAP_UNITS, TWTY_UINT16, Nums({TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}), 0, "Units",
                    {"Inches", "Centimetres", "Pixels"}));
    Add(enumeration(ICAP_XRESOLUTION, TWTY_FIX32, Nums({75, 100, 150, 200, 300}), 1, "X resolution"));
    Add(enumeration(ICAP_YRESOLUTION, TWTY_FIX32, Nums({75, 100, 150, 200, 300}), 1, "Y resolution"));
    Add(enumeration(ICAP_PIXELFLAVOR, TWTY_UINT16, Nums({TWPF_CHOCOLATE, TWPF_VANILLA}), 0, "Pixel flavour",
                    {"Chocolate", "Vanilla"}));
    Add(enumeration(ICAP_COMPRESSION, TWTY_UINT16, Nums({TWCP_NONE}), 0, "Compression", {"None"}));
    Add(enumeration(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, Nums({TWFF_TIFF, TWFF_JFIF}), 0, "File format",
                    {"TIFF", "JPEG"}));
    Add(range(ICAP_BRIGHTNESS, TWTY_FIX32, -1000, 1000, 0.5, 0, "Brightness"));
    Add(range(ICAP_CONTRAST, TWTY_FIX32, -1000, 1000, 0.5, 0, "Contrast"));
    Add(range(ICAP_JPEGQUALITY, TWTY_INT16, 1, 100, 1, 85, "JPEG quality"));
    Add(range(CAP_ALARMVOLUME, TWTY_INT32, 0, 100, 1, 50, "Alarm volume"));
    Add(oneValue(ICAP_FRAMES, TWTY_FRAME, true, Frame(0, 0, 2, 1.5), "Frame"));
    Add(oneValue(ICAP_PHYSICALWIDTH, TWTY_FIX32, false, Num(8.5), "Physical width"));
    Add(oneValue(ICAP_PHYSICALHEIGHT, TWTY_FIX32, false, Num(11), "Physical height"));
    Add(oneValue(CAP_FEEDERENABLED, TWTY_BOOL, true, Num(1), "Feeder enabled"));
    Add(oneValue(CAP_FEEDERLOADED, TWTY_BOOL, false, Num(1), "Feeder loaded"));
    Add(oneValue(CAP_DUPLEXENABLED, TWTY_BOOL, true, Num(0), "Duplex enabled"));
    Add(oneValue(CAP_INDICATORS, TWTY_BOOL, true, Num(1), "Indicators"));
    Add(oneValue(CAP_UICONTROLLABLE, TWTY_BOOL, false, Num(1), "Window can be hidden"));
    Add(oneValue(CAP_ENABLEDSUIONLY, TWTY_BOOL, false, Num(1), "Settings window"));
    Add(oneValue(CAP_CUSTOMDSDATA, TWTY_BOOL, false, Num(1), "Custom data"));
    Add(oneValue(ICAP_EXTIMAGEINFO, TWTY_BOOL, true, Num(0), "Extended image info"));
    Add(oneValue(ICAP_BARCODEDETECTIONENABLED, TWTY_BOOL, true, Num(0), "Barcode detection"));
    Add(array(ICAP_SUPPORTEDBARCODETYPES, TWTY_UINT16, false, Nums({0, 1, 2, 3, 4, 5, 9}), "Barcode types"));
    Add(array(ICAP_CUSTHALFTONE, TWTY_UINT8, true, Nums({0, 8, 2, 10, 12, 4, 14, 6}), "Custom halftone"));
    Add(oneValue(CAP_AUTHOR, TWTY_STR128, true, Text(""), "Author"));
    Add(oneValue(CAP_CAPTION, TWTY_STR255, true, Text(""), "Caption"));
    Add(oneValue(CAP_SERIALNUMBER, TWTY_STR255, false, Text("KV-VS-0001"), "Serial number"));
    Add(oneValue(CAP_TIMEDATE, TWTY_STR32, false, Text("2026/01/01 00:00:00.000"), "Time and date"));
    Add(enumeration(ICAP_HALFTONES, TWTY_STR32, {Text("None"), Text("Dither"), Text("Diffusion")}, 0,
                    "Halftones"));
    Add(oneValue(kCapCustomInt8, TWTY_INT8, true, Num(-3), "Custom signed byte"));
    Add(oneValue(kCapCustomStr64, TWTY_STR64, true, Text("virtual"), "Custom text"));
    Add(oneValue(kCapCustomUint32, TWTY_UINT32, true, Num(4000000000.0), "Custom counter"));

    std::vector<CapValue> ids;
    for (const auto& [id, cap] : caps_) ids.push_back(Num(id));
    ids.push_back(Num(CAP_SUPPORTEDCAPS));
    Add(array(CAP_SUPPORTEDCAPS, TWTY_UINT16, false, ids, "Supported capabilities"));
    for (auto& [id, cap] : caps_) cap.help = "Help for " + cap.label + ".";
}

void CapabilityStore::Add(Capability cap) { caps_[cap.id] = std::move(cap); }

void CapabilityStore::Remove(TW_UINT16 id) { caps_.erase(id); }

Capability* CapabilityStore::Find(TW_UINT16 id) {
    auto it = caps_.find(id);
    return it == caps_.end() ? nullptr : &it->second;
}

const Capability* CapabilityStore::Find(TW_UINT16 id) const {
    auto it = caps_.find(id);
    return it == caps_.end() ? nullptr : &it->second;
}

double CapabilityStore::Number(TW_UINT16 id) const {
    const Capability* c = Find(id);
    return c ? c->current.num : 0;
}

void CapabilityStore::SetNumber(TW_UINT16 id, double value) {
    if (Capability* c = Find(id)) c->current.num = value;
}

CapResult CapabilityStore::Handle(TW_UINT16 msg, TW_CAPABILITY& cap, bool setAllowed,
                                  const CapMalformations& bad) {
    CapResult r;
    const Capability* c = Find(cap.Cap);
    if (!c) {
        r.rc = TWRC_FAILURE, r.cc = TWCC_CAPUNSUPPORTED;
        return r;
    }
    switch (msg) {
        case MSG_GET: case MSG_GETCURRENT: case MSG_GETDEFAULT: case MSG_GETHELP: case MSG_GETLABEL:
        case MSG_GETLABELENUM: case MSG_QUERYSUPPORT:
            return Get(msg, cap, bad);
        case MSG_SET: case MSG_RESET:
            if (!c->settable) {
                r.rc = TWRC_FAILURE, r.cc = TWCC_CAPBADOPERATION;
                return r;
            }
            if (!setAllowed) {
                r.rc = TWRC_FAILURE, r.cc = TWCC_CAPSEQERROR;
                return r;
            }
            return msg == MSG_SET ? Set(cap) : Reset(cap);
        default:
            r.rc = TWRC_FAILURE, r.cc = TWCC_BADPROTOCOL;
            return r;
    }
}

CapResult CapabilityStore::Get(TW_UINT16 msg, TW_CAPABILITY& cap, const CapMalformations& bad) {
    const Capability& c = *Find(cap.Cap);
    CapResult r;
    TW_HANDLE h = nullptr;
    auto one = [&](TW_UINT16 type, const CapValue& v) {
        r.conType = TWON_ONEVALUE, r.itemType = type, r.numItems = 1;
        h = MakeOneValue(type, v);
    };
    auto indexOf = [&](const CapValue& v) {
        auto it = std::find(c.items.begin(), c.items.end(), v);
        return static_cast<TW_UINT32>(it == c.items.end() ? 0 : it - c.items.begin());
    };
    if (msg == MSG_GET && cap.Cap == bad.oversizedEnumerationCap) {
        std::vector<CapValue> many;
        for (int i = 0; i < 1200; ++i) many.push_back(IsStringType(c.itemType) ? Text(std::to_string(i)) : Num(i % 100));
        r.conType = TWON_ENUMERATION, r.itemType = c.itemType, r.numItems = 1200;
        h = MakeEnumeration(c.itemType, many, 0, 0);
    } else if (msg == MSG_GET && cap.Cap == bad.unterminatedStr32Cap && c.itemType == TWTY_STR32) {
        r.conType = TWON_ONEVALUE, r.itemType = TWTY_STR32, r.numItems = 1;
        h = MakeOneValue(TWTY_STR32, CapValue{});
        if (h) {
            auto* p = static_cast<std::uint8_t*>(kvmem::Lock(h));
            for (int i = 0; i < 34; ++i) p[4 + i] = static_cast<std::uint8_t>('A' + i % 26);
            kvmem::Unlock(h);
        }
    } else if (msg == MSG_QUERYSUPPORT) {
        TW_UINT32 flags = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | TWQC_GETHELP | TWQC_GETLABEL;
        if (c.settable) flags |= TWQC_SET | TWQC_RESET;
        if (!c.itemLabels.empty()) flags |= TWQC_GETLABELENUM;
        one(TWTY_INT32, Num(flags));
    } else if (msg == MSG_GETHELP) {
        one(TWTY_STR255, Text(c.help));
    } else if (msg == MSG_GETLABEL) {
        one(TWTY_STR255, Text(c.label));
    } else if (msg == MSG_GETLABELENUM) {
        if (c.itemLabels.empty()) {
            r.rc = TWRC_FAILURE, r.cc = TWCC_CAPBADOPERATION;
            return r;
        }
        std::vector<CapValue> labels;
        for (const auto& l : c.itemLabels) labels.push_back(Text(l));
        r.conType = TWON_ARRAY, r.itemType = TWTY_STR255, r.numItems = static_cast<TW_UINT32>(labels.size());
        h = MakeArray(TWTY_STR255, labels);
    } else if (c.conType == TWON_ARRAY) {
        const auto& items = msg == MSG_GETDEFAULT ? c.defaultItems : c.items;
        r.conType = TWON_ARRAY, r.itemType = c.itemType, r.numItems = static_cast<TW_UINT32>(items.size());
        h = MakeArray(c.itemType, items);
    } else if (msg == MSG_GET && c.conType == TWON_ENUMERATION) {
        r.conType = TWON_ENUMERATION, r.itemType = c.itemType, r.numItems = static_cast<TW_UINT32>(c.items.size());
        h = MakeEnumeration(c.itemType, c.items, indexOf(c.current), indexOf(c.byDefault));
    } else if (msg == MSG_GET && c.conType == TWON_RANGE) {
        r.conType = TWON_RANGE, r.itemType = c.itemType, r.numItems = 1;
        h = MakeRange(c.itemType, c.minimum, c.maximum, c.step, c.byDefault.num, c.current.num);
    } else {
        one(c.itemType, msg == MSG_GETDEFAULT ? c.byDefault : c.current);
    }
    if (!h) {
        r.rc = TWRC_FAILURE, r.cc = TWCC_LOWMEMORY;
        return r;
    }
    cap.ConType = r.conType;
    cap.hContainer = h;
    return r;
}

bool CapabilityStore::Accepts(const Capability& c, const CapValue& v) const {
    if (c.conType == TWON_ENUMERATION) return std::find(c.defaultItems.begin(), c.defaultItems.end(), v) != c.defaultItems.end();
    if (c.conType == TWON_RANGE) return v.num >= c.minimum && v.num <= c.maximum;
    if (c.itemType == TWTY_BOOL) return v.num == 0 || v.num == 1;
    if (IsStringType(c.itemType)) return v.text.size() < ItemSize(c.itemType);
    return true;
}

CapResult CapabilityStore::Set(TW_CAPABILITY& cap) {
    Capability& c = *Find(cap.Cap);
    CapResult r;
    r.rc = TWRC_FAILURE, r.cc = TWCC_BADVALUE, r.conType = cap.ConType;
    const std::size_t blockSize = kvmem::SizeOf(cap.hContainer);
    auto* p = static_cast<const std::uint8_t*>(kvmem::Lock(cap.hContainer));
    if (!p || blockSize < 8) {
        if (p) kvmem::Unlock(cap.hContainer);
        return r;
    }
    TW_UINT16 type;
    std::memcpy(&type, p, 2);
    r.itemType = type;
    const std::size_t size = ItemSize(type);
    auto readList = [&](std::size_t head, std::vector<CapValue>& out) {
        TW_UINT32 n;
        std::memcpy(&n, p + 4, 4);
        r.numItems = n;
        if (n == 0 || n > (blockSize - head) / size) return false;
        for (TW_UINT32 i = 0; i < n; ++i) out.push_back(GetItem(p + head + i * size, type));
        return true;
    };
    bool ok = SameFamily(type, c.itemType);
    if (ok && cap.ConType == TWON_ONEVALUE) {
        r.numItems = 1;
        ok = blockSize >= 4 + size;
        CapValue v = ok ? GetItem(p + 4, type) : CapValue{};
        ok = ok && Accepts(c, v);
        if (ok && c.conType == TWON_ARRAY) c.items = {v};
        else if (ok) c.current = v;
    } else if (ok && cap.ConType == TWON_ENUMERATION && c.conType == TWON_ENUMERATION) {
        std::vector<CapValue> list;
        ok = blockSize >= 16 && readList(16, list);
        for (const auto& v : list) ok = ok && Accepts(c, v);
        TW_UINT32 current = 0;
        if (ok) std::memcpy(&current, p + 8, 4);
        ok = ok && current < list.size();
        if (ok) {
            c.items = list;
            c.current = list[current];
        }
    } else if (ok && cap.ConType == TWON_ARRAY && c.conType == TWON_ARRAY) {
        std::vector<CapValue> list;
        ok = readList(8, list);
        if (ok) c.items = list;
    } else if (ok && cap.ConType == TWON_RANGE && c.conType == TWON_RANGE) {
        r.numItems = 1;
        ok = blockSize >= 24;
        const double current = ok ? GetSlot(p + 20, type) : 0;
        ok = ok && Accepts(c, Num(current));
        if (ok) c.current = Num(current);
    } else {
        ok = false;
    }
    kvmem::Unlock(cap.hContainer);
    if (ok) r.rc = TWRC_SUCCESS, r.cc = TWCC_SUCCESS;
    return r;
}

// The answer carries no container: the application does not read one after a reset, and a
// container it never frees would be lost.
CapResult CapabilityStore::Reset(TW_CAPABILITY& cap) {
    Capability& c = *Find(cap.Cap);
    c.current = c.byDefault;
    c.items = c.defaultItems;
    CapResult r;
    r.conType = cap.ConType;
    return r;
}

}  // namespace kvtwain
