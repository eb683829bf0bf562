// Our data source manager: application sessions (states 1 to 3), the source list, the default
// source, user selection without a window, callback registration and delivery, status, fault
// injection, and the call journal with its main-thread check.
#include "platform/twain/VirtualScanner.h"
#include "platform/twain/VirtualSource.h"

#include "platform/memory/MemoryRegistry.h"
#include "platform/runloop/RunLoop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace kvtwain {

namespace {

struct Session {
    TW_IDENTITY app{};
    TW_MEMREF parent = nullptr;
    bool hasCallback = false;
    TW_CALLBACK callback{};
    std::size_t nextIndex = 0;
    TW_UINT16 cc = TWCC_SUCCESS;
    std::map<TW_UINT32, std::unique_ptr<VirtualSource>> sources;
    std::map<TW_UINT32, TW_UINT16> sourceCc;
};

struct FaultCounter {
    int seen = 0;
    int fired = 0;
};

struct Manager {
    std::recursive_mutex lock;
    bool scenarioSet = false;
    Scenario scenario;
    std::vector<FaultCounter> counters;
    std::vector<JournalEntry> journal;
    std::size_t breaches = 0;
    std::map<TW_UINT32, std::unique_ptr<Session>> sessions;
    TW_UINT32 nextAppId = 1;
    TW_UINT16 looseCc = TWCC_SUCCESS;  // status of calls made without an open session
    unsigned generation = 0;
};

Manager& M() {
    static Manager* manager = new Manager;  // lives to the end of the process; callbacks may outlive statics
    return *manager;
}

constexpr TW_UINT32 kFirstSourceId = 0x100;

void CopyName(char (&to)[34], const std::string& text, bool lengthPrefixed) {
    std::memset(to, 0, sizeof to);
    if (lengthPrefixed) {
        const std::size_t n = std::min<std::size_t>(text.size(), 32);
        to[0] = static_cast<char>(n);
        std::memcpy(to + 1, text.data(), n);
    } else {
        std::memcpy(to, text.data(), std::min<std::size_t>(text.size(), 33));
    }
}

TW_IDENTITY SourceIdentity(std::size_t index, bool lengthPrefixed) {
    const SourceName& name = M().scenario.sources[index];
    TW_IDENTITY id{};
    id.Id = kFirstSourceId + static_cast<TW_UINT32>(index);
    id.Version.MajorNum = 1;
    id.Version.MinorNum = 0;
    id.Version.Language = TWLG_USA;
    id.Version.Country = TWCY_USA;
    std::strcpy(id.Version.Info, "Virtual scanner 1.0");
    id.ProtocolMajor = 1;
    id.ProtocolMinor = 9;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE;
    CopyName(id.Manufacturer, name.manufacturer, lengthPrefixed);
    CopyName(id.ProductFamily, name.productFamily, lengthPrefixed);
    CopyName(id.ProductName, name.productName, lengthPrefixed);
    return id;
}

std::string ProductOf(const TW_IDENTITY& id) { return std::string(id.ProductName, strnlen(id.ProductName, 34)); }

// The source list index of an identity: by Id, else by product name; -1 when none matches.
long FindSource(const TW_IDENTITY& wanted, bool byNameToo) {
    const auto& list = M().scenario.sources;
    if (wanted.Id >= kFirstSourceId && wanted.Id - kFirstSourceId < list.size()) return wanted.Id - kFirstSourceId;
    if (wanted.Id != 0 || !byNameToo) return -1;
    const std::string name = ProductOf(wanted);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].productName.substr(0, 33) == name) return static_cast<long>(i);
    return -1;
}

std::string ReadDefaultName() {
    std::ifstream in(DefaultSourceFile());
    std::string line;
    std::getline(in, line);
    return line;
}

bool WriteDefaultName(const std::string& name) {
    const std::string path = DefaultSourceFile();
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Make the missing folders of the path, one level at a time.
        for (std::size_t at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0700);
    }
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << name << '\n';
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

long DefaultIndex() {
    const auto& list = M().scenario.sources;
    if (list.empty()) return -1;
    const std::string name = ReadDefaultName();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!name.empty() && list[i].productName == name) return static_cast<long>(i);
    return 0;
}

void Record(JournalEntry entry) {
    Manager& m = M();
    m.journal.push_back(entry);
    if (const char* path = std::getenv("KV_TWAIN_JOURNAL"); path && *path) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", FormatEntry(entry).c_str());
            std::fclose(f);
        }
    }
}

void CloseEverything() {
    M().sessions.clear();
    M().nextAppId = 1;
    M().looseCc = TWCC_SUCCESS;
}

