// Hosts that exit, end their main thread early or fork while the library works: each is a small
// program (see hosts/), run here in processes of its own from a sandbox's bundle.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "tests/api/small_method.h"

#if defined(__x86_64__)
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "tests/support/seeded_weights.h"
#endif

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;

// Each try that must neither crash nor hang gets this long.
constexpr unsigned kSecondsPerTry = 20;
constexpr int kTries = 8;

// What a program is told to drive on each backend: flags, method, frame size and output counts.
std::vector<std::string> MethodArguments(MethodFlags backend) {
  if (backend == BackendFlag::COREML) return {"2", "8", "2", "2", "2"};
  return {"4", "7", "112", "112", "42", "1"};
}

void InstallModels(const Sandbox& sandbox, MethodFlags backend) {
  if (backend == BackendFlag::COREML) {
    sandbox.InstallCompiledModel("gesture_cls", "", Fixture("gesture_cls"));
    return;
  }
#if defined(__x86_64__)
  sandbox.InstallResource("hand_landmark_weights.bin",
                          BytesOf(SeededWeights(HandLandmarkNetDescriptor())));
#endif
}

// How a process ended, in words.
std::string Outcome(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Row {
  const char* program;
  MethodFlags backend;
};

std::string NameOf(const Row& row) {
  return std::string(row.program) + (row.backend == BackendFlag::COREML ? "_CoreMl" : "_CpuEngine");
}
void PrintTo(const Row& row, std::ostream* out) { *out << NameOf(row); }

class ExitingHost : public testing::TestWithParam<Row> {
 protected:
  ExitingHost() {
    InstallModels(sandbox, GetParam().backend);
    fs::create_directories(executable.parent_path());
    fs::copy_file(fs::path(QIM_HOSTS) / GetParam().program, executable);
  }

  // Runs the program once, with an alarm, and returns how it ended and what it said.
  std::string RunOnce() const {
    const fs::path said = sandbox.Root() / "stderr";
    std::vector<std::string> arguments;
    for (const auto word : std::views::split(std::string_view(QIM_EMULATOR), '|')) {
      if (!word.empty()) arguments.emplace_back(word.begin(), word.end());
    }
    arguments.push_back(executable);
    for (const std::string& argument : MethodArguments(GetParam().backend)) {
      arguments.push_back(argument);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + (sandbox.Root() / "home").string();
    char* environment[] = {home.data(), nullptr};

    const pid_t child = fork();
    if (child == 0) {
      freopen(said.c_str(), "w", stderr);
      alarm(kSecondsPerTry);
      execvpe(argv[0], argv.data(), environment);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string text = Outcome(status);
    const Bytes message = ReadBytes(said);
    return message.empty() ? text : text + ": " + std::string(message.begin(), message.end());
  }

  Sandbox sandbox;
  const fs::path executable = sandbox.Root() / "Host.app/Contents/MacOS" / GetParam().program;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const char* program :
       {"exit_during_run", "run_during_exit", "main_thread_ends", "fork_during_load"}) {
    for (const MethodFlags backend : Backends()) rows.push_back({program, backend});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(, ExitingHost, testing::ValuesIn(Rows()),
                         [](const auto& info) { return NameOf(info.param); });

TEST_P(ExitingHost, NeitherCrashesNorHangs) {
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    ASSERT_EQ(RunOnce(), "exit 0") << "try " << attempt;
  }
}

}  // namespace
}  // namespace ns_qim::test
