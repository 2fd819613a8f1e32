// Shared ownership of a channel's state by its writers, for the alert channel and the shutdown
// flag alike.
#pragma once

#include <memory>
#include <utility>

namespace vantorel::core::detail {

// One writer's hold on `State`. Copies are further writers (counted in `State::senders`, which
// starts at 1 for the first); when the last one is released, `State::last_writer_gone()` runs.
// A moved-from handle holds nothing. The members are templates: a class that keeps a handle to
// a state it only declares defines its own copy, move and destructor where the state is complete.
template <class State> class WriterHandle {
  public:
    explicit WriterHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    WriterHandle(const WriterHandle& other) : state_(other.state_) {
        if (state_)
            ++state_->senders;
    }

    WriterHandle& operator=(const WriterHandle& other) {
        if (this != &other) {
            WriterHandle copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    WriterHandle(WriterHandle&& other) noexcept : state_(std::move(other.state_)) {}

    WriterHandle& operator=(WriterHandle&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }

    ~WriterHandle() { release(); }

    // The state; null after a move.
    State* get() const { return state_.get(); }

  private:
    void release() {
        if (!state_)
            return;
        if (--state_->senders == 0)
            state_->last_writer_gone();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

} // namespace vantorel::core::detail
