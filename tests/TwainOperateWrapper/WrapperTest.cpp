// The capability shortcuts against our virtual data source manager and scanner, with the
// manager's call journal showing what went to the source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TwainOperateWrapper/TwainOperateWrapper.h"
#include "platform/runloop/RunLoop.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/TWAINBase/SessionTestSupport.h"

namespace {

// An engine as the worker has it: every TWAIN operation runs in this process.
class WrapperEngine : public CTwainOperateWrapper {
public:
    WrapperEngine() : CTwainOperateWrapper(0) {}
    int DoOperationInNewProcess(int identifier, signed char flag) override {
        (void)identifier;
        (void)flag;
        return 0;
    }
};

constexpr uint16_t kCameraPreviewUI = 4129;
constexpr uint16_t kImageDataSet = 4398;
constexpr uint16_t kAutoDiscard = 4404;

// Lets the first skip matching calls through and then refuses the next times calls; -1 refuses
// without end. For example, CapFault(MSG_SET, CAP_FEEDERENABLED, 1) accepts the first set, which
// turns the feeder on, and refuses the second, which turns it off.
kvtwain::Fault CapFault(uint16_t msg, uint16_t cap, int skip = 0, int times = 1) {
    kvtwain::Fault fault;
    fault.dg = DG_CONTROL;
    fault.dat = DAT_CAPABILITY;
    fault.msg = msg;
    fault.cap = cap;
    fault.skip = skip;
    fault.times = times;
    fault.cc = TWCC_CAPUNSUPPORTED;
    return fault;
}

class Wrapper : public ::testing::Test {
protected:
    // The default source is kept in the test's own folder, so one remembered on the machine cannot
    // affect the result. No source is opened here; a test calls Open with the scenario it needs.
    void SetUp() override { setenv("KV_TWAIN_DEFAULT_SOURCE", (folder_ / "default-source").c_str(), 1); }
    void TearDown() override {
        // The engine goes while the variable still points into the test folder, and the run loop
        // then gets one turn for work already queued.
        engine.reset();
        kv::runloop::RunFor(0.0);
        unsetenv("KV_TWAIN_DEFAULT_SOURCE");
    }

    // A new engine with the first source of the scenario open and an empty journal.
    void Open(const kvtwain::Scenario& scenario) {
        // A test may call Open several times. The old engine has to go before the scenario
        // changes, or its closing calls would meet the new scenario.
        engine.reset();
        kvtwain::SetScenario(scenario);
        engine = std::make_unique<WrapperEngine>();
        ASSERT_TRUE(engine->OpenSourceManager()) << engine->m_nErrorCode;
        ASSERT_GE(engine->m_nSourceCount, 1);
        engine->m_SourceId = engine->m_SourceList[0];
        // Opens the source by a direct manager call instead of the engine's own method, so
        // m_bSourceOpen has to be set by hand afterwards. Left at 0, the shortcuts would refuse
        // with -1031.
        ASSERT_EQ(engine->CallDSMEntry(&engine->m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS,
                                       &engine->m_SourceId),
                  TWRC_SUCCESS);
        engine->m_bSourceOpen = 1;
        kvtwain::ClearJournal();
    }

    // The capability calls of the journal, as "GET 0x0101" or "SET 0x1118".
    static std::vector<kvtwain::JournalEntry> CapCalls() {
        // The entries are copied, so a result stays usable after ClearJournal. Calls going from
        // the source to the application are left out.
        std::vector<kvtwain::JournalEntry> found;
        for (const auto& e : kvtwain::Journal())
            if (e.dat == DAT_CAPABILITY && !e.toApplication) found.push_back(e);
        return found;
    }
    // Counts attempts, not successes: a set that the scenario refuses is in the journal too.
    static std::vector<kvtwain::JournalEntry> Sets(uint16_t cap) {
        std::vector<kvtwain::JournalEntry> found;
        for (const auto& e : CapCalls())
            if (e.msg == MSG_SET && e.cap == cap) found.push_back(e);
        return found;
    }

    SessionTempFolder folder_;
    std::unique_ptr<WrapperEngine> engine;
};

}  // namespace

TEST_F(Wrapper, ConstructorSetsTheSaveSettings) {
    WrapperEngine e;
    EXPECT_EQ(e.m_nJPEGQuality, 80);
    EXPECT_EQ(e.m_nTIFFCompression, 0);
    EXPECT_EQ(e.m_nPDFCompression, 0);
    EXPECT_EQ(e.m_bTiffMultiPage, 0);
}

