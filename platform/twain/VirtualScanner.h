// The scenario, the call journal and the window of our virtual data source manager and its
// virtual scanner, for tests that drive them in-process.
//
// The manager library (kv_twain_dsm) holds one scenario per process. A test links the library
// (or loads it; both give the same copy), sets a scenario, makes its calls through DSM_Entry on
// the main thread and then reads the journal. A process that cannot be reached in-process (a
// worker started by a test) reads its scenario from the file that KV_TWAIN_SCENARIO names and
// appends its journal to the file that KV_TWAIN_JOURNAL names.
#pragma once

#include "platform/twain/TwainDefs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtwain {

// How the scanner tells the application that images are ready or that it wants to close:
// through DAT_EVENT / MSG_PROCESSEVENT answers, or through the callback that the application
// registered. A scenario uses one of the two, never both.
enum class Route { Event, Callback };

// Matches any data group, data argument type or message.
constexpr std::uint32_t kAnyGroup = 0xFFFFFFFF;
constexpr std::uint16_t kAnyTriplet = 0xFFFF;

// An injected answer for a triplet: the call answers rc and leaves cc as the condition code
// of the status request that follows. With perform set the call is carried out first (so an
// rc of TWRC_CHECKSTATUS reports a call that did its work). skip calls that match go through
// untouched before the fault fires; times is how often it fires (-1: always).
struct Fault {
    std::uint32_t dg = kAnyGroup;
    std::uint16_t dat = kAnyTriplet;
    std::uint16_t msg = kAnyTriplet;
    std::uint16_t rc = TWRC_FAILURE;
    std::uint16_t cc = TWCC_BUMMER;
    bool perform = false;
    int skip = 0;
    int times = 1;
    // DAT_CAPABILITY calls: only those naming this capability match.
    std::uint16_t cap = kAnyTriplet;
};

// A one-value capability that a scenario adds to the scanner, or puts in place of its own.
struct ExtraCapability {
    std::uint16_t id = 0;
    std::uint16_t itemType = TWTY_BOOL;
    double value = 0;
    bool settable = true;
};

struct Barcode {
    std::uint32_t type = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t confidence = 0;
    std::uint32_t rotation = 0;
    std::string text;
};

struct SourceName {
    std::string manufacturer;
    std::string productFamily;
    std::string productName;
};

struct Scenario {
    // The sources the manager offers, in list order.
    std::vector<SourceName> sources{{"Kovrane Virtual Devices", "Virtual Scanners", "Kovrane Virtual Scanner"}};
    // The source that MSG_USERSELECT picks without a window; -1 answers cancel.
    int userSelectIndex = -1;
    Route route = Route::Event;
    // Pages in the feeder for each enable.
    int pages = 3;
    // The transfer of this page (1-based) answers TWRC_CANCEL; 0: never.
    int cancelAtPage = 0;
    // MSG_ENDXFER after this page (1-based) reports no more pending transfers; 0: never.
    int endAfterPage = 0;
    // When the last transfer has ended the scanner asks to be closed.
    bool closeRequestAfterTransfers = false;
    // Native transfers hand over a pointer block instead of a handle.
    bool nativeAsPointer = false;
    std::vector<Fault> faults;
    // A MSG_GET of this capability answers an enumeration of 1,200 items; 0: none.
    std::uint16_t oversizedEnumerationCap = 0;
    // A MSG_GET of this TWTY_STR32 capability answers 34 non-zero bytes; 0: none.
    std::uint16_t unterminatedStr32Cap = 0;
    // Barcodes found on each page (index 0 is page 1); pages past the end have none.
    std::vector<std::vector<Barcode>> barcodes;
    // The Preferred size of DAT_SETUPMEMXFER; 0: eight rows of the current image.
    std::uint32_t preferredMemorySize = 0;
    // Capabilities the scanner has beside (or in place of) its own, and those it lacks.
    std::vector<ExtraCapability> extraCaps;
    std::vector<std::uint16_t> removedCaps;
    // How long MSG_OPENDS takes before it answers, in milliseconds: a slow source.
    int openDelayMs = 0;
};

struct JournalEntry {
    std::uint32_t dg = 0;
    std::uint16_t dat = 0;
    std::uint16_t msg = 0;
    std::uint16_t rc = 0;
    std::uint16_t cc = 0;
    std::uint32_t originId = 0;
    std::uint32_t destId = 0;
    bool onMainThread = true;
    // A notification the manager delivered to the application's callback.
    bool toApplication = false;
    // DAT_CAPABILITY: the capability and the container sent (SET) or answered (gets).
    std::uint16_t cap = 0;
    std::uint16_t conType = 0;
    std::uint16_t itemType = 0;
    std::uint32_t numItems = 0;
    // The number a MSG_SET sent in a one-value container.
    double value = 0;
    // The manager's state for the application (1 to 3) and the source's (0 when none, 4 to 7)
    // after the call.
    int managerState = 0;
    int sourceState = 0;
    // DAT_PARENT / MSG_OPENDSM: the identity the application presented.
    TW_IDENTITY application{};
};

// Replaces the scenario; closes every source and session of the manager and empties the
// journal, so that each test starts from state 1.
void SetScenario(const Scenario& scenario);
Scenario CurrentScenario();
// Reads a scenario file of "key = value" lines; false with a reason for a bad file.
bool LoadScenarioFile(const std::string& path, Scenario& scenario, std::string* why);

std::vector<JournalEntry> Journal();
void ClearJournal();
// Calls that did not come on the main thread since the last SetScenario.
std::size_t ThreadBreaches();
// One line per entry, as the journal file holds them.
std::string FormatEntry(const JournalEntry& entry);

// The state of the first source with this product name: 0 when it is closed, else 4 to 7.
int SourceState(const std::string& productName);

// The scanner's window, shown by MSG_ENABLEDS with ShowUI set and by MSG_ENABLEDSUIONLY.
bool IsWindowShown();
// Presses "scan" or "close" in the shown window; false when no window is shown or the button
// is unknown.
bool PressWindowButton(const std::string& button);
// The scanner asks to be closed (as a user would from its panel); false when no source is
// enabled.
bool RequestClose();

// The scanner's test pattern: the colour of pixel (x, y) of page (1-based).
struct Rgb {
    std::uint8_t r, g, b;
};
Rgb PatternColour(int page, int x, int y);
// The grey level and the black-ink flag that the grey, palette and black-and-white pixel
// types carry for the same pixel.
std::uint8_t PatternGrey(int page, int x, int y);
bool PatternInk(int page, int x, int y);
// Palette entry i of TWPT_PALETTE images.
Rgb PaletteEntry(int index);

// Where the default source's name is kept: $KV_TWAIN_DEFAULT_SOURCE when set, else a file in
// the per-user data folder.
std::string DefaultSourceFile();

// Custom capabilities of the virtual scanner with item types that no standard one has here.
constexpr std::uint16_t kCapCustomInt8 = 0x8001;
constexpr std::uint16_t kCapCustomStr64 = 0x8002;
constexpr std::uint16_t kCapCustomUint32 = 0x8003;

}  // namespace kvtwain

extern "C" TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                               TW_UINT16 msg, TW_MEMREF data);
