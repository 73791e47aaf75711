#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::sys {

// A unit-counting progress tree: a parent's fraction includes its unfinished children's fractions,
// each weighted by the units the parent pledged to it; a child that finishes adds those units to the
// parent's completed count. Safe to use from any thread.
class Progress : public std::enable_shared_from_this<Progress> {
public:
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount = 0);

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);

    // completed / total with the children's shares; 0 while the total is not positive.
    double fractionCompleted() const;
    // True once a positive total is reached.
    bool isFinished() const;

    // Makes `child` count for `pendingUnitCount` of this progress. A child has at most one parent; a
    // second addChild for it is ignored.
    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    void cancel();
    bool isCancelled() const;

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pending;
    };

    Progress() = default;
    void setCounts(std::optional<std::int64_t> total, std::optional<std::int64_t> completed);
    void childFinished(const Progress* child);

    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    bool attached_ = false;
    std::weak_ptr<Progress> parent_;
    std::vector<Child> children_;
};

}  // namespace platform::sys
