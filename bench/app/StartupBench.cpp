// The application's start in fake mode on the offscreen platform, through its own main, up to
// the first frame that shows the demo inbox rows, against a minimal Qt program that paints one
// empty window. Each program runs several times as a fresh process, the application with fresh
// data, settings and runtime folders of its own; the figures are the medians of the wall time from
// the start of the process to its first frame and of its peak resident memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/ProcessSetup.h"

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long peakKilobytes = 0;
};

bool named(const std::string& entry, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (entry.rfind(name + "=", 0) == 0) return true;
    return false;
}

// `environmentChanges` replace the variables of the same names; both programs log to nowhere.
Run runOnce(const std::string& program, const std::vector<std::string>& environmentChanges) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> changes = environmentChanges;
    changes.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<std::string> names;
    for (const std::string& change : changes) names.push_back(change.substr(0, change.find('=')));
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (!named(*e, names)) environment.push_back(*e);
    environment.insert(environment.end(), changes.begin(), changes.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = program;
    std::vector<char*> argv{name.data(), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    const auto painted = std::chrono::steady_clock::now();
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    if (line != "painted") {
        std::fprintf(stderr, "%s ended without painting\n", program.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(painted - start).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string programDir;
std::vector<Run> appRuns, emptyRuns;

void recordRun(benchmark::State& state, Run run, std::vector<Run>& runs) {
    state.SetIterationTime(run.seconds);
    runs.push_back(run);
    state.counters["peak_KiB"] = static_cast<double>(run.peakKilobytes);
}

// A fresh folder with empty data, settings and runtime folders, removed again by `done`.
struct FreshFolders {
    std::filesystem::path root;
    FreshFolders() {
        char made[] = "/tmp/qh-startup-XXXXXX";
        if (!mkdtemp(made)) std::exit(1);
        root = made;
        for (const char* sub : {"data", "config", "runtime"}) std::filesystem::create_directory(root / sub);
        std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    }
    std::vector<std::string> environment() const {
        return {"XDG_DATA_HOME=" + (root / "data").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_RUNTIME_DIR=" + (root / "runtime").string()};
    }
    void done() const { std::filesystem::remove_all(root); }
};

void BM_ApplicationStartup(benchmark::State& state) {
    for (auto _ : state) {
        const FreshFolders folders;
        std::vector<std::string> environment = folders.environment();
        environment.push_back("QUILLHARBOR_USE_FAKE=1");
        const Run run = runOnce(programDir + "/startup_probe", environment);
        folders.done();
        recordRun(state, run, appRuns);
    }
}

void BM_EmptyWindow(benchmark::State& state) {
    for (auto _ : state) {
        const FreshFolders folders;
        const Run run = runOnce(programDir + "/empty_window_probe", folders.environment());
        folders.done();
        recordRun(state, run, emptyRuns);
    }
}

constexpr int runsPerProgram = 7;
BENCHMARK(BM_EmptyWindow)->UseManualTime()->Iterations(runsPerProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplicationStartup)->UseManualTime()->Iterations(runsPerProgram)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    programDir = std::filesystem::absolute(std::filesystem::path(argv[0])).parent_path().string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (appRuns.empty() || emptyRuns.empty()) return 1;

    std::vector<double> appTimes, emptyTimes;
    std::vector<long> appPeaks, emptyPeaks;
    for (const Run& run : appRuns) appTimes.push_back(run.seconds), appPeaks.push_back(run.peakKilobytes);
    for (const Run& run : emptyRuns) emptyTimes.push_back(run.seconds), emptyPeaks.push_back(run.peakKilobytes);
    const double appTime = median(appTimes), emptyTime = median(emptyTimes);
    const long appPeak = median(appPeaks), emptyPeak = median(emptyPeaks);
    std::printf("median: application %.1f ms, %ld KiB; empty window %.1f ms, %ld KiB\n", appTime * 1000, appPeak,
                emptyTime * 1000, emptyPeak);
    std::printf("start-up vs empty window time ratio: %.2f\n", appTime / emptyTime);
    std::printf("peak memory vs empty window ratio: %.2f\n", static_cast<double>(appPeak) / emptyPeak);
    return 0;
}
