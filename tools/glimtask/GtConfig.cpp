/*
 * Turns the text of Glimtask.ini into key=value lines, and those lines into what the program acts
 * on: a two-level menu plan, action references and values, and desktop entries for autostart.
 * FromText splits the text once, and Value looks keys up without regard to ASCII case. PlanMenu
 * walks the lines in file order, so a submenu item finds its parent only when the parent's
 * top-level line came earlier. The remaining helpers stand alone and work on plain strings.
 */
#include "GtConfig.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace glimtask {

namespace {

// Folds only A to Z; every other byte, including each byte of a UTF-8 sequence, is returned as it
// is.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Tries every start position in turn and compares with SameKey, so it returns the first match: in
// "Item item" it finds 0.
size_t FindNoCase(std::string_view text, std::string_view what) {
    if (what.size() > text.size())
        return std::string_view::npos;
    for (size_t at = 0; at + what.size() <= text.size(); ++at) {
        if (SameKey(text.substr(at, what.size()), what))
            return at;
    }
    return std::string_view::npos;
}

} // namespace

// Compares byte by byte after ASCII folding, so "Item0.1" matches "item0.1", but non-ASCII letters
// must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

TGtIniLines TGtIniLines::FromText(std::string_view text) {
    TGtIniLines ini;
    size_t from = 0;
    // Each pass takes one line. A final line feed ends the loop without adding an empty line, and
    // empty text gives no lines at all.
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        TLine parsed;
        // Only the first "=" splits the line, so "a=b=c" has the key "a" and the value "b=c".
        if (const size_t eq = line.find('='); eq != std::string_view::npos) {
            parsed.Key = line.substr(0, eq);
            parsed.Value = line.substr(eq + 1);
            parsed.HasValue = true;
        } else {
            parsed.Key = line;
        }
        ini.FLines.push_back(std::move(parsed));
        from = end + 1;
    }
    return ini;
}

std::string TGtIniLines::Value(std::string_view key) const {
    for (const auto& line : FLines) {
        if (line.HasValue && SameKey(line.Key, key))
            return line.Value;
    }
    return {};
}

// At most nine digits keep the value inside int: 999999999 fits, while ten digits could overflow.
std::optional<int> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

namespace {

// Accepts only 1 to MaxAction: "07" gives 7, while "0" and "100" are refused.
std::optional<int> ActionNumber(std::string_view text) {
    const auto number = ParseDecimal(text);
    if (!number || *number < 1 || *number > MaxAction)
        return std::nullopt;
    return number;
}

} // namespace

TGtReference ParseReference(std::string_view value) {
    if (value == "menu")
        return {TGtRefKind::Menu, 0};
    if (value.find("action") == std::string_view::npos)
        return {};
    // The number is taken after the first six characters, whatever position "action" was found at.
    // "action12" gives 12, and "action" alone leaves an empty number, which makes the reference
    // Invalid.
    const auto number = ActionNumber(value.substr(6));
    if (!number)
        return {TGtRefKind::Invalid, 0};
    return {TGtRefKind::Action, *number};
}

bool IsItemKey(std::string_view key) {
    return FindNoCase(key, "item") != std::string_view::npos;
}

std::optional<TGtItemKey> ParseItemKey(std::string_view key, std::string& whyNot) {
    const size_t item = FindNoCase(key, "item");
    // When the key holds no "item", rest is empty and the missing-dot reason is given.
    const std::string_view rest = item == std::string_view::npos ? std::string_view() : key.substr(item + 4);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
        whyNot = "no \".\" between the submenu and the action number";
        return std::nullopt;
    }
    const auto number = ActionNumber(rest.substr(dot + 1));
    if (!number) {
        whyNot = "the action number is not a decimal number from 1 to 99";
        return std::nullopt;
    }
    // For "item2.15", rest is "2.15", so Parent is "2" and Action is 15. Parent stays text because
    // it names the item0 line that PlanMenu looks up.
    return TGtItemKey{std::string(rest.substr(0, dot)), *number};
}

std::string FoldCaption(std::string_view caption) {
    std::string folded;
    folded.reserve(caption.size());
    for (size_t i = 0; i < caption.size(); ++i) {
        const auto c = static_cast<unsigned char>(caption[i]);
        if (c == '&')
            continue;
        // A lead byte 0xD0 or 0xD1 with a byte after it forms one two-byte code. For the bytes D0
        // 94 the code is (0x10 << 6) | 0x14 = 0x414; it is lowered to 0x434 and written back as D0
        // B4.
        if (i + 1 < caption.size() && (c == 0xD0 || c == 0xD1)) {
            // Cyrillic capitals: U+0400..U+040F -> U+0450..U+045F, U+0410..U+042F -> U+0430..U+044F.
            const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(caption[i + 1]) & 0x3Fu);
            unsigned lower = code;
            if (code >= 0x400 && code <= 0x40F)
                lower = code + 0x50;
            else if (code >= 0x410 && code <= 0x42F)
                lower = code + 0x20;
            folded.push_back(static_cast<char>(0xC0 | (lower >> 6)));
            folded.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
            ++i;
            continue;
        }
        folded.push_back(LowerAscii(static_cast<char>(c)));
    }
    return folded;
}

