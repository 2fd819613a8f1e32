#include "term/fd_write.hpp"
#include "term/text.hpp"

#include <vantorel/core/consumer.hpp>
#include <vantorel/core/events.hpp>
#include <vantorel/core/journal.hpp>
#include <vantorel/core/source.hpp>
#include <vantorel/core/ws_consumer.hpp>
#include <vantorel/tui/actions/configured_actions.hpp>
#include <vantorel/tui/actions/notify.hpp>
#include <vantorel/tui/app/app.hpp>
#include <vantorel/tui/app/cli.hpp>
#include <vantorel/tui/app/display.hpp>
#include <vantorel/tui/app/event_loop.hpp>
#include <vantorel/tui/app/logging.hpp>
#include <vantorel/tui/app/startup.hpp>
#include <vantorel/tui/term/probe.hpp>
#include <vantorel/tui/term/terminal.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace vantorel::tui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

void write_stderr(const std::string& text) { write_all(STDERR_FILENO, text); }

// The exit, from the end of the event loop to the process's end, takes one second at most,
// whatever holds it up: a terminal that takes no output gets half of it for the last frame and
// the closing lines, the journal and the log what is left.
constexpr std::chrono::milliseconds EXIT_BUDGET{1000};
constexpr std::chrono::milliseconds LAST_OUTPUT_TIME{500};
// Of the journal's share, what its thread gets to end after its wait is cut short.
constexpr std::chrono::milliseconds JOURNAL_WRAP_UP{100};

// "Error: " and the chain, as the terminal may show it: a broker's reply text (a hostile
// broker, or a man in the middle on plain amqp://) or a file's content could hold control
// characters, which would drive the terminal or forge lines.
std::string error_text(const core::ErrorChain& chain) {
    std::vector<std::string> messages;
    for (const auto& m : chain.messages())
        messages.push_back(sanitize_for_terminal(m));
    return fmt::format("Error: {}\n",
                       core::ErrorChain::from_messages(std::move(messages)).report());
}

// Logs an exception that escaped a task, so that none vanishes silently.
void log_task_end(const char* task, std::exception_ptr e) {
    if (!e)
        return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        spdlog::error("{} ended abnormally: {}", task, ex.what());
    }
}

// The source task's progress, which the main task follows: whether its consumer exists, its
// end, the error it gave up with, and why it could not start at all.
struct TaskDone {
    explicit TaskDone(asio::any_io_executor ex) : bell(std::move(ex)) {}
    bool started = false; // the consumer exists (the broker's pool is built)
    bool done = false;
    std::optional<core::ErrorChain> error;         // the consumer gave up
    std::optional<core::ErrorChain> startup_error; // the consumer could not be created
    core::Doorbell bell;

    void start() {
        started = true;
        bell.ring();
    }
    void finish() {
        done = true;
        bell.ring();
    }
    asio::awaitable<void> wait() {
        while (!done)
            co_await bell.wait();
    }
    asio::awaitable<void> wait_started() {
        while (!started && !done)
            co_await bell.wait();
    }
};

// A source's consumer as its making leaves it: nothing when shutdown came first, else the
// consumer or why it could not be made.
template <class Consumer> using Made = std::optional<core::Result<Consumer>>;

