#include <vantorel/core/events.hpp>
#include <vantorel/tui/desk/keys.hpp>
#include <vantorel/tui/term/probe.hpp>
#include <vantorel/tui/term/terminal.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantorel::tui {
namespace {

KeyEvent k(KeyCode code, std::uint8_t mods = 0, char32_t ch = 0, KeyKind kind = KeyKind::Press) {
    KeyEvent e;
    e.code = code;
    e.modifiers = mods;
    e.ch = ch;
    e.kind = kind;
    return e;
}
KeyEvent c(char32_t ch, std::uint8_t mods = 0, KeyKind kind = KeyKind::Press) {
    return k(KeyCode::Char, mods, ch, kind);
}

std::vector<TerminalEvent> decode_all(std::string_view bytes) {
    KeyDecoder d;
    auto events = d.feed(bytes);
    auto rest = d.flush();
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

TEST(KeyDecoder, DecodesKeysFromBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        KeyEvent key;
        bool quits;
    };
    const Case cases[] = {
        {"q", "q", c(U'q'), true},
        {"Q", "Q", c(U'Q', SHIFT), true},
        {"c", "c", c(U'c'), false},
        {"ControlC", "\x03", c(U'c', CONTROL), true},
        {"LoneEscape", "\x1b", k(KeyCode::Esc), true},
        {"AltQ", "\x1bq", c(U'q', ALT), true},
        {"AltX", "\x1bx", c(U'x', ALT), false},
        {"Up", "\x1b[A", k(KeyCode::Up), false},
        {"LeftSs3", "\x1bOD", k(KeyCode::Left), false},
        {"ControlRight", "\x1b[1;5C", k(KeyCode::Right, CONTROL), false},
        {"Delete", "\x1b[3~", k(KeyCode::Delete), false},
        {"F5", "\x1b[15~",
         [] {
             auto e = k(KeyCode::Function);
             e.function = 5;
             return e;
         }(),
         false},
        {"F1Ss3", "\x1bOP",
         [] {
             auto e = k(KeyCode::Function);
             e.function = 1;
             return e;
         }(),
         false},
        {"Enter", "\r", k(KeyCode::Enter), false},
        {"Utf8", "\xc3\xa9", c(U'\u00e9'), false},
        {"ExtendedQRelease", "\x1b[113;1:3u", c(U'q', 0, KeyKind::Release), false},
        {"ExtendedQRepeat", "\x1b[113;1:2u", c(U'q', 0, KeyKind::Repeat), false},
        {"ExtendedControlC", "\x1b[99;5u", c(U'c', CONTROL), true},
        {"ExtendedEscape", "\x1b[27u", k(KeyCode::Esc), true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto events = decode_all(tc.bytes);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<KeyEvent>(events[0]));
        EXPECT_EQ(std::get<KeyEvent>(events[0]), tc.key);
        EXPECT_EQ(is_quit_key(std::get<KeyEvent>(events[0])), tc.quits);
    }
}

TEST(KeyDecoder, SequencesSplitAcrossReadsAreNotEscape) {
    KeyDecoder d;
    EXPECT_TRUE(d.feed("\x1b").empty());
    EXPECT_TRUE(d.feed("[").empty());
    auto events = d.feed("B");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), k(KeyCode::Down));
    EXPECT_FALSE(d.holding());
}

