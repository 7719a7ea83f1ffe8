/*
 * Rejects log settings where mode 3 has no file name or a size limit is not positive.
 */
#include "log/MvLogSettings.h"

namespace mv {

void TMvLogSettings::CheckWhole(const TMvLogSettings& s, TMvSettingsCheck& check) {
    check.Require(s.Mode != 3 || !s.FileName.empty(), "FileName", "Не указано имя файла.");
    check.Require(!s.LimitSize || s.MaxSizeKB > 0, "MaxSizeKB", "Количество должно быть > 0.");
}

} // namespace mv
