// The end-to-end test's own web server: it serves the page's files from a folder on several
// ports of 127.0.0.1 (each port is an origin of its own) and takes what the page reports back:
// its steps, its log and the bytes it fetched. Paths the test registers run the test's side of
// a step (restarting the service, changing the responder's answers) while the page waits.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvtest::e2e {

struct PageRequest {
    std::string method;
    std::string path;   // the target before "?"
    std::string query;  // after "?", as sent
    std::string body;
    int port = 0;       // the port that took the request
};

struct PageReply {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
};

class PageServer {
public:
    using Handler = std::function<PageReply(const PageRequest&)>;

    // folder holds the page's files; ports is how many origins to serve.
    PageServer(std::string folder, int ports);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    bool Start();
    void Stop();
    int Port(int origin) const { return ports_.at(static_cast<size_t>(origin)); }
    std::string Origin(int origin) const { return "http://127.0.0.1:" + std::to_string(Port(origin)); }

    // A path the test answers itself (any method); set before the page runs.
    void On(const std::string& path, Handler handler);

    // What the page reported, in arrival order: POST /report/step bodies (JSON), the last
    // POST /report/log body, POST /report/bytes?name=N bodies by name.
    std::vector<Json::Value> Steps() const;
    // The first step report of that name; a null value when none came.
    Json::Value Step(const std::string& name) const;
    std::string PageLog() const;
    std::string Bytes(const std::string& name) const;
    // Every request as "METHOD target port", in arrival order.
    std::vector<std::string> Requests() const;

private:
    struct Impl;
    PageReply Answer(const PageRequest& request);
    friend struct Impl;

    std::string folder_;
    int count_;
    std::vector<int> ports_;
    std::map<std::string, Handler> handlers_;
    mutable std::mutex lock_;
    std::vector<Json::Value> steps_;
    std::string log_;
    std::map<std::string, std::string> bytes_;
    std::vector<std::string> requests_;
    std::unique_ptr<Impl> impl_;
};

// The query's value of a name ("" when absent), undecoded.
std::string QueryValue(const std::string& query, const std::string& name);

}  // namespace kvtest::e2e
