// The file operations of System.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/system.h"

namespace ns_qim {
namespace {

// Bounds the stack and the descriptors that a hostile tree of folders can take up.
constexpr int kMaxFolderDepth = 64;
constexpr size_t kCopyBlockBytes = size_t{64} << 10;

// Owns one descriptor and closes it on destruction. Copying is ruled out because two owners would
// close the same number twice.
class File {
 public:
  // O_NONBLOCK, so that a named pipe in a model's place cannot hold the caller for ever.
  File(const std::string& path, int flags, mode_t mode = 0)
      : descriptor(open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool IsOpen() const { return descriptor >= 0; }
  // The descriptor becomes -1 before the result is known, so the destructor does not close it
  // again. Writers check the result, since a write error may surface only here.
  bool Close() { return IsOpen() && close(std::exchange(descriptor, -1)) == 0; }

  std::optional<uint64_t> RegularSize() const {
    struct stat status {};
    // Asks about the open descriptor rather than the path, so the answer fits the file that will
    // be read. After a failed open, fstat fails on -1 and there is no size.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return status.st_size;
  }

  bool Read(std::span<uint8_t> bytes) const { return Transfer(read, bytes); }
  // pread leaves the shared file position alone, so reads at different offsets do not disturb one
  // another.
  bool ReadAt(uint64_t offset, std::span<uint8_t> bytes) const {
    while (!bytes.empty()) {
      const ssize_t done =
          pread(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      bytes = bytes.subspan(done);
      offset += static_cast<uint64_t>(done);
    }
    return true;
  }
  bool Write(std::span<const uint8_t> bytes) const { return Transfer(write, bytes); }

 private:
  // One call may move only part of the bytes: if 10 of 64 are done, the next round asks for the
  // other 54. An interrupted call is repeated; an error, or a file that ends early, gives false.
  template <typename Call, typename Byte>
  bool Transfer(Call call, std::span<Byte> bytes) const {
    while (!bytes.empty()) {
      const ssize_t done = call(descriptor, bytes.data(), bytes.size());
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      bytes = bytes.subspan(done);
    }
    return true;
  }

  int descriptor;
};

struct CloseFolder {
  void operator()(DIR* folder) const { closedir(folder); }
};
using Folder = std::unique_ptr<DIR, CloseFolder>;

// Null at the end, where errno tells whether the listing is complete.
const char* NextName(const Folder& folder) {
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only for the error, so
    // an older value must be cleared first.
    errno = 0;
    const dirent* entry = readdir(folder.get());
    if (!entry) return nullptr;
    const std::string_view name = entry->d_name;
    // The name lies in the folder stream's own memory and holds only until the next readdir on it.
    if (name != "." && name != "..") return entry->d_name;
  }
}

// With flags 0 a link is followed, so a dangling one is MISSING. So is a path that cannot be
// examined for lack of access.
ItemKind KindAt(const std::string& path, int flags) {
  struct stat status {};
  if (fstatat(AT_FDCWD, path.c_str(), &status, flags) != 0) return ItemKind::MISSING;
  if (S_ISREG(status.st_mode)) return ItemKind::FILE;
  if (S_ISDIR(status.st_mode)) return ItemKind::FOLDER;
  return S_ISLNK(status.st_mode) ? ItemKind::LINK : ItemKind::OTHER;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  // If a link has taken the file's place since CopyTree looked, the open fails instead of
  // following it.
  const File source(from, O_RDONLY | O_NOFOLLOW);
  const std::optional<uint64_t> size = source.RegularSize();
  if (!size) return false;
  File copy(to, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!copy.IsOpen()) return false;

  std::vector<uint8_t> block;
  // Copies the size measured at the start: 150,000 bytes go as two blocks of 65,536 and one of
  // 18,928. A source that shrinks meanwhile makes the copy fail.
  for (uint64_t left = *size; left > 0; left -= block.size()) {
    block.resize(std::min<uint64_t>(left, kCopyBlockBytes));
    if (!source.Read(block) || !copy.Write(block)) return false;
  }
  return copy.Close();
}

bool CopyLink(const std::string& from, const std::string& to) {
  // readlink writes no terminator, so the string starts as zeros and its last byte is held back.
  std::string target(PATH_MAX, '\0');
  return readlink(from.c_str(), target.data(), target.size() - 1) > 0 &&
         symlink(target.c_str(), to.c_str()) == 0;
}

bool CopyTree(System& system, const std::string& from, const std::string& to, int depth) {
  struct stat status {};
  if (lstat(from.c_str(), &status) != 0) return false;
  // Keeps the read, write and execute bits only; set-user-ID, set-group-ID and sticky bits are not
  // copied.
  const mode_t mode = status.st_mode & 0777;
  if (S_ISLNK(status.st_mode)) return CopyLink(from, to);
  if (S_ISREG(status.st_mode)) return CopyFile(from, to, mode);

  // Half the depth, and the owner's full rights, so that whatever is copied can be removed again.
  if (!S_ISDIR(status.st_mode) || depth >= kMaxFolderDepth / 2) return false;
  // The names are taken before the new folder is made, so copying "/a" to "/a/b" does not find "b"
  // among them. A folder that cannot be listed leaves nothing behind.
  const auto names = system.ListFolder(from);
  if (!names || mkdir(to.c_str(), mode | S_IRWXU) != 0) return false;
  // Stops at the first item that fails; what has been copied by then stays in place.
  return std::ranges::all_of(*names, [&](const std::string& name) {
    return CopyTree(system, from + "/" + name, to + "/" + name, depth + 1);
  });
}

// Walks by descriptor, so a folder that turns into a link meanwhile is not followed either.
bool RemoveTree(int parent, const char* name, int depth) {
  // A file, a link or an empty folder goes at once, and a link goes without its target. Only what
  // is left needs the walk below.
  if (unlinkat(parent, name, 0) == 0 || unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
  if (depth >= kMaxFolderDepth) return false;

  const int descriptor = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return false;
  // Once fdopendir succeeds, the stream owns the descriptor and closes it, so the explicit close
  // belongs to the failure alone.
  const Folder folder(fdopendir(descriptor));
  if (!folder) {
    close(descriptor);
    return false;
  }
  while (const char* inner = NextName(folder)) RemoveTree(descriptor, inner, depth + 1);
  // Results from inside the folder are not collected, because a folder that still holds anything
  // cannot be removed and this call then fails.
  return unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

ItemKind System::KindOf(const std::string& path) { return KindAt(path, 0); }

ItemKind System::OwnKindOf(const std::string& path) { return KindAt(path, AT_SYMLINK_NOFOLLOW); }

uint64_t System::SizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

std::optional<std::vector<std::string>> System::ListFolder(const std::string& path) {
  const Folder folder(opendir(path.c_str()));
  if (!folder) return std::nullopt;
  std::vector<std::string> names;
  while (const char* name = NextName(folder)) names.emplace_back(name);
  // An error partway discards the names, so a caller does not take a partial list for a whole one.
  if (errno != 0) return std::nullopt;
  return names;
}

std::optional<uint32_t> System::PermissionsOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_mode & 07777;
}

bool System::SetPermissions(const std::string& path, uint32_t mode) {
  return chmod(path.c_str(), mode) == 0;
}

bool System::CreateFolders(const std::string& path) {
  // Failures on the way, such as losing a race for a folder, show in the last test or not at all.
  for (size_t end = 0; end < path.size();) {
    // Searching from end + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when no slash
    // is left, and npos ends the loop.
    end = path.find('/', end + 1);
    mkdir(path.substr(0, end).c_str(), 0777);
  }
  return KindOf(path) == ItemKind::FOLDER;
}

CreateResult System::CreateNewFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return CreateResult::CREATED;
  // EEXIST comes for whatever holds the name, so ALREADY_EXISTS does not promise a folder.
  return errno == EEXIST ? CreateResult::ALREADY_EXISTS : CreateResult::FAILED;
}

bool System::CopyItem(const std::string& from, const std::string& to) {
  return CopyTree(*this, from, to, 0);
}

bool System::RemoveItem(const std::string& path) noexcept {
  return RemoveTree(AT_FDCWD, path.c_str(), 0);
}

FileResult System::ReadFile(const std::string& path, uint64_t maxBytes,
                            std::vector<uint8_t>& bytes) {
  const File file(path, O_RDONLY);
  if (!file.IsOpen()) return FileResult::CANNOT_OPEN;
  const std::optional<uint64_t> size = file.RegularSize();
  // Tested before the resize, so an oversized file costs no memory and leaves `bytes` as it was.
  // When the read itself fails, `bytes` already has the full size but not the full content.
  if (!size || *size > maxBytes) return FileResult::INCOMPLETE;
  bytes.resize(*size);
  return file.Read(bytes) ? FileResult::DONE : FileResult::INCOMPLETE;
}

namespace {

class OpenedFile final : public ReadableFile {
 public:
  OpenedFile(std::unique_ptr<File> file, uint64_t size) : file(std::move(file)), size(size) {}
  uint64_t Size() const override { return size; }
  bool ReadAt(uint64_t offset, std::span<uint8_t> bytes) const override {
    // Subtracting after the first test avoids the overflow that offset + bytes.size() could have.
    // With size 100 and offset 90, 10 bytes pass and 11 are refused.
    return offset <= size && bytes.size() <= size - offset && file->ReadAt(offset, bytes);
  }

 private:
  std::unique_ptr<File> file;
  uint64_t size;
};

}  // namespace

std::unique_ptr<ReadableFile> System::OpenForReading(const std::string& path) {
  auto file = std::make_unique<File>(path, O_RDONLY);
  if (!file->IsOpen()) return nullptr;
  const std::optional<uint64_t> size = file->RegularSize();
  if (!size) return nullptr;
  return std::make_unique<OpenedFile>(std::move(file), *size);
}

FileResult System::WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  // Unlinking first means that a link is replaced rather than written through, and readers of the
  // old file keep its content. A failure here needs no check, since O_EXCL refuses a path that is
  // still taken.
  unlink(path.c_str());
  File file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file.IsOpen()) return FileResult::CANNOT_OPEN;
  return file.Write(bytes) && file.Close() ? FileResult::DONE : FileResult::INCOMPLETE;
}

}  // namespace ns_qim
