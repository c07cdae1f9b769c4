// The folder plan: a local folder tree mirrored to Drive by MD5, narrowed by the account's backup
// policy, with files held open by another program read through a readable copy.
//
// One run lists each Drive folder once and keeps that listing current as it sends files (a
// name lookup per file would cost a Drive request per file), and reads the account's storage
// figures once, counting its own uploads on top (the account-quota measure walks the whole
// account folder on Drive).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <string>
#include <system_error>
#include <vector>

#include "common/Errors.h"
#include "common/Files.h"
#include "common/Format.h"
#include "common/Strings.h"
#include "directory/uBackupPolicyStore.h"
#include "directory/uDriveQuotaManager.h"
#include "engine/uCloudBackup.h"
#include "engine/uDigestPrefetch.h"
#include "engine/uFileHasher.h"
#include "engine/uReadableCopy.h"
#include "foundation/uLogger.h"
#include "platform/FileNames.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderStage = "Klasor Upload";
// The per-file progress lines ("esleniyor", "degismemis") go to the activity store at most this
// often: each write is a locked, protected, synced rewrite of the store (some 15 ms), which
// would outweigh checking a small file many times over, and the windows read the store only
// every 4000 ms. What happens to a file (a copy, a skip) is always written.
constexpr std::chrono::milliseconds kProgressStageInterval{1000};

// How far ahead of the file it checks the run works out digests: enough to keep the workers busy
// while the run waits for the listing of the next twenty folders, little enough that the files
// read ahead are still in the cache when one of them turns out to need sending. Big files are
// left to their turn: hashed side by side they would make a disk seek between them.
constexpr std::size_t kLookAheadFiles = 2048;
constexpr std::int64_t kPrefetchMaxFileBytes = std::int64_t{16} << 20;
// Folders read with one listing query: one request for many small folders instead of one each,
// and a query still far below the length and complexity Drive accepts.
constexpr std::size_t kFoldersPerListing = 20;

// What the walk of the local tree found.
struct TLocalTree {
  std::vector<std::string> Files;              // full paths, in the order of the listing
  std::vector<std::size_t> FileDirs;           // each file's folder, an index into Dirs
  std::vector<std::size_t> NameSizes;          // bytes of each file's name, the end of its path
  std::vector<fs::path> Dirs;                  // folders below the root, relative ("" the root)
  std::vector<std::string> UnreadableFolders;  // relative paths of sub-folders not listed
};

std::string RelativeText(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  rel.make_preferred();
  return PathToUtf8(rel);
}

// Every file below `folder` (the tree's folder `dir`), depth first. Links to folders are not
// followed (a link back up the tree would never end, and a link elsewhere would back up what the
// plan did not name); links to files are read like the files. Pipes, sockets and devices are no
// files to mirror: reading a pipe would wait for a writer forever.
void WalkFolder(const fs::path& root, const fs::path& folder, std::size_t dir, TLocalTree& tree) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const auto unreadable = [&](const std::error_code& error) {
    const std::string rel = folder == root ? std::string(".") : RelativeText(root, folder);
    tree.UnreadableFolders.push_back(rel);
    LogWarnFmt("Alt klasor okunamadi, icindekiler yedeklenmedi: %s | %s", rel, error.message());
  };
  if (ec) {
    if (folder == root)
      throw EBrevantoError("Kaynak klasor okunamadi: " + PathToUtf8(root) + " | " + ec.message());
    unreadable(ec);
    return;
  }
  const auto addFile = [&](const fs::path& path) {
    tree.Files.push_back(PathToUtf8(path));
    tree.FileDirs.push_back(dir);
    tree.NameSizes.push_back(PathToUtf8(path.filename()).size());
  };
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    // The entry's own type comes with the listing on most file systems: no call per file.
    std::error_code statusError;
    const bool isLink = entry.is_symlink(statusError);
    const bool isFolder = !statusError && !isLink && entry.is_directory(statusError);
    const bool isFile = !statusError && !isLink && !isFolder && entry.is_regular_file(statusError);
    if (!statusError) {
      if (isLink) {
        std::error_code targetError;
        const fs::file_status target = fs::status(entry.path(), targetError);
        if (fs::is_regular_file(target)) {
          addFile(entry.path());
        } else if (fs::is_directory(target)) {
          LogInfoFmt("Klasor baglantisi izlenmedi: %s", RelativeText(root, entry.path()));
        } else {
          LogWarnFmt("Baglanti bir dosyaya gitmiyor, atlandi: %s",
                     RelativeText(root, entry.path()));
        }
      } else if (isFolder) {
        tree.Dirs.push_back(tree.Dirs[dir] / entry.path().filename());
        WalkFolder(root, entry.path(), tree.Dirs.size() - 1, tree);
      } else if (isFile) {
        addFile(entry.path());
      } else {
        LogWarnFmt("Normal dosya olmayan oge atlandi (boru, soket veya aygit): %s",
                   RelativeText(root, entry.path()));
      }
    } else if (statusError != std::errc::no_such_file_or_directory) {
      LogWarnFmt("Dosya bilgisi okunamadi, atlandi: %s | %s", RelativeText(root, entry.path()),
                 statusError.message());
    }
    it.increment(ec);
    if (ec) {
      // The rest of this folder cannot be listed.
      unreadable(ec);
      return;
    }
  }
}

