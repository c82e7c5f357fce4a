// bench/run-all over stand-in benchmark programs (shell scripts printing Google Benchmark's JSON): the table it
// prints, the cores it pins each program to, and when it ends non-zero.
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace run_all_test {
namespace {

namespace fs = std::filesystem;

struct RunResult {
    int exitCode = -1;
    std::string table;   // stdout
    std::string report;  // stderr
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunAll : public ::testing::Test {
protected:
    RunAll() : folder_(root_.Path() / "bench") { fs::create_directories(folder_); }

    // A stand-in benchmark program that prints `json` (the shell may fill in $cores, the cores it may run on).
    void AddProgram(const std::string& name, const std::string& json, int exitCode = 0) {
        const fs::path path = folder_ / name;
        std::ofstream(path) << "#!/bin/sh\ncores=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)\n"
                            << "cat <<JSON\n" << json << "\nJSON\nexit " << exitCode << "\n";
        fs::permissions(path, fs::perms(0755));
    }

    RunResult Run(const std::vector<std::string>& extra = {}) {
        std::string command = std::string("'") + QDX_RUN_ALL + "' '" + folder_.string() + "' --cores 0,1";
        for (const std::string& argument : extra) command += " '" + argument + "'";
        command += " >'" + (root_.Path() / "out.txt").string() + "' 2>'" + (root_.Path() / "err.txt").string() + "'";
        platform::ProcessOptions options;
        options.arguments = {"-c", command};
        std::error_code error;
        platform::Process process = platform::Process::Start("/bin/sh", options, error);
        RunResult result;
        if (error) return result;
        const platform::ProcessWaitResult waited = process.Wait(std::chrono::seconds(60));
        if (waited.status == platform::ProcessWaitStatus::Finished) result.exitCode = waited.exitCode;
        result.table = ReadText(root_.Path() / "out.txt");
        result.report = ReadText(root_.Path() / "err.txt");
        return result;
    }

    platform::testing::TestMachineRoot root_;
    fs::path folder_;
};

// A benchmark's entry as Google Benchmark writes it, run `runs` times.
std::string Benchmark(const std::string& name, const std::string& counters, int runs = 21) {
    return R"({"name": ")" + name + R"(", "run_type": "iteration", "iterations": )" + std::to_string(runs) +
           R"(, "real_time": 2.5, "time_unit": "ms")" + (counters.empty() ? "" : ", " + counters) + "}";
}

std::string Document(const std::vector<std::string>& benchmarks) {
    std::string json = R"({"context": {}, "benchmarks": [)";
    for (std::size_t i = 0; i < benchmarks.size(); ++i) json += (i == 0 ? "" : ", ") + benchmarks[i];
    return json + "]}";
}

// The trimmed cells of one table line, joined by ';' (columns are padded to the widest cell).
std::string Cells(const std::string& line) {
    std::string cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '|');) {
        const auto first = cell.find_first_not_of(' ');
        if (first != std::string::npos) cells += cell.substr(first, cell.find_last_not_of(' ') - first + 1) + ";";
    }
    return cells;
}

bool HasRow(const std::string& table, const std::string& row) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (Cells(line) == Cells(row)) return true;
    }
    return false;
}

