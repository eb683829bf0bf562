/*
 * Exercises CTaskManager on a list and a lock that the fixture owns, with no worker process
 * involved. Compact specs become task records, the manager stores them, and each test asks for
 * them back by key or lets the manager choose the next one to run. A record's key is its sequence
 * id together with its identifier, and a lookup that misses gives the empty record. Order and
 * removal are checked by reading the list directly, past the manager.
 */
#include "BrevantaService/TaskManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "TWAINBase/TwainIdentifiers.h"

namespace {

// Holds just the fields that decide lookups and picks. The order matters in the braces below:
// {Plugin::CapGet, 2, 0, 0} is identifier CapGet, sequence id 2, status 0 (a request), not in
// process.
struct STaskSpec {
    int identifier;
    int sequenceId;
    int status;
    int inProcess;
};

STask Make(const STaskSpec& spec)
{
    // Starting from the empty record gives the fields outside the spec known values, such as event
    // 11 and index -1, so records can be compared byte by byte.
    STask task = MakeEmptyTask();
    task.m_nIdentifier = spec.identifier;
    task.m_nSequenceId = spec.sequenceId;
    task.m_nStatus = spec.status;
    task.m_nInProcess = static_cast<int16_t>(spec.inProcess);
    return task;
}

class TaskManagerTest : public ::testing::Test {
protected:
    // A failed assertion returns from this helper only; the calling test would go on with a
    // shorter list.
    void Fill(std::initializer_list<STaskSpec> specs)
    {
        for (const auto& spec : specs) ASSERT_TRUE(manager.AddTask(Make(spec)));
    }
    std::vector<int> Sequence()
    {
        std::vector<int> ids;
        // The unary plus makes a temporary value, so no reference is bound to a field of the
        // record, which is laid out without padding and can hold fields unaligned.
        for (int i = 0; i < list.GetSize(); ++i) ids.push_back(+list[i].m_nSequenceId);
        return ids;
    }

