#pragma once
// The exact bytes the service answers with, kept once in tests/golden/ and
// compared by every suite (unit, end-to-end, Python and Node clients). The
// folder reaches a test program through TALOMER_GOLDEN_DIR, set by CMake; a
// run elsewhere (the arm64 suite inside its VM) names it in the environment
// variable of that name.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talomer::test_support {

// The bytes of tests/golden/<name>; throws if the file cannot be read, so
// that a missing file fails the test instead of comparing with nothing.
inline std::string golden(std::string_view name) {
  const char* dir = std::getenv("TALOMER_GOLDEN_DIR");
  const std::string path =
      std::string(dir != nullptr ? dir : TALOMER_GOLDEN_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read golden file " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline const std::string& golden_landing_page() {
  static const std::string bytes = golden("landing_page.html");
  return bytes;
}

inline const std::string& golden_impact_analysis() {
  static const std::string bytes = golden("impact_analysis.json");
  return bytes;
}

}  // namespace talomer::test_support
