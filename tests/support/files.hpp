#pragma once
// Whole-file reads for tests that compare or parse what a program wrote.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace support {

// The file's bytes exactly as stored, or "" when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace support
