#include "term/fd_write.hpp"

#include <vantorel/tui/term/probe.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vantorel::tui {

std::string probe_queries(bool cursor) {
    std::string q;
    q += "\x1b[?2026$p";    // DECRQM: synchronized output
    q += "\x1b[?2031$p";    // DECRQM: colour scheme reports
    q += "\x1b]11;?\x1b\\"; // the background colour
    if (cursor)
        q += "\x1b[6n"; // the cursor's position
    q += "\x1b[c";      // primary device attributes: answered by every terminal, and last
    return q;
}

bool is_light(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
    // Rec. 709 weights on the channels as given: a quick and sufficient judge of light and dark.
    const double y = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
    return y > 0.5 * 65535.0;
}

std::optional<bool> light_from_colorfgbg(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    const char* last = std::strrchr(value, ';');
    if (last == nullptr)
        return std::nullopt;
    char* end = nullptr;
    const long bg = std::strtol(last + 1, &end, 10);
    if (end == last + 1 || *end != '\0' || bg < 0 || bg > 255)
        return std::nullopt;
    return bg == 7 || (bg >= 9 && bg <= 15);
}

bool ProbeAnswers::take(const TerminalEvent& event) {
    const auto* r = std::get_if<TerminalReport>(&event);
    if (r == nullptr)
        return false;
    switch (r->kind) {
    case TerminalReport::Attributes:
        abilities_.answered = true;
        break;
    case TerminalReport::Mode:
        // Set or reset, or always so: the terminal knows the mode. 0 (not recognised) and an
        // answer for another mode tell nothing.
        if (r->value >= 1 && r->value <= 4) {
            if (r->number == 2026)
                abilities_.synchronized_output = r->value != 4;
            else if (r->number == 2031)
                abilities_.scheme_reports = r->value != 4;
        }
        break;
    case TerminalReport::Background:
        abilities_.light_background = is_light(r->red, r->green, r->blue);
        break;
    case TerminalReport::Cursor:
        abilities_.cursor_row = r->number;
        break;
    case TerminalReport::Scheme:
        abilities_.light_background = r->number == 2;
        break;
    }
    return true;
}

bool worth_probing(int in_fd, int out_fd) {
    if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1)
        return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || std::strcmp(term, "dumb") == 0)
        return false;
    return std::getenv("STY") == nullptr; // GNU screen
}

ProbeResult probe_terminal(int in_fd, int out_fd, bool cursor, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    ProbeResult result;
    // A terminal that takes no output (a stalled remote session) is not waited for: the
    // queries go only when it has room for them, within the limit.
    const auto deadline = Clock::now() + limit;
    {
        pollfd room{out_fd, POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(limit.count())) <= 0 || (room.revents & POLLOUT) == 0)
            return result;
    }
    write_all(out_fd, probe_queries(cursor));
    KeyDecoder decoder;
    decoder.expect_cursor_reports(cursor);
    ProbeAnswers answers;
    const auto take = [&](std::vector<TerminalEvent> events) {
        for (auto& e : events)
            if (!answers.take(e))
                result.others.push_back(std::move(e));
    };
    while (!answers.done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{in_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & POLLIN) == 0)
            break;
        char buf[512];
        const ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        take(decoder.feed(std::string_view(buf, static_cast<std::size_t>(n))));
    }
    // Held bytes are the start of an answer cut off by the wait, or of a key typed just then:
    // both are dropped, since the first must not become keys.
    result.abilities = answers.abilities();
    return result;
}

} // namespace vantorel::tui
