#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

struct VariableRow {
    std::string Name;
    std::string Value;
    std::string IP;
};

// The visitors' page-script variables, each bound to one client address. Names match
// with ASCII letters folded; addresses and values match exactly. One lock.
class VariableStore {
public:
    void SetVariable(std::string_view assignment, std::string_view ip);
    std::string GetVariable(std::string_view name, std::string_view ip) const;
    bool TestVariable(std::string_view assignment, std::string_view ip) const;
    void RemoveVariablesOf(std::string_view ip);

    std::vector<VariableRow> Rows() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::vector<VariableRow> rows_;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
