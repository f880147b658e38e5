/*
 * Gives has_gpu folders of plain files and links in place of real device nodes, so the answers do
 * not depend on the machine's own hardware. Each test starts with an empty folder, named after the
 * process and the test so that parallel runs do not meet.
 */
#include "gui/shell/gpu.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrel::gui {
namespace {

namespace fs = std::filesystem;

class Gpu : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kavrel-gpu-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run that was killed may have left a folder of the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void make(const std::string& name) const { std::ofstream(dir_ / name).put('\0'); }

    fs::path dir_;
};

TEST_F(Gpu, ARenderNodeIsAGpu) {
    make("card0");
    make("renderD128");
    EXPECT_TRUE(has_gpu(dir_));
}

TEST_F(Gpu, NoRenderNodeIsNone) {
    EXPECT_FALSE(has_gpu(dir_)) << "empty folder";
    make("card0");
    make("by-path");
    EXPECT_FALSE(has_gpu(dir_)) << "display nodes only";
    EXPECT_FALSE(has_gpu(dir_ / "missing")) << "no folder";
}

TEST_F(Gpu, ARenderNodeThatLeadsNowhereIsNone) {
    // The name is right but the target is missing, so a match on names alone would fail here.
    fs::create_symlink(dir_ / "gone", dir_ / "renderD128");
    EXPECT_FALSE(has_gpu(dir_));
}

}  // namespace
}  // namespace kavrel::gui
