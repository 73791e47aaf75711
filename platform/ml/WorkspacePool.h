#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::ml {

// Scratch space for concurrent predictions on one network: each call leases a workspace and hands it
// back when done, so buffers are made once per concurrent caller, not once per call.
template <typename Workspace>
class WorkspacePool {
public:
    explicit WorkspacePool(std::function<std::unique_ptr<Workspace>()> make) : make_(std::move(make)) {}

    class Lease {
    public:
        Lease(const WorkspacePool* pool, std::unique_ptr<Workspace> workspace)
            : pool_(pool), workspace_(std::move(workspace)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (workspace_) pool_->giveBack(std::move(workspace_));
        }
        Workspace& operator*() const { return *workspace_; }
        Workspace* operator->() const { return workspace_.get(); }

    private:
        const WorkspacePool* pool_;
        std::unique_ptr<Workspace> workspace_;
    };

    Lease acquire() const {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto workspace = std::move(idle_.back());
                idle_.pop_back();
                return Lease(this, std::move(workspace));
            }
        }
        return Lease(this, make_());
    }

private:
    void giveBack(std::unique_ptr<Workspace> workspace) const {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(workspace));
    }

    std::function<std::unique_ptr<Workspace>()> make_;
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<Workspace>> idle_;
};

// Floats for the working values of one prediction of any network, leased for the call and kept for the
// next: the encoder's, and after it the decoder's cross-attention inputs, take the same memory in turn
// rather than each network holding its own. A caller resizes what it gets to what it needs.
inline WorkspacePool<std::vector<float>>& sharedScratch() {
    static WorkspacePool<std::vector<float>> buffers([] { return std::make_unique<std::vector<float>>(); });
    return buffers;
}

}  // namespace platform::ml
