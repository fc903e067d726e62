#include "state/visitors.h"

#include "state/variables.h"

namespace velk {

void VisitorTable::TakeFront(Order& gone) {
    index_.erase(std::string_view(order_.front().IP));
    gone.splice(gone.end(), order_, order_.begin());
}

void VisitorTable::TouchVisitor(std::string_view ip) {
    Order gone;
    VariableStore::Detached variables;
    {
        std::lock_guard lock(mutex_);
        auto found = index_.find(ip);
        if (found != index_.end() && found->second->expiresAt <= tick_) {
            // Ran out in the tick that is still taking the visitors away: it goes now,
            // and the touch makes a new visitor, as after the tick.
            Order::iterator visitor = found->second;
            index_.erase(found);
            gone.splice(gone.end(), order_, visitor);
            variables = variables_.DetachVariablesOf({&gone.back().IP, 1});
            found = index_.end();
        }
        if (found != index_.end()) {
            found->second->expiresAt = tick_ + lifetime_;
            order_.splice(order_.end(), order_, found->second);
        } else {
            if (order_.size() >= maxVisitors_) {
                if (order_.front().expiresAt > tick_) ++forgottenEarly_;
                TakeFront(gone);
                VariableStore::Detached front = variables_.DetachVariablesOf({&gone.back().IP, 1});
                for (auto& node : front) variables.push_back(std::move(node));
            }
            order_.push_back(Visitor{std::string(ip), tick_ + lifetime_});
            index_.emplace(std::string_view(order_.back().IP), std::prev(order_.end()));
        }
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
    // What was forgotten is freed here, outside the locks.
}

void VisitorTable::AgeVisitors() {
    {
        std::lock_guard lock(mutex_);
        ++tick_;
    }
    // The visitors that ran out go a few hundred at a time, each batch freed outside the
    // locks, so a connection never waits long for the table however many go at once.
    // A touch meanwhile of one that ran out finds it gone (TouchVisitor).
    constexpr std::size_t kBatch = 256;
    for (bool more = true; more;) {
        Order gone;
        VariableStore::Detached variables;
        {
            std::lock_guard lock(mutex_);
            while (!order_.empty() && order_.front().expiresAt <= tick_ && gone.size() < kBatch) TakeFront(gone);
            more = !order_.empty() && order_.front().expiresAt <= tick_;
            if (!gone.empty()) {
                std::vector<std::string> ips;
                ips.reserve(gone.size());
                for (const Visitor& visitor : gone) ips.push_back(visitor.IP);
                // Lock order: this table, then the variable store.
                variables = variables_.DetachVariablesOf(ips);
            }
        }
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

bool VisitorTable::SetVariable(std::string_view assignment, std::string_view ip) {
    std::size_t needed = 0;
    VariableStore::SetResult result = variables_.TrySetVariable(assignment, ip, &needed);
    if (result != VariableStore::SetResult::OverTotalLimit) return result == VariableStore::SetResult::Set;
    Order gone;
    VariableStore::Detached variables;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ips;
        for (auto visitor = order_.begin(); visitor != order_.end();) {
            if (variables_.TotalBytes() + needed <= variables_.TotalLimit()) break;
            auto next = std::next(visitor);
            // A visitor without variables would free nothing: it stays.
            VariableStore::Detached held =
                visitor->IP == ip ? VariableStore::Detached{} : variables_.DetachVariablesOf({&visitor->IP, 1});
            if (!held.empty()) {
                for (auto& node : held) variables.push_back(std::move(node));
                if (visitor->expiresAt > tick_) ++forgottenEarly_;
                index_.erase(std::string_view(visitor->IP));
                gone.splice(gone.end(), order_, visitor);
            }
            visitor = next;
        }
    }
    if (!gone.empty()) version_.fetch_add(1, std::memory_order_acq_rel);
    return variables_.TrySetVariable(assignment, ip) == VariableStore::SetResult::Set;
}

std::size_t VisitorTable::TakeForgottenEarly() {
    std::lock_guard lock(mutex_);
    std::size_t count = forgottenEarly_;
    forgottenEarly_ = 0;
    return count;
}

std::size_t VisitorTable::Count() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::vector<VisitorRow> VisitorTable::Rows() const {
    std::lock_guard lock(mutex_);
    std::vector<VisitorRow> rows;
    rows.reserve(order_.size());
    // Those that ran out and are on their way out are gone already.
    for (const Visitor& visitor : order_)
        if (visitor.expiresAt > tick_) rows.push_back(VisitorRow{visitor.IP, int32_t(visitor.expiresAt - tick_)});
    return rows;
}

}  // namespace velk
