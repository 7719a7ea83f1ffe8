// A check of an external POP3 account before it is saved: connect to the server, log in (APOP
// when the settings ask for it, else USER and PASS), say goodbye. Nothing is fetched or deleted
// and nothing is logged; the result is a sentence for the person who asked.
#pragma once

#include "net/client/MvLoginCheck.h"
#include "net/client/MvPOP3Client.h"

#include <atomic>

namespace mv {

// Runs the whole check on the calling thread, within the settings' time-out for each step (60 s
// when it is 0). cancel turning true ends it within ~100 ms.
TMvLoginCheckResult CheckPOP3Login(const TMvPOP3ClientSettings& settings, const std::atomic<bool>& cancel);

} // namespace mv
