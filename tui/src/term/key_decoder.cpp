// Key presses decoded from the bytes a terminal sends, and what the monitor's keys mean.
#include <larkspire/types/utf8.hpp>
#include <vantorel/tui/term/terminal.hpp>

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace vantorel::tui {

namespace {

namespace utf8 = larkspire::types::utf8;

enum class Step { Done, NeedMore };

KeyEvent key(KeyCode code, std::uint8_t modifiers = 0) {
    KeyEvent k;
    k.code = code;
    k.modifiers = modifiers;
    return k;
}

KeyEvent char_key(char32_t ch, std::uint8_t modifiers = 0) {
    KeyEvent k = key(KeyCode::Char, modifiers);
    k.ch = ch;
    return k;
}

// One key for one character (or control byte) at the start of `b`; `used` bytes taken.
Step decode_plain(std::string_view b, KeyEvent& out, std::size_t& used) {
    const auto c = static_cast<unsigned char>(b[0]);
    used = 1;
    if (c == '\r') {
        out = key(KeyCode::Enter);
    } else if (c == '\t') {
        out = key(KeyCode::Tab);
    } else if (c == 0x7f) {
        out = key(KeyCode::Backspace);
    } else if (c == 0) {
        out = char_key(U' ', CONTROL);
    } else if (c >= 0x01 && c <= 0x1A) {
        out = char_key(static_cast<char32_t>(c - 0x01 + 'a'), CONTROL);
    } else if (c >= 0x1C && c <= 0x1F) {
        out = char_key(static_cast<char32_t>(c - 0x1C + '4'), CONTROL);
    } else if (c < 0x80) {
        out = char_key(c, (c >= 'A' && c <= 'Z') ? SHIFT : 0);
    } else {
        const auto d = utf8::decode(b);
        if (d.status == utf8::Status::Incomplete)
            return Step::NeedMore;
        if (d.status == utf8::Status::Invalid) {
            out = key(KeyCode::Unknown);
            return Step::Done;
        }
        used = d.length;
        out = char_key(d.scalar);
    }
    return Step::Done;
}

std::vector<unsigned> numbers(std::string_view s) {
    std::vector<unsigned> out;
    while (!s.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        out.push_back(ec == std::errc{} ? v : 0);
        const auto next = s.find_first_of(";:");
        if (next == std::string_view::npos)
            break;
        s.remove_prefix(next + 1);
        (void)p;
    }
    return out;
}

// Modifier parameter of xterm-style sequences: 1 + the bits (shift 1, alt 2, control 4, super 8).
std::uint8_t modifier_bits(unsigned param) {
    return param > 1 ? static_cast<std::uint8_t>((param - 1) & 0x0F) : 0;
}

// "mods[:event]" of the second parameter.
void apply_modifiers(std::string_view param, KeyEvent& k) {
    const auto parts = numbers(param);
    if (!parts.empty())
        k.modifiers = modifier_bits(parts[0]);
    if (parts.size() > 1) {
        if (parts[1] == 2)
            k.kind = KeyKind::Repeat;
        else if (parts[1] == 3)
            k.kind = KeyKind::Release;
    }
}

std::vector<std::string_view> split_params(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        const auto semi = s.find(';');
        out.push_back(s.substr(0, semi));
        if (semi == std::string_view::npos)
            break;
        s.remove_prefix(semi + 1);
    }
    return out;
}

// The keys whose sequence ends in a letter, the same after "ESC [" (with modifiers, as
// "ESC [1;5A") and after "ESC O" (as some terminals send them in application mode).
std::optional<KeyEvent> letter_key(char final) {
    switch (final) {
    case 'A':
        return key(KeyCode::Up);
    case 'B':
        return key(KeyCode::Down);
    case 'C':
        return key(KeyCode::Right);
    case 'D':
        return key(KeyCode::Left);
    case 'H':
        return key(KeyCode::Home);
    case 'F':
        return key(KeyCode::End);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': {
        KeyEvent k = key(KeyCode::Function);
        k.function = static_cast<std::uint8_t>(final - 'P' + 1);
        return k;
    }
    default:
        return std::nullopt;
    }
}

