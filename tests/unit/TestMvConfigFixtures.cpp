// Configuration files written by an earlier version load and save byte for byte the same: the
// description of the settings may move, the stored format may not.
#include "app/MvApplication.h"

#include "MvTestUtil.h"
#include "base/MvText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mv {
namespace {

namespace fs = std::filesystem;

// The seed the fixtures were saved with (see tests/fixtures/config/README.md).
constexpr uint32_t FixturePaddingSeed = 20261217;

class MvConfigFixturesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MvConfigFixturesTest, LoadsAndSavesByteForByte) {
    const std::string fixture = std::string(MV_TEST_FIXTURES) + "/config/" + GetParam();
    const std::string original = test::ReadFileBytes(fixture);
    ASSERT_FALSE(original.empty()) << fixture;

    test::TempDir dir{"mvfixture"};
    test::ScopedChdir cwd{dir.Path()};
    const std::string cfg = dir / "MervaneMS.cfg";
    test::WriteFileBytes(cfg, original);
    {
        TMvApplication app(false, dir.Folder());
        ASSERT_EQ(app.LoadConfig(), TMvConfigLoad::Loaded);
        SeedStringPadding(FixturePaddingSeed);
        ASSERT_TRUE(app.SaveConfig());
    }
    const std::string saved = test::ReadFileBytes(cfg);
    ASSERT_EQ(saved.size(), original.size()) << GetParam();
    for (size_t i = 0; i < saved.size(); ++i)
        ASSERT_EQ(saved[i], original[i]) << GetParam() << ": first difference at byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MvConfigFixturesTest,
                         ::testing::Values("defaults.cfg", "changed.cfg", "lists.cfg", "dialup.cfg"),
                         [](const auto& info) { return fs::path(info.param).stem().string(); });

} // namespace
} // namespace mv