void EnsureScenario() {
    Manager& m = M();
    if (m.scenarioSet) return;
    m.scenarioSet = true;
    if (const char* path = std::getenv("KV_TWAIN_SCENARIO"); path && *path) {
        std::string why;
        Scenario s;
        if (LoadScenarioFile(path, s, &why)) m.scenario = s;
        else std::fprintf(stderr, "virtual scanner: scenario file %s: %s\n", path, why.c_str());
    }
    m.counters.assign(m.scenario.faults.size(), {});
}

void Deliver(unsigned generation, TW_UINT32 appId, TW_UINT32 sourceId, TW_UINT16 msg) {
    std::unique_lock<std::recursive_mutex> guard(M().lock);
    Manager& m = M();
    if (generation != m.generation) return;
    auto it = m.sessions.find(appId);
    if (it == m.sessions.end() || !it->second->sources.count(sourceId)) return;
    Session& s = *it->second;
    JournalEntry entry;
    entry.dg = DG_CONTROL, entry.dat = DAT_NULL, entry.msg = msg;
    entry.originId = sourceId, entry.destId = appId;
    entry.toApplication = true;
    entry.onMainThread = kv::runloop::IsMainThread();
    entry.managerState = 3;
    entry.sourceState = s.sources[sourceId]->State();
    entry.rc = s.hasCallback ? TWRC_SUCCESS : TWRC_FAILURE;
    Record(entry);
    if (!s.hasCallback || !s.callback.CallBackProc) return;
    TW_CALLBACK record = s.callback;
    TW_IDENTITY source = s.sources[sourceId]->Identity();
    TW_IDENTITY app = s.app;
    guard.unlock();
    record.CallBackProc(&source, &app, DG_CONTROL, DAT_NULL, msg, &record);
}

TW_UINT16 ManagerCall(Session* s, TW_IDENTITY* origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data,
                      TW_UINT16& cc, JournalEntry& entry) {
    Manager& m = M();
    auto fail = [&](TW_UINT16 code) {
        cc = code;
        return TWRC_FAILURE;
    };
    if (dat == DAT_PARENT) {
        if (msg == MSG_OPENDSM) {
            if (s) return fail(TWCC_SEQERROR);
            auto session = std::make_unique<Session>();
            origin->Id = m.nextAppId++;
            session->app = *origin;
            entry.application = *origin;
            session->parent = data;
            entry.originId = origin->Id;
            m.sessions[origin->Id] = std::move(session);
            return TWRC_SUCCESS;
        }
        if (msg == MSG_CLOSEDSM) {
            if (!s) return fail(TWCC_SEQERROR);
            if (!s->sources.empty()) return fail(TWCC_SEQERROR);
            m.sessions.erase(origin->Id);
            return TWRC_SUCCESS;
        }
        return fail(TWCC_BADPROTOCOL);
    }
    if (!s) return fail(TWCC_SEQERROR);
    if (dat == DAT_CALLBACK) {
        if (msg != MSG_REGISTER_CALLBACK || !data) return fail(TWCC_BADPROTOCOL);
        s->callback = *static_cast<TW_CALLBACK*>(data);
        s->hasCallback = true;
        return TWRC_SUCCESS;
    }
    if (dat != DAT_IDENTITY) return fail(TWCC_BADPROTOCOL);
    if (!data) return fail(TWCC_BADVALUE);
    auto* id = static_cast<TW_IDENTITY*>(data);
    const auto& list = m.scenario.sources;
    switch (msg) {
        case MSG_GETFIRST:
        case MSG_GETNEXT: {
            if (msg == MSG_GETFIRST) s->nextIndex = 0;
            if (s->nextIndex >= list.size()) return TWRC_ENDOFLIST;
            *id = SourceIdentity(s->nextIndex++, true);
            return TWRC_SUCCESS;
        }
        case MSG_GETDEFAULT: {
            const long index = DefaultIndex();
            if (index < 0) return fail(TWCC_NODS);
            *id = SourceIdentity(static_cast<std::size_t>(index), false);
            return TWRC_SUCCESS;
        }
        case MSG_SET: {
            const long index = FindSource(*id, false);
            if (index < 0) return fail(TWCC_NODS);
            if (!WriteDefaultName(list[static_cast<std::size_t>(index)].productName)) return fail(TWCC_FILEWRITEERROR);
            return TWRC_SUCCESS;
        }
        case MSG_USERSELECT: {
            const int pick = m.scenario.userSelectIndex;
            if (pick < 0 || static_cast<std::size_t>(pick) >= list.size()) return TWRC_CANCEL;
            *id = SourceIdentity(static_cast<std::size_t>(pick), false);
            WriteDefaultName(list[static_cast<std::size_t>(pick)].productName);
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: {
            long index = FindSource(*id, true);
            if (index < 0 && id->Id == 0 && id->ProductName[0] == 0) index = DefaultIndex();
            if (index < 0) return fail(TWCC_NODS);
            const TW_IDENTITY found = SourceIdentity(static_cast<std::size_t>(index), false);
            if (s->sources.count(found.Id)) return fail(TWCC_MAXCONNECTIONS);
            if (m.scenario.openDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m.scenario.openDelayMs));
            *id = found;
            const unsigned generation = m.generation;
            const TW_UINT32 appId = s->app.Id, sourceId = found.Id;
            auto notify = [generation, appId, sourceId](TW_UINT16 message) {
                kv::runloop::PerformOnMainThread([=] { Deliver(generation, appId, sourceId, message); }, false);
            };
            s->sources[found.Id] = std::make_unique<VirtualSource>(found, m.scenario, notify);
            entry.destId = found.Id;
            entry.sourceState = 4;
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS: {
            auto it = s->sources.find(id->Id);
            if (it == s->sources.end()) return fail(TWCC_NODS);
            if (it->second->State() != 4) return fail(TWCC_SEQERROR);
            s->sources.erase(it);
            s->sourceCc.erase(id->Id);
            entry.destId = id->Id;
            return TWRC_SUCCESS;
        }
        default:
            return fail(TWCC_BADPROTOCOL);
    }
}

// Finds the fault that answers this call, counting the calls that each one has seen.
const Fault* MatchFault(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_UINT16 cap) {
    Manager& m = M();
    for (std::size_t i = 0; i < m.scenario.faults.size(); ++i) {
        const Fault& f = m.scenario.faults[i];
        if ((f.dg != kAnyGroup && f.dg != dg) || (f.dat != kAnyTriplet && f.dat != dat) ||
            (f.msg != kAnyTriplet && f.msg != msg) || (f.cap != kAnyTriplet && (dat != DAT_CAPABILITY || f.cap != cap)))
            continue;
        FaultCounter& c = m.counters[i];
        if (c.seen++ < f.skip) continue;
        if (f.times >= 0 && c.fired >= f.times) continue;
        ++c.fired;
        return &f;
    }
    return nullptr;
}

}  // namespace

