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
        if (found != index_.end()) {
            found->second->expiresAt = tick_ + lifetime_;
            order_.splice(order_.end(), order_, found->second);
        } else {
            if (order_.size() >= maxVisitors_) {
                TakeFront(gone);
                ++forgottenEarly_;
                variables = variables_.DetachVariablesOf({gone.front().IP});
            }
            order_.push_back(Visitor{std::string(ip), tick_ + lifetime_});
            index_.emplace(std::string_view(order_.back().IP), std::prev(order_.end()));
        }
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
    // What was forgotten is freed here, outside the locks.
}

void VisitorTable::AgeVisitors() {
    Order gone;
    VariableStore::Detached variables;
    {
        std::lock_guard lock(mutex_);
        ++tick_;
        while (!order_.empty() && order_.front().expiresAt <= tick_) TakeFront(gone);
        if (!gone.empty()) {
            std::vector<std::string> ips;
            ips.reserve(gone.size());
            for (const Visitor& visitor : gone) ips.push_back(visitor.IP);
            // Lock order: this table, then the variable store.
            variables = variables_.DetachVariablesOf(ips);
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
                visitor->IP == ip ? VariableStore::Detached{} : variables_.DetachVariablesOf({visitor->IP});
            if (!held.empty()) {
                for (auto& node : held) variables.push_back(std::move(node));
                index_.erase(std::string_view(visitor->IP));
                gone.splice(gone.end(), order_, visitor);
                ++forgottenEarly_;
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
    for (const Visitor& visitor : order_) rows.push_back(VisitorRow{visitor.IP, int32_t(visitor.expiresAt - tick_)});
    return rows;
}

}  // namespace velk
