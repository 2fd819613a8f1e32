#include "fd_write.hpp"

#include <vantorel/core/consumer.hpp>
#include <vantorel/core/events.hpp>
#include <vantorel/core/journal.hpp>
#include <vantorel/core/source.hpp>
#include <vantorel/core/ws_consumer.hpp>
#include <vantorel/tui/app.hpp>
#include <vantorel/tui/cli.hpp>
#include <vantorel/tui/display.hpp>
#include <vantorel/tui/event_loop.hpp>
#include <vantorel/tui/logging.hpp>
#include <vantorel/tui/notify.hpp>
#include <vantorel/tui/on_alert.hpp>
#include <vantorel/tui/startup.hpp>
#include <vantorel/tui/terminal.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>

namespace vantorel::tui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

void write_stderr(const std::string& text) { write_all(STDERR_FILENO, text); }

// How long the exit waits for the terminal to take the last frame and the closing lines.
constexpr std::chrono::milliseconds LAST_OUTPUT_TIME{500};
// How long the exit waits for the journal's last lines: a file that takes no writes (a FIFO
// nobody reads, a hung network file system) must not keep the program alive.
constexpr std::chrono::milliseconds JOURNAL_EXIT_TIME{1000};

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

// The desktop notice and the trader's program, each when configured, for every alert taken.
class ConfiguredActions final : public AlertActions {
  public:
    ConfiguredActions(const core::Config& config, const asio::any_io_executor& ex) {
        const auto& d = config.display;
        if (d.notify) {
            const NoticeTarget target = notice_target(d.notify_style, process_environment());
            if (target.style) {
                notifier_.emplace(target, d.notify_min_tier);
                spdlog::info("Desktop notices for tier {} and above, as {}{}",
                             larkspire::types::to_string(d.notify_min_tier),
                             style_name(*target.style), target.tmux ? ", passed through tmux" : "");
            } else {
                spdlog::warn("Desktop notices are on, but this terminal is not known to show them: "
                             "none are sent "
                             "(display.notify_style forces a style)");
            }
        }
        if (!d.on_alert.empty()) {
            program_.emplace(ex, d.on_alert, d.on_alert_min_tier);
            spdlog::info("Alert program for tier {} and above: {}",
                         larkspire::types::to_string(d.on_alert_min_tier),
                         fmt::join(d.on_alert, " "));
        }
    }

    void alert(const core::AlertRow& row,
               core::JournalSource source,
               std::string_view message) override {
        if (notifier_)
            notifier_->alert(row);
        if (program_)
            program_->alert(row, source, message);
    }
    bool wants_frame() const override { return notifier_ && notifier_->pending(); }

    // What the next frame takes: the notice for the alerts since the last one.
    std::function<FrameNotice()> notices() {
        if (!notifier_)
            return {};
        return [this] { return notifier_->take(); };
    }
    // At the exit: what the program's bursts counted; programs still running are left be.
    void finish() {
        if (program_)
            program_->finish();
    }

  private:
    std::optional<Notifier> notifier_;
    std::optional<AlertProgram> program_;
};

// The end of the source task, which the main task waits for at shutdown, and the error it
// gave up with, if any.
struct TaskDone {
    explicit TaskDone(asio::any_io_executor ex) : bell(std::move(ex)) {}
    bool done = false;
    std::optional<core::ErrorChain> error;
    core::Doorbell bell;

    void finish() {
        done = true;
        bell.ring();
    }
    asio::awaitable<void> wait() {
        while (!done)
            co_await bell.wait();
    }
};