TerminalEvent decode_csi(std::string_view params, char final) {
    const auto parts = split_params(params);
    const auto first_number = [&]() -> unsigned {
        const auto n = numbers(parts[0]);
        return n.empty() ? 0 : n[0];
    };
    KeyEvent k;
    switch (final) {
    case 'Z':
        k = key(KeyCode::BackTab, SHIFT);
        break;
    case '~': {
        const unsigned n = first_number();
        switch (n) {
        case 1:
        case 7:
            k = key(KeyCode::Home);
            break;
        case 2:
            k = key(KeyCode::Insert);
            break;
        case 3:
            k = key(KeyCode::Delete);
            break;
        case 4:
        case 8:
            k = key(KeyCode::End);
            break;
        case 5:
            k = key(KeyCode::PageUp);
            break;
        case 6:
            k = key(KeyCode::PageDown);
            break;
        default:
            if ((n >= 11 && n <= 15) || (n >= 17 && n <= 21) || (n >= 23 && n <= 24)) {
                static constexpr std::uint8_t F[] = {0, 1, 2, 3,  4, 5,  0, 6,
                                                     7, 8, 9, 10, 0, 11, 12};
                k = key(KeyCode::Function);
                k.function = F[n - 10];
            } else {
                return OtherEvent{fmt::format("CSI {}~", params)};
            }
        }
        break;
    }
    case 'u': { // keys with full modifier and event reporting
        const auto code = numbers(parts[0]);
        const unsigned c = code.empty() ? 0 : code[0];
        if (c == 27)
            k = key(KeyCode::Esc);
        else if (c == 13)
            k = key(KeyCode::Enter);
        else if (c == 9)
            k = key(KeyCode::Tab);
        else if (c == 127)
            k = key(KeyCode::Backspace);
        else if (c >= 0x20 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF))
            k = char_key(static_cast<char32_t>(c));
        else
            return OtherEvent{fmt::format("CSI {}u", params)};
        break;
    }
    default:
        if (const auto letter = letter_key(final)) {
            k = *letter;
            break;
        }
        return OtherEvent{fmt::format("CSI {}{}", params, final)};
    }
    if (parts.size() > 1)
        apply_modifiers(parts[1], k);
    return k;
}

constexpr std::string_view PASTE_END = "\x1b[201~";
// The longest operating system command or paste held while its end is awaited: a terminal that
// never ends one must not take the memory; beyond it, what came is taken as it is.
constexpr std::size_t LONGEST_STRING = 1 << 20;

// The SGR mouse report "CSI < b ; x ; y M" (pressed) or "m" (released).
TerminalEvent decode_sgr_mouse(std::string_view params, char final) {
    const auto n = numbers(params.substr(1));
    if (n.size() != 3 || (final != 'M' && final != 'm'))
        return OtherEvent{"mouse"};
    MouseEvent m;
    const unsigned b = n[0];
    m.press = final == 'M';
    m.motion = (b & 32) != 0;
    m.modifiers = static_cast<std::uint8_t>(((b & 4) ? SHIFT : 0) | ((b & 8) ? ALT : 0) |
                                            ((b & 16) ? CONTROL : 0));
    if (b & 64)
        m.button = (b & 3) == 0   ? MouseEvent::WheelUp
                   : (b & 3) == 1 ? MouseEvent::WheelDown
                                  : MouseEvent::Other;
    else
        m.button = (b & 3) == 0   ? MouseEvent::Left
                   : (b & 3) == 1 ? MouseEvent::Middle
                   : (b & 3) == 2 ? MouseEvent::Right
                                  : MouseEvent::Other;
    m.col = static_cast<std::uint16_t>(std::min<unsigned>(n[1], 0xFFFF));
    m.row = static_cast<std::uint16_t>(std::min<unsigned>(n[2], 0xFFFF));
    return m;
}

