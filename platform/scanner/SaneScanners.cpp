#include "platform/scanner/SaneScanners.h"

#include "platform/scanner/PaperSizes.h"
#include "platform/scanner/ScanFiles.h"

#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace kv::scanner {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

} // namespace

SourceClass ClassifySource(const std::string& name) {
    std::string n = Lower(name);
    SourceClass c{kUnitFlatbed, false, false};
    if (Has(n, "adf") || Has(n, "feeder") || Has(n, "document") || Has(n, "duplex")) {
        c.type = kUnitDocumentFeeder;
        c.duplex = Has(n, "duplex");
        c.backOnly = Has(n, "back") && !c.duplex;
    } else if (Has(n, "negative")) {
        c.type = kUnitNegativeTransparency;
    } else if (Has(n, "transparen") || Has(n, "slide") || Has(n, "film") || Has(n, "positive") || Has(n, "tma")) {
        c.type = kUnitPositiveTransparency;
    }
    return c;
}

std::vector<int> ResolutionsFromRange(double min, double max, double quant, std::size_t limit) {
    std::vector<int> out;
    if (!(max >= min) || limit == 0) return out;
    // A backend takes only the values on its grid (min plus whole steps); below one dpi a step
    // offers every whole value, each close enough for the backend to round.
    double start = quant >= 1 ? min : std::ceil(min);
    double step = quant >= 1 ? quant : 1.0;
    double steps = std::floor((max - start) / step + 1e-9);
    if (steps < 0) return out;
    // Too many values are thinned out evenly, the first and the last kept.
    double stride = 1;
    if (steps + 1 > double(limit)) stride = limit > 1 ? std::ceil(steps / double(limit - 1)) : steps + 1;
    for (double i = 0; i <= steps; i += stride) out.push_back(int(std::lround(start + i * step)));
    int last = int(std::lround(start + steps * step));
    if (out.back() != last) {
        if (out.size() >= limit) out.pop_back();
        out.push_back(last);
    }
    return out;
}

namespace {

// Backends end their reader threads with an asynchronous pthread_cancel (SANE's own thread
// helper enables that). glibc loads its unwinder the first time a thread of the process ends
// through pthread_exit, inside the dynamic loader's lock and before that thread stops taking
// cancels; a reader cancelled just then dies holding the lock, and the next dlopen or dlclose
// (sane_exit unloading the backends, the process's own exit) waits for ever. One thread of ours
// that ends through pthread_exit before any backend runs has glibc load it out of harm's way;
// later exits find it loaded and take no lock.
void LoadThreadUnwinderOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, [](void*) -> void* { pthread_exit(nullptr); }, nullptr) == 0) {
            pthread_join(thread, nullptr);
        }
    });
}

// The one thread that makes SANE calls, with its queue of work and a task of its own that it
// runs whenever it has had nothing to do for a while.
class SaneThread {
public:
    SaneThread() : thread_([this] { Loop(); }) {}
    ~SaneThread() { Finish(); }

    bool Post(std::function<void()> work) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_) return false;
        queue_.push_back(std::move(work));
        wake_.notify_one();
        return true;
    }

    // Runs idle after every `every` without other work; a zero period runs it never.
    void SetIdleTask(std::function<void()> idle, std::chrono::milliseconds every) {
        std::lock_guard<std::mutex> hold(mutex_);
        idle_ = std::move(idle);
        every_ = every;
        wake_.notify_one();
    }

    // Runs what is queued, then ends the thread. When the last holder lets go on the thread
    // itself, the thread is left to end on its own.
    void Finish() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            closing_ = true;
            wake_.notify_one();
        }
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
        std::lock_guard<std::mutex> hold(mutex_);
        idle_ = nullptr;
    }

