// The registry in this process over real dispatchers, whose workers are started from the
// build's executable and module, in the program's scratch folders; each test ends with the
// registry destroyed.
#pragma once

#include <gtest/gtest.h>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "tests/BrevantaService/registry/ModuleSupport.h"

namespace kvtest::registry {

class InProcessRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TheFolders();
        ASSERT_TRUE(InitProgramInfo());
        SetExeFile(KV_HOST_EXE);
        SetModulePath(KV_MODULE_SO);
    }

    void TearDown() override { VirtualTWAINClient::DeleteInstance(); }
};

}  // namespace kvtest::registry