TEST_F(Wrapper, GettersTakeTheCurrentValueOfEachContainer) {
    Open({});
    // The scanner answers ICAP_PIXELTYPE as an enumeration whose current item is RGB (2) and
    // ICAP_BRIGHTNESS as a range; move both away from their first items first.
    engine->m_nErrorCode = 0;
    ASSERT_TRUE(engine->SetPixelType(TWPT_GRAY));
    ASSERT_TRUE(engine->SetBrightness(12.5f));
    kvtwain::ClearJournal();
    // 99 is no value the scanner would answer here, so a getter that reports success without
    // writing is caught.
    short pixelType = 99;
    EXPECT_TRUE(engine->GetPixelType(&pixelType));
    EXPECT_EQ(pixelType, TWPT_GRAY);
    float brightness = 99;
    EXPECT_TRUE(engine->GetBrightness(&brightness));
    // 12.5 has an exact form in TWAIN's fixed point numbers, whole part 12 and fraction 32768 of
    // 65536, so nothing is lost on the way.
    EXPECT_FLOAT_EQ(brightness, 12.5f);
    auto calls = CapCalls();
    // One call for each getter: the current value is taken out of the full container, with no
    // second request.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].conType, TWON_ENUMERATION);
    EXPECT_EQ(calls[1].conType, TWON_RANGE);

    // A set reads first, then sends a one value.
    kvtwain::ClearJournal();
    ASSERT_TRUE(engine->SetPixelType(TWPT_BW));
    calls = CapCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].msg, MSG_GET);
    EXPECT_EQ(calls[1].msg, MSG_SET);
    EXPECT_EQ(calls[1].conType, TWON_ONEVALUE);
    EXPECT_EQ(calls[1].value, TWPT_BW);
}

TEST_F(Wrapper, ResolutionSetsYOnlyAfterX) {
    kvtwain::Scenario refusing;
    refusing.faults.push_back(CapFault(MSG_SET, ICAP_XRESOLUTION));
    Open(refusing);
    // A refused X ends the call before Y is sent, so the two axes do not end up with different
    // values.
    EXPECT_FALSE(engine->SetResolution(150));
    EXPECT_EQ(Sets(ICAP_XRESOLUTION).size(), 1u);
    EXPECT_TRUE(Sets(ICAP_YRESOLUTION).empty());

    Open({});
    EXPECT_TRUE(engine->SetResolution(150));
    ASSERT_EQ(Sets(ICAP_YRESOLUTION).size(), 1u);
    EXPECT_EQ(Sets(ICAP_YRESOLUTION)[0].value, 150);
    float resolution = 0;
    EXPECT_TRUE(engine->GetResolution(&resolution));
    EXPECT_EQ(resolution, 150);

    // The answer is Y's: a refused Y after an accepted X is a failure.
    kvtwain::Scenario refusingY;
    refusingY.faults.push_back(CapFault(MSG_SET, ICAP_YRESOLUTION));
    Open(refusingY);
    EXPECT_FALSE(engine->SetResolution(200));
    EXPECT_EQ(Sets(ICAP_XRESOLUTION).size(), 1u);
}

TEST_F(Wrapper, DiscardingBlankPagesSendsAutoOrDisableWithoutARead) {
    kvtwain::Scenario scenario;
    // The capability is added with -2, the value that reads as off, so the first pass of the loop
    // has to change it.
    scenario.extraCaps.push_back({kAutoDiscard, TWTY_INT32, -2, true});
    Open(scenario);
    for (bool on : {true, false}) {
        kvtwain::ClearJournal();
        EXPECT_TRUE(engine->SetIfAutoDiscardBlankpages(on));
        auto calls = CapCalls();
        ASSERT_EQ(calls.size(), 1u) << on;
        EXPECT_EQ(calls[0].msg, MSG_SET);
        EXPECT_EQ(calls[0].conType, TWON_ONEVALUE);
        // The value is not a plain boolean: on is sent as -1 and off as -2.
        EXPECT_EQ(calls[0].value, on ? -1 : -2);
        // Starts as the opposite of the expected answer, so a getter that leaves it untouched
        // fails.
        bool read = !on;
        EXPECT_TRUE(engine->GetIfAutoDiscardBlankpages(&read));
        EXPECT_EQ(read, on);
    }
}

