#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Pub/Events.h"

namespace {

// Handlers write what they were called with into a shared journal.
class Listener {
public:
    Listener(const char* name, std::vector<std::string>* journal) : m_name(name), m_journal(journal) {}
    virtual ~Listener() = default;

    void OnPlain() { Note("plain"); }
    void OnOther() { Note("other"); }
    void OnNumber(int n) { Note("number " + std::to_string(n)); }
    void OnText(const std::string& text) { Note("text " + text); }
    void OnPage(void const* data, unsigned size) {
        Note(std::string("page ") + static_cast<const char*>(data) + " " + std::to_string(size));
    }
    virtual void OnVirtual() { Note("base virtual"); }

protected:
    void Note(const std::string& what) { m_journal->push_back(m_name + ": " + what); }

private:
    std::string m_name;
    std::vector<std::string>* m_journal;
};

class DerivedListener : public Listener {
public:
    using Listener::Listener;
    void OnVirtual() override { Note("derived virtual"); }
};

using Plain = events::delegate0<Listener, Listener>;

TEST(Events, SameObjectAndHandlerIsStoredOnceOthersInOrder) {
    std::vector<std::string> journal;
    Listener a("a", &journal);
    Listener b("b", &journal);
    events::event_base evt;
    evt += Plain(&b, &Listener::OnPlain);
    evt += Plain(&a, &Listener::OnPlain);
    evt += Plain(&b, &Listener::OnPlain);
    evt += Plain(&a, &Listener::OnOther);
    EXPECT_EQ(evt.m_aryDelegates.m_nSize, 3);
    evt();
    EXPECT_EQ(journal, (std::vector<std::string>{"b: plain", "a: plain", "a: other"}));
}

TEST(Events, RemovingWithAFreshDelegateDropsTheStoredCopy) {
    std::vector<std::string> journal;
    Listener a("a", &journal);
    Listener b("b", &journal);
    Listener c("c", &journal);
    events::event1_base<int> evt;
    for (Listener* l : {&a, &b, &c}) evt += events::delegate1<Listener, Listener, int>(l, &Listener::OnNumber);
    evt -= events::delegate1<Listener, Listener, int>(&b, &Listener::OnNumber);
    evt -= events::delegate1<Listener, Listener, int>(&b, &Listener::OnNumber);  // no longer there
    evt(4);
    EXPECT_EQ(journal, (std::vector<std::string>{"a: number 4", "c: number 4"}));
}

TEST(Events, EmptyEventDoesNothingAndClearDropsEverySubscription) {
    std::vector<std::string> journal;
    Listener a("a", &journal);
    events::event_base evt;
    evt();
    evt += Plain(&a, &Listener::OnPlain);
    evt += Plain(&a, &Listener::OnOther);
    evt.Clear();
    evt();
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(evt.m_aryDelegates.m_pData, nullptr);
}

// A by-value argument whose content a careless event could hand on only once (moved into the
// first handler) or share between handlers: each handler notes what it received, then spoils
// its copy.
struct Pages {
    std::string name;
    std::vector<int> numbers;
};

class PagesListener {
public:
    explicit PagesListener(std::vector<std::string>* journal) : m_journal(journal) {}
    void OnPages(Pages pages) {
        std::string seen = pages.name + ":";
        for (int n : pages.numbers) seen += " " + std::to_string(n);
        m_journal->push_back(seen);
        pages.name = "spoilt";
        pages.numbers.clear();
    }

private:
    std::vector<std::string>* m_journal;
};

TEST(Events, ArgumentsByValueAreCopiedForEachHandler) {
    std::vector<std::string> journal;
    PagesListener a(&journal);
    PagesListener b(&journal);
    PagesListener c(&journal);
    events::event1<Pages> evt;
    for (PagesListener* l : {&a, &b, &c})
        evt += events::delegate1<PagesListener, PagesListener, Pages>(l, &PagesListener::OnPages);
    Pages pages{"scan", {1, 2, 3}};
    evt(pages);
    EXPECT_EQ(journal, (std::vector<std::string>{"scan: 1 2 3", "scan: 1 2 3", "scan: 1 2 3"}));
    EXPECT_EQ(pages.name, "scan");  // the raiser's value is untouched
    EXPECT_EQ(pages.numbers.size(), 3u);
    journal.clear();
    evt(Pages{"moved", {7}});  // a temporary too reaches every handler whole
    EXPECT_EQ(journal, (std::vector<std::string>{"moved: 7", "moved: 7", "moved: 7"}));
}

TEST(Events, TextAndTwoArgumentEventsAndVirtualHandlers) {
    std::vector<std::string> journal;
    DerivedListener d("d", &journal);
    events::event1_base<const std::string&> text;
    text += events::delegate1<DerivedListener, Listener, const std::string&>(&d, &Listener::OnText);
    text(std::string("hello"));
    events::event2<void const*, unsigned int> page;
    page += events::delegate2<Listener, Listener, void const*, unsigned int>(&d, &Listener::OnPage);
    page("p1", 40u);
    events::event_base virt;
    virt += Plain(&d, &Listener::OnVirtual);
    virt();
    EXPECT_EQ(journal, (std::vector<std::string>{"d: text hello", "d: page p1 40", "d: derived virtual"}));
}

// Subscribes a second listener from within a call.
class Subscriber : public Listener {
public:
    Subscriber(std::vector<std::string>* journal, events::event_base* evt, Listener* late)
        : Listener("s", journal), m_evt(evt), m_late(late) {}
    void OnFirst() {
        Note("first");
        // Enough new entries to move the list's storage while it is being called.
        for (int i = 0; i < 8; ++i) *m_evt += Plain(this, i % 2 ? &Listener::OnPlain : &Listener::OnOther);
        *m_evt += Plain(m_late, &Listener::OnPlain);
    }

private:
    events::event_base* m_evt;
    Listener* m_late;
};

TEST(Events, DelegateAddedDuringACallIsFirstCalledNextTime) {
    std::vector<std::string> journal;
    events::event_base evt;
    Listener late("late", &journal);
    Subscriber s(&journal, &evt, &late);
    evt += events::delegate0<Subscriber, Subscriber>(&s, &Subscriber::OnFirst);
    evt();
    EXPECT_EQ(journal, std::vector<std::string>{"s: first"});
    journal.clear();
    evt();
    EXPECT_EQ(journal, (std::vector<std::string>{"s: first", "s: other", "s: plain", "late: plain"}));
}

// An owner stopping on one thread drops every subscription while an event is raised on another
// (an engine thread announcing the end of a scan). No round may call a delegate that was freed
// under it; under the sanitizer such a call is reported.
class Counter {
public:
    void OnNumber(int n) { m_sum.fetch_add(n, std::memory_order_relaxed); }
    std::atomic<long> m_sum{0};
};

TEST(Events, SubscriptionsDroppedWhileAnotherThreadRaisesAreNeverCalledFreed) {
    using Numbered = events::delegate1<Counter, Counter, int>;
    Counter a, b, c;
    events::event1_base<int> evt;
    std::atomic<bool> done{false};
    std::atomic<long> rounds{0};
    std::thread raiser([&] {
        while (!done.load()) {
            evt(1);
            rounds.fetch_add(1);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        for (Counter* target : {&a, &b, &c}) evt += Numbered(target, &Counter::OnNumber);
        if (i % 3 == 0) evt -= Numbered(&b, &Counter::OnNumber);
        evt.Clear();
    }
    done = true;
    raiser.join();
    EXPECT_GT(rounds.load(), 0);
    // Once dropped, nothing is called any more.
    long const before = a.m_sum + b.m_sum + c.m_sum;
    evt(1);
    EXPECT_EQ(a.m_sum + b.m_sum + c.m_sum, before);
}

}  // namespace
