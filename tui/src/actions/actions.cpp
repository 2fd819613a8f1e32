/*
 * Supplies alert actions that do nothing: one shared object, built on first use, that ignores what
 * it is told and never wants a frame.
 */
#include <vantorel/tui/actions/actions.hpp>

namespace vantorel::tui {

namespace {

class NoActions final : public AlertActions {
  public:
    void alert(const core::AlertRow&, std::string_view) override {}
    bool wants_frame() const override { return false; }
    FrameNotice take_notice() override { return {}; }
    void backlog(const BacklogSummary&) override {}
    void set_muted(bool) override {}
};

} // namespace

// Every caller gets the same object, which holds no state, so sharing it has no effect on anyone.
AlertActions& no_actions() {
    static NoActions none;
    return none;
}

} // namespace vantorel::tui
