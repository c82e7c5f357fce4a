#pragma once

#include "XmlUpdater/Engine/XMLParser.h"

#include <set>
#include <string>
#include <thread>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// Checks ahead, on a thread of its own, the trust of a program that a later command of the running command list
// starts with a signature check, once that program is in place, so that the command's own check finds the
// verdict ready while the commands in between run. Only a head start: the command still checks the very file it
// starts, and a file changed in between has a new identity and is checked in full.
class ProgramTrustPrefetch {
public:
    ProgramTrustPrefetch() = default;
    ~ProgramTrustPrefetch();
    ProgramTrustPrefetch(const ProgramTrustPrefetch&) = delete;
    ProgramTrustPrefetch& operator=(const ProgramTrustPrefetch&) = delete;

    // Before the first of `commands` runs: when one of them starts a program, the signer content every check
    // needs is readied on a thread of its own while the first commands run.
    void Prepare(const XMLParser::Node& commands);
    // After `done` ran: the next program-starting command after it, when its program is in place now, is
    // checked ahead (one check at a time, each program once).
    void LookAhead(const XMLParser::Node& done, CSubstitutionManager& substitutor);
    // Before `command` runs: a command that starts a program first waits for the check ahead.
    void BeforeCommand(const XMLParser::Node& command);

private:
    void Finish();

    std::set<std::wstring> seen_;
    std::thread prepare_;
    std::thread check_;
};

}  // namespace XMLUpdater::v3
