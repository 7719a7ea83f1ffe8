// An INI file held in memory: read once when created, changed in memory, written back whole.
// Section and key names compare without regard to letter case (A to Z), as INI files always have;
// values are kept as written, without the blanks around them. Lines the reader does not understand (comments,
// blank lines) are kept where they were, so a hand-edited file survives a write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mv {

// The interface settings' file, in the program's folder (the current folder).
inline constexpr const char* kMvIniFileName = "MervaneMS.ini";

class TMvIniFile {
public:
    // Reads path; a missing or unreadable file reads as empty.
    explicit TMvIniFile(std::string path = kMvIniFileName);

    const std::string& FileName() const { return FPath; }
    // Whether the file is on disk now.
    bool Exists() const;

    bool ValueExists(const std::string& section, const std::string& key) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Decimal, or hexadecimal after "$" or "0x"; anything else gives def.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    // Any integer other than 0 is true; anything that is not an integer gives def.
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // Writes the whole file back, durably, readable by its owner only (it holds the window's
    // password). False with errno in error when it cannot be written; the old file then stays.
    bool UpdateFile(int& error) const;

    // The file's text as UpdateFile writes it.
    std::string Text() const;

private:
    struct TLine {
        std::string Key;  // empty: a line kept as it was (comment, blank, anything without "=")
        std::string Text; // the value, or the whole kept line
    };
    struct TSection {
        std::string Name; // empty for the lines before the first section
        std::vector<TLine> Lines;
        bool Added = false; // not read from the file: set apart from the one before by a blank line
    };

    void Parse(const std::string& content);
    const TLine* Find(const std::string& section, const std::string& key) const;
    TSection& SectionFor(const std::string& section);

    std::string FPath;
    std::vector<TSection> FSections;
    bool FByteOrderMark = false; // the file began with a UTF-8 byte order mark
};

} // namespace mv
