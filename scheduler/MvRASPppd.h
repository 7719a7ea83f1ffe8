// The remote access service on Linux: pppd (Debian package "ppp").
//
// - Phone book: the peer files of the peers folder (/etc/ppp/peers/). A peer's numbers are its
//   comment lines "# phone: NUMBER", the first the main number and the others the alternates; its
//   saved user name is its "user" option.
// - Dialling: "pppd call PEER nodetach logfd 1" in a process group of its own, with the number to
//   dial (e.g. "T9,5551234") in the environment variable MERVANE_DIAL_NUMBER for the peer's
//   connect script. Own credentials go as "user NAME" and, for the password, an options file
//   readable by the owner only, removed when pppd has ended.
// - States: "open port" and "connect device" once pppd runs; "device connected", "all devices
//   connected" and "authenticated" from pppd's messages; connected when pppd reports its local IP
//   address; disconnected when pppd ends, with its exit status as the error (5 after a signal).
// - Hang-up: SIGTERM to the process group, SIGKILL after a grace period; the process is always
//   reaped.
// - Active connections: those dialled here that are connected, and a pppd started by someone
//   else with "call PEER" while a ppp network interface exists.
#pragma once

#include "scheduler/MvRASAPI.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mv {

// The environment variable that carries the number to the connect script.
inline constexpr const char* DialNumberVariable = "MERVANE_DIAL_NUMBER";

struct TMvPppdOptions {
    std::string PeersFolder = "/etc/ppp/peers/";
    // The pppd to run; empty: the first on PATH, else /usr/sbin/pppd or /sbin/pppd.
    std::string Program;
    // Where running processes and network interfaces are seen (other paths in tests).
    std::string ProcFolder = "/proc/";
    std::string NetFolder = "/sys/class/net/";
    std::chrono::milliseconds HangUpGrace{3000};
};

class TMvRasPppd final : public IMvRasApi {
public:
    explicit TMvRasPppd(TMvPppdOptions options = {});
    // Hangs up every pppd started here.
    ~TMvRasPppd() override;
    TMvRasPppd(const TMvRasPppd&) = delete;
    TMvRasPppd& operator=(const TMvRasPppd&) = delete;

    // The pppd that is run, empty when there is none.
    const std::string& ProgramPath() const { return FProgram; }

    bool Available() const override { return !FProgram.empty(); }
    int EnumEntries(std::vector<std::string>& names) override;
    int GetEntryProperties(const std::string& entryName, TMvRasEntryProperties& properties) override;
    int GetEntryDialParams(const std::string& entryName, TMvRasDialParams& params) override;
    int EnumConnections(std::string& entryName) override;
    int Dial(const TMvRasDialParams& params, TMvRasNotify notify, TMvRasHandle& handle) override;
    int HangUp(TMvRasHandle handle) override;
    int GetConnectStatus(TMvRasHandle handle, int& state, int& error) override;
    std::string GetErrorString(int code) override;

    // The text of a pppd exit status, empty for a status without a known meaning.
    static std::string ExitStatusText(int status);

private:
    struct TSession;

    bool ReadPeer(const std::string& entryName, std::vector<std::string>& lines);
    std::vector<std::string> ForeignConnections(const std::vector<pid_t>& own);
    void Watch(const std::shared_ptr<TSession>& session);

    TMvPppdOptions FOptions;
    std::string FProgram;
    std::mutex FLock;
    std::map<TMvRasHandle, std::shared_ptr<TSession>> FSessions;
    TMvRasHandle FNextHandle = 1;
};

} // namespace mv