private:
    void Loop() {
        auto due = std::chrono::steady_clock::now();
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                for (;;) {
                    if (!queue_.empty() || closing_) break;
                    if (!idle_ || every_.count() <= 0) {
                        wake_.wait(hold);
                        due = std::chrono::steady_clock::now() + every_;
                        continue;
                    }
                    if (wake_.wait_until(hold, due) == std::cv_status::timeout && queue_.empty() && !closing_) {
                        work = idle_;
                        break;
                    }
                }
                if (!work) {
                    if (queue_.empty()) return;
                    work = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            work();
            due = std::chrono::steady_clock::now() + every_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::function<void()> idle_;
    std::chrono::milliseconds every_{0};
    bool closing_ = false;
    std::thread thread_;
};

// One device's SANE side. The handle and the source list are touched on the SANE thread only;
// a cancel comes from anywhere and reaches the handle of a running scan at once, since a
// read or a start may wait for ever (a feeder waiting for paper, a lamp warming up). SANE
// allows sane_cancel from another thread for just this.
struct SaneDeviceState {
    std::string saneName;
    SANE_Handle handle = nullptr;
    std::vector<std::string> sources;
    std::atomic<bool> cancel{false};

    std::mutex scanMutex;
    SANE_Handle scanning = nullptr; // the handle while a scan runs, under scanMutex

    void BeginScan() {
        std::lock_guard<std::mutex> hold(scanMutex);
        scanning = handle;
    }
    // Before the scan's own closing sane_cancel, so that no cancel reaches the handle after.
    void EndScan() {
        std::lock_guard<std::mutex> hold(scanMutex);
        scanning = nullptr;
    }
    void Cancel() {
        cancel.store(true);
        std::lock_guard<std::mutex> hold(scanMutex);
        if (scanning) sane_cancel(scanning);
    }
};

// ---- options ----

SANE_Int FindOption(SANE_Handle h, const char* name, const SANE_Option_Descriptor** found) {
    SANE_Int count = 0;
    const SANE_Option_Descriptor* first = sane_get_option_descriptor(h, 0);
    if (!first || sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return -1;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0 && SANE_OPTION_IS_ACTIVE(d->cap)) {
            if (found) *found = d;
            return i;
        }
    }
    return -1;
}

bool GetNumber(SANE_Handle h, const char* name, double* value) {
    const SANE_Option_Descriptor* d = nullptr;
    SANE_Int i = FindOption(h, name, &d);
    if (i < 0 || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) || d->size < SANE_Int(sizeof(SANE_Word)))
        return false;
    std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word) + 1);
    if (sane_control_option(h, i, SANE_ACTION_GET_VALUE, words.data(), nullptr) != SANE_STATUS_GOOD) return false;
    *value = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(words[0]) : double(words[0]);
    return true;
}

bool SetNumber(SANE_Handle h, const char* name, double value) {
    const SANE_Option_Descriptor* d = nullptr;
    SANE_Int i = FindOption(h, name, &d);
    if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || (d->type != SANE_TYPE_INT && d->type != SANE_TYPE_FIXED) ||
        d->size < SANE_Int(sizeof(SANE_Word)))
        return false;
    std::vector<SANE_Word> words(std::size_t(d->size) / sizeof(SANE_Word) + 1);
    SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(value) : SANE_Word(std::lround(value));
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        w = std::clamp(w, d->constraint.range->min, d->constraint.range->max);
    }
    std::fill(words.begin(), words.end(), w);
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, words.data(), nullptr) == SANE_STATUS_GOOD;
}

bool GetString(SANE_Handle h, const char* name, std::string* value) {
    const SANE_Option_Descriptor* d = nullptr;
    SANE_Int i = FindOption(h, name, &d);
    if (i < 0 || d->type != SANE_TYPE_STRING || d->size <= 0) return false;
    std::vector<char> text(std::size_t(d->size) + 1, '\0');
    if (sane_control_option(h, i, SANE_ACTION_GET_VALUE, text.data(), nullptr) != SANE_STATUS_GOOD) return false;
    *value = text.data();
    return true;
}

bool SetString(SANE_Handle h, const char* name, const std::string& value) {
    const SANE_Option_Descriptor* d = nullptr;
    SANE_Int i = FindOption(h, name, &d);
    if (i < 0 || !SANE_OPTION_IS_SETTABLE(d->cap) || d->type != SANE_TYPE_STRING || d->size <= 0) return false;
    std::vector<char> text(std::size_t(d->size) + 1, '\0');
    std::memcpy(text.data(), value.data(), std::min(value.size(), std::size_t(d->size) - 1));
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, text.data(), nullptr) == SANE_STATUS_GOOD;
}

std::vector<std::string> StringList(SANE_Handle h, const char* name) {
    std::vector<std::string> out;
    const SANE_Option_Descriptor* d = nullptr;
    if (FindOption(h, name, &d) < 0 || d->constraint_type != SANE_CONSTRAINT_STRING_LIST || !d->constraint.string_list)
        return out;
    for (const SANE_String_Const* s = d->constraint.string_list; *s; ++s) out.emplace_back(*s);
    return out;
}