// A private CSI sequence ("CSI ? ..."): the terminal's answers and reports, else nothing to act
// on.
TerminalEvent decode_private_csi(std::string_view params, char final) {
    const std::string_view body = params.substr(1);
    TerminalReport r;
    if (final == 'c') { // primary device attributes
        r.kind = TerminalReport::Attributes;
        return r;
    }
    if (final == 'y' && !body.empty() && body.back() == '$') { // a mode's state
        const auto n = numbers(body.substr(0, body.size() - 1));
        if (n.size() == 2) {
            r.kind = TerminalReport::Mode;
            r.number = n[0];
            r.value = n[1];
            return r;
        }
    }
    if (final == 'n') { // the colour scheme now: 997;1 dark, 997;2 light
        const auto n = numbers(body);
        if (n.size() == 2 && n[0] == 997) {
            r.kind = TerminalReport::Scheme;
            r.number = n[1];
            return r;
        }
    }
    return OtherEvent{fmt::format("CSI {}{}", params, final)};
}

// One channel of "rgb:RRRR/GGGG/BBBB" (1 to 4 hex digits each), scaled to 16 bits.
std::optional<std::uint16_t> channel(std::string_view hex) {
    if (hex.empty() || hex.size() > 4)
        return std::nullopt;
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (ec != std::errc{} || p != hex.data() + hex.size())
        return std::nullopt;
    const unsigned max = (1u << (4 * hex.size())) - 1;
    return static_cast<std::uint16_t>(v * 0xFFFFu / max);
}

// An operating system command's text (between "ESC ]" and its end): the background colour's
// answer, or nothing to act on.
TerminalEvent decode_osc(std::string_view text) {
    constexpr std::string_view BACKGROUND = "11;rgb:";
    if (text.substr(0, BACKGROUND.size()) == BACKGROUND) {
        std::string_view rgb = text.substr(BACKGROUND.size());
        const auto a = rgb.find('/');
        const auto b = a == std::string_view::npos ? a : rgb.find('/', a + 1);
        if (b != std::string_view::npos) {
            const auto r = channel(rgb.substr(0, a));
            const auto g = channel(rgb.substr(a + 1, b - a - 1));
            const auto bl = channel(rgb.substr(b + 1));
            if (r && g && bl) {
                TerminalReport rep;
                rep.kind = TerminalReport::Background;
                rep.red = *r;
                rep.green = *g;
                rep.blue = *bl;
                return rep;
            }
        }
    }
    return OtherEvent{"OSC"};
}

// An operating system command that starts at `b` after its two introducing bytes and ends with BEL
// or ST (ESC \): its text, and the bytes it takes. NeedMore while its end has not come.
Step control_string(std::string_view b, std::string_view& text, std::size_t& used) {
    for (std::size_t i = 2; i < b.size(); ++i) {
        if (b[i] == '\a') {
            text = b.substr(2, i - 2);
            used = i + 1;
            return Step::Done;
        }
        if (b[i] == '\x1b') {
            if (i + 1 == b.size())
                return Step::NeedMore;
            if (b[i + 1] == '\\') {
                text = b.substr(2, i - 2);
                used = i + 2;
                return Step::Done;
            }
        }
    }
    if (b.size() > LONGEST_STRING) {
        text = b.substr(2);
        used = b.size();
        return Step::Done;
    }
    return Step::NeedMore;
}

