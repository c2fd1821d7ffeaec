#include "Engine/FaultPlan.h"

namespace qh::test {

void FaultPlan::clearFailures(const std::string& op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
}

void FaultPlan::hook(const std::string& op, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    hooks_[op] = std::move(action);
}

void FaultPlan::enter(const std::string& op, const std::string& detail) {
    std::function<void()> hook;
    std::function<void()> thrower;
    const std::string line = detail.empty() ? op : op + " " + detail;
    {
        std::lock_guard lock(mutex_);
        const int n = ++counts_[op];
        calls_.push_back(line);
        if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
        if (auto it = failures_.find(op); it != failures_.end())
            for (const auto& failure : it->second)
                if (failure.nth == 0 || failure.nth == n) {
                    thrower = failure.thrower;
                    break;
                }
    }
    if (journal_) journal_->add(prefix_ + line);
    if (hook) hook();
    if (thrower) thrower();
}

int FaultPlan::count(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FaultPlan::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace qh::test
