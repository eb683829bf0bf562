// A SANE backend of the tests' own ("kvscript"), loaded by libsane like any other through the
// tests' dll.conf, for what SANE's "test" backend cannot do on demand: devices that come and
// go between two device lists, a feeder with front, back and duplex sources, and a start or a
// read that waits until the scan is cancelled.
//
// It follows the file that KV_SANE_SCRIPT names, read again at every device list, open and
// start, one setting a line:
//     device NAME MODEL...   a device (one line each; the list follows the file)
//     sources A;B;...        the "source" option's values (default "Flatbed")
//     sheets N               sheets in the feeder for each scan (default 2)
//     block start|read       sane_start or sane_read waits until sane_cancel
// Pages are 8-bit grey, of one level each: 200 on the flatbed, 40 × sheet on a sheet's front
// and 40 × sheet + 20 on its back.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Script {
    std::vector<std::pair<std::string, std::string>> devices; // name, model
    std::vector<std::string> sources{"Flatbed"};
    int sheets = 2;
    std::string block;
};

Script ReadScript() {
    Script script;
    const char* path = std::getenv("KV_SANE_SCRIPT");
    if (!path) return script;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (key == "device") {
            std::size_t blank = rest.find(' ');
            script.devices.emplace_back(rest.substr(0, blank), blank == std::string::npos ? "" : rest.substr(blank + 1));
        } else if (key == "sources") {
            script.sources.clear();
            std::istringstream list(rest);
            std::string source;
            while (std::getline(list, source, ';'))
                if (!source.empty()) script.sources.push_back(source);
        } else if (key == "sheets") {
            script.sheets = std::atoi(rest.c_str());
        } else if (key == "block") {
            script.block = rest;
        }
    }
    return script;
}

bool Contains(const std::string& text, const char* part) {
    std::string lower = text;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

enum Option { kCount, kSource, kMode, kResolution, kTlX, kTlY, kBrX, kBrY, kOptionCount };

const SANE_Range kResolutionRange{50, 300, 50};
const SANE_Range kGeometryRange{0, SANE_FIX(100), 0};
const SANE_String_Const kModes[] = {"Gray", nullptr};

struct Device {
    std::string name;
    std::vector<std::string> sources;
    std::vector<SANE_String_Const> sourceList;
    SANE_Option_Descriptor options[kOptionCount]{};
    char source[64] = {};
    SANE_Word resolution = 100;
    SANE_Fixed area[4] = {0, 0, SANE_FIX(20), SANE_FIX(20)};

    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
    int imagesFed = 0; // of this batch; a cancel starts a new one
    std::vector<SANE_Byte> image;
    std::size_t sent = 0;
    bool reading = false;
};

std::deque<std::string> g_deviceTexts;
std::vector<SANE_Device> g_devices;
std::vector<const SANE_Device*> g_deviceList;

void Describe(SANE_Option_Descriptor& d, const char* name, SANE_Value_Type type, SANE_Unit unit, SANE_Int size) {
    d.name = name;
    d.title = name;
    d.desc = name;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
}

SANE_Parameters Parameters(const Device& d) {
    SANE_Parameters p{};
    p.format = SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.depth = 8;
    double widthMm = SANE_UNFIX(d.area[2] - d.area[0]);
    double heightMm = SANE_UNFIX(d.area[3] - d.area[1]);
    p.pixels_per_line = std::max(1, int(widthMm / 25.4 * d.resolution));
    p.lines = std::max(1, int(heightMm / 25.4 * d.resolution));
    p.bytes_per_line = p.pixels_per_line;
    return p;
}

// Waits until the scan is cancelled; the device's lock is held.
SANE_Status WaitForCancel(Device& d, std::unique_lock<std::mutex>& hold) {
    d.woken.wait(hold, [&] { return d.cancelled; });
    return SANE_STATUS_CANCELLED;
}

} // namespace

KV_EXPORT SANE_Status sane_kvscript_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    return SANE_STATUS_GOOD;
}

