// The actions as the configuration asks for them: a desktop notice and the trader's program for
// each alert taken; the chart opened, the symbol copied and the program on demand, by a key.
#pragma once

#include <vantorel/core/config.hpp>
#include <vantorel/tui/actions/actions.hpp>
#include <vantorel/tui/actions/notify.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::tui {

// The program that opens a chart's address: the one configured, or where none is configured
// and `env` has a desktop session (DISPLAY or WAYLAND_DISPLAY), `xdg-open` when it is on the
// PATH; none otherwise (the footer shows the address).
[[nodiscard]] std::vector<std::string>
open_command_for(const std::optional<std::vector<std::string>>& configured, const EnvLookup& env);

// OSC 52: the terminal's clipboard given `text` (tmux takes it as it stands, and passes it on
// with set-clipboard).
[[nodiscard]] std::string clipboard_escape(std::string_view text);

class ConfiguredActions final : public AlertActions {
  public:
    ConfiguredActions(const core::Config& config, const boost::asio::any_io_executor& ex);
    ~ConfiguredActions() override;

    void alert(const core::AlertRow& row, std::string_view document) override;
    void set_muted(bool muted) override;
    void set_focused(bool focused) override;
    [[nodiscard]] bool wants_frame() const override;
    [[nodiscard]] FrameNotice take_notice() override;
    void backlog(const BacklogSummary& summary) override;
    void gap(std::string_view text) override;
    Said open_chart(std::string_view symbol) override;
    Said copy_symbol(std::string_view symbol) override;
    Said run_program(const core::AlertRow& row, std::string_view document) override;

    // Whether the alert program is configured, so that the stored rows keep their documents.
    [[nodiscard]] bool has_program() const;
    // At the exit: what the program's bursts counted; programs still running are left be.
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantorel::tui