std::vector<int> WordList(SANE_Handle h, const char* name) {
    std::vector<int> out;
    const SANE_Option_Descriptor* d = nullptr;
    if (FindOption(h, name, &d) < 0) return out;
    if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
        SANE_Int n = std::max<SANE_Int>(0, d->constraint.word_list[0]);
        for (SANE_Int k = 1; k <= n; ++k) {
            SANE_Word w = d->constraint.word_list[k];
            out.push_back(d->type == SANE_TYPE_FIXED ? int(std::lround(SANE_UNFIX(w))) : int(w));
        }
    } else if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        const SANE_Range* r = d->constraint.range;
        bool fixed = d->type == SANE_TYPE_FIXED;
        out = ResolutionsFromRange(fixed ? SANE_UNFIX(r->min) : r->min, fixed ? SANE_UNFIX(r->max) : r->max,
                                   fixed ? SANE_UNFIX(r->quant) : r->quant);
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](int v) { return v <= 0; }), out.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The largest value a geometry option takes, in millimetres.
double GeometryMaxMm(SANE_Handle h, const char* name, double dpi) {
    const SANE_Option_Descriptor* d = nullptr;
    if (FindOption(h, name, &d) < 0) return 0;
    double top = 0;
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
        top = d->type == SANE_TYPE_FIXED ? SANE_UNFIX(d->constraint.range->max) : d->constraint.range->max;
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
        for (SANE_Int k = 1; k <= d->constraint.word_list[0]; ++k) {
            SANE_Word w = d->constraint.word_list[k];
            top = std::max(top, d->type == SANE_TYPE_FIXED ? SANE_UNFIX(w) : double(w));
        }
    } else {
        GetNumber(h, name, &top);
    }
    if (d->unit == SANE_UNIT_PIXEL) top = dpi > 0 ? top / dpi * 25.4 : 0;
    return top;
}

bool GeometryInPixels(SANE_Handle h, const char* name) {
    const SANE_Option_Descriptor* d = nullptr;
    return FindOption(h, name, &d) >= 0 && d->unit == SANE_UNIT_PIXEL;
}

PixelDataType PixelTypeOfMode(const std::string& mode) {
    std::string m = Lower(mode);
    if (Has(m, "color") || Has(m, "colour") || Has(m, "rgb")) return kPixelRGB;
    if (Has(m, "lineart") || Has(m, "binary") || Has(m, "halftone") || Has(m, "black")) return kPixelBlackWhite;
    return kPixelGray;
}

// The mode of the list that gives the pixel type; empty when none does.
std::string ModeFor(const std::vector<std::string>& modes, PixelDataType type) {
    for (const std::string& m : modes) {
        if (PixelTypeOfMode(m) == type) return m;
    }
    return {};
}

// The source that serves a unit: for a feeder the duplex source when asked and there is one,
// otherwise a source for the front pages.
std::string SourceFor(const std::vector<std::string>& sources, FunctionalUnitType type, bool duplex) {
    std::string fallback;
    for (const std::string& s : sources) {
        SourceClass c = ClassifySource(s);
        if (c.type != type) continue;
        if (type == kUnitDocumentFeeder && duplex) {
            if (c.duplex) return s;
            continue;
        }
        if (!c.duplex && !c.backOnly) return s;
        if (fallback.empty()) fallback = s;
    }
    if (type == kUnitDocumentFeeder && duplex) return SourceFor(sources, type, false);
    return fallback;
}

