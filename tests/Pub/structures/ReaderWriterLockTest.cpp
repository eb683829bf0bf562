/*
 * Tests the reentrant lock, its non-reentrant counterpart, the scope guards and the array of locks
 * picked by key. The tests of ordering steer their threads through polled state: they wait until
 * the lock's inner counts or an atomic flag show that the other thread holds or queues, then act.
 * Each test that starts threads runs under RunWithWatchdog, because a lost wake-up would otherwise
 * block it for good. Many finish by checking that the counts, thread records and pending
 * hand-overs are back at zero.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <random>
#include <type_traits>
#include <vector>

#include "Pub/ReaderWriterLock.h"
#include "Watchdog.h"

namespace {

using kvtest::RunWithWatchdog;
using kvtest::WaitUntil;

// Shows the inner counts, read under the lock's own critical section.
template <class Lock>
class Probe : public Lock {
public:
    // Counts writers that wait as well as the one that holds the lock: 1 while a reader holds and
    // a writer queues, 2 while one writer waits for another. Tests poll it to learn that a writer
    // has queued.
    int Writers() { return Read(this->m_nWriterCount); }
    // In the reentrant lock a thread counts once however many read levels it has, and not at all
    // while it writes. In the non-reentrant one each acquisition counts.
    int Readers() { return Read(this->m_nReaderCount); }
    int WaitingReaders() { return Read(this->m_nWaitingReaderCount); }
    // Only the reentrant lock's records are read. The compile-time branch keeps the array's name
    // out of the other instantiation, where 0 lets Idle serve both.
    int Records() {
        if constexpr (std::is_same_v<Lock, CReaderWriterLock>) {
            return Read(this->m_aryThreadStates.m_nSize);
        } else {
            return 0;
        }
    }
    // A hand-over left behind would let a later writer in beside the holder.
    bool NoHandOverLeft() { return Read(this->m_nWriterHandOvers) == 0; }
    // Makes four separate locked reads, not one snapshot, so the answer counts only once no other
    // thread is using the lock.
    bool Idle() { return Writers() == 0 && Readers() == 0 && WaitingReaders() == 0 && Records() == 0; }

private:
    // The field comes by reference so that it is read between EnterCS and LeaveCS; passed by value
    // it would be copied before the section is entered.
    int Read(const int& field) {
        this->EnterCS();
        int value = field;
        this->LeaveCS();
        return value;
    }
};
using ProbeLock = Probe<CReaderWriterLock>;

TEST(ReaderWriterLock, NestedReadsAndWritesLeaveNoRecordBehind) {
    RunWithWatchdog("nested", [] {
        ProbeLock lock;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
        // Five levels of one thread share a single record, and its reads stop counting while it
        // writes.
        EXPECT_EQ(lock.Records(), 1);
        EXPECT_EQ(lock.Writers(), 1);
        EXPECT_EQ(lock.Readers(), 0);
        for (int i = 0; i < 2; ++i) lock.ReleaseWriterLock();
        EXPECT_EQ(lock.Writers(), 0);
        EXPECT_EQ(lock.Readers(), 1);
        for (int i = 0; i < 3; ++i) lock.ReleaseReaderLock();
        EXPECT_TRUE(lock.Idle());
        // Releases of levels the thread does not hold change nothing.
        lock.ReleaseReaderLock();
        lock.ReleaseWriterLock();
        EXPECT_TRUE(lock.AcquireWriterLock(0));
        // This thread has no read level, so the call must not take away its write level.
        lock.ReleaseReaderLock();
        EXPECT_EQ(lock.Writers(), 1);
        lock.ReleaseWriterLock();
        EXPECT_TRUE(lock.Idle());
    });
}

TEST(ReaderWriterLock, SoleReaderUpgradesAtOnceAndKeepsReadingAfterwards) {
    RunWithWatchdog("upgrade", [] {
        ProbeLock lock;
        ASSERT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
        // A timeout of 0 never waits, so success means the upgrade needed no other thread.
        ASSERT_TRUE(lock.AcquireWriterLock(0));
        lock.ReleaseWriterLock();
        EXPECT_EQ(lock.Readers(), 1);
        std::atomic<bool> written{false};
        std::thread writer([&] {
            EXPECT_FALSE(lock.AcquireWriterLock(0));
            EXPECT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
            written = true;
            lock.ReleaseWriterLock();
        });
        // This thread only reads by now, so a count of 1 is the other thread asking to write.
        WaitUntil([&] { return lock.Writers() == 1; });
        EXPECT_FALSE(written);
        lock.ReleaseReaderLock();
        writer.join();
        EXPECT_TRUE(written);
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    });
}

TEST(ReaderWriterLock, LeavingWriterHandsOverToWaitingWriterThenAllReadersTogether) {
    RunWithWatchdog("hand-over", [] {
        ProbeLock lock;
        ASSERT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
        std::atomic<int> readersIn{0};
        std::atomic<int> readersSeen{0};
        std::atomic<bool> writerIn{false};
        std::atomic<bool> writerMayLeave{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i) {
            readers.emplace_back([&] {
                EXPECT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
                EXPECT_FALSE(writerIn);
                ++readersIn;
                // Every reader stays until all three hold the lock at once.
                WaitUntil([&] { return readersIn == 3; });
                ++readersSeen;
                lock.ReleaseReaderLock();
            });
        }
        WaitUntil([&] { return lock.WaitingReaders() == 3; });
        std::thread writer([&] {
            EXPECT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
            writerIn = true;
            WaitUntil([&] { return writerMayLeave.load(); });
            // Cleared before the release: a reader let in by that release could otherwise still
            // see it set.
            writerIn = false;
            lock.ReleaseWriterLock();
        });
        // One count is this thread's hold and the other the waiting writer, so both kinds of
        // waiter are queued before the lock is let go.
        WaitUntil([&] { return lock.Writers() == 2; });
        lock.ReleaseWriterLock();
        WaitUntil([&] { return writerIn.load(); });
        EXPECT_EQ(readersIn, 0);
        writerMayLeave = true;
        writer.join();
        for (auto& t : readers) t.join();
        EXPECT_EQ(readersSeen, 3);
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    });
}

TEST(ReaderWriterLock, WaitingWriterKeepsNewReadersOutButNotNestedOnes) {
    RunWithWatchdog("writer preference", [] {
        ProbeLock lock;
        ASSERT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
        std::atomic<int> order{0};
        std::atomic<int> writerTurn{0};
        std::atomic<int> readerTurn{0};
        std::thread writer([&] {
            EXPECT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
            // Numbered while the lock is held, so the turns follow the order in which it was
            // granted.
            writerTurn = ++order;
            lock.ReleaseWriterLock();
        });
        WaitUntil([&] { return lock.Writers() == 1; });
        std::thread reader([&] {
            // Only a reader holds the lock, yet this try fails: the queued writer comes first, or
            // a steady stream of readers could keep it out.
            EXPECT_FALSE(lock.AcquireReaderLock(0));
            EXPECT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
            readerTurn = ++order;
            lock.ReleaseReaderLock();
        });
        WaitUntil([&] { return lock.WaitingReaders() == 1; });
        // The thread that reads already passes at once, waiting writer or not.
        EXPECT_TRUE(lock.AcquireReaderLock(0));
        lock.ReleaseReaderLock();
        EXPECT_EQ(order, 0);
        // The last read level goes here; the writer takes turn 1 and the reader that waited behind
        // it turn 2.
        lock.ReleaseReaderLock();
        writer.join();
        reader.join();
        EXPECT_EQ(writerTurn, 1);
        EXPECT_EQ(readerTurn, 2);
        EXPECT_TRUE(lock.Idle());
    });
}

TEST(ReaderWriterLockNonReentrance, CountsEveryAcquisitionAndMovesBetweenModes) {
    Probe<CReaderWriterLockNonReentrance> lock;
    ASSERT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
    // The holding thread itself is refused: a read inside one's own write does not nest here, and
    // with an infinite timeout it would never return.
    EXPECT_FALSE(lock.AcquireReaderLock(0));
    // The write hold turns into one read hold, and the upgrade turns it back, so the pair ends
    // with a single ReleaseWriterLock.
    lock.DowngradeFromWriterLock();
    EXPECT_EQ(lock.Readers(), 1);
    EXPECT_EQ(lock.Writers(), 0);
    EXPECT_TRUE(lock.UpgradeToWriterLock(0));
    lock.ReleaseWriterLock();
    ASSERT_TRUE(lock.AcquireReaderLock(0));
    ASSERT_TRUE(lock.AcquireReaderLock(0));
    // Two read holds count as two readers even from one thread, so neither an upgrade nor a write
    // can start. The refused upgrade must keep both holds, each of which needs its own release.
    EXPECT_FALSE(lock.UpgradeToWriterLock(0));
    EXPECT_FALSE(lock.AcquireWriterLock(0));
    EXPECT_EQ(lock.Readers(), 2);
    lock.ReleaseReaderLock();
    lock.ReleaseReaderLock();
    EXPECT_TRUE(lock.Idle());
    EXPECT_TRUE(lock.NoHandOverLeft());
}

struct TimeoutCase {
    // Serves as the watchdog's label and as the test name's suffix, so it must be unique and made
    // of letters, digits and underscores.
    const char* name;
    bool otherWrites;  // else the other thread reads
    bool askWrite;
    unsigned timeout;
};

class ReaderWriterTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReaderWriterTimeout, RefusedAcquisitionLeavesTheCountsAsTheyWere) {
    const TimeoutCase& c = GetParam();
    RunWithWatchdog(c.name, [&] {
        ProbeLock lock;
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        // The holder has to be another thread; in this one the second request would nest or
        // upgrade and succeed.
        std::thread other([&] {
            EXPECT_TRUE(c.otherWrites ? lock.AcquireWriterLock(INFINITE_WAIT) : lock.AcquireReaderLock(INFINITE_WAIT));
            held = true;
            WaitUntil([&] { return done.load(); });
            c.otherWrites ? lock.ReleaseWriterLock() : lock.ReleaseReaderLock();
        });
        WaitUntil([&] { return held.load(); });
        int writers = lock.Writers();
        int readers = lock.Readers();
        EXPECT_FALSE(c.askWrite ? lock.AcquireWriterLock(c.timeout) : lock.AcquireReaderLock(c.timeout));
        EXPECT_EQ(lock.Writers(), writers);
        EXPECT_EQ(lock.Readers(), readers);
        EXPECT_EQ(lock.WaitingReaders(), 0);
        // The one record is the holder's; the refused thread must leave none, or records would
        // pile up with each timeout.
        EXPECT_EQ(lock.Records(), 1);
        done = true;
        other.join();
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    });
}

// Reading beside a reader is left out, since that request would be granted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderWriterTimeout,
    ::testing::Values(TimeoutCase{"write_try_while_read", false, true, 0},
                      TimeoutCase{"write_wait_while_read", false, true, 30},
                      TimeoutCase{"read_try_while_written", true, false, 0},
                      TimeoutCase{"read_wait_while_written", true, false, 30},
                      TimeoutCase{"write_wait_while_written", true, true, 30}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

TEST(ReaderWriterLock, TwoReadersAskingToUpgradeDoNotDeadlock) {
    RunWithWatchdog("double upgrade", [] {
        ProbeLock lock;
        std::atomic<int> reading{0};
        std::atomic<int> writersSoFar{0};
        std::atomic<bool> firstLetGo{false};
        auto upgrader = [&] {
            ASSERT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
            ++reading;
            // Both threads must read before either asks to write; then neither is the sole reader,
            // and if each kept its read hold while waiting, they would wait for each other
            // forever.
            WaitUntil([&] { return reading == 2; });
            ASSERT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
            bool first = ++writersSoFar == 1;
            // The second writer only gets in after the first has given up both levels.
            if (!first) {
                EXPECT_TRUE(firstLetGo);
            }
            lock.ReleaseWriterLock();
            // Set before the read level is released, because that release can let the second
            // writer in at once.
            if (first) firstLetGo = true;
            lock.ReleaseReaderLock();
        };
        std::thread a(upgrader);
        std::thread b(upgrader);
        a.join();
        b.join();
        EXPECT_EQ(writersSoFar, 2);
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    });
}

TEST(ReaderWriterLock, DowngradedWriterReadsBesideTheReadersItReleased) {
    RunWithWatchdog("downgrade", [] {
        ProbeLock lock;
        ASSERT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
        ASSERT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
        std::atomic<bool> readerIn{false};
        std::atomic<bool> readerMayLeave{false};
        std::thread reader([&] {
            EXPECT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
            readerIn = true;
            WaitUntil([&] { return readerMayLeave.load(); });
            lock.ReleaseReaderLock();
        });
        WaitUntil([&] { return lock.WaitingReaders() == 1; });
        EXPECT_FALSE(readerIn);
        // Dropping the write level turns this thread into a reader and wakes the one that waits,
        // so both read: the count goes to 2.
        lock.ReleaseWriterLock();
        WaitUntil([&] { return readerIn.load(); });
        EXPECT_EQ(lock.Readers(), 2);
        EXPECT_FALSE(lock.AcquireWriterLock(0));
        readerMayLeave = true;
        reader.join();
        lock.ReleaseReaderLock();
        EXPECT_TRUE(lock.Idle());
    });
}

TEST(ReaderWriterLock, GuardedWritersAndReadersNeverOverlap) {
    RunWithWatchdog("mutual exclusion", [] {
        CReaderWriterLock lock;
        std::atomic<int> writing{0};
        std::atomic<int> readingNow{0};
        std::atomic<int> faults{0};
        // Not atomic: the write lock is its only protection, so an increment lost to an overlap
        // shows in the sum.
        long long total = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 150; ++i) {
                    // Of 150 rounds each thread writes in 50, whatever t is, so six threads add up
                    // to 300.
                    if ((i + t) % 3 == 0) {
                        CAutoWriteLockT<CReaderWriterLock> guard(&lock);
                        // A nested read inside a write passes at once.
                        CAutoReadLockT<CReaderWriterLock> nested(&lock);
                        if (++writing != 1 || readingNow != 0) ++faults;
                        ++total;
                        --writing;
                    } else {
                        CAutoReadLockT<CReaderWriterLock> guard(&lock);
                        ++readingNow;
                        if (writing != 0) ++faults;
                        --readingNow;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(faults, 0);
        EXPECT_EQ(total, 300);
    });
}

// Every open of a new descriptor fails while one of these lives: the limit sits at the lowest
// free descriptor.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // dup returns the lowest free number; with 0, 1 and 2 open that is 3, and a limit of 3
        // allows nothing above 2.
        int lowest = dup(0);
        if (lowest >= 0) close(lowest);
        // Only the soft limit of the copy changes. The hard limit stays, so the destructor may
        // raise the soft one again without special rights.
        rlimit tight = saved_;
        tight.rlim_cur = lowest >= 0 ? static_cast<rlim_t>(lowest) : 0;
        // One more dup must fail, which shows that the limit took hold. If no descriptor could be
        // had to begin with, the limit is left alone and ok() is false.
        ok_ = lowest >= 0 && setrlimit(RLIMIT_NOFILE, &tight) == 0 && dup(0) < 0;
    }
    ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// A hand-over made while the process could not make anything of the system (no descriptor
// left) still reaches the writer that waits for it, and the writer gets the lock once the
// reader has gone.
TEST(ReaderWriterLock, AHandOverIsNotLostWhileTheProcessHasNoDescriptorLeft) {
    RunWithWatchdog("hand-over without descriptors", [] {
        ProbeLock lock;
        ASSERT_TRUE(lock.AcquireReaderLock(INFINITE_WAIT));
        std::atomic<bool> written{false};
        std::atomic<bool> started{false};
        std::atomic<bool> go{false};
        std::atomic<bool> mayEnd{false};
        // The thread starts and ends while descriptors can be had: the sanitizers' checks of
        // a thread's start and end need one.
        std::thread writer([&] {
            started = true;
            WaitUntil([&] { return go.load(); });
            EXPECT_TRUE(lock.AcquireWriterLock(INFINITE_WAIT));
            written = true;
            lock.ReleaseWriterLock();
            WaitUntil([&] { return mayEnd.load(); });
        });
        WaitUntil([&] { return started.load(); });
        {
            NoDescriptorLeft none;
            EXPECT_TRUE(none.ok());
            // The writer asks only after the limit is in force, so its wait has to manage without
            // a new descriptor.
            go = true;
            WaitUntil([&] { return lock.Writers() == 1; });
            // The writer has begun to wait; the reader leaves while nothing can be opened.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lock.ReleaseReaderLock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The scope has restored the limit. A hand-over lost inside it would leave this wait
        // without end, until the watchdog steps in.
        WaitUntil([&] { return written.load(); });
        mayEnd = true;
        writer.join();
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    });
}

// Many threads mixing every kind of acquisition (guarded, nested, upgrades, short timed
// waits) against one lock: no writer ever overlaps another holder, no thread is left waiting,
// and the lock ends idle. A lost wake-up shows as the watchdog's failure.
TEST(ReaderWriterLock, MixedAcquisitionsFromManyThreadsNeverHangOrOverlap) {
    RunWithWatchdog("mixed stress", [] {
        ProbeLock lock;
        std::atomic<int> writing{0};
        std::atomic<int> readingNow{0};
        std::atomic<int> faults{0};
        std::atomic<int> writes{0};
        auto write = [&] {
            // Each side raises its own count before it looks at the other's; the other way round,
            // a writer and a reader starting together could both miss each other.
            if (++writing != 1 || readingNow != 0) ++faults;
            ++writes;
            // Held across a yield, so that the others really queue up behind it.
            std::this_thread::yield();
            --writing;
        };
        auto read = [&] {
            ++readingNow;
            if (writing != 0) ++faults;
            --readingNow;
        };
        constexpr int kThreads = 8;
        constexpr int kRounds = 3000;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A fixed seed for each thread (1, 7920, 15839 and so on) repeats its choices in
                // each run, though not the interleaving.
                std::minstd_rand pick(static_cast<unsigned>(t) * 7919u + 1u);
                for (int i = 0; i < kRounds; ++i) {
                    switch (pick() % 6) {
                        case 0: {
                            CAutoWriteLockT<CReaderWriterLock> guard(&lock);
                            write();
                            break;
                        }
                        case 1: {
                            CAutoReadLockT<CReaderWriterLock> guard(&lock);
                            read();
                            CAutoReadLockT<CReaderWriterLock> nested(&lock);
                            read();
                            break;
                        }
                        case 2: {
                            // Read, then upgrade and write, then read again after the downgrade.
                            CAutoReadLockT<CReaderWriterLock> guard(&lock);
                            read();
                            if (lock.AcquireWriterLock(INFINITE_WAIT)) {
                                write();
                                lock.ReleaseWriterLock();
                            }
                            read();
                            break;
                        }
                        case 3:
                            // A wait of 1 to 3 may run out; then the block is skipped and there is
                            // nothing to release.
                            if (lock.AcquireWriterLock(1 + pick() % 3)) {
                                write();
                                lock.ReleaseWriterLock();
                            }
                            break;
                        case 4:
                            if (lock.AcquireReaderLock(1 + pick() % 3)) {
                                read();
                                lock.ReleaseReaderLock();
                            }
                            break;
                        default:
                            if (lock.AcquireReaderLock(0)) {
                                read();
                                lock.ReleaseReaderLock();
                            }
                            break;
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(faults, 0);
        EXPECT_GT(writes, 0);
        EXPECT_TRUE(lock.Idle());
        EXPECT_TRUE(lock.NoHandOverLeft());
    }, std::chrono::seconds(90));
}

// Refuses the first few acquisitions, as a lock without memory for its records would.
struct RefusingLock {
    int refusals = 3;
    int held = 0;
    int attempts = 0;
    int AcquireReaderLock(unsigned) { return Try(); }
    int AcquireWriterLock(unsigned) { return Try(); }
    void ReleaseReaderLock() { --held; }
    void ReleaseWriterLock() { --held; }
    // Both kinds share one supply of refusals and one hold count, and the timeout is ignored. The
    // guards are templates, so matching method names are enough for them to take this type.
    int Try() {
        ++attempts;
        if (refusals > 0) {
            --refusals;
            return FALSE;
        }
        ++held;
        return TRUE;
    }
};

TEST(ReaderWriterLock, GuardsRunTheirBlockOnlyWithTheLockAndAcceptNull) {
    RefusingLock lock;
    {
        CAutoWriteLockT<RefusingLock> guard(&lock);
        EXPECT_EQ(lock.held, 1);
        // Three refusals and then one success: the guard keeps asking until it has the lock, since
        // the block after it runs regardless.
        EXPECT_EQ(lock.attempts, 4);
    }
    EXPECT_EQ(lock.held, 0);
    lock.refusals = 1;
    {
        CAutoReadLockT<RefusingLock> guard(&lock);
        EXPECT_EQ(lock.held, 1);
    }
    EXPECT_EQ(lock.held, 0);
    // With null there is nothing to acquire, and the destructors at the end of the test must
    // release nothing either.
    CAutoReadLockT<CReaderWriterLock> noRead(nullptr);
    CAutoWriteLockT<CReaderWriterLock> noWrite(nullptr);
}

TEST(ArrayedReaderWriterLock, KeyIsTakenModuloTheCountInUnsigned64Bits) {
    CArrayedReaderWriterLock locks(21);
    struct Case {
        uint64_t key;
        uint64_t index;
    };
    const int32_t imageId = -1;
    // 26 leaves 5 over 21. An id of -1 is widened with its sign to 2^64 - 1, which leaves 15; cut
    // to 32 bits it would leave 3 and pick another lock.
    for (Case c : {Case{0, 0}, Case{5, 5}, Case{26, 5}, Case{20, 20}, Case{21, 0},
                   Case{static_cast<uint64_t>(static_cast<int64_t>(imageId)), 15},
                   Case{18446744073709551615ull, 15}}) {
        EXPECT_EQ(locks.GetReaderWriterLock(c.key), locks.GetReaderWriterLock(c.index)) << c.key;
    }
    std::vector<CReaderWriterLock*> distinct;
    for (uint64_t i = 0; i < 21; ++i) distinct.push_back(locks.GetReaderWriterLock(i));
    // Distances of 1 to 20 from the first show 21 different locks lying side by side in one array.
    for (size_t i = 1; i < distinct.size(); ++i) EXPECT_EQ(distinct[i] - distinct[0], static_cast<long>(i));
    // A count of 0 is raised to 1, which keeps the modulo from dividing by zero; each key then
    // gets the single lock.
    CArrayedReaderWriterLock none(0);
    EXPECT_EQ(none.GetCount(), 1);
    EXPECT_EQ(none.GetReaderWriterLock(77), none.GetReaderWriterLock(0));
}

}  // namespace
