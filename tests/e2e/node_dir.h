// A private directory per whole-process test: node files are written into it,
// and its tmp/ is the child's TMPDIR, so a test sees exactly the temporary files
// its nodes leave. Removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vorn::e2e {

class NodeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "tmp");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Files in the private temporary directory given to the child as TMPDIR.
  std::vector<std::filesystem::path> temp_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp")) out.push_back(e.path());
    return out;
  }
  std::map<std::string, std::string> env_with_tmp() const {
    return {{"TMPDIR", (dir_ / "tmp").string()}, {"NO_COLOR", "1"}};
  }

  std::filesystem::path dir_;
};

}  // namespace vorn::e2e