TLocalTree WalkTree(const fs::path& root) {
  TLocalTree tree;
  tree.Dirs.emplace_back();
  WalkFolder(root, root, 0, tree);
  return tree;
}

// Keeps the folder of each file the policy let through: `kept` is `tree.Files` narrowed, in
// the same order.
void KeepFiles(TLocalTree& tree, std::vector<std::string> kept) {
  std::vector<std::size_t> dirs;
  std::vector<std::size_t> nameSizes;
  dirs.reserve(kept.size());
  nameSizes.reserve(kept.size());
  std::size_t next = 0;
  for (const std::string& file : kept) {
    while (next < tree.Files.size() && tree.Files[next] != file) ++next;
    if (next == tree.Files.size()) throw EBrevantoError("Dosya listesi filtrelenemedi: " + file);
    dirs.push_back(tree.FileDirs[next]);
    nameSizes.push_back(tree.NameSizes[next++]);
  }
  tree.Files = std::move(kept);
  tree.FileDirs = std::move(dirs);
  tree.NameSizes = std::move(nameSizes);
}

bool SameDriveName(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? SameText(a, b) : a == b;
}

bool IsDriveFolder(const TDriveFileInfo& entry) {
  return SameText(entry.MimeType, kDriveFolderMimeType);
}

// The Drive folders of one run: each listed at most once (a folder made in this run is known to
// be empty and never listed), names looked up in that listing, which follows every upload. A
// folder that must be listed is listed together with the next ones the run's files need.
class TDriveFolderIndex final {
 public:
  // `wantedDirs`: the local sub-folder paths of the files to check, in the order of checking.
  TDriveFolderIndex(TGoogleDrive& drive, bool ignoreCase, std::string target,
                    std::vector<fs::path> wantedDirs)
      : FDrive(drive),
        FIgnoreCase(ignoreCase),
        FTarget(std::move(target)),
        FWantedDirs(std::move(wantedDirs)) {}

