#pragma once

#include "Core/Concurrency.h"
#include "GmailFake/SelfSignedCertificate.h"
#include "Providers/Gmail/HTTPClient.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qh::test {

class ManualClock : public Clock {
public:
    explicit ManualClock(Date start = Date::fromUnix(1'800'000'000)) : now_(start) {}
    Date now() override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    bool sleepFor(double, std::stop_token stop) override { return !stop.stop_requested(); }
    void set(Date date) {
        std::lock_guard guard(mutex_);
        now_ = date;
    }

private:
    std::mutex mutex_;
    Date now_;
};

// An in-process HTTPClient that answers from a script and keeps every request it was given.
class ScriptedHTTPClient : public HTTPClient {
public:
    using Answer = std::function<HTTPResult(const HTTPRequest&)>;

    void enqueue(int status, std::string body = {}) {
        enqueue([status, body](const HTTPRequest&) {
            HTTPResult r;
            r.response.statusCode = status;
            r.body = body;
            return r;
        });
    }
    void enqueue(Answer answer) {
        std::lock_guard guard(mutex_);
        answers_.push_back(std::move(answer));
    }
    HTTPResult send(const HTTPRequest& request) override {
        Answer answer;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
            if (answers_.empty()) throw std::runtime_error("unexpected request to " + request.url);
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
        return answer(request);
    }
    std::vector<HTTPRequest> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<HTTPRequest> requests_;
};

// Sends raw bytes to 127.0.0.1:port and returns everything the peer answered before closing.
std::string rawExchange(uint16_t port, const std::string& bytes, const std::string& host = "127.0.0.1");
// Whether a TCP connection to host:port is accepted.
bool canConnect(uint16_t port, const std::string& host = "127.0.0.1");

} // namespace qh::test