// Runs a source as its own task, from the making of its consumer to its end, which is marked in
// `done` however it comes; the event loop sees the end through the closed alert channel. `make`
// is given the shutdown reader, which it may race, and returns a Made: a consumer that cannot
// be made is a failed start-up, and its error says why. Both sources end in the same way: the
// consumer journals to `journal`, the start is marked, and it runs until shutdown; an error it
// gives up with is logged at once and kept for the exit status.
template <class Make>
void start_source(asio::any_io_executor ex,
                  const char* name,
                  std::shared_ptr<core::Journal> journal,
                  core::AlertSender alerts,
                  core::ShutdownReader shutdown,
                  std::shared_ptr<TaskDone> done,
                  Make make) {
    asio::co_spawn(
        ex,
        [name, journal = std::move(journal), done, tx = std::move(alerts), rx = std::move(shutdown),
         make = std::move(make)]() mutable -> asio::awaitable<void> {
            auto made = co_await make(rx);
            if (!made || !*made) {
                if (made)
                    done->startup_error = std::move(made->error());
                core::AlertSender closed = std::move(tx); // the loop ends when the channel closes
                co_return;
            }
            auto& consumer = **made;
            consumer.set_journal(std::move(journal));
            done->start();
            auto outcome = co_await consumer.run(std::move(tx), std::move(rx));
            if (!outcome) {
                spdlog::error("{} gave up: {}", name, fmt::join(outcome.error().messages(), ": "));
                done->error = std::move(outcome.error());
            }
        },
        [done, name](std::exception_ptr e) {
            log_task_end(name, e);
            done->finish();
        });
}

// The WebSocket source's consumer: made at once, since it validates nothing before connecting.
auto make_websocket_consumer(std::string url, std::uint32_t ping_seconds) {
    return [url = std::move(url),
            ping_seconds](core::ShutdownReader&) -> asio::awaitable<Made<core::WebSocketConsumer>> {
        spdlog::info("Using WebSocket consumer");
        core::WebSocketConsumer consumer(url);
        core::WebSocketConsumer::Timing timing;
        timing.ping_interval = std::chrono::seconds(ping_seconds);
        consumer.set_timing(timing);
        co_return Made<core::WebSocketConsumer>(std::in_place, std::move(consumer));
    };
}

// The broker source's consumer: making it builds the connection pool, which waits for the
// broker, while the box is already up; a quit key or a signal stops that wait at once. When
// the pool cannot be built, the start-up failed, and the error says why.
// `since`: where a stream monitor starts, as the start-up checks worked it out.
auto make_broker_consumer(core::RabbitMQConfig config,
                          std::optional<std::chrono::system_clock::time_point> since) {
    return [config = std::move(config),
            since](core::ShutdownReader& shutdown) -> asio::awaitable<Made<core::AlertConsumer>> {
        auto created =
            co_await (core::AlertConsumer::create(config, since) || core::until_shutdown(shutdown));
        if (created.index() == 1)
            co_return std::nullopt; // asked to stop while connecting
        auto& consumer = std::get<0>(created);
        if (!consumer) {
            auto error = std::move(consumer.error()).context("Failed to create alert consumer");
            co_return Made<core::AlertConsumer>(std::in_place, boost::system::in_place_error,
                                                std::move(error));
        }
        spdlog::info("Consumer created for queue: {}", consumer->queue_name());
        co_return Made<core::AlertConsumer>(std::move(consumer));
    };
}

// Shows on the box whether the journal takes every alert. The journal tells from its own
// thread; the display is changed on the runtime's, while `alive` says it still stands.
void show_journal_state(core::Journal& journal,
                        TerminalDisplay& display,
                        const asio::any_io_executor& ex,
                        std::shared_ptr<core::Doorbell> doorbell,
                        std::shared_ptr<bool> alive) {
    journal.on_failing_change([&journal, &display, ex, doorbell, alive] {
        asio::post(ex, [&journal, &display, doorbell, alive] {
            if (!*alive)
                return;
            display.set_journal_failing(journal.failing_since().has_value());
            doorbell->ring(); // the loop draws the change
        });
    });
}

// Suspending from raw mode: the terminal's settings back for the shell, then the stop that
// Control-Z would have given outside raw mode.
class Suspension final : public JobControl {
  public:
    explicit Suspension(RawMode& raw) : raw_(raw) {}
    void suspend() override {
        raw_.pause();
        // SIGTSTP's own action, for this one stop: the runtime otherwise catches it. Raised on
        // this thread, the stop comes before raise returns, so the catching comes back only
        // once the program is continued.
        struct sigaction stop{}, previous{};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        ::sigaction(SIGTSTP, &stop, &previous);
        ::raise(SIGTSTP);
        ::sigaction(SIGTSTP, &previous, nullptr);
        raw_.resume();
    }
    void continued() override { raw_.resume(); }