// Mouse reports, focus changes, pastes and the terminal's answers are events of their own, whole,
// and never keys: not even their escape byte (an unfinished answer is not the Escape key).
TEST(KeyDecoder, MouseFocusPasteAndAnswersAreNotKeys) {
    const auto mouse = [](MouseEvent::Button b, bool press, std::uint16_t col, std::uint16_t row,
                          std::uint8_t mods = 0, bool motion = false) {
        MouseEvent m;
        m.button = b;
        m.press = press;
        m.col = col;
        m.row = row;
        m.modifiers = mods;
        m.motion = motion;
        return TerminalEvent{m};
    };
    const auto report = [](TerminalReport::Kind kind, unsigned number = 0, unsigned value = 0) {
        TerminalReport r;
        r.kind = kind;
        r.number = number;
        r.value = value;
        return TerminalEvent{r};
    };
    const auto background = [](std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        TerminalReport rep;
        rep.kind = TerminalReport::Background;
        rep.red = r;
        rep.green = g;
        rep.blue = b;
        return TerminalEvent{rep};
    };
    struct Case {
        const char* name;
        std::string bytes;
        TerminalEvent event;
    };
    const Case cases[] = {
        {"left press", "\x1b[<0;10;5M", mouse(MouseEvent::Left, true, 10, 5)},
        {"left release", "\x1b[<0;10;5m", mouse(MouseEvent::Left, false, 10, 5)},
        {"right with control", "\x1b[<18;3;4M", mouse(MouseEvent::Right, true, 3, 4, CONTROL)},
        {"wheel up", "\x1b[<64;1;20M", mouse(MouseEvent::WheelUp, true, 1, 20)},
        {"wheel down", "\x1b[<65;1;20M", mouse(MouseEvent::WheelDown, true, 1, 20)},
        {"drag", "\x1b[<32;7;8M", mouse(MouseEvent::Left, true, 7, 8, 0, true)},
        {"old-style mouse", "\x1b[M !!", OtherEvent{"mouse"}},
        {"focus in", "\x1b[I", FocusEvent{true}},
        {"focus out", "\x1b[O", FocusEvent{false}},
        {"paste", std::string("\x1b[200~q\x1b\x03\x1b[201~"), PasteEvent{"q\x1b\x03"}},
        // The terminals' own answers: xterm, kitty, foot, VTE, tmux.
        {"DA1 xterm", "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", report(TerminalReport::Attributes)},
        {"DA1 tmux", "\x1b[?1;2c", report(TerminalReport::Attributes)},
        {"DA1 foot", "\x1b[?62;4;22c", report(TerminalReport::Attributes)},
        {"DA1 VTE", "\x1b[?65;1;9c", report(TerminalReport::Attributes)},
        {"2026 set (kitty)", "\x1b[?2026;2$y", report(TerminalReport::Mode, 2026, 2)},
        {"2026 unknown (xterm)", "\x1b[?2026;0$y", report(TerminalReport::Mode, 2026, 0)},
        {"background xterm, ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\",
         background(0xFFFF, 0xFFFF, 0xFFFF)},
        {"background VTE, BEL", "\x1b]11;rgb:1717/1717/1717\x07",
         background(0x1717, 0x1717, 0x1717)},
        {"background in 2 digits", "\x1b]11;rgb:ff/80/00\x1b\\", background(0xFFFF, 0x8080, 0)},
        {"another OSC", "\x1b]10;rgb:0/0/0\x07", OtherEvent{"OSC"}},
        {"scheme dark", "\x1b[?997;1n", report(TerminalReport::Scheme, 1)},
        {"scheme light", "\x1b[?997;2n", report(TerminalReport::Scheme, 2)},
        {"unfinished OSC", "\x1b]11;rgb:ff", OtherEvent{"unfinished OSC"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto events = decode_all(tc.bytes);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], tc.event);
    }

    // The cursor's position, only while one is asked for: else Shift-F3 of some terminals.
    KeyDecoder d;
    d.expect_cursor_reports(true);
    const auto cursor = d.feed("\x1b[12;1R");
    ASSERT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0], report(TerminalReport::Cursor, 12, 1));
    d.expect_cursor_reports(false);
    const auto f3 = d.feed("\x1b[1;2R");
    ASSERT_EQ(f3.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<KeyEvent>(f3[0]));
}

