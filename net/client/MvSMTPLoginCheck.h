// A check of the relay client's settings before they are saved: connect to the relay, greet it,
// log in when the settings ask for a login, say goodbye. No mail is sent and nothing is logged;
// the result is a sentence for the person who asked.
#pragma once

#include "net/client/MvLoginCheck.h"
#include "net/client/MvSMTPClient.h"

#include <atomic>
#include <string>

namespace mv {

// Runs the whole check on the calling thread, within the settings' time-out for each step (60 s
// when it is 0). ehloName is the name to greet with. cancel turning true ends it within ~100 ms.
TMvLoginCheckResult CheckSMTPLogin(const TMvSMTPClientSettings& settings, const std::string& ehloName,
                                   const std::atomic<bool>& cancel);

} // namespace mv
