/*
 * Checks how a load gets its own copy of a compiled model on disk and gives it up again. Init
 * takes the source, Prepare writes the copy into a folder named after the clock's microseconds and
 * puts the record's blobs in place, and Cleanup or the destructor removes it. Load bundles a
 * sandboxed system, a source, a record and the resulting path, and its Stage runs Init and Prepare
 * in that order. The tests set the clock and the faults, then look in the sandbox for what stayed,
 * went or changed.
 */
#include "coreml/model_staging.h"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "tests/coreml/installed_model.h"

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr int64_t kNow = 1'700'000'000'000'000;
// One day and one second before kNow, in microseconds.
constexpr int64_t kStaleStamp = kNow - 86'401'000'000;

int ModeOf(const fs::path& path) { return static_cast<int>(fs::status(path).permissions()); }

// The tests may run as root, whom permissions do not stop, so the faults are made here.
struct FaultySystem : Sandbox {
  int64_t MicrosecondsSince1970() override { return now; }
  std::string ApplicationSupportFolder() override {
    return hasHome ? Sandbox::ApplicationSupportFolder() : "";
  }
  // Refusal goes by the end of the path, so a test can pick the stamp's folder with "000" or the
  // copy inside it with ".mlmodelc".
  bool CreateFolders(const std::string& path) override {
    return !path.ends_with(refusedFolder) && Sandbox::CreateFolders(path);
  }
  CreateResult CreateNewFolder(const std::string& path) override {
    return path.ends_with(refusedFolder) ? CreateResult::FAILED : Sandbox::CreateNewFolder(path);
  }

  int64_t now = kNow;
  bool hasHome = true;
  std::string refusedFolder = "none";
};

// Makes writes fail as on a full disk.
class FileSizeLimit {
 public:
  // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with an error instead.
  explicit FileSizeLimit(rlim_t bytes) : savedHandler(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. A lowered hard limit could not be raised again by an
    // unprivileged process.
    const rlimit limit{std::min(bytes, saved.rlim_max), saved.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
  }

 private:
  void (*savedHandler)(int);
  rlimit saved{};
};

// A source folder with a container of 10 bytes, and a record with one blob of 100.
struct Load {
  // The blob points into this object's own net, so a Load must not be copied.
  Load() { info.netBlob = BlobOf(net); }

  // Gives the first code that is not kSuccess. The path in staged is set by Prepare, so it means
  // nothing after a failure.
  ErrorCode Stage(ModelStaging& staging) {
    const ErrorCode result = staging.Init(source, "m");
    return result ? result : staging.Prepare(info, &staged);
  }