// A row with a CPU goal shows both sides' CPU medians, which its verdict rests on, beside the wall ones.
TEST_F(RunAll, PrintsComparisonsWithGoalsAndMainFiguresOfTheRestAndSkipsHelperPrograms) {
    AddProgram("ComparedBench",
               Document({Benchmark("BM_Met/iterations:5/manual_time",
                                   R"("ours_ms": 10, "ref_ms": 12, "ratio": 1.2, "goal": 0.9, "goal_met": 1)"),
                         Benchmark("BM_Unmet/iterations:5/manual_time",
                                   R"("ours_ms": 20, "ref_ms": 10, "ratio": 0.5, "goal": 0.8, "goal_met": 0)"),
                         Benchmark("BM_NoGoal",
                                   R"("ours_ms": 1, "ref_ms": 2, "ratio": 2, "goal": 0, "goal_met": 1)"),
                         Benchmark("BM_WallMetCpuUnmet",
                                   R"("ours_ms": 10, "ref_ms": 15, "ratio": 1.5, "goal": 1, "goal_met": 1, )"
                                   R"("ours_cpu_ms": 8, "ref_cpu_ms": 4, "goal_cpu": 0.8)"),
                         Benchmark("BM_BothMet",
                                   R"("ours_ms": 10, "ref_ms": 15, "ratio": 1.5, "goal": 1, "goal_met": 1, )"
                                   R"("ours_cpu_ms": 10, "ref_cpu_ms": 9, "goal_cpu": 0.8)")}));
    AddProgram("PlainBench", Document({Benchmark("BM_Plain/4", R"("items_per_second": 1500)")}));
    // Not a benchmark program: run-all must not start it.
    AddProgram("load_helper", "", 7);
    const RunResult result = Run();
    SCOPED_TRACE(result.table + result.report);
    EXPECT_EQ(result.exitCode, 0) << "an unmet goal is no failure to run";
    const std::vector<std::string> rows = {
        "| ComparedBench: BM_Met | 21 | 10 ms | 12 ms | 1.2 | >= 0.9 | yes | - | - |",
        "| ComparedBench: BM_Unmet | 21 | 20 ms | 10 ms | 0.5 | >= 0.8 | NO | - | - |",
        "| ComparedBench: BM_NoGoal | 21 | 1 ms | 2 ms | 2 | - | - | - | - |",
        "| ComparedBench: BM_WallMetCpuUnmet | 21 | 10 ms (cpu 8 ms) | 15 ms (cpu 4 ms) | 1.5 (cpu 0.5) | >= 1 (cpu >= 0.8) "
        "| NO (cpu) | - | - |",
        "| ComparedBench: BM_BothMet | 21 | 10 ms (cpu 10 ms) | 15 ms (cpu 9 ms) | 1.5 (cpu 0.9) | >= 1 (cpu >= 0.8) "
        "| yes | - | - |",
        "| PlainBench: BM_Plain/4 | 21 | 2.5 ms (1.5k items/s) | - | - | - | - | - | - |",
    };
    for (const std::string& row : rows) EXPECT_TRUE(HasRow(result.table, row)) << "missing row: " << row;
    EXPECT_EQ(result.table.find("load_helper"), std::string::npos);
}

// Whole-process rows show both sides' faults and peak resident set, and bounds on ours join the goals: a row is met
// only when each of its goals is, and an unmet row with several goals names the ones it missed.
TEST_F(RunAll, ShowsUsageOfBothSidesAndHoldsRowsToTheirUsageBounds) {
    const std::string usage = R"("ours_faults": 1690, "ref_faults": 129, "ours_rss_MiB": 17.6, "ref_rss_MiB": 2.2)";
    AddProgram("WholeBench",
               Document({Benchmark("BM_UsageShown",
                                   R"("ours_ms": 10, "ref_ms": 12, "ratio": 1.2, "goal": 0, "goal_met": 1, )" + usage),
                         Benchmark("BM_RatioMetFaultsUnmet",
                                   R"("ours_ms": 10, "ref_ms": 12, "ratio": 1.2, "goal": 1, "goal_met": 1, )" + usage +
                                       R"(, "fault_goal": 900, "fault_goal_met": 0)"),
                         Benchmark("BM_AllMet",
                                   R"("ours_ms": 10, "ref_ms": 12, "ratio": 1.2, "goal": 1, "goal_met": 1, )" + usage +
                                       R"(, "fault_goal": 3000, "fault_goal_met": 1, "rss_goal_MiB": 18, )"
                                       R"("rss_goal_met": 1)"),
                         Benchmark("BM_OnlyRssBoundUnmet",
                                   R"("ours_ms": 10, "ref_ms": 12, "ratio": 1.2, "goal": 0, "goal_met": 1, )" + usage +
                                       R"(, "rss_goal_MiB": 16, "rss_goal_met": 0)"),
                         Benchmark("BM_ReferenceOnly",
                                   R"("ours_ms": 90, "ref_ms": 45, "ratio": 0.5, "goal": 0.5, "goal_met": 1, )"
                                   R"("ref_faults": 684, "ref_rss_MiB": 11.7)")}));
    const RunResult result = Run();
    SCOPED_TRACE(result.table + result.report);
    EXPECT_EQ(result.exitCode, 0);
    const std::vector<std::string> rows = {
        "| WholeBench: BM_UsageShown | 21 | 10 ms | 12 ms | 1.2 | - | - | 1.69k / 129 | 17.6 / 2.2 MiB |",
        "| WholeBench: BM_RatioMetFaultsUnmet | 21 | 10 ms | 12 ms | 1.2 | >= 1 faults <= 900 | NO (faults) "
        "| 1.69k / 129 | 17.6 / 2.2 MiB |",
        "| WholeBench: BM_AllMet | 21 | 10 ms | 12 ms | 1.2 | >= 1 faults <= 3k RSS <= 18 MiB | yes "
        "| 1.69k / 129 | 17.6 / 2.2 MiB |",
        "| WholeBench: BM_OnlyRssBoundUnmet | 21 | 10 ms | 12 ms | 1.2 | RSS <= 16 MiB | NO | 1.69k / 129 "
        "| 17.6 / 2.2 MiB |",
        "| WholeBench: BM_ReferenceOnly | 21 | 90 ms | 45 ms | 0.5 | >= 0.5 | yes | - / 684 | - / 11.7 MiB |",
    };
    for (const std::string& row : rows) EXPECT_TRUE(HasRow(result.table, row)) << "missing row: " << row;
}