// One event at the start of `b`, which begins with an escape byte. With `cursor_reports`,
// "CSI row ; col R" is the cursor's position (else a function key with modifiers).
Step decode_escape(std::string_view b, TerminalEvent& out, std::size_t& used, bool cursor_reports) {
    if (b.size() < 2)
        return Step::NeedMore;
    const char next = b[1];
    if (next == '[') {
        if (b.size() < 3)
            return Step::NeedMore;
        if (b[2] == 'M') { // old-style mouse report: three bytes follow
            if (b.size() < 6)
                return Step::NeedMore;
            used = 6;
            out = OtherEvent{"mouse"};
            return Step::Done;
        }
        std::size_t i = 2;
        while (i < b.size()) {
            const auto c = static_cast<unsigned char>(b[i]);
            if (c >= 0x40 && c <= 0x7E)
                break;
            if (c < 0x20 || c > 0x3F) { // not a parameter or intermediate byte: broken sequence
                used = i;
                out = OtherEvent{"malformed CSI"};
                return Step::Done;
            }
            ++i;
        }
        if (i == b.size())
            return Step::NeedMore;
        const std::string_view params = b.substr(2, i - 2);
        const char final = b[i];
        used = i + 1;
        if (final == '~' && params == "200") { // bracketed paste: up to its end marker
            const std::size_t start = used;
            auto end = b.find(PASTE_END, start);
            if (end == std::string_view::npos) {
                if (b.size() <= LONGEST_STRING)
                    return Step::NeedMore;
                end = b.size();
            }
            used = std::min(b.size(), end + PASTE_END.size());
            out = PasteEvent{std::string(b.substr(start, end - start))};
            return Step::Done;
        }
        if (!params.empty() && params[0] == '<') {
            out = decode_sgr_mouse(params, final);
            return Step::Done;
        }
        if (!params.empty() && params[0] == '?') {
            out = decode_private_csi(params, final);
            return Step::Done;
        }
        if (!params.empty() && params[0] == '>') {
            out = OtherEvent{fmt::format("CSI {}{}", params, final)};
            return Step::Done;
        }
        if (params.empty() && (final == 'I' || final == 'O')) {
            out = FocusEvent{final == 'I'};
            return Step::Done;
        }
        if (final == 'R' && cursor_reports) { // the cursor's position, as asked for
            const auto n = numbers(params);
            if (n.size() == 2) {
                TerminalReport r;
                r.kind = TerminalReport::Cursor;
                r.number = n[0];
                r.value = n[1];
                out = r;
                return Step::Done;
            }
        }
        out = decode_csi(params, final);
        return Step::Done;
    }
    if (next == ']') {
        // An operating system command (the background colour's answer): read whole, to its end.
        std::string_view text;
        if (control_string(b, text, used) == Step::NeedMore)
            return Step::NeedMore;
        out = decode_osc(text);
        return Step::Done;
    }
    if (next == 'O') {
        if (b.size() < 3)
            return Step::NeedMore;
        used = 3;
        if (const auto k = letter_key(b[2]))
            out = *k;
        else
            out = OtherEvent{"SS3"};
        return Step::Done;
    }
    if (next == '\x1b') {
        used = 1;
        out = key(KeyCode::Esc);
        return Step::Done;
    }
    // Escape then a character: the character with Alt held.
    KeyEvent k;
    std::size_t n = 0;
    if (decode_plain(b.substr(1), k, n) == Step::NeedMore)
        return Step::NeedMore;
    k.modifiers |= ALT;
    used = 1 + n;
    out = k;
    return Step::Done;
}

} // namespace

std::vector<TerminalEvent> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<TerminalEvent> events;
    std::size_t i = 0;
    while (i < pending_.size()) {
        const std::string_view rest = std::string_view(pending_).substr(i);
        std::size_t used = 0;
        if (rest[0] == '\x1b') {
            TerminalEvent e;
            if (decode_escape(rest, e, used, cursor_reports_) == Step::NeedMore)
                break;
            events.push_back(std::move(e));
        } else {
            KeyEvent k;
            if (decode_plain(rest, k, used) == Step::NeedMore)
                break;
            events.emplace_back(k);
        }
        i += used;
    }
    pending_.erase(0, i);
    return events;
}

std::vector<TerminalEvent> KeyDecoder::flush() {
    std::vector<TerminalEvent> events;
    while (!pending_.empty()) {
        if (pending_.size() >= 2 && pending_[0] == '\x1b' && pending_[1] == ']') {
            // An operating system command that did not end (Alt-] would begin like one): none
            // of it is a key; in particular its escape byte is not the Escape key.
            events.emplace_back(OtherEvent{"unfinished OSC"});
            pending_.clear();
        } else if (pending_[0] == '\x1b') {
            // Nothing more is coming: the escape byte was the Escape key itself.
            events.emplace_back(key(KeyCode::Esc));
            pending_.erase(0, 1);
        } else {
            events.emplace_back(key(KeyCode::Unknown)); // a truncated character
            pending_.erase(0, 1);
        }
        auto more = feed({});
        events.insert(events.end(), more.begin(), more.end());
    }
    return events;
}

} // namespace vantorel::tui
