#pragma once
// The .env reader: NAME=VALUE lines that complete the process environment.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"

namespace brevalo::config {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses .env text. Accepted: blank lines, lines starting with '#', an optional "export "
// before the name, NAME=VALUE with the value unquoted (a " #" starts a comment, blanks around
// are trimmed), in single quotes (taken literally) or in double quotes (\n \r \t \" \\ \$
// escapes, may span lines). One malformed line fails the whole text.
errors::Result<EnvAssignments> ParseDotEnv(std::string_view content);

// Reads and parses the file, then sets each variable that the environment does not already
// hold (a later line for the same name wins over an earlier one). Nothing is set when the
// file cannot be read or parsed; the error reads like Go's, e.g.
// "open .env: no such file or directory".
errors::Status LoadDotEnv(const std::string& path);

}  // namespace brevalo::config
