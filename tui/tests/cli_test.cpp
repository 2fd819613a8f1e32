// The command line as a user meets it: the real binary, its output and its exit status.
#include "process.hpp"

#include <vantorel/tui/app/cli.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fixtures.hpp>
#include <fstream>
#include <sstream>
#include <test_paths.hpp>
#include <thread>

namespace vantorel::tui {
namespace {

using test::run_process;
using testing::HasSubstr;
using testing::Not;

const std::vector<std::string> CLEAN_ENV = {"LARKSPIRE_CONFIG", "RABBITMQ_URL",
                                            "WEBSOCKET_URL",    "API_KEY",
                                            "VANTOREL_JOURNAL", "VANTOREL_CONSUMER_NAME"};

class Cli : public testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_ / "y.toml")
            << "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:pw@127.0.0.1:1/\"\n";
    }

    test::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), vantorel::test::program_path());
        // Variables of the test's own environment must not leak into the run.
        env.insert(env.end(), CLEAN_ENV.begin(), CLEAN_ENV.end());
        return run_process(args, env, dir_.path().string());
    }

    test::TempDir dir_{"cli"};
};

// The broker in y.toml is unreachable (port 1), so each run ends after the banner with the
// consumer's error chain: status 1, and the password nowhere.
TEST_F(Cli, CommandLineConfigWinsOverEnvironment) {
    auto r = run({"-c", "y.toml"}, {"LARKSPIRE_CONFIG=/etc/x.toml"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Starting Vantorel\nConfig: y.toml\n"
                                 "Connection: RabbitMQ (amqp://u:****@127.0.0.1:1/)\n\n"));
    EXPECT_THAT(r.err, HasSubstr("Error: Failed to create alert consumer\n\nCaused by:\n"
                                 "    0: Failed to create RabbitMQ pool\n"
                                 "    1: RabbitMQ error: Failed to connect: "));
    EXPECT_THAT(r.err, Not(HasSubstr("pw")));
}

