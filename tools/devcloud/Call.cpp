/*
 * Wraps one httplib request and response for the route handlers: parameter and header lookups, a
 * body consumed at most once, and the ways an answer is written. The body comes from httplib's own
 * buffer when there is no content reader, or from the reader otherwise. FBodyRead makes ReadBody,
 * StreamBody and DrainBody share that single pass, and FBodyBytes and FBodyBroken record what it
 * delivered. SendFile parses a single Range header itself and streams the chosen bytes from disk,
 * at most kSendBlock at a time.
 */
#include "Call.h"

#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

namespace brevanto::devcloud {

namespace {

// 1 MiB per provider call: few system calls, bounded memory per download.
constexpr std::size_t kSendBlock = std::size_t{1} << 20;

// Accepts only text that is wholly a base-10 integer: "12" gives 12, while "12x", "" and values
// outside int64 give nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// An inclusive byte span. FSatisfiable false means the request asked only for bytes past the end,
// which SendFile answers with 416.
struct TByteRange {
  std::int64_t FFirst = 0;
  std::int64_t FLast = 0;
  bool FSatisfiable = true;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else is ignored (whole body).
std::optional<TByteRange> ParseRange(const std::string& header, std::int64_t size) {
  const std::string prefix = "bytes=";
  // rfind at position 0 is a prefix test: "bytes=0-9" passes, "items=0-9" is ignored.
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rangeText = header.substr(prefix.size());
  // A multi-range request such as "bytes=0-1,5-6" gets the whole body rather than a multipart
  // answer.
  if (rangeText.find(',') != std::string::npos) return std::nullopt;
  const auto dash = rangeText.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string first = rangeText.substr(0, dash);
  const std::string last = rangeText.substr(dash + 1);
  TByteRange range;
  // Suffix form: "bytes=-100" on a 1000-byte file gives 900..999. A suffix longer than the file,
  // such as -5000, starts at 0.
  if (first.empty()) {
    const auto suffix = ParseInt64(last);
    if (!suffix || *suffix <= 0) return std::nullopt;
    // An empty file has no byte to choose, so any suffix is unsatisfiable there.
    if (size == 0) return TByteRange{0, 0, false};
    range.FFirst = std::max<std::int64_t>(0, size - *suffix);
    range.FLast = size - 1;
    return range;
  }
  const auto a = ParseInt64(first);
  if (!a) return std::nullopt;
  // An open end such as "bytes=500-" runs to the last byte, which is 999 for a 1000-byte file.
  std::int64_t b = size - 1;
  if (!last.empty()) {
    const auto parsed = ParseInt64(last);
    if (!parsed || *parsed < *a) return std::nullopt;
    // An end past the file is clamped: "bytes=0-5000" on 1000 bytes gives 0..999. An end before
    // the start makes the header count as malformed.
    b = std::min(*parsed, size - 1);
  }
  // A start at or after the end is unsatisfiable. Examples are "bytes=1000-" on 1000 bytes, or any
  // start on an empty file.
  if (*a >= size) return TByteRange{0, 0, false};
  range.FFirst = *a;
  range.FLast = b;
  return range;
}

}  // namespace

TCall::TCall(const httplib::Request& request, httplib::Response& response,
             const httplib::ContentReader* reader)
    : Req(request), Res(response), FReader(reader) {}

std::string TCall::RawQuery() const {
  const auto q = Req.target.find('?');
  return q == std::string::npos ? std::string() : Req.target.substr(q + 1);
}

std::string TCall::Param(const std::string& name) const {
  return Req.has_param(name) ? Req.get_param_value(name) : std::string();
}

std::string TCall::Header(const std::string& name) const {
  return Req.has_header(name) ? Req.get_header_value(name) : std::string();
}

// Prefers the Host header, so absolute URLs match the address the client used. Falls back to the
// listening address and port.
std::string TCall::HostUrl() const {
  std::string host = Header("Host");
  if (host.empty()) host = Req.local_addr + ":" + std::to_string(Req.local_port);
  return "http://" + host;
}

// nullopt both when the header is missing and when its value is not a whole integer.
std::optional<std::int64_t> TCall::DeclaredLength() const {
  if (!Req.has_header("Content-Length")) return std::nullopt;
  return ParseInt64(Req.get_header_value("Content-Length"));
}

std::string TCall::ReadBody(std::size_t limit) {
  std::string body;
  bool tooLarge = false;
  // With no content reader, or on a repeat call, the answer is Req.body. Only the first call sets
  // FBodyBytes.
  if (FReader == nullptr || FBodyRead) {
    if (!FBodyRead) {
      FBodyRead = true;
      FBodyBytes = Req.body.size();
    }
    body = Req.body;
  } else {
    FBodyRead = true;
    // The reader returns false when the body did not arrive whole, and FBodyBroken keeps that.
    const bool whole = (*FReader)([&](const char* data, std::size_t size) {
      FBodyBytes += size;
      // Past the limit nothing more is stored, but counting goes on. With the default 64 MiB, a 65
      // MiB upload is counted in full and then refused.
      if (body.size() + size > limit) {
        tooLarge = true;
        return true;  // keep reading so the connection stays usable
      }
      body.append(data, size);
      return true;
    });
    if (!whole) FBodyBroken = true;
  }
  // Thrown only after the reader has finished, so the request is fully consumed. Dispatch turns
  // this into 413.
  if (tooLarge) throw EBodyTooLarge();
  return body;
}

bool TCall::StreamBody(const std::function<bool(const char*, std::size_t)>& sink) {
  // The body is already consumed, so there is nothing left to hand over, and this counts as
  // success.
  if (FBodyRead) return true;
  FBodyRead = true;
  if (FReader == nullptr) {
    FBodyBytes = Req.body.size();
    return Req.body.empty() || sink(Req.body.data(), Req.body.size());
  }
  bool sinkOk = true;
  // Once the sink refuses a piece, later pieces are still read and counted but no longer passed
  // on.
  const bool whole = (*FReader)([&](const char* data, std::size_t size) {
    FBodyBytes += size;
    if (sinkOk) sinkOk = sink(data, size);
    return true;
  });
  if (!whole) FBodyBroken = true;
  return whole && sinkOk;
}

void TCall::DrainBody() {
  StreamBody([](const char*, std::size_t) { return true; });
}

// The pretty form is indented by two spaces and ends with a newline.
void TCall::SendJson(int status, const nlohmann::ordered_json& body, bool pretty) {
  std::string text = pretty ? body.dump(2) + "\n" : body.dump();
  Res.status = status;
  Res.set_content(text, kGoogleJsonType);
}

void TCall::SendJsonText(int status, std::string text) {
  Res.status = status;
  // set_content with an empty body sets the Content-Type header, then the text replaces the body.
  Res.set_content("", 0, kGoogleJsonType);
  Res.body = std::move(text);  // a listing's megabyte is moved, not copied
}

void TCall::SendText(int status, const std::string& body, const std::string& contentType) {
  Res.status = status;
  Res.set_content(body, contentType);
}

void TCall::SendEmpty(int status) {
  Res.status = status;
  Res.body.clear();
}

void TCall::SetHeader(const std::string& name, const std::string& value) {
  // set_header adds to a multimap, so erasing first makes this replace an earlier value instead of
  // duplicating it.
  Res.headers.erase(name);
  Res.set_header(name, value);
}

void TCall::SendFile(const std::filesystem::path& file, std::int64_t size,
                     const std::string& mimeType) {
  // Shared, so the content provider keeps the stream open; httplib calls the provider after
  // SendFile returns.
  auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
  if (!*stream) {
    SendText(500, "content missing", "text/plain");
    return;
  }
  std::int64_t first = 0;
  std::int64_t length = size;
  Res.status = 200;
  // A missing or unusable Range header yields nullopt, and the whole file goes out with 200.
  if (const auto range = ParseRange(Header("Range"), size)) {
    if (!range->FSatisfiable) {
      SetHeader("Content-Range", "bytes */" + std::to_string(size));
      SendText(416, "Request range not satisfiable", "text/plain");
      return;
    }
    first = range->FFirst;
    // The bounds are inclusive, so 900..999 gives a length of 100.
    length = range->FLast - range->FFirst + 1;
    Res.status = 206;
    SetHeader("Content-Range", "bytes " + std::to_string(range->FFirst) + "-" +
                                   std::to_string(range->FLast) + "/" + std::to_string(size));
  }
  // Zero bytes, as from an empty file, go out as plain empty content rather than through a
  // provider.
  if (length == 0) {
    Res.set_content("", mimeType);
    return;
  }
  auto buffer = std::make_shared<std::vector<char>>(kSendBlock);
  Res.set_content_provider(
      static_cast<std::size_t>(length), mimeType,
      [stream, buffer, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        // Each call reads at most one block starting at first + offset, so offset 0 of a ranged
        // answer is the range's first byte.
        const std::size_t n = std::min(want, buffer->size());
        stream->seekg(static_cast<std::streamoff>(first) + static_cast<std::streamoff>(offset));
        stream->read(buffer->data(), static_cast<std::streamsize>(n));
        const auto got = stream->gcount();
        // If nothing was read, for example because the file is missing or shorter than expected,
        // the transfer is aborted.
        if (got <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(got));
      });
}

}  // namespace brevanto::devcloud
