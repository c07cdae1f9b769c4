// Readable copies of files another program holds open: their paths, their making through the
// CopyLockedFile script, and their removal.

#include "engine/uReadableCopy.h"

#include <system_error>

#include "common/Crypto.h"
#include "common/Errors.h"
#include "common/Files.h"
#include "common/Strings.h"
#include "engine/uCloudBackup.h"
#include "foundation/uLogger.h"
#include "platform/Environment.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// The copy's own folder, when the path has the shape GetReadableCopyPath gives; else empty.
fs::path CopyFolderOf(const fs::path& copy) {
  // Example: "/tmp/x/BrevantoReadableCopies/tok/a.txt" gives "/tmp/x/BrevantoReadableCopies/tok".
  // A relative path or one ending in a separator gives empty.
  if (!copy.is_absolute() || !copy.has_filename()) return {};
  const fs::path folder = copy.parent_path();
  // Rejecting "." and ".." keeps the folder that is later removed from being the common folder or
  // one above it.
  if (folder.filename().empty() || folder.filename() == "." || folder.filename() == "..") return {};
  // Only the grandparent's name is checked, not where that folder lies.
  if (PathToUtf8(folder.parent_path().filename()) != kReadableCopiesFolder) return {};
  return folder;
}

}  // namespace

std::string GetReadableCopyPath(std::string_view filePath, const fs::path& tempDir) {
  fs::path base = tempDir.empty() ? GetPrivateTempDir() : tempDir;
  std::error_code ec;
  // A canonical base makes this path compare equal to the script's lexically normalised answer in
  // CreateReadableCopy. On error the base is used as given.
  const fs::path full = fs::weakly_canonical(base, ec);
  if (!ec && !full.empty()) base = full;
  // A fresh token on each call gives each copy its own folder.
  const std::string token = RandomToken(kScriptTokenLength, kScriptTokenAlphabet);
  return PathToUtf8(base / std::string(kReadableCopiesFolder) / token /
                    Utf8ToPath(std::string(filePath)).filename());
}

void DeleteReadableCopy(std::string_view copyPath) noexcept {
  try {
    const std::string text = Trim(copyPath);
    if (text.empty()) return;
    // Normalised before the shape check, so ".." parts cannot make a path look as if it lies
    // inside a copy folder.
    const fs::path copy = Utf8ToPath(text).lexically_normal();
    const fs::path folder = CopyFolderOf(copy);
    if (folder.empty()) {
      LogWarnFmt("Gecici okunabilir kopya yolu beklenen klasorde degil, silinmedi: %s", text);
      return;
    }
    std::error_code ec;
    // symlink_status makes a link count as itself: the link is removed, never the file it points
    // to.
    if (fs::is_regular_file(fs::symlink_status(copy, ec)) || fs::is_symlink(copy, ec)) {
      try {
        if (!fs::remove(copy, ec) && ec) throw fs::filesystem_error("remove", copy, ec);
      } catch (const std::exception& e) {
        LogException("Gecici okunabilir kopya silinemedi", &e);
      }
    }
    ec.clear();
    // The token folder goes only when empty and is not followed if it is a link; the common folder
    // is always left.
    if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec) {
      try {
        if (!fs::remove(folder, ec) && ec) throw fs::filesystem_error("remove", folder, ec);
      } catch (const std::exception& e) {
        LogException("Gecici okunabilir klasor silinemedi", &e);
      }
    }
  } catch (const std::exception& e) {
    LogException("Gecici okunabilir kopya silinemedi", &e);
  } catch (...) {
    LogException("Gecici okunabilir kopya silinemedi");
  }
}

bool TCloudBackupService::CreateReadableCopy(const std::string& filePath, std::string& copyPath,
                                             std::string& errorText) {
  copyPath.clear();
  errorText.clear();
  std::error_code ec;
  // An error while testing existence reads as a missing source.
  if (Trim(filePath).empty() || !fs::exists(Utf8ToPath(filePath), ec)) {
    errorText = "Kaynak dosya bulunamadi: " + filePath;
    return false;
  }
  std::string dest;
  bool ok = false;
  try {
    const fs::path tempDir = FOptions.FTempDir.empty() ? GetPrivateTempDir() : FOptions.FTempDir;
    dest = GetReadableCopyPath(filePath, tempDir);
    const fs::path destFolder = Utf8ToPath(dest).parent_path();
    fs::create_directories(destFolder);
#ifdef _WIN32
    const fs::path script = GetScriptDir() / "CopyLockedFile.ps1";
#else
    const fs::path script = GetScriptDir() / "CopyLockedFile.sh";
#endif
    // A missing script is raised and reaches the catch below as errorText.
    if (!fs::is_regular_file(script, ec))
      throw EBrevantoError("Snapshot script dosyasi bulunamadi: " + PathToUtf8(script));
    TJson payload = TJson::object();
    payload["sourcePath"] = filePath;
    payload["destinationPath"] = dest;
    // Through the bridge without RunScript: the backup script's result (its TDE and file-list
    // values) stays the last one the flow reads.
    static constexpr TScriptTexts kTexts{
        "BrevantoBackup",
        "Snapshot script sonucu uretmedi. Cikis kodu: ", "Snapshot script sonucu okunamadi."};
    const TJson result = ExecuteScript(script, TJson::object(), &payload, "copy", kTexts);
    const auto text = [&](const char* name) {
      const auto it = result.find(name);
      return it == result.end() ? std::string() : JsonText(*it);
    };
    copyPath = text("backupFilePath");
    errorText = text("message");
    // Compared as text without regard to case; any other value, or none at all, counts as failure.
    if (SameText(text("success"), "true")) {
      // The script may leave the path out; the planned destination is then assumed.
      if (copyPath.empty()) copyPath = dest;
      const fs::path copy = Utf8ToPath(copyPath).lexically_normal();
      // The copy must sit in exactly this call's token folder; a path named anywhere else is
      // cleared and never touched.
      if (copy.parent_path() != Utf8ToPath(dest).parent_path().lexically_normal()) {
        // Only a file in the copy's own folder is ever sent and later deleted as a copy.
        errorText = "Snapshot kopyasi beklenmeyen bir yerde bildirildi: " + copyPath;
        copyPath.clear();
      } else if (!fs::is_regular_file(copy, ec)) {
        errorText = "Snapshot kopyasi olustu bildirildi ancak dosya bulunamadi: " + copyPath;
        copyPath.clear();
      } else {
        ok = true;
        // The source kept changing while it was copied: the copy is sent, but may mix old and
        // new content, and the person reading the log should know.
        if (const auto consistent = result.find("consistent");
            consistent != result.end() && SameText(JsonText(*consistent), "false"))
          LogWarnFmt("Snapshot kopyasi tutarli olmayabilir (kaynak kopyalanirken degisti): %s",
                     filePath);
      }
    } else {
      copyPath.clear();
      if (errorText.empty()) errorText = "Snapshot kopyasi olusturulamadi.";
    }
  } catch (const std::exception& e) {
    copyPath.clear();
    errorText = e.what();
  }
  // Every failure after the destination was chosen removes what the script left there, and its
  // folder. The destination has the shape DeleteReadableCopy accepts.
  if (!ok && !dest.empty()) DeleteReadableCopy(dest);
  return ok;
}

}  // namespace brevanto