std::vector<FunctionalUnitType> UnitTypes(const std::vector<std::string>& sources) {
    std::vector<FunctionalUnitType> out;
    for (const std::string& s : sources) {
        FunctionalUnitType t = ClassifySource(s).type;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    if (out.empty()) out.push_back(kUnitFlatbed);
    return out;
}

UnitDescription Describe(SaneDeviceState& state, FunctionalUnitType type) {
    SANE_Handle h = state.handle;
    UnitDescription u;
    u.type = type;
    u.supportedResolutions = WordList(h, SANE_NAME_SCAN_RESOLUTION);
    double dpi = 0;
    if (GetNumber(h, SANE_NAME_SCAN_RESOLUTION, &dpi)) u.resolution = int(std::lround(dpi));
    if (u.supportedResolutions.empty() && u.resolution > 0) u.supportedResolutions.push_back(u.resolution);
    u.physicalSizeMm = {GeometryMaxMm(h, SANE_NAME_SCAN_BR_X, dpi), GeometryMaxMm(h, SANE_NAME_SCAN_BR_Y, dpi)};
    std::string mode;
    u.pixelType = GetString(h, SANE_NAME_SCAN_MODE, &mode) ? PixelTypeOfMode(mode) : kPixelGray;
    double depth = 0;
    u.bitDepth = GetNumber(h, SANE_NAME_BIT_DEPTH, &depth) ? int(depth) : u.pixelType == kPixelBlackWhite ? 1 : 8;
    if (type == kUnitDocumentFeeder) {
        for (const std::string& s : state.sources) {
            if (ClassifySource(s).duplex) u.supportsDuplex = true;
        }
    }
    return u;
}

void SetArea(SANE_Handle h, const Rect2& mm, double dpi) {
    bool pixels = GeometryInPixels(h, SANE_NAME_SCAN_TL_X);
    auto v = [&](double x) { return pixels ? x / 25.4 * dpi : x; };
    // The far corner first where the area grows, the near one first where it shrinks: some
    // backends refuse a corner that would pass the other.
    SetNumber(h, SANE_NAME_SCAN_TL_X, v(mm.x));
    SetNumber(h, SANE_NAME_SCAN_TL_Y, v(mm.y));
    SetNumber(h, SANE_NAME_SCAN_BR_X, v(mm.x + mm.width));
    SetNumber(h, SANE_NAME_SCAN_BR_Y, v(mm.y + mm.height));
    SetNumber(h, SANE_NAME_SCAN_TL_X, v(mm.x));
    SetNumber(h, SANE_NAME_SCAN_TL_Y, v(mm.y));
}

std::string StatusText(SANE_Status status) { return sane_strstatus(status); }

// Reads one image (all frames of it) into a bitmap; null with the reason in error.
std::shared_ptr<kv::image::BitmapRepresentation> ReadImage(SaneDeviceState& state, double dpi, MaybeError& error,
                                                           bool* cancelled) {
    SANE_Handle h = state.handle;
    std::vector<std::uint8_t> planes[3];
    std::vector<std::uint8_t> packed;
    SANE_Parameters p{};
    int width = 0;
    int depth = 8;
    bool rgb = false;
    bool threePass = false;
    for (int frame = 0;; ++frame) {
        if (frame > 0) {
            SANE_Status s = sane_start(h);
            if (s != SANE_STATUS_GOOD || state.cancel.load()) {
                *cancelled = s == SANE_STATUS_CANCELLED || state.cancel.load();
                error = DeviceError{*cancelled ? kScanCancelledText : StatusText(s)};
                return nullptr;
            }
        }
        SANE_Status s = sane_get_parameters(h, &p);
        if (s != SANE_STATUS_GOOD || p.pixels_per_line <= 0 || p.bytes_per_line <= 0 || p.pixels_per_line > kv::image::kMaxDimension) {
            error = DeviceError{s != SANE_STATUS_GOOD ? StatusText(s) : "The scanner gave no image size."};
            return nullptr;
        }
        if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
            error = DeviceError{"The scanner's bit depth is not supported."};
            return nullptr;
        }
        width = p.pixels_per_line;
        depth = p.depth;
        std::vector<std::uint8_t>* out = &packed;
        if (p.format == SANE_FRAME_RGB) {
            rgb = true;
        } else if (p.format == SANE_FRAME_RED || p.format == SANE_FRAME_GREEN || p.format == SANE_FRAME_BLUE) {
            rgb = threePass = true;
            out = &planes[p.format - SANE_FRAME_RED];
        } else if (p.format != SANE_FRAME_GRAY) {
            error = DeviceError{"The scanner's frame format is not supported."};
            return nullptr;
        }
        // A frame that says its length is held in one piece from the start, so that it is not
        // moved and copied again as it grows.
        if (p.lines > 0) {
            std::uint64_t expected = std::uint64_t(p.lines) * std::uint64_t(p.bytes_per_line);
            if (expected <= kv::image::kMaxBitmapBytes) out->reserve(out->size() + std::size_t(expected));
        }
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            SANE_Int got = 0;
            s = state.cancel.load() ? SANE_STATUS_CANCELLED : sane_read(h, buffer.data(), SANE_Int(buffer.size()), &got);
            // Whatever a read interrupted by a cancel answers, the page is not finished.
            if (s == SANE_STATUS_CANCELLED || state.cancel.load()) {
                *cancelled = true;
                error = DeviceError{kScanCancelledText};
                return nullptr;
            }
            if (s == SANE_STATUS_EOF) break;
            if (s != SANE_STATUS_GOOD) {
                error = DeviceError{StatusText(s)};
                return nullptr;
            }
            if (got > 0) {
                if (out->size() + std::size_t(got) > kv::image::kMaxBitmapBytes) {
                    error = DeviceError{"The scanned image is too large."};
                    return nullptr;
                }
                out->insert(out->end(), buffer.begin(), buffer.begin() + got);
            }
        }
        if (p.last_frame) break;
        if (frame >= 2) {
            error = DeviceError{"The scanner sent more frames than an image has."};
            return nullptr;
        }
    }
    std::size_t line = std::size_t(p.bytes_per_line);
    std::size_t rows = threePass ? std::min({planes[0].size(), planes[1].size(), planes[2].size()}) / line
                                 : packed.size() / line;
    if (rows == 0 || rows > std::size_t(kv::image::kMaxDimension)) {
        error = DeviceError{"The scanner sent no image."};
        return nullptr;
    }
    int samples = rgb ? 3 : 1;
    int bits = depth == 1 && !rgb ? 1 : 8;
    const kv::image::ColourSpace space = bits == 1 ? kv::image::ColourSpace::GreyMinIsWhite
                                         : rgb     ? kv::image::ColourSpace::Rgb
                                                   : kv::image::ColourSpace::Grey;
    std::string why;
    // Rows that came as the bitmap keeps them (one frame of bytes or of one-bit grey, no
    // padding) become the page as they are.
    const std::size_t rowBytes = bits == 1 ? (std::size_t(width) + 7) / 8 : std::size_t(width) * std::size_t(samples);
    if (!threePass && (depth == 8 || bits == 1) && line == rowBytes) {
        packed.resize(rows * line);
        auto page = kv::image::BitmapRepresentation::Adopt(width, int(rows), samples, bits, space, false,
                                                           std::move(packed), &why);
        if (!page) {
            error = DeviceError{why};
            return nullptr;
        }
        if (dpi > 0) page->SetSize({width * 72.0 / dpi, rows * 72.0 / dpi});
        return page;
    }
    auto bitmap = kv::image::BitmapRepresentation::Create(width, int(rows), samples, bits, space, false, &why);
    if (!bitmap) {
        error = DeviceError{why};
        return nullptr;
    }
    // One sample of the frame data, scaled to 8 bits (16-bit samples are in host order).
    auto sample = [&](const std::uint8_t* row, int index) -> std::uint8_t {
        if (depth == 16) {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * index, 2);
            return std::uint8_t(v >> 8);
        }
        if (depth == 1) return (row[index >> 3] & (0x80 >> (index & 7))) ? 0 : 255;
        return row[index];
    };
    for (std::size_t y = 0; y < rows; ++y) {
        std::uint8_t* dest = bitmap->Row(int(y));
        // Rows of bytes as the bitmap keeps them are copied whole.
        if (bits == 1 || (depth == 8 && !threePass)) {
            std::memcpy(dest, packed.data() + y * line, std::min(line, bitmap->BytesPerRow()));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            if (threePass) {
                for (int c = 0; c < 3; ++c) dest[3 * x + c] = sample(planes[c].data() + y * line, x);
            } else if (rgb) {
                const std::uint8_t* row = packed.data() + y * line;
                for (int c = 0; c < 3; ++c) dest[3 * x + c] = sample(row, 3 * x + c);
            } else {
                dest[x] = sample(packed.data() + y * line, x);
            }
        }
    }
    if (dpi > 0) bitmap->SetSize({width * 72.0 / dpi, rows * 72.0 / dpi});
    return bitmap;
}

