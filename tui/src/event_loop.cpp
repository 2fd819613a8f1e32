#include <larkspire/types/time.hpp>
#include <vantorel/tui/event_loop.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace vantorel::tui {

namespace asio = boost::asio;

void apply_event(TerminalDisplay& display, core::AlertEvent&& event, AlertActions* actions) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, core::AlertEvent::Alert>) {
                auto row = core::AlertRow::from_evaluated(e.alert);
                row.late = e.late;
                row.watched = display.watches(row.symbol);
                // A late alert raises no notice and starts no program of its own: the end of
                // its backlog sums them up.
                if (actions && !row.late)
                    actions->alert(row, e.payload());
                display.add_alert(std::move(row));
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Row>) {
                e.row.watched = display.watches(e.row.symbol);
                if (actions)
                    actions->alert(e.row, e.payload());
                display.add_alert(std::move(e.row));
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
                display.update_news_context(c.symbol, headline, when, c.keywords, c.news_sentiment);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Connected>) {
                display.set_source_state(SourceState::Live);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Disconnected>) {
                display.set_source_state(e.cause ==
                                                 core::AlertEvent::Disconnected::Cause::ServerFeed
                                             ? SourceState::ServerFeedDown
                                             : SourceState::Reconnecting);
            } else if constexpr (std::is_same_v<E, core::AlertEvent::Error>) {
                // An attempt or a consumption ended: the source tries again. The log has the text.
                display.set_source_state(SourceState::Reconnecting);
            }
        },
        event.value);
}

namespace {

void edit_prompt(TerminalDisplay& display, const KeyEvent& key) {
    switch (key.code) {
    case KeyCode::Enter:
        display.close_prompt(true);
        break;
    case KeyCode::Esc:
        display.close_prompt(false);
        break;
    case KeyCode::Backspace:
        display.prompt_erase();
        break;
    case KeyCode::Char:
        if ((key.modifiers & (CONTROL | ALT | SUPER)) == 0)
            display.prompt_append(key.ch);
        break;
    default:
        break;
    }
}

void act_on(TerminalDisplay& display, DeskKey key, AlertActions* actions) {
    switch (key) {
    case DeskKey::Mute:
        display.set_muted(!display.muted());
        if (actions)
            actions->set_muted(display.muted());
        break;
    case DeskKey::WatchedOnly:
        display.toggle_watched_only();
        break;
    case DeskKey::Filter:
        display.open_prompt();
        break;
    case DeskKey::TierA:
        display.show_tiers(larkspire::types::QualityTier::A);
        break;
    case DeskKey::TierB:
        display.show_tiers(larkspire::types::QualityTier::B);
        break;
    case DeskKey::TierC:
        display.show_tiers(larkspire::types::QualityTier::C);
        break;
    case DeskKey::Help:
        display.show_help();
        break;
    }
}

} // namespace

asio::awaitable<LoopEnd> run_event_loop(TerminalDisplay& display,
                                        core::AlertReceiver& alerts,
                                        std::shared_ptr<core::Doorbell> doorbell,
                                        InputSource& input,
                                        core::ShutdownSender& shutdown,
                                        std::chrono::milliseconds period,
                                        AlertActions* actions,
                                        JobControl* job) {
    using clock = std::chrono::steady_clock;
    auto next_tick = clock::now();
    auto last_frame = clock::now() - FRAME_GAP;
    input.watch(doorbell);
    // Back from a stop: raw mode again, and the screen drawn afresh over whatever the shell
    // wrote meanwhile.
    const auto continued = [&] {
        job->continued();
        display.resume();
        last_frame = clock::now();
    };
    const auto suspend = [&] {
        display.suspend();
        job->suspend();
        continued();
    };

    for (;;) {
        // Keys first: a quit key waits for no alert.
        while (auto event = input.try_next()) {
            if (const auto* key = std::get_if<KeyEvent>(&*event)) {
                if (key->kind == KeyKind::Release)
                    continue;
                display.clear_note(); // a key tells that the note was read
                // While the symbol filter's prompt is open, keys are its text: Enter keeps the
                // filter, Escape clears it; Control-C still quits.
                if (display.prompt_open() && !(is_quit_key(*key) && key->code != KeyCode::Esc &&
                                               (key->modifiers & CONTROL) != 0)) {
                    edit_prompt(display, *key);
                    continue;
                }
                if (is_quit_key(*key)) {
                    shutdown.request();
                    co_return LoopEnd::QuitKey;
                }
                // The keys' help goes with the next key, which does nothing else.
                if (display.help_shown()) {
                    display.hide_help();
                    continue;
                }
                if (const auto desk = desk_key(*key)) {
                    act_on(display, *desk, actions);
                } else if (is_suspend_key(*key)) {
                    if (job)
                        suspend();
                } else if (is_redraw_key(*key)) {
                    display.redraw_screen();
                    last_frame = clock::now();
                } else if (const auto move = view_move(*key)) {
                    display.move_view(*move);
                }
            } else if (std::holds_alternative<ResizeEvent>(*event)) {
                display.window_changed();
                last_frame = clock::now();
            } else if (const auto* j = std::get_if<JobEvent>(&*event); j && job) {
                if (j->kind == JobEvent::Suspend)
                    suspend();
                else
                    continued();
            }
        }

        // Every alert event that is ready, within the turn's budget. Each only changes the
        // stored rows; the frame below shows them all at once.
        bool closed = false;
        bool more = false;
        const auto budget_end = clock::now() + TURN_BUDGET;
        for (;;) {
            auto polled = alerts.try_receive();
            if (auto* event = std::get_if<core::AlertEvent>(&polled)) {
                apply_event(display, std::move(*event), actions);
                if (clock::now() >= budget_end) {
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
        if (auto summary = display.tick(now); summary && actions)
            actions->backlog(*summary);
        // A notice waits for a frame as a changed box does, even for an alert the box hides.
        const auto frame_wanted = [&] {
            return display.needs_redraw() || (actions && actions->wants_frame());
        };
        // Each frame takes the notice for the alerts since the last one along.
        const auto draw = [&] {
            display.render(actions ? actions->take_notice() : FrameNotice{});
            last_frame = now;
        };
        if (now >= next_tick) {
            next_tick += period;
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
        if (const auto due = display.next_tick_due())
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
