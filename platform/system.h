#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ns_qim {

enum class ItemKind { MISSING, FILE, FOLDER, LINK, OTHER };
enum class CreateResult { CREATED, ALREADY_EXISTS, FAILED };
enum class FileResult { DONE, CANNOT_OPEN, INCOMPLETE };

// A regular file, open for reads at any offset.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // As it was when it was opened.
  virtual uint64_t Size() const = 0;
  // Fills `bytes` from `offset`; false where the file ends first or cannot be read.
  virtual bool ReadAt(uint64_t offset, std::span<uint8_t> bytes) const = 0;
};

// The operating system's folders, files and clock. A test derives from it to move the folders or
// the clock or to make a call fail. It has no state, so any thread may call it.
class System {
 public:
  virtual ~System() = default;

  // The system that the library uses.
  static System& Current();
  // Puts `system`, or with null the real one, in its place and returns the earlier replacement.
  static System* Replace(System* system);

  // Each of these three is empty when it cannot be determined.
  virtual std::string BundlePath();
  virtual std::string HomeFolder();
  virtual std::string ApplicationSupportFolder();

  virtual int64_t MicrosecondsSince1970();
  // Whether the services of that release of macOS are there. This layer offers them all.
  virtual bool IsVersionAtLeast(int major, int minor);

  // KindOf looks through a symbolic link; OwnKindOf reports it as a LINK.
  virtual ItemKind KindOf(const std::string& path);
  virtual ItemKind OwnKindOf(const std::string& path);
  // 0 when the path cannot be examined.
  virtual uint64_t SizeOf(const std::string& path);
  // The names directly inside a folder, without "." and "..", in no particular order.
  virtual std::optional<std::vector<std::string>> ListFolder(const std::string& path);

  virtual std::optional<uint32_t> PermissionsOf(const std::string& path);
  virtual bool SetPermissions(const std::string& path, uint32_t mode);

  // Makes the missing folders above it too, and succeeds when the folder is already there.
  virtual bool CreateFolders(const std::string& path);
  // Of all the threads and processes that ask for one path, one gets CREATED.
  virtual CreateResult CreateNewFolder(const std::string& path);
  // Copies a file, a whole folder or a link (as a link) to a path that does not exist yet.
  virtual bool CopyItem(const std::string& from, const std::string& to);
  // Removes a file, a link or a whole folder, and never what a link points to.
  virtual bool RemoveItem(const std::string& path) noexcept;

  // Reads a regular file whole. One that is longer than maxBytes is INCOMPLETE.
  virtual FileResult ReadFile(const std::string& path, uint64_t maxBytes,
                              std::vector<uint8_t>& bytes);
  // Null where the path is not a regular file that can be opened. For a file whose parts are read
  // where they are needed, rather than all of it at once.
  virtual std::unique_ptr<ReadableFile> OpenForReading(const std::string& path);
  // Replaces any file or link at the path with a new file.
  virtual FileResult WriteFile(const std::string& path, std::span<const uint8_t> bytes);
};

// The bundle of the executable X/Contents/MacOS/<name> is X; that of any other is its folder.
std::string BundleOfExecutable(const std::string& executable);

}  // namespace ns_qim