class SaneProvider;

class SaneDriver : public DeviceDriver {
public:
    SaneDriver(std::weak_ptr<SaneThread> thread, std::shared_ptr<SaneDeviceState> state)
        : thread_(std::move(thread)), state_(std::move(state)) {}

    void Open(ScannerDevice* device) override {
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        auto state = state_;
        if (!Post([held, state] {
                if (state->handle) {
                    held->ReportOpened(DeviceError{"The session is already open."}, {});
                    return;
                }
                SANE_Status s = sane_open(state->saneName.c_str(), &state->handle);
                if (s != SANE_STATUS_GOOD) {
                    state->handle = nullptr;
                    held->ReportOpened(DeviceError{StatusText(s)}, {});
                    return;
                }
                state->sources = StringList(state->handle, SANE_NAME_SCAN_SOURCE);
                held->ReportOpened(std::nullopt, UnitTypes(state->sources));
                std::string current;
                FunctionalUnitType type = kUnitFlatbed;
                if (GetString(state->handle, SANE_NAME_SCAN_SOURCE, &current)) type = ClassifySource(current).type;
                held->ReportUnitSelected(Describe(*state, type), std::nullopt);
            }))
            device->ReportOpened(DeviceError{"The scanner service has stopped."}, {});
    }

    void Close(ScannerDevice* device) override {
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        auto state = state_;
        if (!Post([held, state] {
                if (state->handle) sane_close(state->handle);
                state->handle = nullptr;
                held->ReportClosed(std::nullopt);
            }))
            device->ReportClosed(std::nullopt);
    }

