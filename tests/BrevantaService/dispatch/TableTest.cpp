// The command table holds only names from the list of commands, each once, whatever groups
// have been added; the handshake and the acknowledgements are among them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "BrevantaService/TwainTaskCommands.h"
#include "DispatchTestSupport.h"

namespace {

using namespace dispatchtest;

// Holds the command table against two independent views. The first test walks the rows of the
// groups, checks them against a name list read from a text file, and gathers them into a set that
// must equal what a task object reports. The second asks the static event check about names in
// mixed case and needs no task.
std::set<std::string> KnownNames() {
    std::ifstream file(KV_SOURCE_DIR "/tests/BrevantaService/dispatch/command_names.txt");
    std::set<std::string> names;
    std::string line;
    while (std::getline(file, line))
        if (!line.empty() && line[0] != '#') names.insert(line);
    return names;
}

TEST(CommandTable, RowsAreKnownNamesListedOnce) {
    UseOwnWorkFolder();
    const std::set<std::string> known = KnownNames();
    // The exact count also catches a list that could not be opened: the stream would yield no
    // lines, and the rows would all look unknown.
    ASSERT_EQ(known.size(), 278u);
    std::set<std::string> seen;
    for (const SCommandGroup& group : AllCommandGroups()) {
        for (const SCommandRow& row : group.rows) {
            EXPECT_TRUE(known.count(row.name)) << group.name << ": " << row.name << " is no command name";
            EXPECT_TRUE(seen.insert(row.name).second) << row.name << " is listed twice";
            EXPECT_TRUE(row.handler) << row.name;
        }
    }
    TwainTask task("c1");
    std::vector<std::string> names = task.GetCommandNames();
    // Compared as sets, so the order in which the task reports its names is free.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), seen);
    for (const char* name : {"ActiveUI", "OnPostTransfer", "OnPreTransfer", "OnPreAllTransfers", "OnPostLoad",
                             "OnGetFilePath", "OnCaptureStart", "OnCaptureError", "OnCaptureSuccess"})
        EXPECT_TRUE(task.HasCommand(name)) << name;
    // Command lookup minds case, unlike the event check below.
    EXPECT_FALSE(task.HasCommand("activeui"));
}

TEST(CommandTable, EventNamesAreToldWithoutCase) {
    for (const char* name : {"OnPreTransfer", "onpostload", "ONCAPTUREEND", "OnBitmapChangedEx", "OnMouseClick"})
        EXPECT_TRUE(TwainTask::IsEvent(name)) << name;
    // OnPostLoadX shows that a known event name as a mere prefix is not enough.
    for (const char* name : {"OnPercentDone", "OnPostLoadX", "", "ActiveUI"})
        EXPECT_FALSE(TwainTask::IsEvent(name)) << name;
}

}  // namespace