// The ratio and every verdict come from the figures the row shows, whatever the program's own counters say; the
// ratio is shown with the digits that put it on the right side of its goal; medians of fewer than 15 runs meet no
// goal.
TEST_F(RunAll, JudgesEachRowByItsOwnFiguresAndRuns) {
    const std::string usage = R"("ours_faults": 1690, "ref_faults": 129, "ours_rss_MiB": 17.6, "ref_rss_MiB": 2.2)";
    AddProgram(
        "JudgedBench",
        Document({Benchmark("BM_ClaimsMetButSlower",
                            R"("ours_ms": 20, "ref_ms": 10, "ratio": 2, "goal": 0.8, "goal_met": 1)"),
                  Benchmark("BM_ClaimsUnmetButFaster",
                            R"("ours_ms": 10, "ref_ms": 20, "ratio": 0.1, "goal": 0.8, "goal_met": 0)"),
                  Benchmark("BM_JustBelowItsGoal", R"("ours_ms": 10, "ref_ms": 8.996, "goal": 0.9)"),
                  Benchmark("BM_CpuClaimedMet",
                            R"("ours_ms": 10, "ref_ms": 15, "goal": 1, "ours_cpu_ms": 10, "ref_cpu_ms": 5, )"
                            R"("ratio_cpu": 2, "goal_cpu": 0.8, "goal_cpu_met": 1)"),
                  Benchmark("BM_FaultsClaimedMet",
                            R"("ours_ms": 10, "ref_ms": 12, "goal": 1, "fault_goal": 900, "fault_goal_met": 1, )" +
                                usage),
                  Benchmark("BM_RssBoundWithoutOurFigure",
                            R"("ours_ms": 10, "ref_ms": 12, "goal": 0, "rss_goal_MiB": 18, "rss_goal_met": 1)"),
                  Benchmark("BM_FewRuns", R"("ours_ms": 10, "ref_ms": 12, "goal": 0.9)", 7),
                  Benchmark("BM_FewRunsNoGoal", R"("ours_ms": 10, "ref_ms": 12, "goal": 0)", 14),
                  Benchmark("BM_FewRunsAndSlower", R"("ours_ms": 20, "ref_ms": 10, "goal": 0.9)", 3),
                  Benchmark("BM_JustEnoughRuns", R"("ours_ms": 10, "ref_ms": 12, "goal": 0.9)", 15)}));
    const RunResult result = Run();
    SCOPED_TRACE(result.table + result.report);
    EXPECT_EQ(result.exitCode, 0) << "an unmet goal is no failure to run";
    const std::vector<std::string> rows = {
        "| JudgedBench: BM_ClaimsMetButSlower | 21 | 20 ms | 10 ms | 0.5 | >= 0.8 | NO | - | - |",
        "| JudgedBench: BM_ClaimsUnmetButFaster | 21 | 10 ms | 20 ms | 2 | >= 0.8 | yes | - | - |",
        "| JudgedBench: BM_JustBelowItsGoal | 21 | 10 ms | 9 ms | 0.8996 | >= 0.9 | NO | - | - |",
        "| JudgedBench: BM_CpuClaimedMet | 21 | 10 ms (cpu 10 ms) | 15 ms (cpu 5 ms) | 1.5 (cpu 0.5) | >= 1 (cpu >= 0.8) "
        "| NO (cpu) | - | - |",
        "| JudgedBench: BM_FaultsClaimedMet | 21 | 10 ms | 12 ms | 1.2 | >= 1 faults <= 900 | NO (faults) "
        "| 1.69k / 129 | 17.6 / 2.2 MiB |",
        "| JudgedBench: BM_RssBoundWithoutOurFigure | 21 | 10 ms | 12 ms | 1.2 | RSS <= 18 MiB | NO | - | - |",
        "| JudgedBench: BM_FewRuns | 7 | 10 ms | 12 ms | 1.2 | >= 0.9 | NO (runs) | - | - |",
        "| JudgedBench: BM_FewRunsNoGoal | 14 | 10 ms | 12 ms | 1.2 | - | NO (runs) | - | - |",
        "| JudgedBench: BM_FewRunsAndSlower | 3 | 20 ms | 10 ms | 0.5 | >= 0.9 | NO (ratio, runs) | - | - |",
        "| JudgedBench: BM_JustEnoughRuns | 15 | 10 ms | 12 ms | 1.2 | >= 0.9 | yes | - | - |",
    };
    for (const std::string& row : rows) EXPECT_TRUE(HasRow(result.table, row)) << "missing row: " << row;
}

