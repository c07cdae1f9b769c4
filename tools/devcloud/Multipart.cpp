/*
 * Reads a two-part multipart/related body as it streams in. Feed appends bytes to FBuffer, and
 * Advance moves through Preamble, Headers1, Metadata, Headers2 and Media. Once in Media, every
 * further byte, including the closing delimiter, is written straight to the media file. Finish
 * then reads back the file's tail, finds the last closing delimiter and truncates the file there.
 * The expected call order is: construct, Feed repeatedly, then Finish once. Fail is sticky and
 * keeps only the first error.
 */
#include "Multipart.h"

#include <vector>

#include "Util.h"

namespace brevanto::devcloud {

namespace {

// Metadata and part headers must fit in this much before the media begins.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;
// Buffer size for the media file's fully buffered stdio stream.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

}  // namespace

// "boundary=" is found case-insensitively, but the value is cut from the original text to keep its
// case; 9 is the length of "boundary=". For example, `multipart/related; Boundary="xyz"; a=1`
// yields xyz.
std::string MultipartBoundary(std::string_view contentType) {
  const std::string lower = AsciiLower(contentType);
  const auto at = lower.find("boundary=");
  if (at == std::string::npos) return {};
  std::string value(contentType.substr(at + 9));
  const auto semicolon = value.find(';');
  if (semicolon != std::string::npos) value.resize(semicolon);
  value = Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

TMultipartRelatedReader::TMultipartRelatedReader(std::string boundary,
                                                 std::filesystem::path mediaFile)
    : FBoundary(std::move(boundary)), FMediaFile(std::move(mediaFile)) {
  // The stream is opened "w+b" so that Finish can read the tail back. On failure the reader starts
  // out Failed, and every Feed returns false.
  FOut = std::fopen(FMediaFile.c_str(), "w+b");
  if (FOut == nullptr) {
    Fail("cannot create the media file");
  } else {
    std::setvbuf(FOut, nullptr, _IOFBF, kWriteBuffer);
  }
  // When the file could not be opened, that earlier error is the one kept.
  if (FBoundary.empty()) Fail("no boundary in Content-Type");
}

TMultipartRelatedReader::~TMultipartRelatedReader() {
  if (FOut != nullptr) std::fclose(FOut);
}

// Only the first error is recorded; later calls change nothing.
void TMultipartRelatedReader::Fail(const std::string& error) {
  if (FPhase == TPhase::Failed) return;
  FPhase = TPhase::Failed;
  FError = error;
}

// Scans one line at a time, matches the name case-insensitively, and returns the first match,
// trimmed; returns an empty string when absent.
std::string TMultipartRelatedReader::HeaderValue(std::string_view headers, std::string_view eol,
                                                 std::string_view name) {
  std::size_t start = 0;
  while (start < headers.size()) {
    auto end = headers.find(eol, start);
    if (end == std::string_view::npos) end = headers.size();
    const auto line = headers.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && SameTextAscii(Trim(line.substr(0, colon)), name)) {
      return Trim(line.substr(colon + 1));
    }
    start = end + eol.size();
  }
  return {};
}

// FWritten also counts the closing delimiter's bytes, which Finish later cuts off.
bool TMultipartRelatedReader::WriteMedia(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (std::fwrite(data, 1, size, FOut) != size) {
    Fail("cannot write the media file");
    return false;
  }
  FWritten += static_cast<std::int64_t>(size);
  return true;
}

// Loops until a phase has to wait for more bytes. Each case either returns to wait or moves FPhase
// on and breaks to continue.
void TMultipartRelatedReader::Advance() {
  const std::string dash = "--" + FBoundary;
  for (;;) {
    switch (FPhase) {
      // Two bytes after "--boundary" decide the line-break style: "--b\r\n" sets CRLF and "--b\n"
      // sets LF. Anything else fails.
      case TPhase::Preamble: {
        const auto at = FBuffer.find(dash);
        if (at == std::string::npos) return;
        const auto after = at + dash.size();
        if (FBuffer.size() < after + 2) return;
        if (FBuffer.compare(after, 2, "\r\n") == 0) {
          FEol = "\r\n";
        } else if (FBuffer[after] == '\n') {
          FEol = "\n";
        } else {
          Fail("bad delimiter line");
          return;
        }
        FBuffer.erase(0, after + FEol.size());
        FPhase = TPhase::Headers1;
        break;
      }
      case TPhase::Headers1:
      case TPhase::Headers2: {
        std::string headers;
        // A part with no headers starts directly with a line break. Otherwise the parser waits for
        // the blank line that ends the headers.
        if (FBuffer.compare(0, FEol.size(), FEol) == 0) {
          FBuffer.erase(0, FEol.size());  // no headers at all
        } else {
          const auto end = FBuffer.find(FEol + FEol);
          if (end == std::string::npos) return;
          headers = FBuffer.substr(0, end);
          FBuffer.erase(0, end + 2 * FEol.size());
        }
        const std::string type = HeaderValue(headers, FEol, "Content-Type");
        if (FPhase == TPhase::Headers1) {
          FMetadataType = type;
          FPhase = TPhase::Metadata;
        } else {
          FMediaType = type;
          FPhase = TPhase::Media;
          // Bytes already buffered become the first media bytes. FBuffer is left empty, and later
          // Feed calls write directly to the file.
          const std::string rest = std::move(FBuffer);
          FBuffer.clear();
          WriteMedia(rest.data(), rest.size());
          return;
        }
        break;
      }
      case TPhase::Metadata: {
        // The metadata ends at a line break followed by the delimiter. "--" right after it is the
        // closing delimiter, which means there is no second part.
        const auto end = FBuffer.find(FEol + dash);
        if (end == std::string::npos) return;
        FMetadata = FBuffer.substr(0, end);
        const auto after = end + FEol.size() + dash.size();
        // Two bytes are needed after the delimiter to tell "--" apart from a line break.
        if (FBuffer.size() < after + 2) return;
        if (FBuffer.compare(after, 2, "--") == 0) {
          Fail("only one part");
          return;
        }
        if (FBuffer.compare(after, FEol.size(), FEol) != 0) {
          Fail("bad delimiter line");
          return;
        }
        FBuffer.erase(0, after + FEol.size());
        FPhase = TPhase::Headers2;
        break;
      }
      case TPhase::Media:
      case TPhase::Failed:
        return;
    }
  }
}

bool TMultipartRelatedReader::Feed(const char* data, std::size_t size) {
  if (FPhase == TPhase::Failed) return false;
  if (FPhase == TPhase::Media) return WriteMedia(data, size);
  FBuffer.append(data, size);
  Advance();
  // The size limit applies only before the media begins; anything longer than 1 MiB of head fails.
  if (FPhase != TPhase::Media && FPhase != TPhase::Failed && FBuffer.size() > kMaxHead) {
    Fail("metadata part too large");
  }
  return FPhase != TPhase::Failed;
}

bool TMultipartRelatedReader::Finish() {
  if (FPhase != TPhase::Media) {
    if (FPhase != TPhase::Failed) Fail("incomplete multipart body");
    return false;
  }
  if (std::fflush(FOut) != 0) {
    Fail("cannot write the media file");
    return false;
  }
  // The media ends where the closing delimiter (EOL--boundary--) begins.
  const std::string closing = FEol + "--" + FBoundary + "--";
  // Reads at most 4096 bytes plus the delimiter length from the end. For example, with FWritten
  // 10000 and a 20-byte closing, 4116 bytes are read from offset 5884; if rfind gives 4000, the
  // media size is 5884 + 4000 = 9884. rfind picks the last occurrence, so delimiter-like bytes
  // inside the media are not mistaken for the end.
  const std::int64_t tailSize = std::min<std::int64_t>(FWritten, 4096 + closing.size());
  std::vector<char> tail(static_cast<std::size_t>(tailSize));
  std::fseek(FOut, static_cast<long>(FWritten - tailSize), SEEK_SET);
  if (tailSize > 0 && std::fread(tail.data(), 1, tail.size(), FOut) != tail.size()) {
    Fail("cannot read the media file");
    return false;
  }
  const std::string_view view(tail.data(), tail.size());
  const auto at = view.rfind(closing);
  if (at == std::string_view::npos) {
    Fail("no closing delimiter");
    return false;
  }
  // Only whitespace may follow the closing delimiter.
  for (std::size_t i = at + closing.size(); i < view.size(); ++i) {
    const char c = view[i];
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
      Fail("data after the closing delimiter");
      return false;
    }
  }
  FMediaSize = FWritten - tailSize + static_cast<std::int64_t>(at);
  // The stream is closed before resize_file truncates the file on disk.
  std::fclose(FOut);
  FOut = nullptr;
  std::filesystem::resize_file(FMediaFile, static_cast<std::uintmax_t>(FMediaSize));
  return true;
}

}  // namespace brevanto::devcloud