std::string DefaultSourceFile() {
    if (const char* path = std::getenv("KV_TWAIN_DEFAULT_SOURCE"); path && *path) return path;
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/Kovrane/TwainDefaultSource";
}

void SetScenario(const Scenario& scenario) {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    Manager& m = M();
    CloseEverything();
    ++m.generation;
    m.scenarioSet = true;
    m.scenario = scenario;
    m.counters.assign(scenario.faults.size(), {});
    m.journal.clear();
    m.breaches = 0;
}

Scenario CurrentScenario() {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    EnsureScenario();
    return M().scenario;
}

std::vector<JournalEntry> Journal() {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    return M().journal;
}

void ClearJournal() {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    M().journal.clear();
}

std::size_t ThreadBreaches() {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    return M().breaches;
}

std::string FormatEntry(const JournalEntry& e) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s DG=%u DAT=0x%04x MSG=0x%04x RC=%u CC=%u ORIGIN=%u DEST=%u THREAD=%s STATE=%d/%d",
                  e.toApplication ? "notify" : "call", e.dg, e.dat, e.msg, e.rc, e.cc, e.originId, e.destId,
                  e.onMainThread ? "main" : "other", e.managerState, e.sourceState);
    std::string out = line;
    if (e.dat == DAT_CAPABILITY && !e.toApplication) {
        std::snprintf(line, sizeof line, " CAP=0x%04x CON=%u TYPE=%u ITEMS=%u", e.cap, e.conType, e.itemType,
                      e.numItems);
        out += line;
    }
    return out;
}

namespace {

template <typename Fn>
bool WithFirstSource(Fn fn) {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    for (auto& [appId, session] : M().sessions)
        for (auto& [sourceId, source] : session->sources)
            if (fn(*source)) return true;
    return false;
}

}  // namespace

int SourceState(const std::string& productName) {
    int state = 0;
    WithFirstSource([&](VirtualSource& s) {
        if (ProductOf(s.Identity()) != productName.substr(0, 33)) return false;
        state = s.State();
        return true;
    });
    return state;
}

bool IsWindowShown() {
    return WithFirstSource([](VirtualSource& s) { return s.WindowShown(); });
}

bool PressWindowButton(const std::string& button) {
    return WithFirstSource([&](VirtualSource& s) { return s.WindowShown() && s.PressButton(button); });
}

bool RequestClose() {
    return WithFirstSource([](VirtualSource& s) { return s.RequestClose(); });
}

}  // namespace kvtwain

