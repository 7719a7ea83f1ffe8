// The window's password as the INI file keeps it: encrypted under a key that only this machine
// derives (AES-256-GCM, key by HKDF-SHA256 from the machine id), in base64. A value written on
// another machine, or by an older version that kept the password in plain base64, still reads.
#pragma once

#include <string>

namespace mv {

inline constexpr const char* kMvMachineIdFile = "/etc/machine-id";

// base64(version byte, 12-byte nonce, ciphertext, 16-byte tag); an empty password gives an empty
// value. Without a readable machine id the value is plain base64, the older form, so the password
// is never lost.
std::string ProtectPassword(const std::string& password, const std::string& machineIdFile = kMvMachineIdFile);

// True with password set when value was protected on this machine.
bool TryUnprotectPassword(const std::string& value, std::string& password,
                          const std::string& machineIdFile = kMvMachineIdFile);

// The password of a stored value: unprotected when it can be; otherwise the value read as plain
// base64 (files of older versions); otherwise empty.
std::string UnprotectPassword(const std::string& value, const std::string& machineIdFile = kMvMachineIdFile);

} // namespace mv
