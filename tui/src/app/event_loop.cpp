#include <larkspire/types/time.hpp>
#include <larkspire/types/utf8.hpp>
#include <vantorel/tui/app/event_loop.hpp>
#include <vantorel/tui/desk/keys.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace vantorel::tui {

namespace asio = boost::asio;

namespace {

class NoJobControl final : public JobControl {
  public:
    void suspend() override {}
    void continued() override {}
};

} // namespace

JobControl& no_job_control() {
    static NoJobControl none;
    return none;
}

void apply_event(TerminalDisplay& display,
                 core::AlertEvent&& event,
                 std::chrono::steady_clock::time_point now,
                 AlertActions& actions) {
    Desk& desk = display.desk();
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, core::AlertEvent::Alert>) {
                core::AlertRow& row = *e.row;
                row.watched = desk.watches(row.symbol);
                row.other_day =
                    core::dated_another_day(row.timestamp, std::chrono::system_clock::now());
                // A late alert raises no notice and starts no program of its own: the end of
                // its backlog sums them up.
                if (!row.late && !desk.snoozed(row.symbol, now))
                    actions.alert(row, e.document);
                desk.add_alert(std::move(e.row), now, std::move(e.document));
            } else if constexpr (std::is_same_v<E, core::AlertEvent::News>) {
                const auto& c = e.context;
                if (!c.has_breaking_news)
                    return;
                const std::string headline = c.articles.empty()
                                                 ? std::string("Breaking news available")
                                                 : c.articles.front().headline;
                std::optional<std::string> when;
                if (!c.articles.empty())
                    when = larkspire::types::format_rfc3339_utc(c.articles.front().article_time);
                desk.update_news_context(c.symbol, headline, when, c.keywords, c.news_sentiment);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Connected>) {
                display.set_source_state(SourceState::Live);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Disconnected>) {
                using Cause = core::AlertEvent::Disconnected::Cause;
                const SourceState state = e.cause == Cause::ServerFeed ? SourceState::ServerFeedDown
                                          : e.cause == Cause::Refused  ? SourceState::Refused
                                                                       : SourceState::Reconnecting;
                if (e.last_heard || e.cause == Cause::Refused)
                    display.set_source_state_since(state, e.last_heard, e.reason);
                else
                    display.set_source_state(state);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Error>) {
                // An attempt or a consumption ended: the source tries again. The log has the text.
                display.set_source_state(SourceState::Reconnecting);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Gap>) {
                desk.set_gap(e.text);
                if (e.loss)
                    actions.gap(e.text);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::ClockSkew>) {
                desk.set_clock_skew(e.text);
            }
        },
        event.value);
}

namespace {

// The characters of pasted text, as the prompt takes them one by one; a line break ends it.
std::vector<char32_t> paste_characters(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const auto d = larkspire::types::utf8::decode(text);
        if (d.status != larkspire::types::utf8::Status::Scalar) {
            text.remove_prefix(1);
            continue;
        }
        if (d.scalar == U'\n' || d.scalar == U'\r')
            break;
        out.push_back(d.scalar);
        text.remove_prefix(d.length);
    }
    return out;
}

void edit_prompt(Desk& desk, const KeyEvent& key) {
    switch (key.code) {
    case KeyCode::Enter:
        desk.close_prompt(KeepFilter::yes);
        break;
    case KeyCode::Esc:
        desk.close_prompt(KeepFilter::no);
        break;
    case KeyCode::Backspace:
        desk.prompt_erase();
        break;
    case KeyCode::Char:
        if ((key.modifiers & (CONTROL | ALT | SUPER)) == 0)
            desk.prompt_append(key.ch);
        break;
    default:
        break;
    }
}

// What an action asked for by a key says, in the footer.
void tell(Desk& desk, Said said, std::chrono::steady_clock::time_point now) {
    if (!said.text.empty())
        desk.say(std::move(said.text), now, std::move(said.link));
}

void open_selected(Desk& desk, AlertActions& actions, std::chrono::steady_clock::time_point now) {
    if (const std::string symbol = desk.selected_symbol(); !symbol.empty())
        tell(desk, actions.open_chart(symbol), now);
}

// A click selects what it points at, two on the same within DOUBLE_CLICK open its chart; the
// wheel moves the selection.
struct Clicks {
    std::optional<std::size_t> last;
    std::chrono::steady_clock::time_point at{};
};
constexpr std::chrono::milliseconds DOUBLE_CLICK{400};

