// The window's INI file written back: whatever a person wrote by hand reads the same after any
// number of saves (the reader is plain C++, so it is tested here without Qt).
#include "gui/MvIniFile.h"

#include "MvTestUtil.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace mv {
namespace {

struct TSaveCase {
    const char* Name;
    std::string Text;
    const char* Section;
    const char* Key;
    const char* Value; // as read before and after the saves; "" for absent
};

void PrintTo(const TSaveCase& c, std::ostream* os) {
    *os << c.Name;
}

class MvIniFileSaves : public ::testing::TestWithParam<TSaveCase> {};

TEST_P(MvIniFileSaves, ReadTheSameAfterTwoSaves) {
    const TSaveCase& c = GetParam();
    test::TempDir dir("mvini");
    const std::string path = dir / "MervaneMS.ini";
    test::WriteFileBytes(path, c.Text);
    EXPECT_EQ(TMvIniFile(path).ReadString(c.Section, c.Key, ""), c.Value);
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE(save);
        TMvIniFile ini(path);
        int error = 0;
        ASSERT_TRUE(ini.UpdateFile(error)) << error;
        TMvIniFile again(path);
        EXPECT_EQ(again.ReadString(c.Section, c.Key, ""), c.Value);
        EXPECT_EQ(again.Text(), ini.Text());
    }
}

INSTANTIATE_TEST_SUITE_P(
    HandEdits, MvIniFileSaves,
    ::testing::Values(
        // Lines under "[]" belong to no section; a save must not hand them to the one before.
        TSaveCase{"EmptySectionName", "[Window]\nLeft=1\n[]\nTop=5\n", "Window", "Top", ""},
        TSaveCase{"BlankSectionName", "[Window]\n[ ]\nLeft=7\n", "Window", "Left", ""},
        // Two byte order marks: the second is part of the first key and stays so.
        TSaveCase{"DoubleByteOrderMark", "\xEF\xBB\xBF\xEF\xBB\xBFkey=1\n[Window]\nLeft=2\n", "", "key", ""},
        // A first key behind a blank that begins like a mark is written at the start of the file.
        TSaveCase{"KeyLikeByteOrderMark", " \xEF\xBB\xBF key=1\n[Window]\nLeft=4\n", "Window", "Left", "4"},
        TSaveCase{"ByteOrderMark", "\xEF\xBB\xBF[Window]\nLeft=3\n", "Window", "Left", "3"}),
    [](const ::testing::TestParamInfo<TSaveCase>& info) { return std::string(info.param.Name); });

// A section read from the file that a key is added to gets no extra header or blank line.
TEST(MvIniFileSaves, NewSectionAfterByteOrderMarkStartsTheFile) {
    test::TempDir dir("mvini");
    const std::string path = dir / "MervaneMS.ini";
    test::WriteFileBytes(path, "\xEF\xBB\xBF");
    TMvIniFile ini(path);
    ini.WriteInteger("Log", "Lines", 5);
    EXPECT_EQ(ini.Text(), "\xEF\xBB\xBF[Log]\nLines=5\n");
}

} // namespace
} // namespace mv