KV_EXPORT void sane_kvscript_exit() {
    g_deviceList.clear();
    g_devices.clear();
    g_deviceTexts.clear();
}

KV_EXPORT SANE_Status sane_kvscript_get_devices(const SANE_Device*** list, SANE_Bool) {
    Script script = ReadScript();
    g_deviceTexts.clear();
    g_devices.clear();
    g_deviceList.clear();
    for (const auto& [name, model] : script.devices) {
        g_deviceTexts.push_back(name);
        const char* n = g_deviceTexts.back().c_str();
        g_deviceTexts.push_back(model);
        g_devices.push_back(SANE_Device{n, "Kovrane", g_deviceTexts.back().c_str(), "virtual device"});
    }
    for (const SANE_Device& d : g_devices) g_deviceList.push_back(&d);
    g_deviceList.push_back(nullptr);
    *list = g_deviceList.data();
    return SANE_STATUS_GOOD;
}

KV_EXPORT SANE_Status sane_kvscript_open(SANE_String_Const name, SANE_Handle* handle) {
    Script script = ReadScript();
    auto found = std::find_if(script.devices.begin(), script.devices.end(),
                              [&](const auto& d) { return !name || !*name || d.first == name; });
    if (found == script.devices.end()) return SANE_STATUS_INVAL;
    auto* d = new Device;
    d->name = found->first;
    d->sources = script.sources;
    std::size_t longest = 1;
    for (const std::string& s : d->sources) {
        d->sourceList.push_back(s.c_str());
        longest = std::max(longest, s.size() + 1);
    }
    d->sourceList.push_back(nullptr);
    std::strncpy(d->source, d->sources.empty() ? "" : d->sources.front().c_str(), sizeof d->source - 1);
    Describe(d->options[kCount], "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word));
    d->options[kCount].cap = SANE_CAP_SOFT_DETECT;
    Describe(d->options[kSource], SANE_NAME_SCAN_SOURCE, SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_Int(std::min<std::size_t>(longest, 64)));
    d->options[kSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d->options[kSource].constraint.string_list = d->sourceList.data();
    Describe(d->options[kMode], SANE_NAME_SCAN_MODE, SANE_TYPE_STRING, SANE_UNIT_NONE, 8);
    d->options[kMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d->options[kMode].constraint.string_list = kModes;
    Describe(d->options[kResolution], SANE_NAME_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word));
    d->options[kResolution].constraint_type = SANE_CONSTRAINT_RANGE;
    d->options[kResolution].constraint.range = &kResolutionRange;
    const char* geometry[] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
    for (int i = 0; i < 4; ++i) {
        Describe(d->options[kTlX + i], geometry[i], SANE_TYPE_FIXED, SANE_UNIT_MM, sizeof(SANE_Word));
        d->options[kTlX + i].constraint_type = SANE_CONSTRAINT_RANGE;
        d->options[kTlX + i].constraint.range = &kGeometryRange;
    }
    *handle = d;
    return SANE_STATUS_GOOD;
}

KV_EXPORT void sane_kvscript_close(SANE_Handle handle) { delete static_cast<Device*>(handle); }

KV_EXPORT const SANE_Option_Descriptor* sane_kvscript_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    if (option < 0 || option >= kOptionCount) return nullptr;
    return &static_cast<Device*>(handle)->options[option];
}

KV_EXPORT SANE_Status sane_kvscript_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                   void* value, SANE_Int* info) {
    auto* d = static_cast<Device*>(handle);
    if (info) *info = 0;
    if (option < 0 || option >= kOptionCount || !value) return SANE_STATUS_INVAL;
    std::lock_guard<std::mutex> hold(d->mutex);
    auto* word = static_cast<SANE_Word*>(value);
    if (action == SANE_ACTION_GET_VALUE) {
        switch (option) {
        case kCount: *word = kOptionCount; break;
        case kSource: std::strcpy(static_cast<char*>(value), d->source); break;
        case kMode: std::strcpy(static_cast<char*>(value), "Gray"); break;
        case kResolution: *word = d->resolution; break;
        default: *word = d->area[option - kTlX]; break;
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || option == kCount) return SANE_STATUS_INVAL;
    switch (option) {
    case kSource: {
        std::string wanted(static_cast<const char*>(value));
        if (std::find(d->sources.begin(), d->sources.end(), wanted) == d->sources.end()) return SANE_STATUS_INVAL;
        std::strncpy(d->source, wanted.c_str(), sizeof d->source - 1);
        break;
    }
    case kMode:
        if (std::strcmp(static_cast<const char*>(value), "Gray") != 0) return SANE_STATUS_INVAL;
        break;
    case kResolution: d->resolution = std::clamp(*word, kResolutionRange.min, kResolutionRange.max); break;
    default: d->area[option - kTlX] = std::clamp(*word, kGeometryRange.min, kGeometryRange.max); break;
    }
    return SANE_STATUS_GOOD;
}

KV_EXPORT SANE_Status sane_kvscript_get_parameters(SANE_Handle handle, SANE_Parameters* parameters) {
    auto* d = static_cast<Device*>(handle);
    std::lock_guard<std::mutex> hold(d->mutex);
    *parameters = Parameters(*d);
    return SANE_STATUS_GOOD;
}

KV_EXPORT SANE_Status sane_kvscript_start(SANE_Handle handle) {
    auto* d = static_cast<Device*>(handle);
    Script script = ReadScript();
    std::unique_lock<std::mutex> hold(d->mutex);
    d->cancelled = false;
    if (script.block == "start") return WaitForCancel(*d, hold);
    std::string source = d->source;
    int level = 200;
    if (Contains(source, "adf") || Contains(source, "feeder") || Contains(source, "duplex")) {
        bool duplex = Contains(source, "duplex");
        bool back = !duplex && Contains(source, "back");
        int images = duplex ? 2 * script.sheets : script.sheets;
        if (d->imagesFed >= images) return SANE_STATUS_NO_DOCS;
        int sheet = duplex ? d->imagesFed / 2 + 1 : d->imagesFed + 1;
        bool backSide = back || (duplex && d->imagesFed % 2 == 1);
        level = 40 * sheet + (backSide ? 20 : 0);
    }
    ++d->imagesFed;
    SANE_Parameters p = Parameters(*d);
    d->image.assign(std::size_t(p.bytes_per_line) * std::size_t(p.lines), SANE_Byte(level));
    d->sent = 0;
    d->reading = true;
    return SANE_STATUS_GOOD;
}

KV_EXPORT SANE_Status sane_kvscript_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max, SANE_Int* length) {
    auto* d = static_cast<Device*>(handle);
    *length = 0;
    Script script = ReadScript();
    std::unique_lock<std::mutex> hold(d->mutex);
    if (script.block == "read") return WaitForCancel(*d, hold);
    if (d->cancelled) return SANE_STATUS_CANCELLED;
    if (!d->reading) return SANE_STATUS_INVAL;
    if (d->sent >= d->image.size()) {
        d->reading = false;
        return SANE_STATUS_EOF;
    }
    std::size_t n = std::min(d->image.size() - d->sent, std::size_t(std::max(max, 0)));
    std::memcpy(data, d->image.data() + d->sent, n);
    d->sent += n;
    *length = SANE_Int(n);
    return SANE_STATUS_GOOD;
}

KV_EXPORT void sane_kvscript_cancel(SANE_Handle handle) {
    auto* d = static_cast<Device*>(handle);
    std::lock_guard<std::mutex> hold(d->mutex);
    d->cancelled = true;
    d->reading = false;
    d->imagesFed = 0;
    d->woken.notify_all();
}

KV_EXPORT SANE_Status sane_kvscript_set_io_mode(SANE_Handle, SANE_Bool nonBlocking) {
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

KV_EXPORT SANE_Status sane_kvscript_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }
