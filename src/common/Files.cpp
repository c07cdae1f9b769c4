#include "common/Files.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include "common/Errors.h"

namespace brevanto {
namespace {

std::filesystem::path TemporarySibling(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                static_cast<unsigned long long>(generator()));
  std::filesystem::path tmp = path;
  tmp += suffix;
  return tmp;
}

}  // namespace

std::string_view StripUtf8Bom(std::string_view text) {
  return text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? text.substr(kUtf8Bom.size()) : text;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  // A folder opens like an empty file on POSIX; it is no file to read.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileStreamError("Dosya acilamadi: " + PathToUtf8(path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EFileStreamError("Dosya okunamadi: " + PathToUtf8(path));
  return bytes;
}

void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = TemporarySibling(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(path));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(path));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw EFileStreamError("Dosya yazilamadi: " + PathToUtf8(path) + ": " + ec.message());
  }
}

void WriteUtf8FileAtomic(const std::filesystem::path& path, std::string_view text) {
  std::string bytes(kUtf8Bom);
  bytes.append(text);
  WriteFileAtomic(path, bytes);
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path Utf8ToPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace brevanto