  private:
    RawMode& raw_;
};

// Raw mode, the event loop until it ends, then the shutdown sequence once the source task has
// ended. Returns the exit status.
asio::awaitable<int> run_until_shutdown(const core::Config& config,
                                        TerminalDisplay& display,
                                        core::AlertReceiver& alert_rx,
                                        std::shared_ptr<core::Doorbell> doorbell,
                                        core::ShutdownSender& shutdown_tx,
                                        std::shared_ptr<TaskDone> source_done,
                                        ConfiguredActions& actions,
                                        const std::shared_ptr<core::Journal>& journal,
                                        std::vector<TerminalEvent> typed) {
    const auto ex = co_await asio::this_coro::executor;
    // The legend goes out before raw mode: raw mode writes a line feed without a carriage return.
    display.screen().flush();
    auto raw = RawMode::enable();
    if (!raw) {
        // Without a terminal there is nothing to show; a source that cannot start at all is
        // still the first thing to tell, as when it is found before the terminal is looked at.
        co_await source_done->wait_started();
        // The source stops before the runtime does: a consumer destroyed with the runtime in
        // the middle of its set-up would take the program down with it.
        shutdown_tx.request();
        co_await source_done->wait();
        display.screen().end();
        if (source_done->startup_error) {
            write_stderr(error_text(*source_done->startup_error));
        } else {
            write_stderr(error_text(std::move(raw.error()).context("Failed to enable raw mode")));
        }
        co_return 1;
    }
    {
        TerminalInput input(ex, raw->fd(), std::move(typed));
        Suspension suspension(*raw);
        // Made apart from the co_await: GCC 12 destroys an aggregate temporary there twice.
        LoopWiring wiring{
            .display = display,
            .alerts = alert_rx,
            .doorbell = doorbell,
            .input = input,
            .shutdown = shutdown_tx,
            .period = std::chrono::milliseconds(config.display.update_interval_ms),
            .actions = actions,
            .job = suspension,
        };
        co_await run_event_loop(wiring);
    } // the key reader lets go of the terminal before it is restored

    const auto exit_deadline = std::chrono::steady_clock::now() + EXIT_BUDGET;
    shutdown_tx.request(); // the channel may have closed with the source still connecting
    co_await source_done->wait();
    // A terminal that takes no output (a frozen remote session, a stalled pty) must not keep
    // the program alive nor leave the terminal in raw mode: the rest of the output gets a
    // bounded time, then is dropped. Nothing below writes to the terminal but through the
    // writer.
    Screen& screen = display.screen();
    screen.finish_within(
        std::min(LAST_OUTPUT_TIME, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       exit_deadline - std::chrono::steady_clock::now())));
    screen.flush(); // the last frame goes out in raw mode, as every frame before it
    raw->restore();
    display.clear();
    screen.end();
    int status = 0;
    if (source_done->startup_error) {
        // The source never started: a failed start-up, reported as one.
        screen.say(error_text(*source_done->startup_error));
        status = 1;
    } else {
        screen.say("\nVantorel stopped\n");
        if (source_done->error) {
            // A source that gave up is a failure, reported as a failed start-up is.
            screen.say(error_text(*source_done->error));
            status = 1;
        }
    }
    actions.finish();
    if (journal) {
        // Its last lines, within what is left of the exit's second.
        const auto journal_end = exit_deadline - JOURNAL_WRAP_UP;
        journal->finish_by(journal_end);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            journal_end - std::chrono::steady_clock::now());
        journal->flush_for(std::max(left, std::chrono::milliseconds(0)));
    }
    finish_logging(exit_deadline);
    co_return status;
}

