#include "base/MvSettings.h"

#include "platform/MvFiles.h"

#include <algorithm>

namespace mv {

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
    std::stable_partition(Problems.begin(), Problems.end(),
                          [](const TMvSettingProblem& p) { return !p.Question; });
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, int64_t value) {
    if (field.Min == 0 && field.Max == 0)
        return; // unbounded: a flag byte, an address
    check.Require(value >= field.Min && value <= field.Max, field.Name, RangeMessage(field));
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::string& value) {
    if (field.Min > 0)
        check.Require(!value.empty(), field.Name, MissingMessage(field));
    if (field.Max > 0)
        check.Require(value.size() <= static_cast<size_t>(field.Max), field.Name,
                      "Не более " + std::to_string(field.Max) + " символов.");
    if (field.Form == TMvFieldForm::File && !value.empty())
        check.Ask(FileExists(value), field.Name, "Файл " + value + " не найден.");
}

void CheckField(TMvSettingsCheck& check, const TMvField& field, const std::vector<std::string>& value) {
    if (field.Min > 0)
        check.Require(value.size() >= static_cast<size_t>(field.Min), field.Name, MissingMessage(field));
}

} // namespace mv
