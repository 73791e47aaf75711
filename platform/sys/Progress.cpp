/*
 * Keeps a tree of unit counters in which a parent owns its unfinished children and a child refers
 * back weakly, so the links form no ownership cycle. The two setters share setCounts, which
 * notices the step from unfinished to finished and reports it upward through childFinished, level
 * by level. Fractions and cancellation travel downward instead. Every node guards its own state
 * with its own mutex.
 */
#include "platform/sys/Progress.h"

#include <algorithm>

namespace platform::sys {

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    // The constructor is private, so std::make_shared could not reach it; addChild needs shared
    // ownership for weak_from_this.
    std::shared_ptr<Progress> progress(new Progress());
    progress->total_ = totalUnitCount;
    return progress;
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) { setCounts(count, std::nullopt); }

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) { setCounts(std::nullopt, count); }

void Progress::setCounts(std::optional<std::int64_t> total, std::optional<std::int64_t> completed) {
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard lock(mutex_);
        const bool wasFinished = total_ > 0 && completed_ >= total_;
        if (total) total_ = *total;
        if (completed) completed_ = *completed;
        const bool finished = total_ > 0 && completed_ >= total_;
        // Only the crossing is reported: with a total of 10, going from 9 to 10 tells the parent,
        // going from 10 to 11 does not.
        if (finished && !wasFinished) parent = parent_.lock();
    }
    // The parent is told outside our lock: parents lock before children when reading fractions.
    if (parent) parent->childFinished(this);
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    if (total_ <= 0) return 0.0;
    double units = static_cast<double>(completed_);
    // With 4 of 10 units completed and a half-done child pledged 4, this gives 4 + 2 = 6 units, a
    // fraction of 0.6.
    for (const auto& child : children_)
        units += child.progress->fractionCompleted() * static_cast<double>(child.pending);
    return std::clamp(units / static_cast<double>(total_), 0.0, 1.0);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    return total_ > 0 && completed_ >= total_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child || child.get() == this) return;
    // Parent before child, the order fractionCompleted locks in; a child finishing meanwhile waits for
    // our lock in childFinished and then finds itself in the list.
    std::lock_guard lock(mutex_);
    std::lock_guard childLock(child->mutex_);
    if (child->attached_) return;
    child->attached_ = true;
    child->parent_ = weak_from_this();
    // A child that is already finished has made its crossing, so its units are credited now and it
    // is not listed.
    if (child->total_ > 0 && child->completed_ >= child->total_) completed_ += pendingUnitCount;
    else children_.push_back({child, pendingUnitCount});
}

void Progress::childFinished(const Progress* child) {
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(children_.begin(), children_.end(),
                                  [child](const Child& entry) { return entry.progress.get() == child; });
        // A child that drops below its total and finishes again is no longer listed, so its units
        // are credited once.
        if (found == children_.end()) return;
        const bool wasFinished = total_ > 0 && completed_ >= total_;
        completed_ += found->pending;
        children_.erase(found);
        if (!wasFinished && total_ > 0 && completed_ >= total_) parent = parent_.lock();
    }
    if (parent) parent->childFinished(this);
}

void Progress::cancel() {
    // The copies keep the children alive while they are cancelled without our lock held.
    std::vector<std::shared_ptr<Progress>> children;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        for (const auto& child : children_) children.push_back(child.progress);
    }
    for (const auto& child : children) child->cancel();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

}  // namespace platform::sys
