#pragma once

// Streaming reader of a multipart/related upload body: the first part (JSON metadata) is kept
// in memory, the second (media) is written to a file as it arrives, so a large multipart
// upload never sits in memory. Line breaks may be CRLF or bare LF (Google's Python client
// sends LF); the style of the first delimiter line decides, and a CR that belongs to the media
// is never stripped.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::devcloud {

// The boundary parameter of a Content-Type, quotes and blanks removed; empty when absent.
[[nodiscard]] std::string MultipartBoundary(std::string_view contentType);

class TMultipartRelatedReader final {
 public:
  TMultipartRelatedReader(std::string boundary, std::filesystem::path mediaFile);
  ~TMultipartRelatedReader();
  TMultipartRelatedReader(const TMultipartRelatedReader&) = delete;
  TMultipartRelatedReader& operator=(const TMultipartRelatedReader&) = delete;

  // False once the framing is wrong; the rest of the body is then ignored.
  bool Feed(const char* data, std::size_t size);
  // Checks and removes the closing delimiter; false when the body was not a complete
  // two-part multipart/related body.
  [[nodiscard]] bool Finish();

  [[nodiscard]] const std::string& Metadata() const { return FMetadata; }
  [[nodiscard]] const std::string& MetadataType() const { return FMetadataType; }
  [[nodiscard]] const std::string& MediaType() const { return FMediaType; }
  [[nodiscard]] std::int64_t MediaSize() const { return FMediaSize; }
  [[nodiscard]] const std::string& Error() const { return FError; }

 private:
  enum class TPhase { Preamble, Headers1, Metadata, Headers2, Media, Failed };

  std::string FBoundary;
  std::filesystem::path FMediaFile;
  std::FILE* FOut = nullptr;
  TPhase FPhase = TPhase::Preamble;
  std::string FBuffer;  // unparsed bytes before the media starts
  std::string FEol;
  std::string FMetadata;
  std::string FMetadataType;
  std::string FMediaType;
  std::int64_t FWritten = 0;
  std::int64_t FMediaSize = 0;
  std::string FError;

  void Fail(const std::string& error);
  void Advance();
  bool WriteMedia(const char* data, std::size_t size);
  [[nodiscard]] static std::string HeaderValue(std::string_view headers, std::string_view eol,
                                               std::string_view name);
};

}  // namespace brevanto::devcloud