using namespace kvtwain;

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* dest,
                                                                      TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                                                      TW_MEMREF data) {
    std::lock_guard<std::recursive_mutex> guard(M().lock);
    Manager& m = M();
    EnsureScenario();
    JournalEntry entry;
    entry.dg = dg, entry.dat = dat, entry.msg = msg;
    entry.originId = origin ? origin->Id : 0;
    entry.destId = dest ? dest->Id : 0;
    entry.onMainThread = kv::runloop::IsMainThread();
    if (!entry.onMainThread) ++m.breaches;

    Session* session = nullptr;
    if (origin) {
        auto it = m.sessions.find(origin->Id);
        if (it != m.sessions.end()) session = it->second.get();
    }
    VirtualSource* source = nullptr;
    if (session && dest) {
        auto it = session->sources.find(dest->Id);
        if (it != session->sources.end()) source = it->second.get();
    }
    // Where the condition code of a call is kept for the status request that follows.
    auto statusOf = [&]() -> TW_UINT16& {
        return source ? session->sourceCc[dest->Id] : session ? session->cc : m.looseCc;
    };

    TW_UINT16 rc = TWRC_SUCCESS;
    TW_UINT16 cc = TWCC_SUCCESS;
    if (dat == DAT_CAPABILITY && data) {
        // Taken before the call: a fault answers without the source seeing the container.
        const auto* cap = static_cast<const TW_CAPABILITY*>(data);
        entry.cap = cap->Cap;
        if (msg == MSG_SET && cap->ConType == TWON_ONEVALUE && cap->hContainer &&
            kvmem::SizeOf(cap->hContainer) >= 8) {
            const auto* p = static_cast<const std::uint8_t*>(kvmem::Lock(cap->hContainer));
            if (p) {
                TW_UINT16 type;
                std::memcpy(&type, p, 2);
                if (IsNumericType(type) && kvmem::SizeOf(cap->hContainer) >= 4 + ItemSize(type))
                    entry.value = GetItem(p + 4, type).num;
                kvmem::Unlock(cap->hContainer);
            }
        }
    }
    const Fault* fault = MatchFault(dg, dat, msg, entry.cap);
    if (!fault || fault->perform) {
        if (!origin) {
            rc = TWRC_FAILURE, cc = TWCC_BADPROTOCOL;
        } else if (dg == DG_CONTROL && dat == DAT_STATUS) {
            if (msg != MSG_GET || !data || (dest && !source)) {
                rc = TWRC_FAILURE, cc = dest && !source ? TWCC_BADDEST : TWCC_BADPROTOCOL;
            } else {
                auto* st = static_cast<TW_STATUS*>(data);
                st->ConditionCode = statusOf();
                st->Reserved = 0;
                statusOf() = TWCC_SUCCESS;
                Record([&] {
                    entry.rc = TWRC_SUCCESS;
                    entry.managerState = session ? 3 : 2;
                    entry.sourceState = source ? source->State() : 0;
                    return entry;
                }());
                return TWRC_SUCCESS;
            }
        } else if (dg == DG_CONTROL && (!dest || dat == DAT_IDENTITY || dat == DAT_PARENT ||
                                        (dat == DAT_CALLBACK && !source))) {
            rc = ManagerCall(session, origin, dat, msg, data, cc, entry);
            if (dat == DAT_PARENT && msg == MSG_OPENDSM && rc == TWRC_SUCCESS) session = m.sessions[origin->Id].get();
            if (dat == DAT_PARENT && msg == MSG_CLOSEDSM && rc == TWRC_SUCCESS) session = nullptr;
        } else if (dg == DG_CONTROL && dat == DAT_CALLBACK && source) {
            rc = ManagerCall(session, origin, dat, msg, data, cc, entry);
        } else if (!source) {
            rc = TWRC_FAILURE, cc = session ? TWCC_BADDEST : TWCC_SEQERROR;
        } else {
            rc = source->Handle(dg, dat, msg, data, cc, entry);
        }
    }
    if (fault) {
        rc = fault->rc;
        cc = fault->cc;
    }
    // CLOSEDS may have removed the source that dest named.
    source = nullptr;
    if (session && dest) {
        auto it = session->sources.find(dest->Id);
        if (it != session->sources.end()) source = it->second.get();
    }
    if (rc != TWRC_SUCCESS) statusOf() = cc;
    entry.rc = rc;
    entry.cc = rc == TWRC_SUCCESS ? TWCC_SUCCESS : cc;
    entry.managerState = session ? 3 : 2;
    if (source) {
        entry.sourceState = source->State();
    } else if (session && entry.sourceState == 4 && dat == DAT_IDENTITY && msg == MSG_OPENDS) {
        entry.sourceState = rc == TWRC_SUCCESS ? 4 : 0;
    } else {
        entry.sourceState = 0;
    }
    Record(entry);
    return rc;
}
