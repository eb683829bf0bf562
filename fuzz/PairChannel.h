// One end of a connected socket pair as a worker channel: the same reads and writes as the
// channel between the service side and its worker, without a socket file or an accept.
#pragma once

#include "ProcessCommunication/PipeCommunication.h"

namespace kvfuzz {

class CPairChannel final : public CPipeCommunication {
public:
    explicit CPairChannel(int descriptor) {
        m_hPipe = descriptor;
        m_bConnected = descriptor >= 0;
    }
    bool Connect(unsigned) override { return HasDescriptor(); }
    bool Restart() override { return false; }
};

}  // namespace kvfuzz