    void SelectUnit(ScannerDevice* device, FunctionalUnitType type) override {
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        auto state = state_;
        if (!Post([held, state, type] {
                if (!state->handle) {
                    held->ReportUnitSelected({}, DeviceError{"The session is not open."});
                    return;
                }
                std::string source = SourceFor(state->sources, type, false);
                if (!state->sources.empty() && (source.empty() || !SetString(state->handle, SANE_NAME_SCAN_SOURCE, source))) {
                    held->ReportUnitSelected({}, DeviceError{"The scanner has no such functional unit."});
                    return;
                }
                if (state->sources.empty() && type != kUnitFlatbed) {
                    held->ReportUnitSelected({}, DeviceError{"The scanner has no such functional unit."});
                    return;
                }
                held->ReportUnitSelected(Describe(*state, type), std::nullopt);
            }))
            device->ReportUnitSelected({}, DeviceError{"The scanner service has stopped."});
    }

    void Scan(ScannerDevice* device, const FunctionalUnit::Settings& settings, FunctionalUnitType type,
              const ScanTarget& target) override {
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        auto state = state_;
        state->cancel.store(false);
        if (!Post([held, state, settings, type, target] { RunScan(*held, *state, settings, type, target); }))
            device->ReportScanDone(DeviceError{"The scanner service has stopped."});
    }

    void Cancel(ScannerDevice*) override { state_->Cancel(); }

private:
    static void Apply(SaneDeviceState& state, const FunctionalUnit::Settings& settings, FunctionalUnitType type) {
        SANE_Handle h = state.handle;
        if (!state.sources.empty()) {
            std::string source = SourceFor(state.sources, type, settings.duplex);
            if (!source.empty()) SetString(h, SANE_NAME_SCAN_SOURCE, source);
        }
        std::vector<std::string> modes = StringList(h, SANE_NAME_SCAN_MODE);
        std::string mode = ModeFor(modes, settings.pixelType);
        int depth = settings.bitDepth;
        if (mode.empty() && settings.pixelType == kPixelBlackWhite) {
            // No line-art mode: grey at one bit gives the same page.
            mode = ModeFor(modes, kPixelGray);
            depth = 1;
        }
        if (!mode.empty()) SetString(h, SANE_NAME_SCAN_MODE, mode);
        if (settings.pixelType == kPixelBlackWhite && !ModeFor(modes, kPixelBlackWhite).empty()) depth = 1;
        SetNumber(h, SANE_NAME_BIT_DEPTH, depth);
        if (settings.resolution > 0) SetNumber(h, SANE_NAME_SCAN_RESOLUTION, settings.resolution);
        double dpi = settings.resolution;
        GetNumber(h, SANE_NAME_SCAN_RESOLUTION, &dpi);
        Size2 page;
        if (type != kUnitDocumentFeeder || settings.areaSet) {
            if (settings.areaMm.width > 0 && settings.areaMm.height > 0) SetArea(h, settings.areaMm, dpi);
        } else if (PaperSizeMm(settings.documentType, &page)) {
            SetArea(h, {0, 0, page.width, page.height}, dpi);
        } else if (settings.documentType == kPaperMaxSize) {
            SetArea(h, {0, 0, GeometryMaxMm(h, SANE_NAME_SCAN_BR_X, dpi), GeometryMaxMm(h, SANE_NAME_SCAN_BR_Y, dpi)}, dpi);
        }
    }

