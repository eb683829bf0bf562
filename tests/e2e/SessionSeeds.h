// What the page sends to the service, taken from the browser's own network events over the
// debugging protocol, written out as inputs of the command fuzz target (fuzz/FuzzCommands.cpp):
// every WebSocket message (text, or command with its attachment) and every HTTP request to the
// service (its target and body). Only used when the end-to-end test is asked for seeds.
#pragma once

#include <json/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvtest::e2e {

class SessionSeeds {
public:
    // folder takes the seed files (made when absent); requests to pagePorts are the test's own
    // page server and not recorded.
    SessionSeeds(std::string folder, std::vector<int> pagePorts);

    // The parameters of "Network.enable" that keep request bodies in the events.
    static Json::Value NetworkParameters();
    // One event of the page's debugging session; those of other domains are passed over.
    void Take(const Json::Value& event);
    // Writes everything sent, in its order, as one more seed. Returns the count of seed files
    // written in all.
    size_t Finish();

private:
    struct Socket {
        int connection = 0;
        int origin = 0;
        std::string handshake;  // its first text message, the page's "ActiveUI"
    };

    int OriginIndex(const std::string& origin);
    bool ToService(const std::string& url) const;
    void Write(const std::string& name, const std::vector<std::string>& parts);

    std::string folder_;
    std::vector<int> pagePorts_;
    std::map<std::string, Socket> sockets_;  // by the browser's request id
    std::vector<std::string> origins_;
    std::string firstHandshake_;
    std::vector<std::string> sequence_;
    std::set<std::string> written_;
    size_t count_ = 0;
};

}  // namespace kvtest::e2e