  // The Drive folder of a local sub-folder path below `target`, made on demand. Raises instead of
  // answering an empty ID: a file must never land in the Drive root or a wrong folder.
  std::string FolderFor(const fs::path& relDir) {
    std::string parent = FTarget;
    std::string key;
    for (const fs::path& part : relDir) {
      const std::string segment = PathToUtf8(part);
      if (segment.empty() || segment == ".") continue;
      key += "/" + segment;
      if (const auto known = FPaths.find(key); known != FPaths.end()) {
        parent = known->second;
        continue;
      }
      std::string id;
      for (const TDriveFileInfo& entry : Listing(parent))
        if (IsDriveFolder(entry) && SameDriveName(entry.Name, segment, FIgnoreCase)) {
          id = entry.FileID;
          break;
        }
      if (id.empty()) {
        id = FDrive.CreateFolder(segment, parent);
        if (Trim(id).empty())
          throw EBrevantoError("Drive alt klasoru olusturulamadi: " + PathToUtf8(relDir));
        TDriveFileInfo made;
        made.FileID = id;
        made.Name = segment;
        made.MimeType = std::string(kDriveFolderMimeType);
        FFolders[parent].push_back(made);
        FFolders[id];  // new, so empty: no listing needed
      }
      FPaths[key] = id;
      parent = id;
    }
    if (Trim(parent).empty()) throw EBrevantoError("Drive hedef klasoru bulunamadi.");
    return parent;
  }

  // The first file (not folder) of this name in the folder; nothing when there is none. Looked
  // up by name: a folder of many thousand files must not cost a scan per file. The record stays
  // valid until this folder gets a new entry (Remember of a new file, a folder made in it).
  const TDriveFileInfo* FindFile(const std::string& folderID, std::string_view name) {
    std::vector<TDriveFileInfo>& entries = Listing(folderID);
    const TNameIndex& names = NamesOf(folderID, entries);
    const auto found = names.find(NameKey(name));
    return found == names.end() ? nullptr : &entries[found->second];
  }

  // A file this run sent under `name`: a new entry, or the fresh record of the one it replaced.
  // Kept under the name it was sent by, whatever name the answer carried (or lacked).
  void Remember(const std::string& folderID, std::string_view name, TDriveFileInfo file) {
    file.Name = std::string(name);
    std::vector<TDriveFileInfo>& entries = Listing(folderID);
    TNameIndex& names = NamesOf(folderID, entries);
    const auto [known, added] = names.try_emplace(NameKey(name), entries.size());
    if (!added && entries[known->second].FileID == file.FileID) {
      entries[known->second] = std::move(file);
      return;
    }
    entries.push_back(std::move(file));
  }

 private:
  using TNameIndex = std::unordered_map<std::string, std::size_t>;

  std::string NameKey(std::string_view name) const {
    return FIgnoreCase ? LowerAscii(name) : std::string(name);
  }

  // The folder's files by name, the first of each name, made when first asked for.
  TNameIndex& NamesOf(const std::string& folderID, const std::vector<TDriveFileInfo>& entries) {
    auto [names, made] = FNames.try_emplace(folderID);
    if (made)
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (!IsDriveFolder(entries[i])) names->second.emplace(NameKey(entries[i].Name), i);
    return names->second;
  }

  // Follows a wanted sub-folder path through the listings read so far, without a request, to the
  // first folder not listed yet and adds it to `batch`. True when the rest of the path is known:
  // its folders are listed, or a part of it does not exist yet (made when its files' turn
  // comes); false when a folder on the way must be listed before the path can be followed.
  bool AddFirstUnlisted(const fs::path& relDir, std::vector<std::string>& batch) {
    const auto add = [&](const std::string& id) {
      if (std::find(batch.begin(), batch.end(), id) == batch.end()) batch.push_back(id);
    };
    std::string parent = FTarget;
    std::string key;
    for (const fs::path& part : relDir) {
      const std::string segment = PathToUtf8(part);
      if (segment.empty() || segment == ".") continue;
      if (!FFolders.count(parent)) {
        add(parent);
        return false;
      }
      key += "/" + segment;
      if (const auto known = FPaths.find(key); known != FPaths.end()) {
        parent = known->second;
        continue;
      }
      std::string id;
      for (const TDriveFileInfo& entry : FFolders[parent])
        if (IsDriveFolder(entry) && SameDriveName(entry.Name, segment, FIgnoreCase)) {
          id = entry.FileID;
          break;
        }
      if (id.empty()) return true;
      parent = id;
    }
    if (!FFolders.count(parent)) add(parent);
    return true;
  }

