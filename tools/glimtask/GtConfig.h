// Glimtask's configuration as plain text: reading Glimtask.ini, the menu it describes, action values
// and references, hints and autostart entries. No Qt here, so every rule can be tested in a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimtask {

// The file as a list of "key=value" lines. Keys are found without regard to (ASCII) case, the first
// line with a key wins, and nothing is trimmed: blanks around "=" belong to the key or the value.
// A line without "=" (a section header, a comment) is kept but no key finds it. A CR before the line
// feed is part of the line end, so a file edited on Windows reads the same.
class TGtIniLines {
public:
    struct TLine {
        std::string Key;
        std::string Value;
        bool HasValue = false;
    };

    static TGtIniLines FromText(std::string_view text);

    const std::vector<TLine>& Lines() const { return FLines; }
    // The value of the first line whose key matches; empty when there is none.
    std::string Value(std::string_view key) const;

private:
    std::vector<TLine> FLines;
};

bool SameKey(std::string_view a, std::string_view b);

// Decimal digits only (no sign, no blanks), at most 9 of them.
std::optional<int> ParseDecimal(std::string_view text);

constexpr int MaxAction = 99;

// What a click key, onstartup or onload names: "menu" (exactly), an action ("action" somewhere in the
// value, the number after its first six characters), or nothing. An action reference whose number is
// not a decimal 1 to 99 is Invalid: the caller warns once and does nothing with it.
enum class TGtRefKind { Nothing, Menu, Action, Invalid };
struct TGtReference {
    TGtRefKind Kind = TGtRefKind::Nothing;
    int Action = 0;
};
TGtReference ParseReference(std::string_view value);

// "itemP.N": the submenu P ("0" is the top level) and the action number N.
struct TGtItemKey {
    std::string Parent;
    int Action = 0;
};
bool IsItemKey(std::string_view key);
// Empty, with the reason in whyNot, when N is not a decimal 1 to 99 or there is no ".".
std::optional<TGtItemKey> ParseItemKey(std::string_view key, std::string& whyNot);

// The menu in the order of the file's lines. Parent is -1 for a top-level entry, else the index of
// the top-level entry whose submenu holds it. A caption of "-" is a separator.
struct TGtMenuEntry {
    std::string Caption;
    int Action = 0;
    int Parent = -1;
    bool HasChildren = false;
};
struct TGtMenuPlan {
    std::vector<TGtMenuEntry> Entries;
    std::vector<std::string> Warnings;
};
TGtMenuPlan PlanMenu(const TGtIniLines& ini);

// A caption for matching: without "&" marks, letters folded (ASCII and Cyrillic).
std::string FoldCaption(std::string_view caption);

// An action value: [on|off, a blank,] verb [, a blank, command line].
enum class TGtSwitch { None, On, Off };
enum class TGtVerb { Show, Hide, Minimize, Maximize, Exit, Unknown };
struct TGtAction {
    TGtSwitch Switch = TGtSwitch::None;
    std::string Verb;
    std::string CommandLine;
};
TGtAction SplitAction(std::string_view value);
TGtVerb VerbOf(std::string_view verb);

// The folder part of a command line: everything before its last "/" ("\" counts as "/"), empty when
// there is none.
std::string CommandFolder(std::string_view commandLine);

// The first `limit` characters (UTF-8 code points) of a hint.
constexpr size_t MaxHint = 63;
std::string ClipHint(std::string_view hint, size_t limit = MaxHint);

// The autostart folder of the desktop session: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::string AutostartFolder();

// The XDG desktop entry that starts target with the arguments in the target's folder.
std::string DesktopEntry(const std::string& target, const std::string& arguments);

// Writes the entry to linkPath + ".desktop", or to the first free linkPath + "(n).desktop" when that
// exists. Returns the file written, or empty when it could not be written.
std::string CreateShotCut(const std::string& target, const std::string& linkPath,
                          const std::string& arguments);

} // namespace glimtask