TGtMenuPlan PlanMenu(const TGtIniLines& ini) {
    TGtMenuPlan plan;
    for (const auto& line : ini.Lines()) {
        if (!line.HasValue || !IsItemKey(line.Key))
            continue;
        std::string whyNot;
        const auto key = ParseItemKey(line.Key, whyNot);
        if (!key) {
            plan.Warnings.push_back("skipped " + line.Key + "=" + line.Value + ": " + whyNot);
            continue;
        }
        TGtMenuEntry entry{line.Value, key->Action, -1, false};
        // A submenu item names its parent through P. The caption on the item0.P line, folded, is
        // compared with the folded captions of the top-level entries already planned, and the
        // first match becomes Parent.
        if (key->Parent != "0") {
            // Value gives an empty caption when there is no item0.P line, so such an item can
            // match only a top-level entry whose folded caption is empty.
            const std::string wanted = FoldCaption(ini.Value("item0." + key->Parent));
            int found = -1;
            for (int i = 0; i < static_cast<int>(plan.Entries.size()) && found < 0; ++i) {
                if (plan.Entries[i].Parent < 0 && FoldCaption(plan.Entries[i].Caption) == wanted)
                    found = i;
            }
            if (found < 0) {
                plan.Warnings.push_back("skipped " + line.Key + "=" + line.Value +
                                        ": no top-level item item0." + key->Parent + " on an earlier line");
                continue;
            }
            entry.Parent = found;
            plan.Entries[found].HasChildren = true;
        }
        plan.Entries.push_back(std::move(entry));
    }
    return plan;
}

namespace {

// Splits at the first blank only; with no blank, the second part is empty.
std::pair<std::string, std::string> SplitAtBlank(std::string_view value) {
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos)
        return {std::string(value), {}};
    return {std::string(value.substr(0, blank)), std::string(value.substr(blank + 1))};
}

} // namespace

TGtAction SplitAction(std::string_view value) {
    TGtAction action;
    auto [verb, rest] = SplitAtBlank(value);
    // A leading on or off is removed and the rest split again: "on show /bin/app -x" gives On, the
    // verb "show" and the command line "/bin/app -x".
    if (verb == "on" || verb == "off") {
        action.Switch = verb == "on" ? TGtSwitch::On : TGtSwitch::Off;
        std::tie(verb, rest) = SplitAtBlank(rest);
    }
    action.Verb = std::move(verb);
    action.CommandLine = std::move(rest);
    return action;
}

// The match is exact and case-sensitive, so any other word, "Show" included, is Unknown.
TGtVerb VerbOf(std::string_view verb) {
    if (verb == "show")
        return TGtVerb::Show;
    if (verb == "hide")
        return TGtVerb::Hide;
    if (verb == "minimize")
        return TGtVerb::Minimize;
    if (verb == "maximize")
        return TGtVerb::Maximize;
    if (verb == "exit")
        return TGtVerb::Exit;
    return TGtVerb::Unknown;
}

std::string CommandFolder(std::string_view commandLine) {
    // Either separator counts, and backslashes in the kept part become slashes: "C:\Tools\app.exe"
    // gives "C:/Tools".
    const size_t last = commandLine.find_last_of("/\\");
    if (last == std::string_view::npos)
        return {};
    std::string folder(commandLine.substr(0, last));
    for (char& c : folder) {
        if (c == '\\')
            c = '/';
    }
    return folder;
}

std::string ClipHint(std::string_view hint, size_t limit) {
    // count holds the number of characters begun so far, and the start of character limit + 1 cuts
    // the text just before it. With limit 2, "ab" followed by a two-byte letter keeps "ab"; a hint
    // of limit characters or fewer is returned whole.
    size_t count = 0;
    for (size_t i = 0; i < hint.size(); ++i) {
        // A byte that does not continue a UTF-8 sequence starts a character.
        if ((static_cast<unsigned char>(hint[i]) & 0xC0) != 0x80 && count++ == limit)
            return std::string(hint.substr(0, i));
    }
    return std::string(hint);
}

std::string AutostartFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An XDG_CONFIG_HOME that is relative or empty is ignored. When HOME is unset as well, the
    // result is "/.config/autostart".
    if (config != nullptr && *config == '/')
        return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

namespace {

// A desktop entry's Exec word: in double quotes with ", `, $ and \ escaped, then the backslashes
// doubled once more as the file's string syntax asks; "%" is a field code unless doubled.
std::string ExecWord(std::string_view word) {
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    quoted += '"';
    // Doubles every backslash of the quoted word: a"b becomes "a\"b" and then "a\\"b", and 50%
    // becomes "50%%".
    std::string escaped;
    for (const char c : quoted) {
        escaped += c;
        if (c == '\\')
            escaped += '\\';
    }
    return escaped;
}

std::string EntryString(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

std::string DesktopEntry(const std::string& target, const std::string& arguments) {
    const std::filesystem::path path(target);
    // Name is the target's file name and Path is its folder, both escaped. The arguments follow
    // the quoted target after one blank, exactly as given.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           EntryString(path.filename().string()) + "\n" + "Exec=" + ExecWord(target) +
           (arguments.empty() ? "" : " " + arguments) + "\n" +
           "Path=" + EntryString(path.parent_path().string()) + "\n" + "Terminal=false\n";
}

std::string CreateShotCut(const std::string& target, const std::string& linkPath,
                          const std::string& arguments) {
    std::error_code error;
    std::string file = linkPath + ".desktop";
    // Tries linkPath.desktop, then linkPath(1).desktop and upward while the name exists. An error
    // from exists counts as a free name, and the numbered tries end at 999.
    for (int n = 1; std::filesystem::exists(file, error) && n < 1000; ++n)
        file = linkPath + "(" + std::to_string(n) + ").desktop";
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << DesktopEntry(target, arguments);
    out.close();
    // The stream's state after close reflects the open, the write and the close, so a failure at
    // any of these steps returns an empty string.
    return out ? file : std::string();
}

} // namespace glimtask