  // This folder and the next unlisted ones the files need, read together; false when there is
  // no other or the combined query failed (the caller then lists this one alone).
  bool ListWithNext(const std::string& folderID) {
    std::vector<std::string> batch{folderID};
    while (FNextWanted < FWantedDirs.size() && batch.size() < kFoldersPerListing) {
      // A path blocked by a folder not listed yet is looked at again after this listing.
      if (!AddFirstUnlisted(FWantedDirs[FNextWanted], batch)) break;
      ++FNextWanted;
    }
    if (batch.size() < 2 || FCombinedFailed) return false;
    std::map<std::string, std::vector<TDriveFileInfo>> listed;
    if (!FDrive.TryListFolders(batch, listed)) {
      // Refused once, refused again: the rest of the run lists folder by folder.
      FCombinedFailed = true;
      return false;
    }
    for (auto& [id, entries] : listed) FFolders[id] = std::move(entries);
    return true;
  }

  std::vector<TDriveFileInfo>& Listing(const std::string& folderID) {
    if (const auto known = FFolders.find(folderID); known != FFolders.end()) return known->second;
    if (ListWithNext(folderID)) return FFolders[folderID];
    std::vector<TDriveFileInfo> entries;
    // A failed listing is no empty folder: reading it as one would send duplicates.
    if (!FDrive.TryListFiles(folderID, entries))
      throw EDriveListError("Drive klasoru listelenemedi: " + folderID);
    return FFolders[folderID] = std::move(entries);
  }

  TGoogleDrive& FDrive;
  bool FIgnoreCase;
  std::string FTarget;
  std::vector<fs::path> FWantedDirs;  // distinct, in the order of checking
  std::size_t FNextWanted = 0;        // those before are listed or not yet known
  bool FCombinedFailed = false;
  std::map<std::string, std::vector<TDriveFileInfo>> FFolders;  // by folder ID
  std::map<std::string, std::string> FPaths;                    // "/a/b" -> folder ID
  std::map<std::string, TNameIndex> FNames;                     // by folder ID
};

// The storage figures of one run: read once, when the first upload needs them, and moved on by
// what the run itself sends.
class TRunQuota final {
 public:
  TRunQuota(TGoogleDrive& drive, std::string rootFolderID, TDirectoryContext& context)
      : FDrive(drive), FRoot(std::move(rootFolderID)), FContext(context) {}

  bool Check(std::int64_t requiredBytes, std::string& error) {
    error.clear();
    if (requiredBytes <= 0) return true;
    if (!FRead) {
      FRead = true;
      FReadable = ReadAccountStorage(FDrive, FRoot, FInfo, FError, FContext);
    }
    if (!FReadable) {
      error = FError;
      return false;
    }
    return EvaluateUploadCapacity(FInfo, requiredBytes, error);
  }

  // A file of `sentBytes` went up, replacing content of `replacedBytes` (0 for a new file). The
  // account quota counts what its folder holds now; the Drive's own usage keeps the replaced
  // content as a revision.
  void Sent(std::int64_t sentBytes, std::int64_t replacedBytes) {
    if (!FRead || !FReadable) return;
    FInfo.UsedBytes += FInfo.UsesAccountQuota ? sentBytes - replacedBytes : sentBytes;
  }

 private:
  TGoogleDrive& FDrive;
  std::string FRoot;
  TDirectoryContext& FContext;
  bool FRead = false;
  bool FReadable = false;
  TAccountStorageInfo FInfo;
  std::string FError;
};

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(Utf8ToPath(path), ec);
}

}  // namespace