TEST(KeyDecoder, KeysThatMoveTheViewOrRedraw) {
    // The forms terminals send for these keys, CSI and SS3, with and without modifiers: the
    // modifiers do not change the move. Up and Page Up go toward the newest rows, at the top of
    // the box; Down and Page Down toward the oldest.
    struct Case {
        const char* bytes;
        std::optional<ViewMove> move;
    };
    const Case cases[] = {
        {"\x1b[A", ViewMove::NewerRow},
        {"\x1bOA", ViewMove::NewerRow},
        {"\x1b[1;2A", ViewMove::NewerRow},
        {"\x1b[B", ViewMove::OlderRow},
        {"\x1bOB", ViewMove::OlderRow},
        {"\x1b[1;5B", ViewMove::OlderRow},
        {"\x1b[5~", ViewMove::NewerPage},
        {"\x1b[5;3~", ViewMove::NewerPage},
        {"\x1b[6~", ViewMove::OlderPage},
        {"\x1b[6;5~", ViewMove::OlderPage},
        {"\x1b[H", ViewMove::Oldest},
        {"\x1bOH", ViewMove::Oldest},
        {"\x1b[1~", ViewMove::Oldest},
        {"\x1b[7~", ViewMove::Oldest},
        {"\x1b[1;5H", ViewMove::Oldest},
        {"\x1b[F", ViewMove::Live},
        {"\x1bOF", ViewMove::Live},
        {"\x1b[4~", ViewMove::Live},
        {"\x1b[8~", ViewMove::Live},
        {"\x1b[1;2F", ViewMove::Live},
        {"\x1b[C", std::nullopt},
        {"j", std::nullopt},
        {"\x0c", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(tc.bytes)));
        const auto events = decode_all(tc.bytes);
        ASSERT_EQ(events.size(), 1u);
        const auto& key = std::get<KeyEvent>(events[0]);
        EXPECT_EQ(view_move(key), tc.move);
        EXPECT_FALSE(is_quit_key(key));
    }
    const auto control_l = decode_all("\x0c");
    EXPECT_TRUE(is_redraw_key(std::get<KeyEvent>(control_l.at(0))));
    EXPECT_FALSE(is_redraw_key(std::get<KeyEvent>(decode_all("l").at(0))));
}

// A character split across reads waits for its end; bytes that are no well-formed UTF-8 (an
// overlong "q", a surrogate, a stray continuation byte) are unknown keys, one per byte.
TEST(KeyDecoder, CharactersAreWellFormedUtf8) {
    KeyDecoder d;
    EXPECT_TRUE(d.feed("\xe2\x94").empty());
    auto events = d.feed("\x80");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(events[0]), c(U'\u2500'));

    for (std::string bytes :
         {std::string("\xc1\xb1"), std::string("\xed\xa0\x80"), std::string("\x80")}) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        events = decode_all(bytes);
        ASSERT_EQ(events.size(), bytes.size());
        for (const auto& e : events) {
            EXPECT_EQ(std::get<KeyEvent>(e), k(KeyCode::Unknown));
            EXPECT_FALSE(is_quit_key(std::get<KeyEvent>(e)));
        }
    }
}

TEST(KeyDecoder, SeveralKeysInOneRead) {
    const auto events = decode_all("ab\x1b[Aq");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<KeyEvent>(events[2]), k(KeyCode::Up));
    EXPECT_EQ(std::get<KeyEvent>(events[3]), c(U'q'));
}

} // namespace
} // namespace vantorel::tui

namespace vantorel::tui {
namespace {

// Keys read by a TerminalInput from a pipe whose bytes a thread writes in timed parts, as a
// remote session delivers them: the events the input gives within a second, and when the first
// came.
struct Timed {
    std::vector<TerminalEvent> events;
    std::chrono::milliseconds first{};
};

Timed read_timed(std::vector<std::pair<std::chrono::milliseconds, std::string>> parts) {
    using Clock = std::chrono::steady_clock;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    boost::asio::io_context ioc;
    Timed got;
    const auto start = Clock::now();
    std::thread writer([&] {
        for (const auto& [after, bytes] : parts) {
            std::this_thread::sleep_until(start + after);
            EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
    });
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
            TerminalInput input(ioc.get_executor(), fds[0]);
            auto bell = std::make_shared<core::Doorbell>(ioc.get_executor());
            input.watch(bell);
            auto end = start + std::chrono::seconds(1);
            while (Clock::now() < end) {
                while (auto e = input.try_next()) {
                    if (got.events.empty()) {
                        got.first = std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - start);
                        end = Clock::now() +
                              std::chrono::milliseconds(150); // time for a wrong second event
                    }
                    got.events.push_back(std::move(*e));
                }
                co_await bell->wait_until(end);
            }
        },
        boost::asio::detached);
    ioc.run();
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return got;
}