    CArray<STask, STask> list;
    CReaderWriterLock lock;
    // Declared last because it is given the addresses of the list and the lock: both are built
    // before it and destroyed after it.
    CTaskManager manager{&list, &lock};
};

void ExpectEmpty(const STask& task)
{
    // Comparing the whole record catches a stray value in any field; sequence id -1 is what tells
    // a caller that nothing was found.
    STask empty = MakeEmptyTask();
    EXPECT_EQ(std::memcmp(&task, &empty, sizeof(task)), 0);
    EXPECT_EQ(+task.m_nSequenceId, -1);
    EXPECT_EQ(+task.m_nEvent, 11);
    EXPECT_EQ(+task.m_nIndex, -1);
}

TEST_F(TaskManagerTest, LookupsOnAnEmptyListGiveTheEmptyRecord)
{
    ExpectEmpty(manager.GetTask(1, Plugin::CapGet));
    ExpectEmpty(manager.FindFirstInProcessTask(Plugin::EnableSource));
    ExpectEmpty(manager.GetTaskToDo());
    EXPECT_FALSE(manager.HasScanTask());
    EXPECT_FALSE(manager.IsSelectSourceTask());
    EXPECT_EQ(manager.FindTask(Make({Plugin::CapGet, 1, 0, 0})), -1);
    EXPECT_FALSE(manager.UpdateTask(Make({Plugin::CapGet, 1, 0, 0})));
}

TEST_F(TaskManagerTest, GetTaskTakesSequenceIdThenIdentifier)
{
    // The two records have each other's key values swapped, so a lookup that mixed up its
    // arguments would still find a record, but with the wrong status.
    Fill({{Plugin::CapGet, 5, 1, 0}, {5, Plugin::CapGet, 2, 0}});
    EXPECT_EQ(+manager.GetTask(5, Plugin::CapGet).m_nStatus, 1);
    EXPECT_EQ(+manager.GetTask(Plugin::CapGet, 5).m_nStatus, 2);
    ExpectEmpty(manager.GetTask(6, Plugin::CapGet));
}

TEST_F(TaskManagerTest, ChangesKeepOrderAndTouchOnlyTheirFields)
{
    Fill({{Plugin::CapGet, 1, 0, 0}, {Plugin::CapSet, 2, 0, 0}, {Plugin::SaveAsPNG, 3, 0, 0}});
    manager.RemoveTask(Make({Plugin::CapSet, 2, 0, 0}));
    EXPECT_EQ(Sequence(), (std::vector<int>{1, 3}));
    manager.RemoveTask(Make({Plugin::CapSet, 2, 0, 0}));  // absent: nothing
    EXPECT_EQ(Sequence(), (std::vector<int>{1, 3}));

    STask stored = manager.GetTask(3, Plugin::SaveAsPNG);
    // This is a copy: the changes reach the list only through UpdateTask, which finds the stored
    // record by its key.
    stored.m_nStatus = TASK_STATUS_ANSWER;
    stored.m_nEvent = BROKER_EVENT_POST_LOAD;
    stored.m_nErrorCode = -1022;
    stored.m_nIndex = 4;
    stored.m_hClientEvent = 99;
    ASSERT_TRUE(manager.UpdateTask(stored));
    manager.ResetTask(stored, TASK_STATUS_REQUEST, true);
    STask reset = manager.GetTask(3, Plugin::SaveAsPNG);
    // The reset with true puts back status 0 and event 11 and leaves the rest as updated: error
    // code -1022, index 4 and client handle 99 survive.
    STask expected = stored;
    expected.m_nStatus = 0;
    expected.m_nEvent = 11;
    EXPECT_EQ(std::memcmp(&reset, &expected, sizeof(reset)), 0);
    manager.ResetTask(stored, TASK_STATUS_ACKNOWLEDGED, false);
    // The copy passed in still carries BROKER_EVENT_POST_LOAD, yet the list keeps 11: the argument
    // serves to find the record, and with false only the status is written.
    EXPECT_EQ(+manager.GetTask(3, Plugin::SaveAsPNG).m_nEvent, 11);
    EXPECT_EQ(+manager.GetTask(3, Plugin::SaveAsPNG).m_nStatus, 2);

    // Worker side: an update for an unknown key appends.
    ASSERT_TRUE(manager.AddOrUpdateTask(Make({Plugin::CapReset, 9, 0, 0})));
    // The key is known by now, so the record is changed in place: 9 appears once in the sequence
    // and its status goes from 0 to 3.
    ASSERT_TRUE(manager.AddOrUpdateTask(Make({Plugin::CapReset, 9, 3, 0})));
    EXPECT_EQ(Sequence(), (std::vector<int>{1, 3, 9}));
    EXPECT_EQ(+manager.GetTask(9, Plugin::CapReset).m_nStatus, 3);

    manager.RemoveAllTask();
    EXPECT_EQ(list.GetSize(), 0);
}

TEST_F(TaskManagerTest, InProcessLookupsAndScanQuestions)
{
    Fill({{Plugin::EnableSource, 1, 1, 1}, {Plugin::EnableSource, 2, 1, 1}, {Plugin::EnableSource, 3, 1, 0}});
    // Records 1 and 2 are both in process and the later one is given; record 3 is passed over
    // because its in-process mark is 0.
    EXPECT_EQ(+manager.FindFirstInProcessTask(Plugin::EnableSource).m_nSequenceId, 2);
    EXPECT_TRUE(manager.HasScanTask());
    EXPECT_FALSE(manager.IsSelectSourceTask());

    // Only an EnableSource scan counts; AcquireImage is not looked for.
    manager.RemoveAllTask();
    Fill({{Plugin::AcquireImage, 1, 1, 1}, {Plugin::SelectSource, 2, 0, 0}});
    EXPECT_FALSE(manager.HasScanTask());
    // The waiting SelectSource counts although it is not in process.
    EXPECT_TRUE(manager.IsSelectSourceTask());
}

TEST_F(TaskManagerTest, TheNextTaskToDo)
{
    const int Exit = TASK_STATUS_EXIT, Activate = TASK_STATUS_ACTIVATE, Ack = TASK_STATUS_ACKNOWLEDGED;
    struct Case {
        const char* name;
        std::vector<STaskSpec> list;
        int pickedSequence;  // -1: nothing
    };
    // A scan in process with status 1 holds back TWAIN requests such as CapGet but not image work:
    // with scan 1, CapGet 2 and SaveAsPNG 3, the pick is 3, and without the SaveAsPNG it is
    // nothing. An in-process record is picked only once its status is acknowledged. Exit and
    // activate records are recognised by status, their identifier being 0, and get past whatever
    // waits before them.
    const Case cases[] = {
        {"a new request is picked", {{Plugin::CapGet, 1, 0, 0}}, 1},
        {"behind a running scan, image work goes ahead of TWAIN requests",
         {{Plugin::EnableSource, 1, 1, 1}, {Plugin::CapGet, 2, 0, 0}, {Plugin::SaveAsPNG, 3, 0, 0}}, 3},
        {"an acknowledged scan comes first",
         {{Plugin::EnableSource, 1, Ack, 1}, {Plugin::CapGet, 2, 0, 0}, {Plugin::SaveAsPNG, 3, 0, 0}}, 1},
        {"TWAIN requests wait for a running scan", {{Plugin::EnableSource, 1, 1, 1}, {Plugin::CapGet, 2, 0, 0}}, -1},
        {"an exit behind two waiting requests",
         {{Plugin::LoadImage, 1, 0, 1}, {Plugin::SaveAsPNG, 2, 0, 1}, {0, 3, Exit, 0}}, 3},
        {"an exit behind a scan and a waiting request",
         {{Plugin::EnableSource, 1, 1, 1}, {Plugin::CapSet, 2, 0, 0}, {0, 3, Exit, 0}}, 3},
        {"an activate anywhere", {{Plugin::EnableSource, 1, 1, 1}, {Plugin::CapGet, 2, 0, 0}, {0, 3, Activate, 0}}, 3},
        {"a running image operation does not hold TWAIN requests back",
         {{Plugin::LoadImage, 1, 0, 1}, {Plugin::CapGet, 2, 0, 0}}, 2},
        {"an answered image operation is picked", {{Plugin::LoadImage, 1, Ack, 1}, {Plugin::CapGet, 2, 0, 0}}, 1},
        {"an answer behind a running scan", {{Plugin::EnableSource, 1, 1, 1}, {Plugin::LoadImage, 2, Ack, 1}}, 2},
        {"running work behind a running scan is passed",
         {{Plugin::EnableSource, 1, 1, 1}, {Plugin::LoadImage, 2, 0, 1}, {Plugin::OpenSource, 3, 0, 1}}, -1},
        {"the first pick wins", {{Plugin::SaveAsPNG, 1, 0, 0}, {Plugin::CapGet, 2, 0, 0}}, 1},
    };
    for (const auto& c : cases) {
        // The cases share one manager, so records left from the previous case would change the
        // pick.
        manager.RemoveAllTask();
        for (const auto& spec : c.list) ASSERT_TRUE(manager.AddTask(Make(spec)));
        EXPECT_EQ(+manager.GetTaskToDo().m_nSequenceId, c.pickedSequence) << c.name;
    }
}

TEST_F(TaskManagerTest, ReceivedRecordsGetThisSidesOwnHandle)
{
    STask mine = Make({Plugin::CapGet, 4, 0, 0});
    mine.m_hClientEvent = 0x7f12345000ull;
    Fill({});
    ASSERT_TRUE(manager.AddTask(mine));
    STask arrived = Make({Plugin::CapGet, 4, 1, 0});
    // On the wire a handle is reduced to 1, meaning only that one exists; the real value has to
    // come from the record stored under the same key.
    arrived.m_hClientEvent = 1;
    arrived.m_hWorkerEvent = 1;
    STask kept = manager.TakeOwnHandle(arrived, true);
    // With true, the client handle is replaced by the stored one, while the worker handle and the
    // status stay as they arrived.
    EXPECT_EQ(+kept.m_hClientEvent, 0x7f12345000ull);
    EXPECT_EQ(+kept.m_hWorkerEvent, 1u);
    EXPECT_EQ(+kept.m_nStatus, 1);
    // A key this side does not know gets no handle at all, whatever the wire said.
    STask unknown = Make({Plugin::CapGet, 5, 1, 0});
    unknown.m_hClientEvent = 0xdeadbeefull;
    EXPECT_EQ(+manager.TakeOwnHandle(unknown, true).m_hClientEvent, 0u);
}

}  // namespace