void TCloudBackupService::ApplyBackupPolicy(const TBackupPlan& plan,
                                            std::vector<std::string>& files) {
  if (files.empty()) return;
  TBackupPolicy policy;
  bool assigned = false;
  std::string error;
  const bool ok = LoadAccountBackupPolicy(policy, assigned, error, FDirectory);
  if (!ok && assigned)
    throw EBrevantoError("Hesaba atanan yedekleme politikasi okunamadi: " + error);
  if (!ok) {
    LogWarnFmt("Yedekleme politikasi kontrol edilemedi, filtre uygulanmadan devam ediliyor: %s",
               error);
    return;
  }
  if (!assigned) return;
  const int before = static_cast<int>(files.size());
  const TPolicyFilter filter(policy);
  // The filter judges the name after the last separator.
  std::erase_if(files, [&](const std::string& file) { return !filter.Allows(file); });
  const int after = static_cast<int>(files.size());
  LogInfoFmt(
      "Yedekleme politikasi \"%s\" uygulandi (plan: %s): %d dosyadan %d tanesi yedeklenecek.",
      policy.Name, plan.Name, before, after);
  UpdateStage(plan, kFolderStage,
              Format("Yedekleme politikasi \"%s\" uygulandi: %d dosyadan %d tanesi yedeklenecek.",
                     policy.Name, before, after),
              false, plan.SourceFolder);
}

// One file sent and its stored copy checked against the bytes read for sending; a damaged copy
// (removed by the check) is sent once more. The daily upload cap ends the run: every further
// file would be refused the same way.
TDriveFileInfo TCloudBackupService::SendVerifiedFolderFile(
    const std::string& rel, const std::function<TDriveFileInfo()>& send, bool revision) {
  std::string message;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const TDriveFileInfo sent = send();
    if (CancelRequested()) throw ETransferCancelled();
    if (sent.FileID.empty()) {
      if (IsUploadCapReason(FGoogleDrive->LastUploadErrorReason())) {
        FUploadCapReached = true;
        throw EBrevantoError(std::string(kDailyUploadCapText));
      }
      throw EBrevantoError(
          (revision ? "Drive dosya guncelleme basarisiz: " : "Drive upload basarisiz: ") + rel);
    }
    if (VerifyUploadedCopy(sent, revision, rel, message)) return sent;
    LogWarnFmt("Drive kopyasi dogrulanamadi, dosya yeniden gonderiliyor (%d/2): %s", attempt, rel);
  }
  throw EBrevantoError(message);
}

