#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk {

struct VariableRow {
    std::string Name;
    std::string Value;
    std::string IP;
};

// The visitors' page-script variables, each bound to one client address. Names match
// with ASCII letters folded; addresses and values match exactly. One lock.
//
// The rows are kept by address, so forgetting a visitor costs only its own rows. What
// one visitor's variables hold (names, values and rowBytes for every row) stays within
// visitorLimit bytes, and what all hold together within totalLimit: a setting that
// would pass either changes nothing.
class VariableStore {
public:
    explicit VariableStore(std::size_t visitorLimit = SIZE_MAX, std::size_t rowBytes = 0,
                           std::size_t totalLimit = SIZE_MAX)
        : visitorLimit_(visitorLimit), rowBytes_(rowBytes), totalLimit_(totalLimit) {}

    enum class SetResult {
        Set,              // set, or nothing to set (no "=")
        OverVisitorLimit,
        OverTotalLimit,   // needed more bytes than all variables together may still take
    };
    // The result of TrySetVariable as a yes or no: false when nothing was set for a limit.
    bool SetVariable(std::string_view assignment, std::string_view ip) {
        return TrySetVariable(assignment, ip) == SetResult::Set;
    }
    // needed, when given, gets what the setting would add to the total.
    SetResult TrySetVariable(std::string_view assignment, std::string_view ip, std::size_t* needed = nullptr);
    std::string GetVariable(std::string_view name, std::string_view ip) const;
    bool TestVariable(std::string_view assignment, std::string_view ip) const;
    void RemoveVariablesOf(std::string_view ip);

    // One visitor's variables, away from the store.
    struct VisitorVariables {
        std::size_t bytes = 0;
        uint64_t order = 0;  // when the visitor's first variable came
        std::vector<VariableRow> rows;
        std::unordered_map<std::string, std::size_t> rowOfName;  // folded name
    };
    using Detached = std::vector<std::unordered_map<std::string, VisitorVariables>::node_type>;
    // Takes the variables of these addresses out under the lock; they are freed when
    // the result goes, outside it.
    Detached DetachVariablesOf(std::span<const std::string> ips);

    std::size_t TotalBytes() const;
    std::size_t TotalLimit() const { return totalLimit_; }
    // Every row, the visitors in the order of their first variable, each visitor's in
    // the order they came. Values longer than valueLimit bytes come cut to it, "..."
    // included, as the log cells are: a view need not copy megabytes.
    std::vector<VariableRow> Rows(std::size_t valueLimit = SIZE_MAX) const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    // The value of the variable (name folded) of the visitor at ip; nullptr when it has
    // none. The lock is held.
    const std::string* FindValue(const std::string& folded, std::string_view ip) const;

    const std::size_t visitorLimit_;
    const std::size_t rowBytes_;
    const std::size_t totalLimit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, VisitorVariables> visitors_;
    std::size_t totalBytes_ = 0;
    uint64_t nextOrder_ = 0;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