TEST_F(Wrapper, TransferCountIsReadAsTheCurrentValue) {
    Open({});
    short count = 0;
    EXPECT_TRUE(engine->GetXferCount(&count));
    EXPECT_EQ(count, -1);
    auto calls = CapCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Uses MSG_GETCURRENT, where the pixel type getter asks with MSG_GET.
    EXPECT_EQ(calls[0].msg, MSG_GETCURRENT);
    EXPECT_EQ(calls[0].cap, CAP_XFERCOUNT);
}

TEST_F(Wrapper, RefusedReadsLeaveBooleansAndClearNumbers) {
    kvtwain::Scenario refusing;
    // The wildcard for both message and capability, with times at -1, refuses every capability
    // call for the whole test.
    refusing.faults.push_back(CapFault(kvtwain::kAnyTriplet, kvtwain::kAnyTriplet, 0, -1));
    Open(refusing);
    // One starts true and one false, so a getter that writes a fixed value on failure would change
    // at least one of them.
    bool flags[2] = {true, false};
    EXPECT_FALSE(engine->GetIfFeederEnabled(&flags[0]));
    EXPECT_FALSE(engine->GetIfDuplexEnabled(&flags[1]));
    EXPECT_TRUE(flags[0]);
    EXPECT_FALSE(flags[1]);
    bool discard = true;
    EXPECT_FALSE(engine->GetIfAutoDiscardBlankpages(&discard));
    EXPECT_TRUE(discard);
    short shorts[3] = {5, 5, 5};
    EXPECT_FALSE(engine->GetPixelType(&shorts[0]));
    EXPECT_FALSE(engine->GetUnit(&shorts[1]));
    EXPECT_FALSE(engine->GetXferCount(&shorts[2]));
    // Zero is also a real answer, being TWPT_BW for the pixel type and TWUN_INCHES for the unit. A
    // caller can tell a failure only by the return value.
    for (short s : shorts) EXPECT_EQ(s, 0);
    float floats[2] = {5, 5};
    EXPECT_FALSE(engine->GetBrightness(&floats[0]));
    EXPECT_FALSE(engine->GetResolution(&floats[1]));
    for (float f : floats) EXPECT_EQ(f, 0);
    long duplex = 5;
    EXPECT_FALSE(engine->GetDuplex(&duplex));
    EXPECT_EQ(duplex, 0);
}

TEST_F(Wrapper, NoOpenSourceIsRefusedBeforeTheSource) {
    Open({});
    // Only the engine's flag is cleared; the source stays open in the manager. The refusal
    // therefore comes from the flag, and the empty journal below shows that nothing was sent.
    engine->m_bSourceOpen = 0;
    bool on = true;
    EXPECT_FALSE(engine->GetIfAutoFeed(&on));
    EXPECT_EQ(engine->m_nErrorCode, -1031);
    EXPECT_TRUE(on);
    EXPECT_FALSE(engine->FeedPage());
    EXPECT_TRUE(CapCalls().empty());
    engine->m_bSourceOpen = 1;
}