void on_mouse(TerminalDisplay& display,
              AlertActions& actions,
              const MouseEvent& m,
              Clicks& clicks,
              std::chrono::steady_clock::time_point now) {
    Desk& desk = display.desk();
    if (m.button == MouseEvent::WheelUp || m.button == MouseEvent::WheelDown) {
        desk.move_view(m.button == MouseEvent::WheelUp ? ViewMove::NewerRow : ViewMove::OlderRow);
        return;
    }
    if (m.button != MouseEvent::Left || !m.press || m.motion)
        return;
    const auto index = display.index_at(m.col, m.row);
    if (!index)
        return;
    desk.select_at(*index);
    if (clicks.last == index && now - clicks.at <= DOUBLE_CLICK) {
        clicks.last.reset();
        open_selected(desk, actions, now);
        return;
    }
    clicks.last = index;
    clicks.at = now;
}

void act_on(Desk& desk,
            DeskKey key,
            AlertActions& actions,
            std::chrono::steady_clock::time_point now) {
    switch (key) {
    case DeskKey::Mute:
        desk.set_muted(!desk.muted());
        actions.set_muted(desk.muted());
        break;
    case DeskKey::WatchedOnly:
        desk.toggle_watched_only();
        break;
    case DeskKey::Filter:
        desk.open_prompt();
        break;
    case DeskKey::TierA:
        desk.show_tiers(larkspire::types::QualityTier::A);
        break;
    case DeskKey::TierB:
        desk.show_tiers(larkspire::types::QualityTier::B);
        break;
    case DeskKey::TierC:
        desk.show_tiers(larkspire::types::QualityTier::C);
        break;
    case DeskKey::Freeze:
        desk.toggle_freeze();
        break;
    case DeskKey::Board:
        desk.toggle_board();
        break;
    case DeskKey::Order:
        desk.cycle_board_order();
        break;
    case DeskKey::Choose:
        // On the board, back to the rows of the selected symbol; in the rows, its chart.
        if (!desk.choose_symbol())
            open_selected(desk, actions, now);
        break;
    case DeskKey::Open:
        open_selected(desk, actions, now);
        break;
    case DeskKey::Copy:
        if (const std::string symbol = desk.selected_symbol(); !symbol.empty())
            tell(desk, actions.copy_symbol(symbol), now);
        break;
    case DeskKey::Program:
        if (const core::AlertRow* row = desk.selected_alert())
            tell(desk, actions.run_program(*row, desk.selected_document()), now);
        break;
    case DeskKey::Collapse:
        desk.toggle_collapse();
        break;
    case DeskKey::Snooze:
        if (const auto symbol = desk.snooze_selected(now))
            spdlog::info("Snoozed {}: no bell, notice or alert program for it meanwhile", *symbol);
        break;
    case DeskKey::WakeAll:
        desk.wake_all();
        break;
    case DeskKey::Help:
        desk.show_help();
        break;
    }
}

} // namespace

