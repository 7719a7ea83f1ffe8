/*
 * Checks setting values against the limits in their field descriptions, and stores a text inside a
 * nested record set. DescribeInnerField hands the filer a short-lived component whose Describe
 * reads or writes the caller's string under the field's InnerId, inside a record under the field's
 * Id. The CheckField overloads pass Min, Max and Form tests to the check's Require and Ask, and
 * QuestionsLast then orders the problems gathered.
 */
#include "base/MvSettings.h"

#include "platform/MvFiles.h"

#include <algorithm>

namespace mv {

namespace {

// The record set of one text, standing in for the component that holds it in the program.
class TMvInnerRecord : public TMvComponent {
public:
    // The copy swaps ids: its Id becomes the caller's InnerId and its InnerId becomes 0, so
    // DescribeField works inside the inner record set.
    TMvInnerRecord(const TMvField& field, std::string& value) : FField(field), FValue(value) {
        FField.Id = field.InnerId;
        FField.InnerId = 0;
    }
    void Describe(TMvFiler& filer) override { DescribeField(filer, FField, FValue); }

private:
    TMvField FField;
    // Refers to the caller's string, so a read fills it in place; the record lives only inside
    // DescribeInnerField.
    std::string& FValue;
};

// A folder is typed without the separator the program adds to it.
size_t TypedLength(const TMvField& field, const std::string& value) {
    // Example: the Folder value "/srv/mail/" has 10 characters but counts as 9 against Max.
    const bool separator = !value.empty() && (value.back() == '/' || value.back() == '\\');
    const size_t length = TextLength(value);
    return field.Form == TMvFieldForm::Folder && separator ? length - 1 : length;
}

} // namespace

// Example: "Привет" is 12 bytes, and this returns 6.
size_t TextLength(std::string_view text) {
    // Every character has one byte that is not a continuation byte (10xxxxxx).
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void DescribeInnerField(TMvFiler& filer, const TMvField& field, std::string& value) {
    TMvInnerRecord record(field, value);
    filer.PropComponent(field.Id, &record);
}

std::string RangeMessage(const TMvField& field) {
    if (field.Message != nullptr)
        return field.Message;
    return "Значение должно быть в интервале от " + std::to_string(field.Min) + " до " +
           std::to_string(field.Max) + ".";
}

namespace {
std::string MissingMessage(const TMvField& field) {
    return field.Message != nullptr ? field.Message : "Не указано значение.";
}
} // namespace

void TMvSettingsCheck::QuestionsLast() {
    // The partition is stable, so problems keep their order within each group, with the ones that
    // are not questions first.
    std::stable_partition(Problems.begin(), Problems.end(),
                          [](const TMvSettingProblem& p) { return !p.Question; });
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, int64_t value) {
    // With Min 1 and Max 65535, both 0 and 70000 fail the range test.
    if (field.Min == 0 && field.Max == 0)
        return; // unbounded: a flag byte, an address
    check.Require(value >= field.Min && value <= field.Max, field.Name, RangeMessage(field));
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::string& value) {
    // For texts, a Min above 0 means the value must not be empty, and a Max above 0 caps its typed
    // length.
    if (field.Min > 0)
        check.Require(!value.empty(), field.Name, MissingMessage(field));
    if (field.Max > 0)
        check.Require(TypedLength(field, value) <= static_cast<size_t>(field.Max), field.Name,
                      "Не более " + std::to_string(field.Max) + " символов.");
    if (field.Form == TMvFieldForm::File && !value.empty())
        check.Ask(FileExists(value), field.Name, "Файл " + value + " не найден.");
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::vector<std::string>& value) {
    // For lists, Min is the least number of lines.
    if (field.Min > 0)
        check.Require(value.size() >= static_cast<size_t>(field.Min), field.Name, MissingMessage(field));
}

} // namespace mv
