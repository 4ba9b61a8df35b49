#pragma once
// A fake file-system root in a temporary directory, for the readers of
// /proc and /sys that take their root as an argument.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace talomer::test_support {

class FakeRoot : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/talomer-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void put(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Starts the root again with only the process's group files and `files`
  // ("path below the root", text).
  void lay_out(const std::string& cgroup, const std::string& mountinfo,
               const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::remove_all(root_);
    put("proc/self/cgroup", cgroup);
    put("proc/self/mountinfo", mountinfo);
    for (const auto& [path, text] : files) put(path, text);
  }

  std::filesystem::path root_;
};

}  // namespace talomer::test_support