// The consumer name: the command line wins over the environment, which wins over the file; a
// name the broker cannot take stops the start before anything is drawn.
TEST_F(Cli, ConsumerNameFromEveryPlaceAndRefused) {
    std::ofstream(dir_ / "n.toml")
        << "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:pw@127.0.0.1:1/\"\n"
           "consumer_name = \"file\"\n";
    auto r = run({"-c", "n.toml", "--consumer-name", "arg"}, {"VANTOREL_CONSUMER_NAME=env"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(
        r.err,
        HasSubstr("Connection: RabbitMQ (amqp://u:****@127.0.0.1:1/)\nConsumer name: arg\n\n"));
    r = run({"-c", "n.toml"}, {"VANTOREL_CONSUMER_NAME=env"});
    EXPECT_THAT(r.err, HasSubstr("Consumer name: env\n"));
    r = run({"-c", "n.toml"});
    EXPECT_THAT(r.err, HasSubstr("Consumer name: file\n"));

    r = run({"-c", "y.toml", "--consumer-name="});
    EXPECT_EQ(r.status, 2); // a bad option value
    EXPECT_EQ(r.err, "Error: Invalid consumer name (--consumer-name or VANTOREL_CONSUMER_NAME)\n\n"
                     "Caused by:\n    it is empty\n");
}

TEST_F(Cli, EnvironmentWinsOverDefault) {
    auto r = run({}, {"LARKSPIRE_CONFIG=y.toml", "RABBITMQ_URL=amqp://guest:secret@127.0.0.1:2/"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err,
                HasSubstr("Config: y.toml\nConnection: RabbitMQ (amqp://guest:****@127.0.0.1:2/)"));
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
}

// A raw "/", "?" or "#" in the broker password (not a valid AMQP URL): refused before the start
// as a bad option value, and the error shows no part of the password.
TEST_F(Cli, BrokerPasswordWithRawDelimitersIsMaskedEverywhere) {
    for (const char* url : {"amqp://u:p4/s3cret@127.0.0.1:1/", "amqp://u:p4?s3cret@127.0.0.1:1/",
                            "amqp://u:p4#s3cret@127.0.0.1:1/"}) {
        SCOPED_TRACE(url);
        auto r = run({"-c", "y.toml", "--rabbitmq-url", url});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr("invalid AMQP URL 'amqp://u:****@127.0.0.1:1/'"));
        EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
        EXPECT_THAT(r.err, Not(HasSubstr("p4")));
    }
}

// The log must be a regular file of the user's own: one left in /tmp by another user, or a FIFO
// (which would hold up the start until someone reads it), is refused with one line, and the
// run goes on without a log.
TEST_F(Cli, ALogThatIsNotTheUsersOwnFileIsRefusedWithOneLine) {
    const auto foreign = dir_ / "foreign.log";
    std::ofstream(foreign) << "";
    ASSERT_EQ(::chown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    const auto fifo = dir_ / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [log, why] :
         {std::pair{foreign, "it belongs to another user"}, std::pair{fifo, "it is a FIFO"}}) {
        SCOPED_TRACE(log.string());
        auto r = run({"-c", "y.toml"}, {"VANTOREL_LOG_FILE=" + log.string()});
        EXPECT_EQ(r.status, 1) << r.err; // the broker of y.toml is unreachable
        EXPECT_EQ(r.err.rfind("Not logging to " + log.string() + ": " + why, 0), 0u) << r.err;
        EXPECT_THAT(r.err, HasSubstr("; running without a log\nStarting Vantorel\n"));
        EXPECT_THAT(r.err, HasSubstr("Error: Failed to create alert consumer"));
    }
    EXPECT_EQ(std::filesystem::file_size(foreign), 0u);
}

// A broker (a hostile one, or a man in the middle on plain amqp://) that answers the login
// with a close whose reply text holds control characters: the error on the terminal shows
// them replaced, so that no escape sequence reaches the terminal and no line is forged.
TEST_F(Cli, ABrokersReplyTextCannotDriveTheTerminal) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    std::thread broker([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        const auto frame = [](std::string payload) {
            std::string f = {1, 0, 0};
            const auto size = static_cast<std::uint32_t>(payload.size());
            for (int shift = 24; shift >= 0; shift -= 8)
                f.push_back(static_cast<char>(size >> shift & 0xff));
            return f + payload + '\xce';
        };
        const auto longstr = [](std::string_view text) {
            std::string out(4, '\0');
            out[3] = static_cast<char>(text.size());
            return out + std::string(text);
        };
        char buf[4096];
        (void)!::read(c, buf, 8); // the protocol header
        // connection.start: version 0-9, no server properties, PLAIN, en_US
        const std::string start = std::string("\0\x0a\0\x0a\0\x09", 6) + std::string(4, '\0') +
                                  longstr("PLAIN") + longstr("en_US");
        (void)!::write(c, frame(start).data(), frame(start).size());
        (void)!::read(c, buf, sizeof buf); // start-ok
        const std::string text = "ACCESS_REFUSED - \x1b]0;owned\x07\x1b[2J\nError: forged line";
        const std::string close = std::string("\0\x0a\0\x32\x02\x12", 6) +
                                  static_cast<char>(text.size()) + text + std::string(4, '\0');
        (void)!::write(c, frame(close).data(), frame(close).size());
        (void)!::read(c, buf, sizeof buf);
        ::close(c);
    });
    auto r = run(
        {"-c", "y.toml", "--rabbitmq-url", "amqp://u:pw@127.0.0.1:" + std::to_string(port) + "/"});
    broker.join();
    ::close(listener);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ACCESS_REFUSED - \xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD[2J"
                                 "\xEF\xBF\xBD"
                                 "Error: forged line"));
    const std::string error = r.err.substr(std::min(r.err.find("Error: "), r.err.size()));
    EXPECT_THAT(error, HasSubstr("Failed to create alert consumer"));
    EXPECT_EQ(error.find_first_of("\x1b\x07"), std::string::npos) << error;
}

// Broker addresses separated by a space instead of a comma: the parser names the argument it
// did not expect, with its password masked.
TEST_F(Cli, ACommandLineErrorNeverShowsAPassword) {
    auto r = run({"-c", "y.toml", "--rabbitmq-url", "amqp://desk:Pw1@h1/,",
                  "amqp://desk:S3cretPW2@h2/", "amqp://desk:1234?abc@h3/"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("amqp://desk:****@h2/"));
    EXPECT_THAT(r.err, HasSubstr("amqp://desk:****@h3/"));
    for (const char* secret : {"S3cretPW2", "1234?abc"})
        EXPECT_THAT(r.err, Not(HasSubstr(secret)));
}

TEST_F(Cli, MissingDefaultConfigFailsWithTheChain) {
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Failed to load config from vantorel.toml\n\nCaused by:\n"
                     "    0: Failed to read config: vantorel.toml\n"
                     "    1: No such file or directory (os error 2)\n");
}

