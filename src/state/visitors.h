#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk {

class VariableStore;

struct VisitorRow {
    std::string IP;
    int32_t Timeout = 0;
};

// Client addresses seen lately, each with its remaining lifetime in timer ticks, and at
// most maxVisitors of them. The table takes its lock first and the variable store's
// second.
//
// Every touch gives the full lifetime, so the visitors in the order of their last touch
// are also in the order of their expiry: a tick and a visitor forgotten early take them
// from the front and cost only what they remove, freed outside the locks.
class VisitorTable {
public:
    VisitorTable(VariableStore& variables, int32_t lifetime, std::size_t maxVisitors = SIZE_MAX)
        : variables_(variables), lifetime_(lifetime), maxVisitors_(maxVisitors == 0 ? 1 : maxVisitors) {}

    // A new visitor beyond maxVisitors first forgets the one nearest to expiry.
    void TouchVisitor(std::string_view ip);
    void AgeVisitors();
    // The store's SetVariable. When all variables together would pass their limit, the
    // visitors nearest to expiry (but ip's own) are forgotten first, as far as needed.
    bool SetVariable(std::string_view assignment, std::string_view ip);

    // Visitors forgotten before their time (for a limit) since the last call.
    std::size_t TakeForgottenEarly();
    std::size_t Count() const;
    std::vector<VisitorRow> Rows() const;
    uint64_t Version() const { return version_.load(std::memory_order_acquire); }

private:
    struct Visitor {
        std::string IP;
        int64_t expiresAt = 0;  // the tick that removes it
    };
    using Order = std::list<Visitor>;
    // Takes the front visitor out of the table into gone (under the lock).
    void TakeFront(Order& gone);

    VariableStore& variables_;
    const int32_t lifetime_;
    const std::size_t maxVisitors_;
    mutable std::mutex mutex_;
    int64_t tick_ = 0;
    Order order_;  // nearest to expiry first
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys view order_'s IPs
    std::size_t forgottenEarly_ = 0;
    std::atomic<uint64_t> version_{0};
};

}  // namespace velk