// Runs the source's consumer as its own task; its end, however it comes, is marked in `done`.
// The event loop sees the end through the closed alert channel; an error the source gave up
// with is logged at once and kept for the exit status.
template <class Consumer>
void start_source(asio::any_io_executor ex,
                  std::shared_ptr<Consumer> consumer,
                  core::AlertSender alerts,
                  core::ShutdownReader shutdown,
                  std::shared_ptr<TaskDone> done,
                  const char* name) {
    asio::co_spawn(
        ex,
        [consumer, done, name, tx = std::move(alerts),
         rx = std::move(shutdown)]() mutable -> asio::awaitable<void> {
            auto outcome = co_await consumer->run(std::move(tx), std::move(rx));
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

// Raw mode, the event loop until it ends, then the shutdown sequence once the source task has
// ended. Returns the exit status.
asio::awaitable<int> run_until_shutdown(const core::Config& config,
                                        TerminalDisplay& display,
                                        core::AlertReceiver& alert_rx,
                                        std::shared_ptr<core::Doorbell> doorbell,
                                        core::ShutdownSender& shutdown_tx,
                                        std::shared_ptr<TaskDone> source_done,
                                        AlertActions& actions) {
    const auto ex = co_await asio::this_coro::executor;
    // The legend goes out before raw mode: raw mode writes a line feed without a carriage return.
    display.flush();
    auto raw = RawMode::enable();
    if (!raw) {
        const auto chain = core::ErrorChain(raw.error()).context("Failed to enable raw mode");
        display.end();
        write_stderr(fmt::format("Error: {}\n", chain.report()));
        co_return 1;
    }
    {
        TerminalInput input(ex, raw->fd());
        co_await run_event_loop(display, alert_rx, doorbell, input, shutdown_tx,
                                std::chrono::milliseconds(config.display.update_interval_ms),
                                &actions);
    } // the key reader lets go of the terminal before it is restored

    co_await source_done->wait();
    // A terminal that takes no output (a frozen remote session, a stalled pty) must not keep
    // the program alive nor leave the terminal in raw mode: the rest of the output gets a
    // bounded time, then is dropped. Nothing below writes to the terminal but through the
    // writer.
    display.finish_within(LAST_OUTPUT_TIME);
    display.flush(); // the last frame goes out in raw mode, as every frame before it
    raw->restore();
    display.clear();
    display.end();
    display.say("\nVantorel stopped\n");
    if (source_done->error) {
        // A source that gave up is a failure, reported as a failed start-up is.
        display.say(fmt::format("Error: {}\n", source_done->error->report()));
        co_return 1;
    }
    co_return 0;
}

// The main task: display, channel and flag, signal task, source task, raw mode, event loop, and
// the shutdown sequence. Returns the exit status; a start-up failure is reported here.
asio::awaitable<int> main_task(core::Config config, ResolvedSource source) {
    const auto ex = co_await asio::this_coro::executor;

    // Before the display, whose frames take its notices, and gone after it.
    ConfiguredActions actions(config, ex);
    TerminalDisplay display(config, DisplayOutput::terminal(actions.notices()));
    display.set_monitored(monitored_name(config, source));
    // Nothing is live until the source says so.
    display.set_source_state(SourceState::Connecting);
    display.print_header();

    auto doorbell = std::make_shared<core::Doorbell>(ex);
    auto [alert_tx, alert_rx] = core::AlertChannel::create(ex, doorbell);
    auto [shutdown_tx, shutdown_rx] = core::ShutdownFlag::create(ex);

    asio::co_spawn(ex, run_signal_task(shutdown_tx),
                   [](std::exception_ptr e) { log_task_end("Signal task", e); });

    // The journal lives until the main task ends, after the source: its last lines are
    // written when it goes.
    std::shared_ptr<core::Journal> journal;
    if (!config.display.journal.empty())
        journal = core::Journal::open(config.display.journal);

    auto source_done = std::make_shared<TaskDone>(ex);
    if (source.websocket_url) {
        auto consumer = std::make_shared<core::WebSocketConsumer>(*source.websocket_url);
        consumer->set_journal(journal);
        spdlog::info("Using WebSocket consumer");
        start_source(ex, std::move(consumer), std::move(alert_tx), std::move(shutdown_rx),
                     source_done, "WebSocket consumer");
        const int status = co_await run_until_shutdown(config, display, alert_rx, doorbell,
                                                       shutdown_tx, source_done, actions);
        actions.finish();
        if (journal)
            journal->flush_for(JOURNAL_EXIT_TIME); // bounded: a journal that takes nothing must not
                                                   // hold up the exit
        co_return status;
    }
    // Where a stream monitor starts: checked before the banner, so resolved here without fail.
    std::optional<std::chrono::system_clock::time_point> since;
    if (!config.rabbitmq.since.empty())
        if (auto parsed = core::Since::parse(config.rabbitmq.since))
            if (auto at = parsed->instant(std::chrono::system_clock::now()))
                since = *at;
    // Building the pool waits for the broker; an interrupt meanwhile stops the start at once.
    auto created = co_await (core::AlertConsumer::create(config.rabbitmq, since) ||
                             core::until_shutdown(shutdown_rx));
    if (created.index() == 1) {
        display.end();
        write_stderr("\nVantorel stopped\n");
        co_return 0;
    }
    auto& consumer_result = std::get<0>(created);
    if (!consumer_result) {
        const auto chain =
            std::move(consumer_result.error()).context("Failed to create alert consumer");
        display.end();
        write_stderr(fmt::format("Error: {}\n", chain.report()));
        co_return 1;
    }
    auto consumer = std::make_shared<core::AlertConsumer>(std::move(*consumer_result));
    consumer->set_journal(journal);
    spdlog::info("Consumer created for queue: {}", consumer->queue_name());
    start_source(ex, std::move(consumer), std::move(alert_tx), std::move(shutdown_rx), source_done,
                 "Alert consumer");

    const int status = co_await run_until_shutdown(config, display, alert_rx, doorbell, shutdown_tx,
                                                   source_done, actions);
    actions.finish();
    if (journal)
        journal->flush_for(
            JOURNAL_EXIT_TIME); // bounded: a journal that takes nothing must not hold up the exit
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
        write_stderr(fmt::format("Error: {}\n", chain.report()));
        return 1;
    }
    core::Config config = std::move(*loaded);
    apply_overrides(config, args);
    if (auto refused = check_overrides(config, args)) {
        write_stderr(fmt::format("Error: {}\n", refused->report()));
        return 1;
    }
    start_logging();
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
        ioc, main_task(std::move(config), std::move(source)), [&](std::exception_ptr e, int s) {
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
    return status;
}

} // namespace vantorel::tui
