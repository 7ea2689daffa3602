/*
 * Opens log destinations from paths read as URLs and writes entries to them. OpenSink escapes and
 * parses a path, refuses URL parts that do not fit a file and passes the decoded path to OpenFile,
 * which opens the file or picks a standard stream. OpenSinks hands out its list only if every path
 * opened. SinkGroup then writes under its mutex, on which FdSink relies, having no lock itself.
 */
#include "platform/log/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>

#include "platform/util/ascii.h"
#include "platform/util/percent.h"
#include "platform/util/quote.h"
#include "platform/util/system_error.h"

namespace mirt::log {
namespace {

// Writes straight to a file descriptor, with no buffer in the process. `owned` is false for the
// standard streams, which must stay open when a sink goes away.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

  util::Status Write(std::string_view bytes) override {
    // write may take only part of the bytes: if 60 of 100 go out, the next round offers the other
    // 40. An interrupted call is repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Error("write " + name_ + ": " + util::SystemErrorText(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return util::Ok();
  }

  util::Status Sync() override {
    // Pipes, sockets and other special files that cannot be synced give EINVAL or EROFS, which
    // does not count as a failure.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      return util::Error("sync " + name_ + ": " + util::SystemErrorText(errno));
    }
    return util::Ok();
  }

 private:
  int fd_;
  std::string name_;
  bool owned_;
};

// The bytes a URL may hold as they are, "%" included: escapes already written stay.
constexpr util::ByteSet kUrlBytes = util::AlnumAnd("-._~:/?#@!$&'()*+,;=%");

// File names may hold blanks, brackets or non-ASCII letters, which a strict URL grammar
// refuses: such bytes are percent-encoded before parsing (decoding the path restores them).
// Control characters and broken escapes remain errors (the first one in the text is
// reported); the result is the reason.
util::Result<std::string> PrepareUrl(std::string_view path) {
  const std::size_t control = std::find_if(path.begin(), path.end(),
                                           [](char c) {
                                             const auto b = static_cast<unsigned char>(c);
                                             return b < 0x20 || b == 0x7f;
                                           }) -
                              path.begin();
  const std::size_t escape = util::FindBadEscape(path);
  // Without a control character `control` equals path.size(), and without a bad escape `escape` is
  // npos, larger than any index. So the earlier fault wins: in "a%zz" followed by a newline, the
  // escape at 1 is reported.
  if (control < path.size() && control < escape) {
    return util::Error("invalid control character in URL");
  }
  if (escape != std::string_view::npos) {
    return util::Error("invalid URL escape " + util::Quote(path.substr(escape, 3)));
  }
  return util::PercentEncoded(path, kUrlBytes);
}

util::Result<std::unique_ptr<Sink>> OpenFile(const std::string& path) {
  // The comparison sees the decoded URL path, so "file:stdout" also means the stream, while
  // "./stdout" opens a file of that name.
  if (path == "stdout") return StdoutSink();
  if (path == "stderr") return StderrSink();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return util::Error("open " + path + ": " + util::SystemErrorText(errno));
  return std::unique_ptr<Sink>(std::make_unique<FdSink>(fd, path, /*owned=*/true));
}

}  // namespace

std::unique_ptr<Sink> StdoutSink() {
  return std::make_unique<FdSink>(STDOUT_FILENO, "/dev/stdout", /*owned=*/false);
}

std::unique_ptr<Sink> StderrSink() {
  return std::make_unique<FdSink>(STDERR_FILENO, "/dev/stderr", /*owned=*/false);
}

util::Result<std::unique_ptr<Sink>> OpenSink(std::string_view path) {
  util::Result<std::string> prepared = PrepareUrl(path);
  if (!prepared.ok()) {
    return util::Error("can't parse " + util::Quote(path) +
                       " as a URL: " + prepared.error().text());
  }
  // The parsed URL refers to the text in `prepared`, which must outlive it. A plain path such as
  // "/var/log/a" parses as a relative reference with an empty scheme.
  const auto url = boost::urls::parse_uri_reference(*prepared);
  if (!url) {
    return util::Error("can't parse " + util::Quote(path) + " as a URL: malformed URL");
  }
  std::string scheme(url->scheme());
  for (char& c : scheme) c = util::AsciiLower(c);
  if (!scheme.empty() && scheme != "file") {
    return util::Error("no sink found for scheme " + util::Quote(scheme));
  }
  const std::string shown(path);
  if (url->has_userinfo())
    return util::Error("user and password not allowed with file URLs: got " + shown);
  if (!url->encoded_fragment().empty())
    return util::Error("fragments not allowed with file URLs: got " + shown);
  if (!url->encoded_query().empty())
    return util::Error("query parameters not allowed with file URLs: got " + shown);
  if (!url->port().empty()) return util::Error("ports not allowed with file URLs: got " + shown);
  // Two leading slashes introduce a host, so "//x/log" is refused here with host "x".
  if (const std::string host = url->host(); !host.empty() && host != "localhost") {
    return util::Error("file URLs must leave host empty or use localhost: got " + shown);
  }
  // path() decodes the escapes: "/a b" was parsed as "/a%20b" and opens "/a b". A question mark in
  // a file name must be given as %3F, or it starts a query.
  return OpenFile(url->path());
}

util::Result<SinkList> OpenSinks(const std::vector<std::string>& paths) {
  SinkList sinks;
  std::vector<util::Error> failures;
  for (const std::string& path : paths) {
    util::Result<std::unique_ptr<Sink>> sink = OpenSink(path);
    if (sink.ok()) {
      sinks.push_back(std::move(*sink));
    } else {
      failures.emplace_back("couldn't open sink " + util::Quote(path) + ": " + sink.error().text());
    }
  }
  if (!failures.empty()) return util::Error::Join(std::move(failures), "; ");
  return sinks;
}

util::Status SinkGroup::Write(std::string_view bytes, bool sync) {
  std::vector<util::Error> failures;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& sink : sinks_) {
      if (util::Status status = sink->Write(bytes); !status.ok()) {
        failures.push_back(status.error());
      }
      // A failed sync loses nothing that was written; the process may be about to end.
      if (sync) (void)sink->Sync();
    }
  }
  if (failures.empty()) return util::Ok();
  return util::Error::Join(std::move(failures), "; ");
}

}  // namespace mirt::log