bool TCloudBackupService::BackupFolderPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                           std::string& resultMessage) {
  backupFilePath.clear();
  resultMessage.clear();
  const std::string source = Trim(plan.SourceFolder);
  if (source.empty()) throw EBrevantoError("Klasor yedegi icin kaynak klasor girilmemis.");
  const fs::path root = Utf8ToPath(source);
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    throw EBrevantoError("Kaynak klasor bulunamadi: " + plan.SourceFolder);
  EnsureGoogleToken();
  const std::string target = GetPlanDriveFolderID(plan);
  if (Trim(target).empty()) throw EBrevantoError("Drive root folder ayari eksik.");
  TLocalTree tree = WalkTree(root);
  {
    std::vector<std::string> kept = tree.Files;
    ApplyBackupPolicy(plan, kept);
    if (kept.size() != tree.Files.size()) KeepFiles(tree, std::move(kept));
  }
  const std::vector<std::string>& files = tree.Files;

  // Sub-folders that could not be read are part of every outcome: their files were not checked.
  std::string unreadableNote;
  if (!tree.UnreadableFolders.empty())
    unreadableNote =
        Format(" %d alt klasor okunamadigi icin yedeklenemedi: %s.",
               static_cast<int>(tree.UnreadableFolders.size()), Join(tree.UnreadableFolders, ", "));

  backupFilePath = plan.SourceFolder;
  if (files.empty()) {
    resultMessage =
        "Yedeklenecek dosya yok (klasor bos veya politika filtreleri tum dosyalari disladi). Drive "
        "tarafinda degisiklik yapilmadi." +
        unreadableNote;
    return true;
  }

  // The folders holding files, in the order of checking: the listings are read in that order.
  std::vector<fs::path> wantedDirs;
  {
    std::vector<bool> seen(tree.Dirs.size(), false);
    for (const std::size_t dir : tree.FileDirs)
      if (!seen[dir]) {
        seen[dir] = true;
        wantedDirs.push_back(tree.Dirs[dir]);
      }
  }
  TDriveFolderIndex index(*FGoogleDrive, LocalFileNamesIgnoreCase(), target, std::move(wantedDirs));
  // Each local folder's Drive folder, found (or made) when its first file's turn comes.
  std::vector<std::optional<std::string>> driveFolders(tree.Dirs.size());
  TRunQuota quota(*FGoogleDrive, Trim(FAppConfig.GetRootFolderID()), FDirectory);
  int created = 0;
  int updated = 0;
  int unchanged = 0;
  int skippedOpen = 0;
  int vanished = 0;
  const int n = static_cast<int>(files.size());
  bool progressWritten = false;
  std::chrono::system_clock::time_point progressAt;
  // `message` is made only when the line is due: formatting one per file would cost more than
  // checking a small file.
  const auto progressStage = [&](const auto& message, const std::string& activeFile) {
    const auto now = FClock.UtcNow();
    // A clock set back counts as time passed.
    if (progressWritten && now >= progressAt && now - progressAt < kProgressStageInterval) return;
    UpdateStage(plan, kFolderStage, message(), false, activeFile);
    progressWritten = true;
    progressAt = now;
  };
  // Digests worked out ahead of the check, on other threads; the check itself stays in order,
  // on this thread, and hashes a file itself when no digest was worked out for it.
  TDigestPrefetch prefetch(
      files, {TDigestPrefetch::DefaultWorkers(), kLookAheadFiles, kPrefetchMaxFileBytes});
  for (int k = 1; k <= n; ++k) {
    if (CancelRequested()) throw ETransferCancelled();
    const std::size_t at = static_cast<std::size_t>(k - 1);
    prefetch.MoveTo(at);
    const std::string& file = files[at];
    const std::size_t dir = tree.FileDirs[at];
    const std::string_view name = std::string_view(file).substr(file.size() - tree.NameSizes[at]);
    // The path below the source folder, for messages: made only when one is written.
    std::string relText;
    const auto rel = [&]() -> const std::string& {
      if (relText.empty()) {
        fs::path relPath = tree.Dirs[dir] / Utf8ToPath(std::string(name));
        relText = PathToUtf8(relPath.make_preferred());
      }
      return relText;
    };
    if (!driveFolders[dir]) driveFolders[dir] = index.FolderFor(tree.Dirs[dir]);
    const std::string& folder = *driveFolders[dir];
    progressStage([&] { return Format("%d/%d dosya esleniyor: %s", k, n, rel()); }, file);

    static const TDriveFileInfo kNoDriveCopy;
    const TDriveFileInfo* const found = index.FindFile(folder, name);
    const TDriveFileInfo& existing = found != nullptr ? *found : kNoDriveCopy;
    // One attempt from `readPath` (the file, or its readable copy).
    const auto attempt = [&](const std::string& readPath) {
      std::optional<fs::path> pathMade;
      const auto path = [&]() -> const fs::path& {
        if (!pathMade) pathMade = Utf8ToPath(readPath);
        return *pathMade;
      };
      // The digest worked out ahead brings the size the file had when it was read.
      std::optional<TPrefetchedDigest> ahead;
      if (readPath == file && !existing.FileID.empty() && !existing.MD5.empty())
        ahead = prefetch.Take(at);
      std::int64_t size = 0;
      if (ahead) {
        size = ahead->Size;
      } else {
        std::error_code sizeError;
        const auto rawSize = fs::file_size(path(), sizeError);
        if (sizeError) throw EBrevantoError("Dosya bulunamadı: " + readPath);
        size = static_cast<std::int64_t>(rawSize);
      }
      std::string error;
      if (!existing.FileID.empty()) {
        // Content of another size differs for sure; only an equal size needs the digest.
        if (!existing.MD5.empty() && existing.Size == size &&
            SameText(existing.MD5, ahead ? ahead->MD5 : ComputeFileMD5(path()))) {
          ++unchanged;
          progressStage([&] { return Format("%d/%d dosya degismemis, atlandi: %s", k, n, rel()); },
                        file);
          return;
        }
        const std::int64_t extra = std::max<std::int64_t>(0, size - existing.Size);
        if (!quota.Check(extra, error))
          throw EBrevantoError("Kota yetersiz: " + rel() + " | " + error);
        const TDriveFileInfo sent = SendVerifiedFolderFile(
            rel(),
            [&] {
              return FGoogleDrive->UpdateFileContent(existing.FileID, path(),
                                                     CancellableProgress(FOnUploadProgress));
            },
            true);
        quota.Sent(size, existing.Size);
        FRunStoredBytes += size;
        index.Remember(folder, name, sent);
        ++updated;
        return;
      }
      if (!quota.Check(size, error))
        throw EBrevantoError("Kota yetersiz: " + rel() + " | " + error);
      const TDriveFileInfo sent = SendVerifiedFolderFile(
          rel(),
          [&] {
            return FGoogleDrive->UploadFile(path(), folder, CancellableProgress(FOnUploadProgress));
          },
          false);
      quota.Sent(size, 0);
      FRunStoredBytes += size;
      index.Remember(folder, name, sent);
      ++created;
    };

    std::string copyPath;
    std::string copyError;
    bool copyTried = false;
    try {
      try {
        attempt(file);
      } catch (const std::exception& e) {
        if (!IsFolderFileUnreadable(e) || !PathExists(file)) throw;
        copyTried = true;
        if (!CreateReadableCopy(file, copyPath, copyError)) throw;
        LogWarnFmt("Snapshot kopyasi kullaniliyor: %s", rel());
        UpdateStage(plan, kFolderStage, Format("%d/%d dosya snapshot ile okunuyor: %s", k, n, rel()),
                    false, copyPath);
        progressWritten = false;  // the next file shows at once, not the copy
        attempt(copyPath);
      }
    } catch (const std::exception& e) {
      DeleteReadableCopy(copyPath);
      if (IsFolderFileUnreadable(e) && PathExists(file)) {
        ++skippedOpen;
        if (copyTried)
          LogWarnFmt("Dosya okunamadi, snapshot da basarisiz: %s | %s", rel(),
                     copyError.empty() ? std::string(e.what()) : copyError);
        else
          LogWarnFmt("Dosya baska bir uygulama tarafindan acik, atildi: %s", rel());
        UpdateStage(plan, kFolderStage,
                    Format("%d/%d dosya acik oldugu icin atildi: %s", k, n, rel()), false, file);
        progressWritten = false;
        continue;
      }
      if (!PathExists(file)) {
        // Deleted since the listing (a temporary file, most often): nothing left to mirror.
        ++vanished;
        LogWarnFmt("Dosya listelendikten sonra silinmis, atlandi: %s", rel());
        continue;
      }
      throw;
    }
    DeleteReadableCopy(copyPath);
  }
  const int checked = created + updated + unchanged;
  if (skippedOpen == 0)
    resultMessage = Format("%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis.",
                           checked, created, updated, unchanged);
  else
    resultMessage = Format(
        "%d dosya kontrol edildi: %d yeni, %d guncellendi, %d degismemis. %d dosya baska uygulama "
        "tarafindan acik oldugu icin atildi.",
        checked + skippedOpen, created, updated, unchanged, skippedOpen);
  if (vanished > 0)
    resultMessage += Format(" %d dosya tarama sirasinda silindigi icin atlandi.", vanished);
  resultMessage += unreadableNote;
  return true;
}

bool TCloudBackupService::IsFolderFileUnreadable(const std::exception& error) {
  // A file written while it was being sent is as good as locked: its copy is a stable image.
  return IsFileLockError(error) || dynamic_cast<const EUploadSourceChanged*>(&error) != nullptr;
}

}  // namespace brevanto
