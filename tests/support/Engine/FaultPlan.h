#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Engine/Journal.h"

namespace qh::test {

// Shared machinery of the fault-injecting wrappers: counts calls per operation, records them,
// runs hooks (e.g. waiting on a gate) and throws the planned errors.
class FaultPlan {
public:
    explicit FaultPlan(std::string prefix = {}, std::shared_ptr<Journal> journal = nullptr)
        : prefix_(std::move(prefix)), journal_(std::move(journal)) {}

    // Throws `error` on the nth call of `op` (1-based); nth 0 means every call.
    template <class E>
    void fail(const std::string& op, E error, int nth = 0) {
        std::lock_guard lock(mutex_);
        failures_[op].push_back(Failure{nth, [error] { throw error; }});
    }
    void clearFailures(const std::string& op);
    // Runs before every call of `op`, outside the plan's lock, before any planned failure.
    void hook(const std::string& op, std::function<void()> action);

    // Called by a wrapper at the start of each operation.
    void enter(const std::string& op, const std::string& detail = {});

    int count(const std::string& op) const;
    // "op" or "op detail", in call order.
    std::vector<std::string> calls() const;

private:
    struct Failure {
        int nth;
        std::function<void()> thrower;
    };
    std::string prefix_;
    std::shared_ptr<Journal> journal_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::vector<Failure>> failures_;
    std::map<std::string, std::function<void()>> hooks_;
    std::vector<std::string> calls_;
};

}  // namespace qh::test
