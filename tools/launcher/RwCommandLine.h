// Text handling of the launcher, kept apart from process control so it can be tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace runwick {

// A value cannot carry a literal double quote through every caller's quoting, so "::quot::"
// stands in for one.
std::string ReplaceQuot(std::string_view value);

// Splits a command line into words the way a POSIX shell splits a simple command, without any
// expansion: blanks separate words; double quotes group (a backslash inside them escapes only
// '"' and '\'); single quotes group literally; a backslash outside quotes takes the next
// character as it is. Quoted parts join the word around them, and "" alone is an empty word.
// An unterminated quote or a trailing backslash makes the line unusable: std::nullopt, as a
// shell would refuse it rather than guess.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

// A pause value: a whole number of milliseconds, decimal digits only. Anything else (empty, sign,
// blanks, trailing text) is EINVAL, a number too big for the clock is ERANGE.
std::optional<int64_t> ParseMilliseconds(std::string_view value, std::error_code& error);

} // namespace runwick