    static void RunScan(ScannerDevice& device, SaneDeviceState& state, const FunctionalUnit::Settings& settings,
                        FunctionalUnitType type, const ScanTarget& target) {
        if (!state.handle) {
            device.ReportScanDone(DeviceError{"The session is not open."});
            return;
        }
        device.ReportStatus(StatusKind::WarmingUp, "Warming up");
        Apply(state, settings, type);
        double dpi = settings.resolution;
        GetNumber(state.handle, SANE_NAME_SCAN_RESOLUTION, &dpi);
        MaybeError error;
        bool warmedUp = false;
        state.BeginScan();
        for (int page = 1;; ++page) {
            SANE_Status s = state.cancel.load() ? SANE_STATUS_CANCELLED : sane_start(state.handle);
            if (s == SANE_STATUS_CANCELLED || state.cancel.load()) {
                error = DeviceError{kScanCancelledText};
                break;
            }
            if (s == SANE_STATUS_NO_DOCS && page > 1) break; // the feeder has run empty
            if (s != SANE_STATUS_GOOD) {
                error = DeviceError{StatusText(s)};
                break;
            }
            if (!warmedUp) {
                warmedUp = true;
                device.ReportStatus(StatusKind::WarmUpDone, "Warm-up done");
            }
            bool cancelled = false;
            auto bitmap = ReadImage(state, dpi, error, &cancelled);
            if (!bitmap) break;
            std::string path;
            std::string why;
            if (!WriteScanPage(target, page, *bitmap, &path, &why)) {
                error = DeviceError{why};
                break;
            }
            // The page goes on with its file: the delegate need not read back what was just written.
            device.ReportPage(path, ScanFileReadsBackAsPage(*bitmap) ? std::move(bitmap) : nullptr);
            if (type != kUnitDocumentFeeder) break;
        }
        state.EndScan();
        sane_cancel(state.handle);
        device.ReportScanDone(error);
    }

    // The provider owns the thread; a device that outlives it is told the service stopped.
    bool Post(std::function<void()> work) {
        std::shared_ptr<SaneThread> thread = thread_.lock();
        return thread && thread->Post(std::move(work));
    }

    std::weak_ptr<SaneThread> thread_;
    std::shared_ptr<SaneDeviceState> state_;
};

// The devices that SANE lists, as the SANE thread last saw them.
struct SaneRegistry {
    struct Known {
        std::shared_ptr<SaneDeviceState> state;
        Ref<ScannerDevice> device;
    };
    std::mutex mutex; // the list is read by Stop on another thread
    std::vector<Known> list;
    BrowserSink* sink = nullptr;
    std::weak_ptr<SaneThread> thread;
    std::chrono::milliseconds interval{0};
    bool started = false; // SANE is up and the first list has been reported
    std::atomic<bool> relistQueued{false};
};

std::string DisplayName(const SANE_Device& d) {
    std::string vendor = d.vendor ? d.vendor : "";
    std::string model = d.model ? d.model : "";
    std::string name = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    return name.empty() ? std::string(d.name) : name;
}

struct FoundDevice {
    std::string name;
    std::string displayName;
};

// The devices that sane_get_devices lists now (its list lasts only until the next call).
std::vector<FoundDevice> ListDevices(bool localOnly) {
    std::vector<FoundDevice> out;
    const SANE_Device** list = nullptr;
    if (sane_get_devices(&list, localOnly ? SANE_TRUE : SANE_FALSE) != SANE_STATUS_GOOD || !list) return out;
    for (const SANE_Device** d = list; *d; ++d) {
        if ((*d)->name) out.push_back({(*d)->name, DisplayName(**d)});
    }
    return out;
}

bool Listed(const std::vector<FoundDevice>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const FoundDevice& f) { return f.name == name; });
}