TEST_F(RunAll, PinsToOneCoreAndServerBenchmarksToTwo) {
    AddProgram("AloneBench", Document({Benchmark("BM_On_$cores", "")}));
    AddProgram("WebCacheDownloadBench", Document({Benchmark("BM_On_$cores", "")}));
    const RunResult result = Run();
    SCOPED_TRACE(result.table + result.report);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.table.find("AloneBench: BM_On_1 "), std::string::npos);
    EXPECT_NE(result.table.find("WebCacheDownloadBench: BM_On_0-1 "), std::string::npos);
}

struct FailureCase {
    const char* name;
    std::string output;
    int exitCode;
    const char* said;
};

TEST_F(RunAll, EndsNonZeroWhenAProgramFailsToRunAndSaysWhich) {
    const FailureCase cases[] = {
        {"ExitStatusBench", Document({Benchmark("BM_A", "")}), 3, "exit status 3"},
        {"ErrorBench",
         Document({R"({"name": "BM_B", "run_type": "iteration", "error_occurred": true,)"
                   R"( "error_message": "no fixture"})"}),
         0, "no fixture"},
        {"GarbageBench", "not json at all", 0, "no JSON output"},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        AddProgram("GoodBench", Document({Benchmark("BM_Good", "")}));
        AddProgram(failure.name, failure.output, failure.exitCode);
        const RunResult result = Run();
        EXPECT_EQ(result.exitCode, 1) << result.table << result.report;
        EXPECT_NE(result.report.find(std::string(failure.name) + ": "), std::string::npos) << result.report;
        EXPECT_NE(result.report.find(failure.said), std::string::npos) << result.report;
        EXPECT_NE(result.table.find("GoodBench: BM_Good"), std::string::npos) << "the other programs still run";
    }
}

TEST_F(RunAll, EndsNonZeroOnAProgramThatOutlivesItsTimeOut) {
    const fs::path path = folder_ / "SlowBench";
    std::ofstream(path) << "#!/bin/sh\nsleep 30\n";
    fs::permissions(path, fs::perms(0755));
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = Run({"--timeout", "1"});
    EXPECT_EQ(result.exitCode, 1) << result.table << result.report;
    EXPECT_NE(result.report.find("SlowBench: timed out after 1 s"), std::string::npos) << result.report;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace run_all_test