TEST_F(Cli, BadLinesIsACommandLineError) {
    for (const char* bad : {"abc", "-1", "+3", "1.5", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        auto r = run({"-c", "y.toml", "--lines", bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, Not(HasSubstr("Starting Vantorel")));
        EXPECT_THAT(r.err, HasSubstr("--lines"));
    }
}

// A box taller than the bound is refused before anything is drawn or allocated for it.
TEST_F(Cli, LinesBeyondTheBoundAreRefusedWithTheBound) {
    for (const char* lines : {"1001", "10000000", "18446744073709551615"}) {
        SCOPED_TRACE(lines);
        auto r = run({"-c", "y.toml", "-n", lines});
        EXPECT_EQ(r.status, 2);
        EXPECT_THAT(r.err, HasSubstr(std::string("--lines: ") + lines +
                                     " is more than 1000, the most alerts the box draws"));
        EXPECT_THAT(r.err, Not(HasSubstr("Starting Vantorel")));
    }
}

TEST_F(Cli, AnUnknownAddressOrderIsACommandLineError) {
    auto r = run({"-c", "y.toml", "--address-order", "random"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--address-order: random not in {listed,shuffled}"));
    EXPECT_THAT(r.err, Not(HasSubstr("Starting Vantorel")));
}

TEST_F(Cli, UnknownOptionIsACommandLineError) {
    auto r = run({"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--bogus"));
}

TEST_F(Cli, HelpAndVersion) {
    auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vantorel 0.1.0\n");

    auto short_help = run({"-h"});
    EXPECT_EQ(short_help.status, 0);
    EXPECT_THAT(short_help.out,
                HasSubstr("Vantorel - Real-time terminal display of trading alerts"));
    EXPECT_THAT(short_help.out, Not(HasSubstr("Displays HOD breaks")));
    EXPECT_THAT(short_help.out, HasSubstr("--rabbitmq-url"));

    auto long_help = run({"--help"});
    EXPECT_EQ(long_help.status, 0);
    EXPECT_THAT(long_help.out,
                HasSubstr("Displays HOD breaks, LOD breaks, volume acceleration, and "
                          "reversal alerts in a scrolling terminal view. Connects to "
                          "RabbitMQ to consume enriched alerts."));
    for (const char* text :
         {"CONFIG", "LARKSPIRE_CONFIG", "WEBSOCKET_URL", "API_KEY", "TIER", "LINES",
          "Path to configuration file", "ws://localhost:8080/api/ws/alerts",
          "Use standard display mode (2 lines per alert with company info)"})
        EXPECT_THAT(long_help.out, HasSubstr(text));
}

// The forms with "=" give the text after it, as the two-argument forms do; an empty text after
// "=" is the empty value, not a reason to take the next argument.
TEST(ParseArgs, EqualsFormsGiveTheTextAfterIt) {
    struct Case {
        const char* name;
        std::vector<const char*> argv;
        Args expected;
    };
    const auto with = [](auto set) {
        Args a;
        set(a);
        return a;
    };
    const Case cases[] = {
        {"ShortTier", {"-t=A"}, with([](Args& a) { a.tier = "A"; })},
        {"ShortConfig", {"-c=x.toml"}, with([](Args& a) { a.config = "x.toml"; })},
        {"ShortLines", {"-n=5"}, with([](Args& a) { a.lines = 5; })},
        {"ShortValueHoldingEquals", {"-c=a=b.toml"}, with([](Args& a) { a.config = "a=b.toml"; })},
        {"EmptyApiKey", {"--api-key=", "-t", "B"}, with([](Args& a) {
             a.api_key = "";
             a.tier = "B";
         })},
        {"EmptyJournal", {"--journal=", "-n", "2"}, with([](Args& a) {
             a.journal = "";
             a.lines = 2;
         })},
        {"QuotedEmptyApiKey", {"--api-key", ""}, with([](Args& a) { a.api_key = ""; })},
        {"NotifyFlag", {"--notify", "-t", "A"}, with([](Args& a) {
             a.notify = true;
             a.tier = "A";
         })},
        {"LongForms", {"--tier=b", "--config=y.toml", "--lines=7"}, with([](Args& a) {
             a.tier = "b";
             a.config = "y.toml";
             a.lines = 7;
         })},
        {"AddressOrderShuffled", {"--address-order", "shuffled"}, with([](Args& a) {
             a.address_order = core::AddressOrder::Shuffled;
         })},
        {"AddressOrderListed", {"--address-order=listed"}, with([](Args& a) {
             a.address_order = core::AddressOrder::Listed;
         })},
    };
    for (const char* name : {"LARKSPIRE_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY"})
        ::unsetenv(name);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> argv{"vantorel"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::ostringstream out, err;
        auto parsed = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << err.str();
        const auto& a = std::get<Args>(parsed);
        EXPECT_EQ(a.config, c.expected.config);
        EXPECT_EQ(a.tier, c.expected.tier);
        EXPECT_EQ(a.lines, c.expected.lines);
        EXPECT_EQ(a.api_key, c.expected.api_key);
        EXPECT_EQ(a.notify, c.expected.notify);
        EXPECT_EQ(a.address_order, c.expected.address_order);
        EXPECT_EQ(a.journal, c.expected.journal);
    }
}

// Whose value it was decides the exit status: 2 for a bad option value (given on the command
// line or in the option's environment variable), 1 for everything else, a bad value in the file
// among it. Either way the start stops before anything is drawn, saying what is wrong.
TEST_F(Cli, ABadOptionValueExitsWith2AndEverythingElseWith1) {
    const auto file = [&](const char* name, const char* text) {
        std::ofstream(dir_ / name) << "[agent]\n[display]\n" << text;
    };
    file("tier.toml", "min_tier = \"X\"\n");
    file("url.toml", "[rabbitmq]\nurl = \"foo\"\n");
    file("ws.toml", "[connection]\nwebsocket_url = \"foo\"\n");
    file("since.toml", "[rabbitmq]\nurl = \"amqp://u:pw@127.0.0.1:1/\"\nsince = \"30m\"\n");
    ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args, env;
        int status;
        const char* says;
    };
    const std::string ws = "--websocket-url=ws://127.0.0.1:1/";
    const Case cases[] = {
        {"UnknownOption", {"--bogus"}, {}, 2, "--bogus"},
        {"TierWord", {"--tier", "X"}, {}, 2, "\"X\" is not a tier: give A, B or C"},
        {"TierEmpty", {"--tier="}, {}, 2, "\"\" is not a tier"},
        {"LinesWord", {"-n", "abc"}, {}, 2, "--lines"},
        {"ThemeWord", {"--theme", "blue"}, {}, 2, "--theme"},
        {"KindsWord", {"--kinds", "Q"}, {}, 2, "\"Q\" is not a kind letter"},
        {"SinceUnreadable", {"--stream", "--since", "9.30"}, {}, 2, "\"9.30\" is not a start"},
        {"SinceTooLong", {"--stream", "--since", "99999999d"}, {}, 2, "too long a time"},
        {"SinceLater", {"--stream", "--since", "2200-01-01T00:00:00Z"}, {}, 2, "later than now"},
        {"SinceWithoutStream", {"--since", "30m"}, {}, 2, "needs the stream"},
        {"ConsumerNameEmpty", {"--consumer-name="}, {}, 2, "it is empty"},
        {"ConsumerNameFromEnv", {}, {"VANTOREL_CONSUMER_NAME=a\x01b"}, 2, "control character"},
        {"BrokerUrl", {"--rabbitmq-url", "foo"}, {}, 2, "invalid AMQP URL 'foo'"},
        {"BrokerUrlFromEnv", {}, {"RABBITMQ_URL=http://u:pw@h/"}, 2, "invalid AMQP URL"},
        {"BrokerUrlEmptyItem", {"--rabbitmq-url", "amqp://h/,"}, {}, 2, "is empty"},
        {"WebSocketUrl", {"--websocket-url", "foo"}, {}, 2, "URL error"},
        {"WebSocketUrlFromEnv", {}, {"WEBSOCKET_URL=http://h/"}, 2, "unsupported scheme"},
        {"ApiKeyTheUrlCannotCarry", {ws, "--api-key", "a b"}, {}, 2, "URL error"},
        {"ApiKeyFromEnv", {ws}, {"API_KEY=a b"}, 2, "URL error"},
        {"ConfigMissing", {"-c", "none.toml"}, {}, 1, "No such file or directory"},
        {"ConfigFifo", {"-c", "fifo.toml"}, {}, 1, "it is a FIFO, not a regular file"},
        {"ConfigTier", {"-c", "tier.toml"}, {}, 1, "`display.min_tier`"},
        {"ConfigBrokerUrl", {"-c", "url.toml"}, {}, 1, "invalid AMQP URL 'foo'"},
        {"ConfigWebSocketUrl", {"-c", "ws.toml"}, {}, 1, "URL error"},
        {"ConfigSinceWithoutStream", {"-c", "since.toml"}, {}, 1, "needs the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (std::none_of(args.begin(), args.end(), [](const auto& a) { return a == "-c"; }))
            args.insert(args.begin(), {"-c", "y.toml"});
        auto r = run(args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.says));
        EXPECT_THAT(r.err, Not(HasSubstr("Starting Vantorel"))); // refused before the start
        if (std::string_view(c.name).rfind("ApiKey", 0) == 0) {
            EXPECT_THAT(r.err, Not(HasSubstr("a b"))); // a key is never shown
        }
    }
    // A file that can be used, with a broker that cannot be reached: a start-up failure.
    auto r = run({"-c", "y.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Failed to create alert consumer"));
}

// What is written before the box comes from the command line, the environment and the file:
// none of their control characters reaches the terminal, where an ESC [2J would clear it.
TEST_F(Cli, NothingWrittenBeforeTheBoxCanDriveTheTerminal) {
    const std::string esc = "\x1b[2J";
    const std::string config = "c" + esc + ".toml";
    std::ofstream(dir_ / config) << "[agent]\n[display]\n\"k" << "\\u001b" << "[2J\" = 1\n";
    const auto no_escape_before_the_legend = [](const std::string& err) {
        return err.substr(0, err.find("\x1b[1mVantorel")).find('\x1b') == std::string::npos;
    };
    auto r = run({"-c", config, "--tier", "A" + esc});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(no_escape_before_the_legend(r.err)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("\"A\xEF\xBF\xBD[2J\" is not a tier"));
    r = run({"-c", config}, {"RABBITMQ_URL=amqp://u:pw@127.0.0.1:1/v" + esc});
    EXPECT_EQ(r.status, 2) << r.err; // no AMQP URL holds one
    EXPECT_TRUE(no_escape_before_the_legend(r.err)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("'amqp://u:****@127.0.0.1:1/v\xEF\xBF\xBD[2J'"));
    r = run({"-c", config}, {"RABBITMQ_URL=amqp://u:pw@127.0.0.1:1/",
                             "VANTOREL_LOG_FILE=/nonexistent" + esc + "/v.log"});
    EXPECT_EQ(r.status, 1) << r.err; // the broker cannot be reached
    EXPECT_TRUE(no_escape_before_the_legend(r.err)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Not logging to /nonexistent\xEF\xBF\xBD[2J/v.log"));
    EXPECT_THAT(r.err, HasSubstr(" line 3: k\xEF\xBF\xBD[2J: unknown key\n"));
    EXPECT_THAT(r.err, HasSubstr("Config: c\xEF\xBF\xBD[2J.toml\n"));
}

// A key the file holds that the monitor does not know is named, with its line and the nearest
// known key, on standard error and in the log, before the box.
TEST_F(Cli, AnUnknownKeyIsNamedOnStandardErrorAndInTheLog) {
    std::ofstream(dir_ / "typo.toml")
        << "[agent]\n[display]\ndisplay_line = 5\n[rabbitmq]\nurl = \"amqp://u:pw@127.0.0.1:1/\"\n"
           "[bogus]\n";
    const auto log = dir_ / "vantorel.log";
    auto r = run({"-c", "typo.toml"}, {"VANTOREL_LOG_FILE=" + log.string(), "NO_COLOR=1"});
    EXPECT_EQ(r.status, 1) << r.err; // the broker cannot be reached
    EXPECT_THAT(r.err, HasSubstr("typo.toml line 3: display_line: unknown key; did you mean "
                                 "display_lines?\ntypo.toml line 6: [bogus]: unknown table\n"
                                 "Starting Vantorel\n"));
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_THAT(logged, HasSubstr("WARN typo.toml line 3: display_line: unknown key; did you mean "
                                  "display_lines?\n"));
    EXPECT_THAT(logged, HasSubstr("WARN typo.toml line 6: [bogus]: unknown table\n"));
}

} // namespace
} // namespace vantorel::tui