asio::awaitable<LoopEnd> run_event_loop(LoopWiring w) {
    using clock = std::chrono::steady_clock;
    TerminalDisplay& display = w.display;
    Desk& desk = display.desk();
    AlertActions& actions = w.actions;
    JobControl& job = w.job;
    const auto& doorbell = w.doorbell;
    auto next_tick = clock::now();
    auto last_frame = clock::now() - FRAME_GAP;
    Clicks clicks;
    w.input.watch(doorbell);
    // Back from a stop: raw mode again, and the screen drawn afresh over whatever the shell
    // wrote meanwhile.
    const auto continued = [&] {
        job.continued();
        display.resume();
        last_frame = clock::now();
    };
    const auto suspend = [&] {
        display.suspend();
        job.suspend();
        continued();
    };

    for (;;) {
        // Keys first: a quit key waits for no alert.
        while (auto event = w.input.try_next()) {
            if (const auto* key = std::get_if<KeyEvent>(&*event)) {
                if (key->kind == KeyKind::Release)
                    continue;
                desk.clear_note();        // a key tells that the note was read
                desk.clear_config_note(); // and the border's note of the file
                // While the symbol filter's prompt is open, keys are its text: Enter keeps the
                // filter, Escape clears it; Control-C still quits.
                if (desk.prompt_open() && !(is_quit_key(*key) && key->code != KeyCode::Esc &&
                                            (key->modifiers & CONTROL) != 0)) {
                    edit_prompt(desk, *key);
                    continue;
                }
                if (is_quit_key(*key)) {
                    w.shutdown.request();
                    co_return LoopEnd::QuitKey;
                }
                // The keys' help goes with the next key, which does nothing else.
                if (desk.help_shown()) {
                    desk.hide_help();
                    continue;
                }
                if (const auto d = desk_key(*key)) {
                    act_on(desk, *d, actions, clock::now());
                } else if (is_suspend_key(*key)) {
                    suspend();
                } else if (is_redraw_key(*key)) {
                    display.redraw_screen();
                    last_frame = clock::now();
                } else if (const auto move = view_move(*key)) {
                    desk.move_view(*move);
                }
            } else if (std::holds_alternative<ResizeEvent>(*event)) {
                display.window_changed();
                last_frame = clock::now();
            } else if (const auto* j = std::get_if<JobEvent>(&*event)) {
                if (j->kind == JobEvent::Suspend)
                    suspend();
                else
                    continued();
            } else if (const auto* m = std::get_if<MouseEvent>(&*event)) {
                if (!desk.prompt_open() && !desk.help_shown())
                    on_mouse(display, actions, *m, clicks, clock::now());
            } else if (const auto* f = std::get_if<FocusEvent>(&*event)) {
                actions.set_focused(f->in);
            } else if (const auto* p = std::get_if<PasteEvent>(&*event)) {
                // A paste is text for the search's prompt, and never keys.
                if (desk.prompt_open())
                    for (const char32_t c : paste_characters(p->text))
                        desk.prompt_append(c);
            } else if (const auto* r = std::get_if<TerminalReport>(&*event)) {
                if (r->kind == TerminalReport::Scheme)
                    display.scheme_reported(r->number == 2);
            }
        }

        // Every alert event that is ready, within the turn's budget. Each only changes the
        // stored rows; the frame below shows them all at once.
        bool closed = false;
        bool more = false;
        auto taken_at = clock::now();
        const auto budget_end = taken_at + TURN_BUDGET;
        for (;;) {
            auto polled = w.alerts.try_receive();
            if (auto* event = std::get_if<core::AlertEvent>(&polled)) {
                apply_event(display, std::move(*event), taken_at, actions);
                // One reading of the clock an event: the end of this one is when the next
                // is taken.
                taken_at = clock::now();
                if (taken_at >= budget_end) {
                    more = true;
                    break;
                }
                continue;
            }
            closed = std::holds_alternative<core::AlertReceiver::Closed>(polled);
            break;
        }

        const auto now = clock::now();
        // A backlog of late alerts that has ended is summed up once, by a notice too.
        if (auto summary = desk.tick(now))
            actions.backlog(*summary);
        // A notice waits for a frame as a changed box does, even for an alert the box hides.
        const auto frame_wanted = [&] { return display.needs_redraw() || actions.wants_frame(); };
        // Each frame takes the notice for the alerts since the last one along.
        const auto draw = [&] {
            display.render(actions.take_notice());
            last_frame = now;
        };
        if (now >= next_tick) {
            next_tick += w.period;
            draw();
        } else if (frame_wanted() && (closed || now - last_frame >= FRAME_GAP)) {
            draw();
        }
        if (closed)
            co_return LoopEnd::ChannelClosed;
        if (more) {
            // The budget ran out with events still queued: let the runtime's other work (the
            // sources, the signal) have a turn before the next one.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }

        // Nothing ready: wait until the alert channel or the terminal rings the bell, the next
        // tick is due, or the frame that a change waits for. The bell only signals readiness;
        // the next turn polls the sources.
        auto wake = next_tick;
        if (frame_wanted())
            wake = std::min(wake, last_frame + FRAME_GAP);
        if (const auto due = desk.next_tick_due())
            wake = std::min(wake, *due);
        co_await doorbell->wait_until(wake);
    }
}

asio::awaitable<void> run_signal_task(core::ShutdownSender shutdown) {
    asio::signal_set signals(co_await asio::this_coro::executor);
    // An interrupt, a termination request (a service manager) and a hang-up (the terminal
    // window closed) all run the same orderly shutdown: the journal gets its last lines and
    // the terminal its settings back. After a hang-up the terminal is gone; the shutdown's
    // output is bounded in time, so nothing waits for it.
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        boost::system::error_code ec;
        signals.add(number, ec);
        if (ec)
            spdlog::error("Failed to listen for signal {}: {}", number, ec.message());
    }
    const int number = co_await signals.async_wait(asio::use_awaitable);
    spdlog::info("Shutdown signal received ({})", number == SIGINT    ? "SIGINT"
                                                  : number == SIGTERM ? "SIGTERM"
                                                                      : "SIGHUP");
    shutdown.request();
    // Later signals are taken and dropped: the shutdown already runs.
    for (;;)
        co_await signals.async_wait(asio::use_awaitable);
}

} // namespace vantorel::tui