// The main task: display, channel and flag, signal task, source task, raw mode, event loop, and
// the shutdown sequence. Returns the exit status; a start-up failure is reported here.
asio::awaitable<int>
main_task(core::Config config, ResolvedSource source, StartChecks checks, ConfigNote config_note) {
    const auto ex = co_await asio::this_coro::executor;

    auto doorbell = std::make_shared<core::Doorbell>(ex);
    auto [alert_tx, alert_rx] = core::AlertChannel::create(ex, doorbell);
    auto [shutdown_tx, shutdown_rx] = core::ShutdownFlag::create(ex);

    asio::co_spawn(ex, run_signal_task(shutdown_tx),
                   [](std::exception_ptr e) { log_task_end("Signal task", e); });
    // The signal task takes its signals from its first turn on: an interrupt while the
    // terminal is asked what it can do (in raw mode) then runs the orderly shutdown too.
    co_await asio::post(ex, asio::use_awaitable);

    // The terminal asked once what it can do, before the legend, whose colours may follow its
    // background. What it sent that was no answer (keys typed meanwhile) goes to the keys.
    TerminalAbilities abilities;
    std::vector<TerminalEvent> typed;
    if (worth_probing(STDIN_FILENO, STDOUT_FILENO)) {
        if (auto probing = RawMode::enable()) {
            auto probed =
                probe_terminal(probing->fd(), STDOUT_FILENO, config.display.mouse, PROBE_WAIT);
            probing->restore();
            abilities = probed.abilities;
            typed = std::move(probed.others);
        }
    }
    const bool auto_theme = config.display.theme == core::DisplayTheme::Auto;
    if (auto_theme)
        config.display.theme = theme_for_background(abilities, std::getenv("COLORFGBG"));
    spdlog::info("Terminal: {}; theme {}", describe(abilities),
                 config.display.theme == core::DisplayTheme::Light ? "light" : "dark");

    // Before the display, whose frames take its notices, and gone after it.
    ConfiguredActions actions(config, ex);
    TerminalDisplay display(config);
    display.screen().set_modes(ScreenModes{
        .synchronized_output = config.display.synchronized_output == core::Toggle::Auto
                                   ? abilities.synchronized_output
                                   : config.display.synchronized_output == core::Toggle::On,
        .bracketed_paste = true,
        .focus_reports = config.display.notify_when == core::NotifyWhen::Unfocused,
        .mouse = config.display.mouse,
        .scheme_reports = auto_theme && abilities.scheme_reports,
    });
    display.follow_terminal_scheme(auto_theme);
    if (abilities.cursor_row)
        display.set_cursor_row(*abilities.cursor_row);
    if (!config.display.chart_url.empty() &&
        links_wanted(config.display.links, process_environment()))
        display.set_chart_links(config.display.chart_url);
    if (actions.has_program()) {
        // For the program, on each alert and on demand: the sources copy each alert's
        // document only then.
        alert_rx.want_documents();
        display.desk().keep_documents();
    }
    display.set_monitored(monitored_name(config, source));
    // Nothing is live until the source says so: the footer says "connecting since" from the
    // first frame, drawn before the broker is even reached.
    display.set_source_state(SourceState::Connecting);
    if (!config_note.empty())
        display.desk().set_config_note(std::move(config_note));
    display.print_header();

    // The journal lives until the main task ends, after the source: its last lines are
    // written when it goes.
    std::shared_ptr<core::Journal> journal;
    auto display_alive = std::make_shared<bool>(true);
    if (!config.display.journal.empty()) {
        // A journal that cannot be opened is said on the box from the first frame: the trader
        // must not take a clean border for alerts kept.
        if (auto opened = core::Journal::open(config.display.journal))
            journal = std::move(*opened);
        else
            display.set_journal_not_open(opened.error().messages().front());
    }
    if (journal)
        show_journal_state(*journal, display, ex, doorbell, display_alive);

    auto source_done = std::make_shared<TaskDone>(ex);
    if (source.websocket_url)
        start_source(ex, "WebSocket consumer", journal, std::move(alert_tx), std::move(shutdown_rx),
                     source_done,
                     make_websocket_consumer(*source.websocket_url,
                                             config.connection.websocket_ping_seconds));
    else
        start_source(ex, "Alert consumer", journal, std::move(alert_tx), std::move(shutdown_rx),
                     source_done, make_broker_consumer(config.rabbitmq, checks.since));

    const int status = co_await run_until_shutdown(config, display, alert_rx, doorbell, shutdown_tx,
                                                   source_done, actions, journal, std::move(typed));
    *display_alive = false;
    co_return status;
}

} // namespace

