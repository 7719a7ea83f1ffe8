// Glimtask's file rules: reading the lines, references, item keys, the menu plan, action values,
// hints and the autostart entry.
#include "GtConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace glimtask;

namespace {

// One reading rule: the file text, the key looked up and the value expected. An empty Expected
// covers both a key that is never found, as with "[section]", and a value that is empty.
struct TValueCase {
    const char* Text;
    const char* Key;
    const char* Expected;
};

TEST(GlimtaskIni, ReadingRules) {
    const TValueCase cases[] = {
        {"Action1=show a\n", "action1", "show a"},              // keys without regard to case
        {"action1=show a\n", "ACTION1", "show a"},              //
        {"leftone=menu\nLEFTONE=action2\n", "leftone", "menu"}, // the first line with a key wins
        {"key =v\n", "key", ""},                                // blanks belong to the key...
        {"key =v\n", "key ", "v"},                              //
        {"key= v \n", "key", " v "},                            // ...and to the value
        {"cmd=show app --a=b\n", "cmd", "show app --a=b"},      // "=" in a value
        {"[section]\nx=1\n", "[section]", ""},                  // no "=": found by no key
        {"truehint=Up\r\nx=2\r\n", "truehint", "Up"},           // CR LF line ends
        {"last=no line feed", "last", "no line feed"},          //
        {"empty=\nempty=later\n", "empty", ""},                 // an empty first value still wins
        {"trueicon=A.png\n", "TrueIcon", "A.png"},              // values keep their case
    };
    // The failure message names both the text and the key, because several cases share one text.
    for (const auto& c : cases) {
        EXPECT_EQ(TGtIniLines::FromText(c.Text).Value(c.Key), c.Expected) << c.Text << " [" << c.Key << "]";
    }
}

// Kind is Action only for "action" followed by a plain number from 1 to 99. Other values
// containing "action" are Invalid, the rest are Nothing, and Action stays 0 unless the Kind is
// Action. Example: "action07" reads as 7, while "action100" is out of range and Invalid.
TEST(GlimtaskIni, References) {
    struct TCase {
        const char* Value;
        TGtRefKind Kind;
        int Action;
    } const cases[] = {
        {"menu", TGtRefKind::Menu, 0},
        {"Menu", TGtRefKind::Nothing, 0},  // values are compared with case
        {"menu ", TGtRefKind::Nothing, 0}, // and not trimmed
        {"", TGtRefKind::Nothing, 0},
        {"open", TGtRefKind::Nothing, 0},
        {"action1", TGtRefKind::Action, 1},
        {"action99", TGtRefKind::Action, 99},
        {"action07", TGtRefKind::Action, 7}, // the number after the first six characters
        {"action0", TGtRefKind::Invalid, 0},
        {"action100", TGtRefKind::Invalid, 0},
        {"action", TGtRefKind::Invalid, 0},
        {"actionx", TGtRefKind::Invalid, 0},
        {"action 1", TGtRefKind::Invalid, 0},
        {"action1 ", TGtRefKind::Invalid, 0},
        {"action-1", TGtRefKind::Invalid, 0},
        {"xaction1", TGtRefKind::Invalid, 0}, // contains "action"; "n1" is no number
        {"Action1", TGtRefKind::Nothing, 0},
    };
    for (const auto& c : cases) {
        const auto reference = ParseReference(c.Value);
        EXPECT_EQ(reference.Kind, c.Kind) << c.Value;
        EXPECT_EQ(reference.Action, c.Action) << c.Value;
    }
}

// Keys take the form item<parent>.<action>, with "item" in any case, the parent kept as text and
// the action a number from 1 to 99.
TEST(GlimtaskIni, ItemKeys) {
    struct TCase {
        const char* Key;
        bool Valid;
        const char* Parent;
        int Action;
    } const cases[] = {
        {"item0.3", true, "0", 3},  {"ITEM2.7", true, "2", 7},   {"item0.99", true, "0", 99},
        {"item0.0", false, "", 0},  {"item0.100", false, "", 0}, {"item0.x", false, "", 0},
        {"item0.", false, "", 0},   {"item03", false, "", 0},    {"item0.3 ", false, "", 0},
        {"item0.-3", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string whyNot;
        const auto key = ParseItemKey(c.Key, whyNot);
        // ASSERT stops at the first mismatch in validity, so key-> is reached only when a key was
        // parsed. A rejected key must come with a reason in whyNot.
        ASSERT_EQ(key.has_value(), c.Valid) << c.Key;
        if (key) {
            EXPECT_EQ(key->Parent, c.Parent) << c.Key;
            EXPECT_EQ(key->Action, c.Action) << c.Key;
        } else {
            EXPECT_FALSE(whyNot.empty()) << c.Key;
        }
    }
    EXPECT_TRUE(IsItemKey("Item0.1"));
    EXPECT_FALSE(IsItemKey("action1"));
}

// Renders a plan as one token per entry, "parent>caption:action", with "+" after an entry that has
// children and a blank after every token; a negative Parent marks a top-level entry. Example: the
// first case below gives "Open:1 Tools:2+ Tools>Notes:3 ".
std::string Describe(const TGtMenuPlan& plan) {
    std::ostringstream out;
    for (const auto& entry : plan.Entries)
        out << (entry.Parent < 0 ? "" : plan.Entries[entry.Parent].Caption + ">") << entry.Caption << ":"
            << entry.Action << (entry.HasChildren ? "+" : "") << " ";
    return out.str();
}

// In the T&ools case, parent 2 names the line item0.2=tools, whose caption matches "T&ools" once
// "&" and case are dropped, so Notes goes under that earlier item with action 4. The four bad keys
// in the warnings case (item0.0, item0.100, item0.x and item0) each cost one warning.
TEST(GlimtaskMenu, PlanFollowsTheLines) {
    struct TCase {
        const char* Text;
        const char* Expected;
        size_t Warnings;
    } const cases[] = {
        // The example: Open, and Tools with the submenu item Notes.
        {"item0.1=Open\nitem0.2=Tools\nitem2.3=Notes\naction1=show notepad\n",
         "Open:1 Tools:2+ Tools>Notes:3 ", 0},
        // The submenu's top-level item found by caption without regard to case and "&".
        {"item0.2=&Tools\nITEM0.2=x\nitem2.3=Notes\n", "&Tools:2+ x:2 &Tools>Notes:3 ", 0},
        {"item0.4=T&ools\nitem0.2=tools\nitem2.3=Notes\n", "T&ools:4+ tools:2 T&ools>Notes:3 ", 0},
        {"item0.1=&Сервис\nitem0.2=сервис\nitem2.3=Почта\n", "&Сервис:1+ сервис:2 &Сервис>Почта:3 ", 0},
        // The top-level item must stand on an earlier line.
        {"item2.3=Notes\nitem0.2=Tools\n", "Tools:2 ", 1},
        {"item5.3=Notes\n", "", 1},
        // Separators, repeated keys, order of lines.
        {"item0.9=B\nitem0.99=-\nitem0.99=-\nitem0.1=A\n", "B:9 -:99 -:99 A:1 ", 0},
        // Numbers that are no action number are skipped with a warning.
        {"item0.0=Zero\nitem0.100=Big\nitem0.x=X\nitem0=None\nitem0.5=Five\n", "Five:5 ", 4},
        // Only lines with "=" whose key contains "item".
        {"item0.1\nx=item0.1\n", "", 0},
    };
    for (const auto& c : cases) {
        const auto plan = PlanMenu(TGtIniLines::FromText(c.Text));
        EXPECT_EQ(Describe(plan), c.Expected) << c.Text;
        EXPECT_EQ(plan.Warnings.size(), c.Warnings) << c.Text;
    }
}

// A leading "on" or "off", matched exactly, becomes the switch. The rest is then cut at its first
// blank into verb and command line, so a leading blank gives an empty verb. VerbOf accepts only
// the exact lower-case verbs.
TEST(GlimtaskAction, VerbAndCommandLine) {
    struct TCase {
        const char* Value;
        TGtSwitch Switch;
        const char* Verb;
        const char* CommandLine;
    } const cases[] = {
        {"show notepad", TGtSwitch::None, "show", "notepad"},
        {"maximize /opt/my app/run -x", TGtSwitch::None, "maximize", "/opt/my app/run -x"},
        {"exit", TGtSwitch::None, "exit", ""},
        {"on hide C:\\Svc\\start.bat", TGtSwitch::On, "hide", "C:\\Svc\\start.bat"},
        {"off minimize tool a b", TGtSwitch::Off, "minimize", "tool a b"},
        {"on", TGtSwitch::On, "", ""},
        {"off exit", TGtSwitch::Off, "exit", ""},
        {"On show x", TGtSwitch::None, "On", "show x"}, // compared exactly
        {"show  x", TGtSwitch::None, "show", " x"},     // only the first blank separates
        {" show x", TGtSwitch::None, "", "show x"},
    };
    for (const auto& c : cases) {
        const auto action = SplitAction(c.Value);
        EXPECT_EQ(action.Switch, c.Switch) << c.Value;
        EXPECT_EQ(action.Verb, c.Verb) << c.Value;
        EXPECT_EQ(action.CommandLine, c.CommandLine) << c.Value;
    }
    EXPECT_EQ(VerbOf("show"), TGtVerb::Show);
    EXPECT_EQ(VerbOf("hide"), TGtVerb::Hide);
    EXPECT_EQ(VerbOf("minimize"), TGtVerb::Minimize);
    EXPECT_EQ(VerbOf("maximize"), TGtVerb::Maximize);
    EXPECT_EQ(VerbOf("exit"), TGtVerb::Exit);
    EXPECT_EQ(VerbOf("Show"), TGtVerb::Unknown);
}

// The folder is the command line up to its last slash, with backslashes turned into slashes, so a
// slash inside the arguments counts too. With no slash, or only the root's, the result is empty.
TEST(GlimtaskAction, CommandFolder) {
    EXPECT_EQ(CommandFolder("C:\\Svc\\start.bat"), "C:/Svc");
    EXPECT_EQ(CommandFolder("/opt/tools/run --out /tmp/x"), "/opt/tools/run --out /tmp");
    EXPECT_EQ(CommandFolder("/opt/tools/run"), "/opt/tools");
    EXPECT_EQ(CommandFolder("notepad"), "");
    EXPECT_EQ(CommandFolder("/run"), "");
}

// The limit counts characters, not bytes: 100 two-byte "ж" clip to 63 characters (126 bytes),
// while ASCII clips to 63 bytes.
TEST(GlimtaskHint, CutTo63Characters) {
    const std::string hundred(100, 'h');
    EXPECT_EQ(ClipHint(hundred), std::string(63, 'h'));
    EXPECT_EQ(ClipHint(std::string(63, 'x')), std::string(63, 'x'));
    EXPECT_EQ(ClipHint(""), "");
    std::string cyrillic;
    for (int i = 0; i < 100; ++i)
        cyrillic += "ж";
    const std::string clipped = ClipHint(cyrillic);
    EXPECT_EQ(clipped.size(), 63u * 2); // whole characters, never half of one
    EXPECT_EQ(ClipHint("Связь есть"), "Связь есть");
}

// Each test gets a fresh folder from mkdtemp, removed with all its contents in TearDown. If
// mkdtemp fails, the ASSERT ends SetUp and the test body is skipped.
class GlimtaskShortcut : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/glimtask-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FFolder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(FFolder); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string FFolder;
};

// The autostart folder does not exist yet in the fresh folder, so the call must create it. Exec
// quotes the path with its blank and keeps the switch outside the quotes, and Path is the tool's
// own folder.
TEST_F(GlimtaskShortcut, EntryRunsTheToolWithItsSwitchInItsFolder) {
    const std::string link = FFolder + "/autostart/Glimtask";
    const std::string written = CreateShotCut("/opt/glim task/Glimtask", link, "-startup");
    EXPECT_EQ(written, link + ".desktop");
    const std::string text = Read(written);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/glim task/Glimtask\" -startup\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPath=/opt/glim task\n"), std::string::npos) << text;

    // An existing file is never overwritten: the next free name is used.
    EXPECT_EQ(CreateShotCut("/opt/x/Glimtask", link, "-startup"), link + "(1).desktop");
    EXPECT_EQ(CreateShotCut("/opt/x/Glimtask", link, "-startup"), link + "(2).desktop");
    // The first file keeps its text after the two later calls.
    EXPECT_EQ(Read(written), text);
}

TEST_F(GlimtaskShortcut, ExecQuotesWhatTheDesktopWouldExpand) {
    const std::string text = DesktopEntry("/opt/a\"b$c`d\\e%f/Glimtask", "-startup");
    EXPECT_NE(text.find("Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/Glimtask\" -startup\n"),
              std::string::npos)
        << text;
}

// Both variables are saved first and put back at the end, because setenv changes them for the
// whole test process.
TEST_F(GlimtaskShortcut, AutostartFolderFollowsXdgConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = saved != nullptr ? saved : "";
    const char* savedHome = std::getenv("HOME");
    const std::string keepHome = savedHome != nullptr ? savedHome : "";
    ::setenv("XDG_CONFIG_HOME", FFolder.c_str(), 1);
    EXPECT_EQ(AutostartFolder(), FFolder + "/autostart");
    ::setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored, as XDG asks
    ::setenv("HOME", "/home/u", 1);
    // With the relative value ignored, the folder comes from HOME plus .config/autostart.
    EXPECT_EQ(AutostartFolder(), "/home/u/.config/autostart");
    if (saved != nullptr)
        ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (savedHome != nullptr)
        ::setenv("HOME", keepHome.c_str(), 1);
}

} // namespace
