// The services' test binary: runs the tests, or, when its first argument is
// "--child=NAME", the child mode NAME that a test started.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/services/test_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const std::string name = argv[1] + 8;
    auto& modes = qz::shell::test::child_modes();
    auto it = modes.find(name);
    if (it == modes.end()) return 97;
    return it->second(std::vector<std::string>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