  FaultySystem system;
  // Built through system, which must therefore be declared first.
  fs::path source = system.InstallCompiledModel("m", "", Bytes(10, 1));
  Bytes net = Bytes(100, 2);
  CoreMlModelInfo info;
  std::string staged;
};

class Staging : public testing::Test, protected Load {};

TEST_F(Staging, TheCopyHoldsTheTemplateAndTheBlobsUntilCleanup) {
  // The two halves differ, so a copy that repeated its beginning instead of reading on would be
  // noticed.
  const Bytes large = BytesOf(std::string(70'000, 'a') + std::string(70'000, 'b'));
  WriteBytes(source / "weights/deep/large", large);
  WriteBytes(source / "model.espresso.net", {7});
  WriteBytes(source / "model.espresso.shape", {8});
  // A blob with data but a count of 0 still makes an empty file. No shape blob is set, so the
  // template's {8} stays, while the net blob replaces the {7}.
  info.milBlob = {TensorType::U8, net.data(), 0};

  ModelStaging staging;
  ASSERT_CODE(staging.Init(source.parent_path(), "m"), kSuccess);
  // Init alone writes nothing, so a load that stops there leaves no trace.
  EXPECT_FALSE(fs::exists(system.Data()));
  ASSERT_CODE(staging.Prepare(info, &staged), kSuccess);
  EXPECT_EQ(staged, system.Data() / "1700000000000000/m.mlmodelc");
  EXPECT_EQ(ReadBytes(staged + "/weights/deep/large"), large);
  EXPECT_EQ(ReadBytes(staged + "/model.espresso.net"), net);
  EXPECT_EQ(ReadBytes(staged + "/model.espresso.shape"), Bytes{8});
  EXPECT_EQ(ReadBytes(staged + "/model.mil"), Bytes{});
  staging.Cleanup();
  EXPECT_THAT(system.StagedCopies(), IsEmpty());
}

TEST_F(Staging, ALoadNeverRemovesAnotherLoadsCopy) {
  // These outlive the inner block, so its end destroys only the first and the one never prepared.
  // The second finds the first's stamp taken and gets the next one, ending in 1. The third then
  // reuses the stamp ending in 0, and the first's destructor must not remove that folder a second
  // time.
  ModelStaging second;
  ModelStaging third;
  {
    ModelStaging first;
    ModelStaging neverPrepared;
    ASSERT_CODE(neverPrepared.Init(source, "m"), kSuccess);
    ASSERT_CODE(Stage(first), kSuccess);
    ASSERT_CODE(Stage(second), kSuccess);
    first.Cleanup();
    ASSERT_CODE(Stage(third), kSuccess);  // Takes the stamp that the first has given up.
  }
  EXPECT_THAT(system.StagedCopies(), ElementsAre("1700000000000000", "1700000000000001"));
}

TEST(StagingFaults, EachHasItsCodeAndLeavesNoCopy) {
  const struct {
    const char* name;
    uint32_t code;
    std::function<void(Load&)> provoke;
    // Limits are in bytes per file: 9 stops the container of 10 while it is copied, and 99 lets
    // that pass but stops the blob of 100.
    rlim_t fileSizeLimit = RLIM_INFINITY;
  } rows[] = {
      {"source gone", 0xFFD3FEFD, [](Load& l) { fs::remove_all(l.source); }},
      {"no home", 0xFF54FEFC, [](Load& l) { l.system.hasHome = false; }},
      {"home is a file", 0xFF54FEFC, [](Load& l) { WriteBytes(l.system.HomeFolder(), {}); }},
      {"data is a file", 0xFF54FEFC, [](Load& l) { WriteBytes(l.system.Data(), {}); }},
      {"data unwritable", 0xFF54FEFC, [](Load& l) { l.system.refusedFolder = "000"; }},
      {"full after the stamp", 0xFF54FEFC, [](Load& l) { l.system.refusedFolder = ".mlmodelc"; }},
      {"full while copying", 0xFF3EFEFC, [](Load&) {}, 9},
      {"full while writing", 0xFF8AFEFB, [](Load&) {}, 99},
      {"source is a file", 0xFF3EFEFC, [](Load& l) { WriteBytes(l.source += ".mlmodelc", {}); }},
      {"pipe in source", 0xFF3EFEFC, [](Load& l) { mkfifo((l.source / "pipe").c_str(), 0600); }},
      {"folder in a blob's place", 0xFF91FEFD,
       [](Load& l) { fs::create_directory(l.source / "model.espresso.net"); }},
  };
  for (const auto& row : rows) {
    Load load;
    row.provoke(load);
    ErrorCode result = kSuccess;
    {
      const FileSizeLimit limit(row.fileSizeLimit);
      ModelStaging staging;
      result = load.Stage(staging);
    }
    EXPECT_CODE(result, row.code) << row.name;
    EXPECT_THAT(load.system.StagedCopies(), IsEmpty()) << row.name;
  }
}

TEST_F(Staging, NothingOutsideIsWrittenChangedOrRemovedThroughALink) {
  const fs::path outside = system.Root() / "outside";
  const fs::path file = outside / "kept.mlmodelc";
  WriteBytes(file, {9});
  // Modes this narrow would show any change of permissions made through a link.
  fs::permissions(outside, fs::perms{0700});
  fs::permissions(file, fs::perms{0600});
  fs::create_symlink(file, source / "model.espresso.net");
  fs::create_symlink(file, source / "file");
  fs::create_symlink(outside, source / "folder");
  // Stamps 1 and 2 are long stale. The first is a real folder holding a link, and goes without its
  // target being touched. The second is itself a link, and stays.
  const fs::path stale = system.Data() / "1";
  fs::create_directories(stale);
  fs::create_symlink(outside, stale / "old.mlmodelc");
  fs::create_symlink(outside, system.Data() / "2");
  {
    ModelStaging staging;
    ASSERT_CODE(Stage(staging), kSuccess);
    EXPECT_EQ(ReadBytes(staged + "/model.espresso.net"), net);
  }
  // The load's own copy is gone as well, removed by the destructor.
  EXPECT_THAT(system.StagedCopies(), ElementsAre("2"));
  EXPECT_EQ(ReadBytes(file), Bytes{9});
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(outside), 0700);
}

TEST_F(Staging, AccessToTheUsersFoldersNeverWidens) {
  fs::create_directories(system.Data());
  fs::permissions(system.Data().parent_path(), fs::perms{0700});
  // The group's right to write is taken away here, giving 0750, but the parent's 0700 is not
  // opened up to match.
  fs::permissions(system.Data(), fs::perms{0770});
  ModelStaging staging;
  ASSERT_CODE(Stage(staging), kSuccess);
  staging.Cleanup();
  EXPECT_EQ(ModeOf(system.Data().parent_path()), 0700);
  EXPECT_EQ(ModeOf(system.Data()), 0750);
}

TEST_F(Staging, ALeftCopyIsPurgedOnceStaleAndNothingElseIs) {
  const fs::path data = system.Data();
  const std::string stamp = std::to_string(kStaleStamp);
  // Stale copies are looked for beside the data folder as well as in it.
  const fs::path left[] = {data / stamp / "m.mlmodelc/net.bin",
                           data.parent_path() / stamp / "m.mlmodelc/net.bin"};
  // Each misses one mark of a staged copy: the name is no plain number, is negative or too large
  // for 64 bits, the content does not end in .mlmodelc, or the entry is a file.
  const fs::path kept[] = {data / "VideoModel/1.mlmodelc",
                           data / "123abc/m.mlmodelc",
                           data / "-5/m.mlmodelc",
                           data / "5/m.mlmodelc.old",
                           data / "6",
                           data / "99999999999999999999999/m.mlmodelc"};
  for (const fs::path& file : left) WriteBytes(file, {});
  for (const fs::path& file : kept) WriteBytes(file, {});

  // At kNow - 1 the stamp is one microsecond short of 86,401 seconds old and must stay. At kNow it
  // must go.
  for (const int64_t now : {kNow - 1, kNow}) {
    system.now = now;
    ModelStaging staging;
    ASSERT_CODE(Stage(staging), kSuccess);
    staging.Cleanup();
    for (const fs::path& file : left) {
      EXPECT_EQ(fs::exists(file.parent_path().parent_path()), now < kNow) << file;
    }
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  }
}

}  // namespace
}  // namespace ns_qim::test
