// Where a code page file named without a directory is found: the current
// directory before the program's own and the installed data directory, and
// a failure that names all three.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/codepage_search.h"

namespace fs = std::filesystem;

namespace {

// Runs the test in a fresh current directory and goes back afterwards.
class codepage_search_test : public testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        directory_ = fs::temp_directory_path() / ("valtro_search_" + std::to_string(getpid()) + "_" +
                                                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(directory_);
        fs::current_path(directory_);
        codepage_data = {};
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(directory_);
    }

    static fs::path program_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

    fs::path previous_;
    fs::path directory_;
};

TEST_F(codepage_search_test, the_current_directory_comes_first_then_the_program_then_its_data) {
    const std::vector<std::string> expected = {
        directory_.string(), program_directory().string(),
        (program_directory().parent_path() / "share" / "valtro").string()};
    EXPECT_EQ(codepage_search_directories(), expected);

    // Started from its own directory, that directory is looked in once.
    fs::current_path(program_directory());
    const std::vector<std::string> from_program = codepage_search_directories();
    ASSERT_EQ(from_program.size(), 2u);
    EXPECT_EQ(from_program[0], program_directory().string());
}

TEST_F(codepage_search_test, a_file_in_the_current_directory_is_the_one_loaded) {
    codepage_file bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    std::ofstream(directory_ / "koi_866.cdp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(load_codepage_file(CODEPAGE_KOI8, "koi_866.cdp"));
    EXPECT_EQ(codepage_data[CODEPAGE_KOI8], bytes);
}

TEST_F(codepage_search_test, a_missing_bare_name_reports_every_place_looked_in) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_codepage_file(CODEPAGE_USER, "none_866.cdp"));
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Codepage file none_866.cdp not loaded (looked in " + directory_.string() + ", " +
                           program_directory().string() + ", " +
                           (program_directory().parent_path() / "share" / "valtro").string() + ")\n");
    EXPECT_EQ(codepage_data[CODEPAGE_USER], codepage_file{});
}

}  // namespace
