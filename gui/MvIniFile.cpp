/*
 * Keeps an INI file in memory as sections of lines in file order, so writing it back keeps
 * comments, blank lines and key order. Parse turns the text into sections. The first section is
 * unnamed and holds whatever precedes the first header. Comment, blank and malformed lines are
 * kept verbatim with an empty Key. Reads find the first section and key whose names match without
 * regard to ASCII case. Writes change that line in place or add a key to the section, and Text
 * rebuilds the whole file for UpdateFile to write.
 */
#include "gui/MvIniFile.h"

#include "platform/MvFiles.h"

#include <iterator>
#include <string_view>

namespace mv {

namespace {

// The UTF-8 encoding of U+FEFF, which some editors put at the start of a text file.
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

// Only ASCII letters are folded, so "Main" matches "MAIN" while the bytes of non-ASCII names must
// match exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

bool IsBlank(char c) {
    // '\r' counts as blank so a stray carriage return is trimmed from keys and values.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string Trim(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// Accepts an optional sign, then decimal, or hexadecimal after "$" or "0x". It rejects empty
// digits, any other character, and inner spaces; on failure value is left untouched.
bool ParseInteger(const std::string& raw, int32_t& value) {
    const std::string text = Trim(raw);
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
        negative = text[pos++] == '-';
    int base = 10;
    if (pos < text.size() && text[pos] == '$') {
        base = 16;
        ++pos;
    } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos == text.size())
        return false;
    uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after every digit, so the 64-bit total can never overflow; nine hex digits
        // already fail here.
        if (magnitude > 0xFFFFFFFFull)
            return false;
    }
    // Decimal must fit int32: "2147483648" fails while "-2147483648" is accepted.
    if (base == 10 && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return false;
    // Hexadecimal is a bit pattern: $FFFFFFFF is -1.
    const auto bits = static_cast<uint32_t>(magnitude);
    // Negation is done on the unsigned bits. For example, "-2147483648" gives 0u - 0x80000000 =
    // 0x80000000, which is INT32_MIN, and "$80000000" gives the same value.
    value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
}

} // namespace

TMvIniFile::TMvIniFile(std::string path) : FPath(std::move(path)) {
    std::string content;
    int error = 0;
    // If the file cannot be read there are no sections at all, and every read returns its default.
    if (ReadWholeFile(FPath, content, error))
        Parse(content);
}

bool TMvIniFile::Exists() const {
    return FileExists(FPath);
}

void TMvIniFile::Parse(const std::string& content) {
    // The unnamed first section holds lines before any header. Find and SectionFor skip it, so
    // keys there cannot be read or written.
    FSections.push_back({});
    FByteOrderMark = content.starts_with(ByteOrderMark);
    size_t start = FByteOrderMark ? ByteOrderMark.size() : 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        // A final line without '\n' is still read. A trailing '\n' adds no empty line because the
        // loop ends at the content's end.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = Trim(line);
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            FSections.push_back({Trim(trimmed.substr(1, trimmed.size() - 2)), {}, false});
            continue;
        }
        const size_t equals = trimmed.find('=');
        const bool comment = !trimmed.empty() && trimmed.front() == ';';
        // Raw lines keep their untrimmed text. Keyed lines are stored trimmed, so "a = b" is
        // written back as "a=b".
        if (equals == std::string::npos || equals == 0 || comment) {
            FSections.back().Lines.push_back({{}, line});
            continue;
        }
        FSections.back().Lines.push_back({Trim(trimmed.substr(0, equals)), Trim(trimmed.substr(equals + 1))});
    }
}

// If a section name appears twice, each copy is searched in file order, and the first matching key
// wins.
const TMvIniFile::TLine* TMvIniFile::Find(const std::string& section, const std::string& key) const {
    for (const TSection& candidate : FSections) {
        if (candidate.Name.empty() || !SameName(candidate.Name, section))
            continue;
        for (const TLine& line : candidate.Lines)
            if (!line.Key.empty() && SameName(line.Key, key))
                return &line;
    }
    return nullptr;
}

TMvIniFile::TSection& TMvIniFile::SectionFor(const std::string& section) {
    for (TSection& candidate : FSections)
        if (!candidate.Name.empty() && SameName(candidate.Name, section))
            return candidate;
    // Added marks a section that did not come from the file, so Text puts a blank line before it.
    FSections.push_back({section, {}, true});
    return FSections.back();
}

bool TMvIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return Find(section, key) != nullptr;
}

std::string TMvIniFile::ReadString(const std::string& section, const std::string& key,
                                   const std::string& def) const {
    const TLine* line = Find(section, key);
    return line != nullptr ? line->Text : def;
}

int32_t TMvIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    const TLine* line = Find(section, key);
    int32_t value = 0;
    return line != nullptr && ParseInteger(line->Text, value) ? value : def;
}

bool TMvIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    // Any non-zero integer is true. Text that is not an integer gives def, not false.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TMvIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    for (TSection& candidate : FSections) {
        if (candidate.Name.empty() || !SameName(candidate.Name, section))
            continue;
        for (TLine& line : candidate.Lines)
            if (!line.Key.empty() && SameName(line.Key, key)) {
                line.Text = value;
                return;
            }
    }
    // A new key goes after the section's last non-blank line, before the blank that separates it
    // from the next section.
    std::vector<TLine>& lines = SectionFor(section).Lines;
    auto at = lines.end();
    // For example, a section holding "a=1", ";note", "" gets the new key after ";note" and before
    // the blank line. Only keyless blank lines are stepped over.
    while (at != lines.begin() && std::prev(at)->Key.empty() && Trim(std::prev(at)->Text).empty())
        --at;
    lines.insert(at, {key, value});
}

void TMvIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    // std::to_string writes plain decimal, which ParseInteger reads back unchanged.
    WriteString(section, key, std::to_string(value));
}

void TMvIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::string TMvIniFile::Text() const {
    std::string text;
    for (const TSection& section : FSections) {
        // Every section but the lines before the first has its header, even "[]": without it its
        // lines would join the section before. A new file has no such leading lines.
        if (&section != &FSections.front() || !section.Name.empty()) {
            // The blank line is skipped when the text already ends in one, so sections are not
            // separated twice.
            if (section.Added && !text.empty() && !text.ends_with("\n\n"))
                text += '\n';
            text += '[' + section.Name + "]\n";
        }
        for (const TLine& line : section.Lines)
            text += line.Key.empty() ? line.Text + '\n' : line.Key + '=' + line.Text + '\n';
    }
    // A mark that was there is written back, and one goes in front of text that begins like a
    // mark: the reader takes the first one away, and would otherwise rename the first key.
    if (FByteOrderMark || text.starts_with(ByteOrderMark))
        text.insert(0, ByteOrderMark);
    return text;
}

bool TMvIniFile::UpdateFile(int& error) const {
    error = 0;
    // error is cleared first, so it is 0 unless ReplaceFileDurably sets it. The whole text is
    // passed with mode 0600.
    return ReplaceFileDurably(FPath, Text(), 0600, error);
}

} // namespace mv