TEST_F(Wrapper, DeviceTypeProbesAndPutsTheFeederBack) {
    using kvtwain::ExtraCapability;
    using kvtwain::Fault;
    const ExtraCapability autoFeed{CAP_AUTOFEED, TWTY_BOOL, 0, true};
    // A row changes the scanner by added capabilities, removed ones and faults, and gives the
    // expected type: 1 for a camera, 2 for a flatbed, 3 and 5 for a feeder that can be switched
    // off, 4 and 6 for one that cannot. The lower number of each feeder pair is the one with auto
    // feed. The units value 65535 is -1 when its 16 bits are read as a signed short.
    const struct {
        const char* what;
        std::vector<ExtraCapability> extra;
        std::vector<uint16_t> removed;
        std::vector<Fault> faults;
        int type;
    } cases[] = {
        {"camera by its preview window", {{kCameraPreviewUI, TWTY_BOOL, 1, false}}, {}, {}, 1},
        {"camera by its image sets", {{kImageDataSet, TWTY_UINT32, 3, false}}, {}, {}, 1},
        {"camera by units read as -1", {{ICAP_UNITS, TWTY_UINT16, 65535, true}}, {}, {}, 1},
        {"camera that refuses inches", {}, {}, {CapFault(MSG_SET, ICAP_UNITS)}, 1},
        {"flatbed without a feeder", {}, {CAP_FEEDERENABLED}, {}, 2},
        {"flatbed that refuses the feeder", {}, {}, {CapFault(MSG_SET, CAP_FEEDERENABLED, 0, -1)}, 2},
        {"switchable feeder with auto feed", {autoFeed}, {}, {}, 3},
        {"switchable feeder", {}, {}, {}, 5},
        {"fixed feeder with auto feed", {autoFeed}, {}, {CapFault(MSG_SET, CAP_FEEDERENABLED, 1)}, 4},
        {"fixed feeder", {}, {}, {CapFault(MSG_SET, CAP_FEEDERENABLED, 1)}, 6},
    };
    for (const auto& c : cases) {
        kvtwain::Scenario scenario;
        scenario.extraCaps = c.extra;
        scenario.removedCaps = c.removed;
        scenario.faults = c.faults;
        Open(scenario);
        EXPECT_EQ(engine->GetDeviceType(), c.type) << c.what;

        // The feeder test ran, and its last set put back what was read (0 when nothing was).
        auto feederSets = Sets(CAP_FEEDERENABLED);
        // The three sets are on, off and put back. They are sent for cameras too, and even when
        // each one is refused; only a scanner without the capability gets none.
        ASSERT_EQ(feederSets.size(), c.removed.empty() ? 3u : 0u) << c.what;
        if (!feederSets.empty()) {
            // The scanner starts with its feeder on, so the value put back is 1, which differs
            // from the off set just before it.
            EXPECT_EQ(feederSets.back().value, 1) << c.what;
        }
        // The journal shows only what was sent. This read checks the state the scanner was really
        // left in.
        bool feeder = false;
        if (c.removed.empty()) {
            EXPECT_TRUE(engine->GetIfFeederEnabled(&feeder)) << c.what;
            EXPECT_TRUE(feeder) << c.what;
        }

        // The camera tests stop at the first that finds one; ICAP_UNITS is only set when read
        // as something else than -1, and put back after the set to inches.
        std::vector<uint16_t> order;
        // With the feeder calls taken out, what remains is the order of the camera tests.
        for (const auto& e : CapCalls())
            if (e.cap != CAP_FEEDERENABLED && e.cap != CAP_AUTOFEED) order.push_back(e.cap);
        // Comparing with a std::string compares the text; two plain char pointers would compare
        // addresses.
        if (c.type == 1 && c.what == std::string("camera by its preview window")) {
            EXPECT_EQ(order, std::vector<uint16_t>{kCameraPreviewUI}) << c.what;
        }
        if (c.type != 1) {
            // The five ICAP_UNITS calls are one read, then a read and a set for inches, then a
            // read and a set to put the old unit back. That is why only two of them are sets
            // below.
            std::vector<uint16_t> expected{kCameraPreviewUI, kImageDataSet, ICAP_UNITS, ICAP_UNITS, ICAP_UNITS,
                                           ICAP_UNITS, ICAP_UNITS};
            EXPECT_EQ(order, expected) << c.what;
            auto unitSets = Sets(ICAP_UNITS);
            ASSERT_EQ(unitSets.size(), 2u) << c.what;
            EXPECT_EQ(unitSets[0].value, TWUN_INCHES) << c.what;
        }
    }
}

TEST_F(Wrapper, DeviceTypePutsBackAFeederThatWasOff) {
    kvtwain::Scenario scenario;
    // Naming a capability the scanner already has replaces its starting value, so here the feeder
    // is off from the start.
    scenario.extraCaps.push_back({CAP_FEEDERENABLED, TWTY_BOOL, 0, true});
    Open(scenario);
    EXPECT_EQ(engine->GetDeviceType(), 5);
    auto feederSets = Sets(CAP_FEEDERENABLED);
    ASSERT_EQ(feederSets.size(), 3u);
    // On, off, then the value read at first, which is 0. A probe that always ended by switching
    // the feeder on would pass the table above but fail here.
    EXPECT_EQ(feederSets[0].value, 1);
    EXPECT_EQ(feederSets[1].value, 0);
    EXPECT_EQ(feederSets[2].value, 0);
}
