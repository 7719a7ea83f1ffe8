/*
 * Serves the domain's settings to worker threads as copies taken under a shared lock, while
 * LoadFromStream replaces them under the exclusive one. Spool names and session ids come from a
 * second, plain mutex, so the counters advance without waiting on settings readers.
 */
#include "model/MvDomain.h"

#include "base/MvText.h"

namespace mv {

namespace {
TMvDomain& DefaultDomain() {
    static TMvDomain domain;
    return domain;
}
} // namespace

TMvDomain* Domain = &DefaultDomain();

void TMvDomain::Describe(TMvFiler& filer) {
    DescribeSettings<TMvDomainSettings>(filer, *this);
}

TMvDomainSettings TMvDomain::Settings() const {
    std::shared_lock lock(FSettingsLock);
    // Slices a copy of the settings part out of *this while the shared lock is held.
    return *this;
}

void TMvDomain::LoadFromStream(TMvStream& stream) {
    std::unique_lock lock(FSettingsLock);
    TMvComponent::LoadFromStream(stream);
    // Cleared inside the same exclusive section as the load, so no reader copies UseDialUp as true
    // where dial-up is unavailable.
    if (!DialUpAvailable)
        UseDialUp = false;
}

std::string TMvDomain::GetName() const {
    std::shared_lock lock(FSettingsLock);
    return Name;
}

std::string TMvDomain::GetAdministrator() const {
    std::shared_lock lock(FSettingsLock);
    return Administrator;
}

std::string TMvDomain::GetLogFolder() const {
    std::shared_lock lock(FSettingsLock);
    return LogFolder;
}

TMvDomain::TConnection TMvDomain::GetConnection() const {
    std::shared_lock lock(FSettingsLock);
    return {UseDialUp, DialNamed, ConnectionName, UseAnyConnection};
}

std::string TMvDomain::NewMessageName() {
    std::lock_guard lock(FLock);
    // With prefix "000", the first call turns "00000" into "00001" and returns "00000001".
    IncBase36(FMessageCounter);
    return FRunPrefix + FMessageCounter;
}

std::string TMvDomain::NewSessionId() {
    std::lock_guard lock(FLock);
    IncBase36(FSessionCounter);
    return FSessionCounter;
}

void TMvDomain::SetRunPrefix(const std::string& runPrefix) {
    std::lock_guard lock(FLock);
    FRunPrefix = runPrefix;
    // The counter restarts only together with a new prefix, so names stay unique across runs whose
    // prefixes differ.
    FMessageCounter = "00000";
}

bool TMvDomain::IsLocalDomain(std::string_view domainName) const {
    std::shared_lock lock(FSettingsLock);
    return SameTextAscii(domainName, Name);
}

bool IsLocalDomain(std::string_view domain) {
    // An empty part is found local without taking the settings lock.
    return domain.empty() || Domain->IsLocalDomain(domain) || domain == "[127.0.0.1]";
}

} // namespace mv