// Lists SANE's devices (local ones first, then the rest, which count as shared) and reports
// each that has come and each that has gone since the last time. On the SANE thread.
void RelistDevices(SaneRegistry& registry) {
    registry.relistQueued.store(false);
    auto known = [&](const std::string& name) {
        std::lock_guard<std::mutex> hold(registry.mutex);
        return std::any_of(registry.list.begin(), registry.list.end(),
                           [&](const SaneRegistry::Known& k) { return k.state->saneName == name; });
    };
    auto add = [&](const FoundDevice& found, bool local) {
        auto state = std::make_shared<SaneDeviceState>();
        state->saneName = found.name;
        std::uint32_t type = kDeviceTypeScanner | (local ? kLocationLocal : kLocationShared);
        Ref<ScannerDevice> device = Ref<ScannerDevice>::Adopt(new ScannerDevice(
            found.name, found.displayName, type, std::make_unique<SaneDriver>(registry.thread, state)));
        {
            std::lock_guard<std::mutex> hold(registry.mutex);
            registry.list.push_back({state, device});
        }
        registry.sink->Added(device.get());
    };

    std::vector<FoundDevice> local = ListDevices(true);
    for (const FoundDevice& f : local) {
        if (!known(f.name)) add(f, true);
    }
    if (!registry.started) {
        registry.started = true;
        registry.sink->LocalEnumerationDone();
    }
    std::vector<FoundDevice> all = ListDevices(false);
    std::vector<FoundDevice> fresh;
    for (const FoundDevice& f : all) {
        if (!Listed(local, f.name) && !Listed(fresh, f.name) && !known(f.name)) fresh.push_back(f);
    }
    // A device switched on between the two lists would pass for a shared one for good: the
    // local list is asked once more for the new ones.
    std::vector<FoundDevice> localAgain;
    if (!fresh.empty()) localAgain = ListDevices(true);
    for (const FoundDevice& f : fresh) add(f, Listed(localAgain, f.name));

    std::vector<SaneRegistry::Known> gone;
    {
        std::lock_guard<std::mutex> hold(registry.mutex);
        auto stays = std::stable_partition(registry.list.begin(), registry.list.end(), [&](const SaneRegistry::Known& k) {
            const std::string& name = k.state->saneName;
            return Listed(local, name) || Listed(all, name) || Listed(localAgain, name);
        });
        gone.assign(stays, registry.list.end());
        registry.list.erase(stays, registry.list.end());
    }
    for (SaneRegistry::Known& k : gone) {
        // No scan runs here: scans run on this thread too.
        if (k.state->handle) sane_close(k.state->handle);
        k.state->handle = nullptr;
        registry.sink->Removed(k.device.get());
    }
}

class SaneProvider : public ScannerProvider {
public:
    ~SaneProvider() override { Stop(); }

    void SetRelistInterval(double seconds) override {
        std::lock_guard<std::mutex> hold(mutex_);
        interval_ = std::chrono::milliseconds(seconds > 0 ? std::int64_t(seconds * 1000) : 0);
    }

    void Start(BrowserSink* sink) override {
        std::lock_guard<std::mutex> hold(mutex_);
        StopLocked();
        LoadThreadUnwinderOnce();
        thread_ = std::make_shared<SaneThread>();
        registry_ = std::make_shared<SaneRegistry>();
        registry_->sink = sink;
        registry_->thread = thread_;
        registry_->interval = interval_;
        auto registry = registry_;
        thread_->Post([registry] {
            SANE_Int version = 0;
            if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) {
                registry->sink->LocalEnumerationDone();
                return;
            }
            RelistDevices(*registry);
            auto thread = registry->thread.lock();
            if (thread) thread->SetIdleTask([registry] { RelistDevices(*registry); }, registry->interval);
        });
    }

    void Relist() override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!thread_ || registry_->relistQueued.exchange(true)) return;
        auto registry = registry_;
        thread_->Post([registry] {
            if (registry->started) RelistDevices(*registry);
        });
    }

    void Stop() override {
        std::lock_guard<std::mutex> hold(mutex_);
        StopLocked();
    }

private:
    void StopLocked() {
        if (!thread_) return;
        auto registry = registry_;
        {
            // A scan that waits for paper would hold the thread for ever.
            std::lock_guard<std::mutex> hold(registry->mutex);
            for (auto& known : registry->list) known.state->Cancel();
        }
        thread_->Post([registry] {
            std::lock_guard<std::mutex> hold(registry->mutex);
            for (auto& known : registry->list) {
                if (known.state->handle) sane_close(known.state->handle);
                known.state->handle = nullptr;
            }
            if (registry->started) sane_exit();
            registry->list.clear();
        });
        thread_->Finish();
        thread_.reset();
        registry_.reset();
    }

    std::mutex mutex_;
    std::chrono::milliseconds interval_{0};
    std::shared_ptr<SaneThread> thread_;
    std::shared_ptr<SaneRegistry> registry_;
};

} // namespace

std::shared_ptr<ScannerProvider> MakeSaneProvider() { return std::make_shared<SaneProvider>(); }

} // namespace kv::scanner
