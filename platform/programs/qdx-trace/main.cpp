// qdx-trace: reads the system's trace logs.
//
//   qdx-trace dump FILE...       one line per record; says where a file is damaged or cut short
//   qdx-trace follow [SESSION]   the records of a running session as they arrive, until it ends
//                                (without a name: the only session that runs)
//   qdx-trace list               the running sessions: name, log file, writer process
//   qdx-trace stop SESSION       stops a session (its writer writes what was sent before, then ends)
//
// Sessions are those of the machine root in $QDX_MACHINE_ROOT, else of /.
// Exit code: 0 when every file was whole (dump), the session ended (follow) or was stopped (stop); 1 when a file
// is damaged, cut short or unreadable, or no such session runs; 2 for a wrong command line.
#include <cstring>
#include <iostream>

#include "platform/process/ExitCode.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/TraceLogPrinting.h"
#include "platform/trace/TraceSession.h"

namespace {

int Usage() {
    std::cerr << "usage: qdx-trace dump FILE...\n"
                 "       qdx-trace follow [SESSION]\n"
                 "       qdx-trace list\n"
                 "       qdx-trace stop SESSION\n";
    return 2;
}

int List() {
    for (const auto& info : platform::trace::ListTraceSessions()) {
        std::cout << platform::WideToUtf8(info.name) << '\t' << info.logFile.string() << "\twriter "
                  << info.writerProcessId << '\n';
    }
    return 0;
}

int Stop(const char* name) {
    const platform::DWORD result = platform::trace::StopTraceSession(platform::Utf8ToWide(name));
    if (result == platform::ERROR_SUCCESS) return 0;
    if (result == platform::trace::ERROR_WMI_INSTANCE_NOT_FOUND) {
        std::cerr << "qdx-trace: no session named \"" << name << "\" runs\n";
    } else {
        std::cerr << "qdx-trace: the session could not be stopped (error " << result << ")\n";
    }
    return 1;
}

int Dump(int count, char** files) {
    bool whole = true;
    for (int i = 0; i < count; ++i) whole = platform::trace::PrintTraceFile(files[i], std::cout, std::cerr) && whole;
    return whole ? 0 : 1;
}

int Follow(const char* name) {
    std::wstring session;
    if (name != nullptr) {
        session = platform::Utf8ToWide(name);
    } else {
        const auto running = platform::trace::ListTraceSessions();
        if (running.size() != 1) {
            std::cerr << "qdx-trace: " << running.size() << " sessions run; name one:\n";
            for (const auto& info : running) std::cerr << "  " << platform::WideToUtf8(info.name) << '\n';
            return running.empty() ? 1 : 2;
        }
        session = running.front().name;
    }
    if (platform::trace::FollowTraceSession(session, std::cout, std::cerr) != platform::ERROR_SUCCESS) {
        std::cerr << "qdx-trace: no session named \"" << platform::WideToUtf8(session) << "\" runs\n";
        return 1;
    }
    return 0;
}

int Run(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argc - 2, argv + 2);
    if (argc <= 3 && argc >= 2 && std::strcmp(argv[1], "follow") == 0) return Follow(argc == 3 ? argv[2] : nullptr);
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) return List();
    if (argc == 3 && std::strcmp(argv[1], "stop") == 0) return Stop(argv[2]);
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    return platform::FinishProcess(Run(argc, argv));
}
