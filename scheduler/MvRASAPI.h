// The remote access service as the dial-up manager sees it: a phone book of entries, dialling an
// entry asynchronously with state reports, the active connections, hang-up. The manager uses
// nothing else, so a backend on pppd and a scripted one for the tests can stand behind it.
//
// Every operation answers an error code, 0 for success. A backend may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mv {

// Connection states reported during a dialling (the manager has a text for each).
inline constexpr int RasStateOpenPort = 0;
inline constexpr int RasStateConnectDevice = 2;
inline constexpr int RasStateDeviceConnected = 3;
inline constexpr int RasStateAllDevicesConnected = 4;
inline constexpr int RasStateAuthenticated = 14;
inline constexpr int RasStateConnected = 8192;
inline constexpr int RasStateDisconnected = 8193;

// Error codes shared by the backends. They lie above 255 so that a backend can report a helper
// program's exit status as its own code without a clash.
inline constexpr int RasSuccess = 0;
inline constexpr int RasErrorInvalidHandle = 601;
inline constexpr int RasErrorTooManyConnections = 603;
inline constexpr int RasErrorCannotOpenPhoneBook = 621;
inline constexpr int RasErrorEntryNotFound = 623;
inline constexpr int RasErrorCannotStart = 633;
inline constexpr int RasErrorUnavailable = 711;

// A dialling's handle; 0 is no handle.
using TMvRasHandle = uint64_t;

struct TMvRasEntryProperties {
    std::string LocalPhoneNumber;
    std::vector<std::string> AlternateNumbers;
};

struct TMvRasDialParams {
    std::string EntryName;
    std::string PhoneNumber; // as dialled: "T" or "P", the outside-line prefix, the number
    std::string UserName;
    std::string Password;
    std::string Domain;
};

// Called by the backend, from a thread of its own, with each state of a dialling and an error
// code (0 for none). Calls for one handle come one after another, and none comes after HangUp of
// that handle has returned.
using TMvRasNotify = std::function<void(int state, int error)>;

class IMvRasApi {
public:
    virtual ~IMvRasApi() = default;

    // Whether the service exists on this machine; fixed when the backend is made.
    virtual bool Available() const = 0;
    // The names of the phone book's entries, in the phone book's order.
    virtual int EnumEntries(std::vector<std::string>& names) = 0;
    virtual int GetEntryProperties(const std::string& entryName, TMvRasEntryProperties& properties) = 0;
    // The credentials saved for an entry; the phone number of params is left alone.
    virtual int GetEntryDialParams(const std::string& entryName, TMvRasDialParams& params) = 0;
    // The entry name of the active connection, empty when there is none. More than one active
    // connection is RasErrorTooManyConnections.
    virtual int EnumConnections(std::string& entryName) = 0;
    // Starts dialling; on success handle is set and notify receives the states.
    virtual int Dial(const TMvRasDialParams& params, TMvRasNotify notify, TMvRasHandle& handle) = 0;
    virtual int HangUp(TMvRasHandle handle) = 0;
    // The handle's current state and error; RasErrorInvalidHandle once the connection is gone.
    virtual int GetConnectStatus(TMvRasHandle handle, int& state, int& error) = 0;
    virtual std::string GetErrorString(int code) = 0;
};

// The texts of the shared error codes; any other code gets a general text.
std::string RasErrorText(int code);

} // namespace mv