TEST(TerminalInput, AKeySplitAcrossReadsIsOneKeyAndALoneEscapeWaitsBriefly) {
    using namespace std::chrono_literals;
    struct Case {
        std::vector<std::pair<std::chrono::milliseconds, std::string>> parts;
        KeyCode key;
    };
    const Case cases[] = {
        {{{0ms, "\x1b["}, {5ms, "A"}}, KeyCode::Up},
        {{{0ms, "\x1b"}, {20ms, "[6~"}}, KeyCode::PageDown},
        {{{0ms, "\x1b[5"}, {30ms, "~"}}, KeyCode::PageUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts[0].second.substr(1) + c.parts[1].second);
        const auto got = read_timed(c.parts);
        ASSERT_EQ(got.events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<KeyEvent>(got.events[0]));
        EXPECT_EQ(std::get<KeyEvent>(got.events[0]).code, c.key);
    }
    // With nothing after it, the escape byte is the Escape key, after the short wait only.
    const auto lone = read_timed({{0ms, "\x1b"}});
    ASSERT_EQ(lone.events.size(), 1u);
    EXPECT_EQ(std::get<KeyEvent>(lone.events[0]).code, KeyCode::Esc);
    EXPECT_GE(lone.first, 45ms);
    EXPECT_LT(lone.first, 400ms);
}

} // namespace
} // namespace vantorel::tui

namespace vantorel::tui {
namespace {

// The answers of real terminals to the start's batch, as they send them: what each can do.
TEST(Probe, ReadsTheAnswersOfRealTerminals) {
    struct Case {
        const char* terminal;
        std::string answers;
        TerminalAbilities abilities;
        std::size_t others = 0; // events that are no answer
    };
    const auto abilities = [](bool answered, bool sync, bool scheme, std::optional<bool> light,
                              std::optional<unsigned> row) {
        TerminalAbilities a;
        a.answered = answered;
        a.synchronized_output = sync;
        a.scheme_reports = scheme;
        a.light_background = light;
        a.cursor_row = row;
        return a;
    };
    const Case cases[] = {
        {"kitty",
         "\x1b[?2026;2$y\x1b[?2031;2$y\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[31;1R\x1b[?62;c",
         abilities(true, true, true, false, 31)},
        {"foot",
         "\x1b[?2026;2$y\x1b[?2031;2$y\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[5;1R\x1b[?62;4;22c",
         abilities(true, true, true, true, 5)},
        {"xterm",
         "\x1b[?2026;0$y\x1b[?2031;0$y\x1b]11;rgb:ffff/ffff/dddd\x07\x1b[40;1R"
         "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
         abilities(true, false, false, true, 40)},
        {"tmux 3.3", "\x1b[12;1R\x1b[?1;2c", abilities(true, false, false, std::nullopt, 12)},
        {"VTE",
         "\x1b[?2026;2$y\x1b[?2031;0$y\x1b]11;rgb:1717/1717/1717\x1b\\\x1b[20;1R\x1b[?65;1;9c",
         abilities(true, true, false, false, 20)},
        {"none", "", abilities(false, false, false, std::nullopt, std::nullopt)},
        {"a key typed meanwhile", "\x1b[3;1Rq\x1b[?1;2c",
         abilities(true, false, false, std::nullopt, 3), 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.terminal);
        KeyDecoder d;
        d.expect_cursor_reports(true);
        ProbeAnswers answers;
        std::size_t others = 0;
        for (const auto& e : d.feed(tc.answers))
            others += !answers.take(e);
        EXPECT_EQ(answers.abilities(), tc.abilities);
        EXPECT_EQ(answers.done(), tc.abilities.answered);
        EXPECT_EQ(others, tc.others);
    }
}

TEST(Probe, JudgesTheBackgroundFromItsColourOrColorfgbg) {
    EXPECT_TRUE(is_light(0xFFFF, 0xFFFF, 0xFFFF));
    EXPECT_TRUE(is_light(0xFDFD, 0xF6F6, 0xE3E3)); // Solarized light's cream
    EXPECT_FALSE(is_light(0x1717, 0x1717, 0x1717));
    EXPECT_FALSE(is_light(0x0000, 0x2B2B, 0x3636)); // Solarized dark
    EXPECT_EQ(light_from_colorfgbg("0;15"), true);
    EXPECT_EQ(light_from_colorfgbg("15;0"), false);
    EXPECT_EQ(light_from_colorfgbg("0;default;7"), true);
    EXPECT_EQ(light_from_colorfgbg("15;default;8"), false);
    EXPECT_EQ(light_from_colorfgbg("default"), std::nullopt);
    EXPECT_EQ(light_from_colorfgbg("0;x"), std::nullopt);
    EXPECT_EQ(light_from_colorfgbg(nullptr), std::nullopt);
}

} // namespace
} // namespace vantorel::tui
