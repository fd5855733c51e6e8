// The text of a file of the checkout, for the tests that hold the documents
// to the tool.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace dapt::testing {

// The whole of `relative` (a path from the top of the checkout); empty when
// it cannot be read.
inline std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(DAPT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace dapt::testing
