// Acting on an alert, without a terminal: the links in the rows and the footer, the clipboard's
// bytes, the opener chosen, the links' switch, the line of a run asked for by a key.
#include "capture_screen.hpp"
#include "row_builder.hpp"

#include <vantorel/tui/actions/alert_program.hpp>
#include <vantorel/tui/actions/configured_actions.hpp>
#include <vantorel/tui/app/display.hpp>
#include <vantorel/tui/app/startup.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace vantorel::tui {
namespace {

using testing::HasSubstr;

// Strips colour and cursor sequences, both halves of an OSC 8 link with its address, and carriage
// returns. What is left is the text a terminal would show, with its newlines, so rows can be found
// and measured.
std::string visible(const std::string& s) {
    static const std::regex sequence("\x1b\\[[0-9;?]*[A-Za-z]|\x1b\\]8;;[^\x1b]*\x1b\\\\|\r");
    return std::regex_replace(s, sequence, "");
}

// Each symbol is a link to its chart, around the symbol alone: the row keeps its 102 columns,
// drawn selected too; and a hostile symbol's address holds nothing that ends the link.
TEST(ChartLinks, WrapEachSymbolAndKeepTheRowsWidth) {
    core::Config c;
    c.display.display_lines = 2;
    c.display.display_mode = core::DisplayMode::Compact;
    Captured cap;
    TerminalDisplay display(c, capture_screen(cap), fixed_clock);
    display.set_chart_links("https://c.example/?s={symbol}");
    display.desk().add_alert(RowBuilder().symbol("QBTX").build(), std::chrono::steady_clock::now());
    display.desk().add_alert(RowBuilder().symbol("A;B\x1b]\x07").build(),
                             std::chrono::steady_clock::now());
    display.desk().move_view(ViewMove::OlderRow); // the hostile one, selected
    display.render();
    const std::string frame = cap.out;
    // The two spaces after the link's end pad the four-letter symbol to its six columns, outside
    // the link.
    EXPECT_THAT(frame, HasSubstr("\x1b]8;;https://c.example/?s=QBTX\x1b\\QBTX\x1b]8;;\x1b\\  "));
    // The address is made from the raw symbol, so ESC and BEL arrive percent-encoded as %1B and
    // %07, while the text shown has U+FFFD in their place.
    EXPECT_THAT(frame, HasSubstr("\x1b]8;;https://c.example/?s=A%3BB%1B%5D%07\x1b\\"));
    // Between a link's opening and its end nothing but the (sanitised) symbol.
    const auto at = frame.find("%07\x1b\\");
    ASSERT_NE(at, std::string::npos);
    // The 5 skips "%07", ESC and the backslash, so the comparison starts at the link's text and
    // runs up to the closing sequence.
    EXPECT_EQ(frame.substr(at + 5, frame.find("\x1b]8;;\x1b\\", at) - at - 5), "A;B\uFFFD]\uFFFD");
    for (std::string_view line : {std::string_view("QBTX"), std::string_view("A;B")}) {
        const std::string shown = visible(frame);
        const auto l = shown.find(line);
        ASSERT_NE(l, std::string::npos);
        // Were the row on the first line, rfind would give npos, and adding 1 wraps it to 0, the
        // start of the text.
        const auto start = shown.rfind('\n', l) + 1;
        const std::string row = shown.substr(start, shown.find('\n', l) - start);
        std::size_t columns = 0;
        // Counts every byte that does not continue a UTF-8 character, so a border or a U+FFFD,
        // three bytes each, counts once. The full row is 1 leading space, 99 for the columns and 2
        // borders: 102.
        for (unsigned char ch : row)
            columns += (ch & 0xC0) != 0x80;
        EXPECT_EQ(columns, 102u) << row;
    }
}

TEST(ChartLinks, TheFootersAddressIsALinkWhereItStandsWhole) {
    core::Config c;
    c.display.display_lines = 1;
    Captured cap;
    TerminalDisplay display(c, capture_screen(cap), fixed_clock);
    display.desk().say("https://c.example/?s=QBTX", std::chrono::steady_clock::now(),
                       "https://c.example/?s=QBTX");
    display.render();
    // The message is nothing but the address, so the link wraps all of it and leaves the " - "
    // separators outside.
    EXPECT_THAT(cap.out, HasSubstr(" - \x1b]8;;https://c.example/?s=QBTX\x1b\\https://c.example/"
                                   "?s=QBTX\x1b]8;;\x1b\\ - q "));
}

// The lengths cover each base64 padding: four bytes leave one over and end in "==", five leave two
// and end in "=", three need none.
TEST(Clipboard, IsOsc52OfTheSymbolInBase64) {
    EXPECT_EQ(clipboard_escape("QBTX"), "\x1b]52;c;UUJUWA==\x1b\\");
    EXPECT_EQ(clipboard_escape("NVRA"), "\x1b]52;c;TlZSQQ==\x1b\\");
    EXPECT_EQ(clipboard_escape("BRK.B"), "\x1b]52;c;QlJLLkI=\x1b\\");
    EXPECT_EQ(clipboard_escape("ABC"), "\x1b]52;c;QUJD\x1b\\");
}

TEST(Opener, IsTheConfiguredOneElseTheDesktopsWhereThereIsOne) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vantorel-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A stand-alone executable in a folder named by process id makes the search independent of
    // what the machine has installed.
    const auto opener = dir / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n";
    ::chmod(opener.c_str(), 0755);
    const auto env = [&](std::map<std::string, std::string> vars) -> EnvLookup {
        // The map is captured by value because the returned lookup outlives the argument it was
        // made from.
        return [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    using V = std::vector<std::string>;
    // The first entry does not exist, so the opener is found only if the search goes on to the
    // next one.
    const std::string path = "/nonexistent:" + dir.string();
    EXPECT_EQ(open_command_for(std::nullopt, env({{"DISPLAY", ":0"}, {"PATH", path}})),
              V{"xdg-open"});
    EXPECT_EQ(open_command_for(std::nullopt, env({{"WAYLAND_DISPLAY", "w"}, {"PATH", path}})),
              V{"xdg-open"});
    EXPECT_EQ(open_command_for(std::nullopt, env({{"PATH", path}})), V{}); // no desktop
    EXPECT_EQ(open_command_for(std::nullopt, env({{"DISPLAY", ":0"}, {"PATH", "/nonexistent"}})),
              V{});
    EXPECT_EQ(open_command_for(V{"firefox", "--new-tab"}, env({})), (V{"firefox", "--new-tab"}));
    // An empty configured command differs from an unset one: it turns opening off even though this
    // desktop has an opener on its PATH.
    EXPECT_EQ(open_command_for(V{}, env({{"DISPLAY", ":0"}, {"PATH", path}})), V{}); // none asked
    std::filesystem::remove_all(dir);
}

TEST(Links, FollowTheSettingThenTheTerminal) {
    const auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
        return [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    struct Case {
        core::Toggle mode;
        std::map<std::string, std::string> vars;
        bool links;
    };
    // Auto goes by the environment: a screen session or NO_HYPERLINKS rules links out, tmux does
    // not. On and Off each override a terminal that Auto would have judged the other way.
    const Case cases[] = {
        {core::Toggle::Auto, {{"TERM", "xterm-256color"}}, true},
        {core::Toggle::Auto, {{"TERM", "dumb"}}, false},
        {core::Toggle::Auto, {{"TERM", "linux"}}, false},
        {core::Toggle::Auto, {{"TERM", "screen"}, {"STY", "1.pts-0"}}, false},
        {core::Toggle::Auto, {{"TERM", "tmux-256color"}, {"TMUX", "/tmp/t,1,0"}}, true},
        {core::Toggle::Auto, {{"TERM", "xterm"}, {"NO_HYPERLINKS", "1"}}, false},
        {core::Toggle::On, {{"TERM", "dumb"}}, true},
        {core::Toggle::Off, {{"TERM", "xterm"}}, false},
    };
    // The map is ordered by name, so a failure prints the value of the first name: TERM for most
    // cases, but STY or NO_HYPERLINKS where they are set.
    for (const auto& tc : cases)
        EXPECT_EQ(links_wanted(tc.mode, env(tc.vars)), tc.links)
            << static_cast<int>(tc.mode) << " " << tc.vars.begin()->second;
}

TEST(AskedLine, MarksTheDocumentsObjectFirst) {
    EXPECT_EQ(asked_json_line("{\"symbol\":\"QBTX\"}"),
              "{\"vantorel_asked\":true,\"symbol\":\"QBTX\"}\n");
    // The mark goes right after the brace, past the leading space, and each newline in the
    // document becomes a space, so the result stays on one line.
    EXPECT_EQ(asked_json_line(" {\n\"a\":1\n}"), " {\"vantorel_asked\":true, \"a\":1 }\n");
    // With no members to follow, the mark takes no comma, which would make the JSON invalid.
    EXPECT_EQ(asked_json_line("{}"), "{\"vantorel_asked\":true}\n");
    EXPECT_EQ(asked_json_line("[1]"), "[1]\n"); // not an object: as it came
}

} // namespace
} // namespace vantorel::tui