int run_app(int argc, const char* const* argv) {
    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        std::cout.flush();
        return exit->status;
    }
    const Args& args = std::get<Args>(parsed);

    auto loaded = core::Config::from_file(args.config);
    if (!loaded) {
        const auto chain = std::move(loaded.error())
                               .context(fmt::format("Failed to load config from {}", args.config));
        write_stderr(error_text(chain));
        return 1;
    }
    core::Config config = std::move(loaded->config);
    apply_overrides(config, args);
    auto checks = check_overrides(config, args);
    if (!checks) {
        write_stderr(error_text(checks.error().error));
        return checks.error().status;
    }
    // A write to a pipe whose reader has gone (the journal's FIFO, standard output piped into
    // a pager that quit) fails with EPIPE, which each writer handles, instead of ending the
    // program with the terminal still in raw mode.
    std::signal(SIGPIPE, SIG_IGN);
    if (const auto logging = start_logging(); !logging)
        write_stderr(sanitize_for_terminal(logging.error().message()) + "\n");
    // What the user must know before the box, on standard error and in the log: the keys of
    // the file that were skipped (a typo would leave its setting at the default), and a start
    // moved off a time the clocks skipped.
    const auto warn = [](const std::string& text) {
        write_stderr(sanitize_for_terminal(text) + "\n");
        spdlog::warn("{}", text);
    };
    for (const auto& unknown : loaded->unknown_keys)
        warn(fmt::format("{} line {}: {}", args.config, unknown.line, unknown.message()));
    if (!checks->since_note.empty())
        warn(fmt::format("Back-fill start: {}", checks->since_note));
    ConfigNote config_note;
    if (!loaded->unknown_keys.empty())
        config_note =
            ConfigNote{loaded->unknown_keys.front().line, loaded->unknown_keys.front().message(),
                       loaded->unknown_keys.size() - 1};
    ResolvedSource source = resolve_source(args, config);
    write_stderr(banner(args, config, source));

    // One thread runs the runtime: every task, the event loop, both sources and the broker
    // connection take turns on it, so nothing they share needs a lock and no two of them ever
    // run at once. Only connecting to a broker, the terminal writer and the journal have threads
    // of their own. When the main task ends, the runtime stops: tasks that are still waiting
    // (the signal task, the binding maintenance) are destroyed with it, and nothing waits for
    // the broker.
    asio::io_context ioc(1);
    int status = 1;
    asio::co_spawn(
        ioc,
        main_task(std::move(config), std::move(source), std::move(*checks), std::move(config_note)),
        [&](std::exception_ptr e, int s) {
            if (e) {
                log_task_end("Main task", e);
                write_stderr(
                    fmt::format("Error: the program failed unexpectedly; see {}\n", log_path()));
            } else {
                status = s;
            }
            ioc.stop();
        });
    ioc.run();
    // On every way out, the log's last lines get a moment (none wait past it).
    finish_logging(std::chrono::steady_clock::now() + JOURNAL_WRAP_UP);
    return status;
}

} // namespace vantorel::tui
