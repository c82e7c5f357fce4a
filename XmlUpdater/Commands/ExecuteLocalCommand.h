#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <cstdint>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {

// EXECUTE_LOCAL: starts a program that the script downloaded or extracted (its signature checked first), waits
// for it and leaves its exit code in "?". The launcher is shared with the install engine's process commands.
class CExecuteLocalCommand : public ICommand, public CCommandFactorySupport<CExecuteLocalCommand> {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override;

    // Runs `program` with the arguments of its command line ("program" + ' ' + `parameters`, split as Windows
    // splits it; never a shell). True when the program ran to its end and "?" holds its exit code in unsigned
    // decimal; false when the signature check, the start or the wait failed ("?" then keeps its value). There is
    // no window to hide here: `hideWindow` is accepted and changes nothing. `failure`, when given, gets the Win32
    // code of a failed check or start (ERROR_INVALID_IMAGE_HASH for a program refused for its signature), else 0.
    static bool ExecuteLocalCommand(const std::wstring& program, const std::wstring& parameters,
                                    const std::wstring& workingFolder, CSubstitutionManager* substitutor,
                                    bool hideWindow, bool deleteFile, bool checkSignature,
                                    std::uint32_t* failure = nullptr);

protected:
    // What the launcher runs: the program, the argument vector after the program, the command-line text its logs
    // name, and descriptors the child keeps open under the same numbers (files the caller checked and hands on).
    struct LaunchRequest {
        std::wstring program;
        std::vector<std::wstring> arguments;
        std::wstring commandLine;
        std::wstring workingFolder;
        std::vector<int> inheritedFds;
        bool deleteFile = false;
        bool checkSignature = true;
    };
    static bool Launch(const LaunchRequest& request, CSubstitutionManager* substitutor,
                       std::uint32_t* failure = nullptr);

    // The arguments of the command line "program" + ' ' + `parameters`, the program itself left out.
    static std::vector<std::wstring> SplitParameters(const std::wstring& program, const std::wstring& parameters);
    static std::wstring CommandLineOf(const std::wstring& program, const std::wstring& parameters);
};

}  // namespace XMLUpdater::v3
