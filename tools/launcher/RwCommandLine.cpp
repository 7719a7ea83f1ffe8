/*
 * Turns launcher text into values. ReplaceQuot swaps the "::quot::" marker for quote characters,
 * SplitCommandLine splits a command line into words the way a shell would, and ParseMilliseconds
 * reads a pause value with strict checks.
 */
#include "RwCommandLine.h"

#include <charconv>

namespace runwick {

std::string ReplaceQuot(std::string_view value) {
    constexpr std::string_view marker = "::quot::";
    std::string result;
    result.reserve(value.size());
    size_t from = 0;
    // Example: say ::quot::hi::quot:: gives say "hi". The search resumes after each marker, so
    // replaced text is never scanned again.
    for (size_t at = value.find(marker); at != std::string_view::npos; at = value.find(marker, from)) {
        result.append(value.substr(from, at - from));
        result.push_back('"');
        from = at + marker.size();
    }
    result.append(value.substr(from));
    return result;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

} // namespace

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line) {
    enum class Quote { None, Double, Single };
    std::vector<std::string> words;
    std::string word;
    bool inWord = false; // a word has begun, even if it is still empty ("")
    Quote quote = Quote::None;

    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == Quote::Single) {
            if (c == '\'')
                quote = Quote::None;
            else
                word.push_back(c);
        } else if (quote == Quote::Double) {
            if (c == '"') {
                quote = Quote::None;
            } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word.push_back(line[++i]);
            } else {
                word.push_back(c);
            }
        } else if (IsBlank(c)) {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            // Example: a "b c"d '' gives the words a, b cd and an empty word. The empty word
            // counts because inWord is set on the opening quote.
            inWord = true;
            if (c == '"') {
                quote = Quote::Double;
            } else if (c == '\'') {
                quote = Quote::Single;
            } else if (c == '\\') {
                // A backslash as the last character has nothing to take, so the whole line is
                // refused rather than the backslash being kept.
                if (++i == line.size())
                    return std::nullopt;
                word.push_back(line[i]);
            } else {
                word.push_back(c);
            }
        }
    }
    // Example: echo "x fails here, so no words are returned, not even echo.
    if (quote != Quote::None)
        return std::nullopt;
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

std::optional<int64_t> ParseMilliseconds(std::string_view value, std::error_code& error) {
    error.clear();
    // from_chars alone would accept a leading minus and stop quietly at trailing text.
    if (value.empty() || value.front() < '0' || value.front() > '9') {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc::result_out_of_range) {
        error = std::make_error_code(std::errc::result_out_of_range);
        return std::nullopt;
    }
    if (ec != std::errc() || end != value.data() + value.size()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return ms;
}

} // namespace runwick
