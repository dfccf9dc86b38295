/*
 * Reads publisher members out of raw JSON and carries a local preview file to the upload store.
 * UploadPreview opens and checks the file, fetches the preview's current revision, registers the
 * upload under it, and last PUTs the bytes to the address in the returned form. One descriptor,
 * shared through previewFile and fileReader, serves both the checks and the transfer, so the path
 * is resolved only once. SDK records are copied into the client's own, and SDK errors go through
 * mapError, while errors from opening the file are returned as they are.
 */
#include "apps/cli/api/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/service_error.h"
#include "base/http/client.h"
#include "sdk/zarn/client/publisher.h"
#include "apps/cli/api/sniff.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {

// Members are handed to visit as they are met, before the rest of the text is checked: for {"a":1}
// x, visit sees a and the result is still false. Callers must therefore drop what they gathered
// when this returns false. A repeated name is visited each time it occurs; judging duplicates is
// the visitor's task.
bool objectMembers(std::string_view raw,
                   const std::function<void(std::string_view name, std::string_view value)>& visit) {
  base::json::Tokenizer tok(raw);
  auto first = tok.Next();
  if (!first || first->kind != base::json::TokenKind::kBeginObject) return false;
  for (;;) {
    std::optional<char> next = tok.PeekByte();
    if (!next) return false;
    // Either closing bracket ends the walk; a wrong one is refused below, where the token must be
    // the end of an object.
    if (*next == '}' || *next == ']') break;
    auto name = tok.Next();
    if (!name || name->kind != base::json::TokenKind::kString || !name->key) return false;
    // Copied before NextRaw moves the tokenizer on, so the name does not depend on the token's
    // text staying valid.
    std::string key(name->text);
    auto value = tok.NextRaw();
    if (!value) return false;
    visit(key, *value);
  }
  auto close = tok.Next();
  if (!close || close->kind != base::json::TokenKind::kEndObject) return false;
  // Only the end of input may follow: {"name":"Ada"}{} has another token here and is refused.
  auto end = tok.Next();
  return end.has_value() && end->kind == base::json::TokenKind::kEnd;
}

// Each key keeps its own seen flag, so a duplicate spoils that key and leaves the other alone.
publisherWire parsePublisherWire(std::string_view raw) {
  publisherWire out;
  bool nameSeen = false;
  bool verifiedSeen = false;
  const bool ok = objectMembers(raw, [&](std::string_view name, std::string_view value) {
    if (name == "name") {
      // A second name clears the first and, with nameSeen set, is not read itself: Ada then Bob
      // gives "", and a third would change nothing.
      out.name.clear();
      if (!nameSeen) {
        auto v = base::json::Parse(value);
        if (v && v->IsString()) out.name = std::string(v->Text());
      }
      nameSeen = true;
    } else if (name == "verified") {
      // Compares the raw text, so the string "true" with its quotes does not count. A repeat makes
      // the left side false whatever its value.
      out.verified = !verifiedSeen && base::TrimSpace(value) == "true";
      verifiedSeen = true;
    }
  });
  // A fault late in the text also voids members that were already stored in out.
  if (!ok) return {};
  return out;
}

// The first value is copied and parsed only after the walk, because a second publisher or a
// malformed tail further on still voids the row's answer.
publisherWire publisherMember(std::string_view rawRow) {
  int count = 0;
  std::string first;
  const bool ok = objectMembers(rawRow, [&](std::string_view name, std::string_view value) {
    if (name != "publisher") return;
    if (count++ == 0) first = std::string(value);
  });
  if (!ok || count != 1) return {};
  return parsePublisherWire(first);
}

}  // namespace cli::api

// ---------------------------------------------------------------------------------------------
// Preview files and their transfer

namespace cli::api {
namespace {

// Counts left_ down from the limit, which tells a complete body from a file that ended early. With
// limit 10 on a 6-byte file, the first read can give 6 and leave 4; the next gets 0 bytes and
// fails with ErrUnexpectedEOF. Reading moves the descriptor's own offset, so two readers on one
// descriptor would take bytes from each other.
class fileReader final : public base::net::Reader {
 public:
  fileReader(std::shared_ptr<base::fs::Fd> fd, int64_t limit) : fd_(std::move(fd)), left_(limit) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Answered before the system call, whose 0 for an empty buffer would look like the end of the
    // file.
    if (buf.empty()) return 0;
    if (left_ <= 0) return std::unexpected(base::Error(base::ErrEOF));
    // Bytes appended after the size was taken stay out of the body, which must match the announced
    // length.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = base::fs::Read(fd_->Get(), buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(base::Error(base::ErrUnexpectedEOF));
    left_ -= static_cast<int64_t>(*n);
    return *n;
  }

 private:
  std::shared_ptr<base::fs::Fd> fd_;
  int64_t left_;
};

base::Error fileError(std::string_view text) { return base::MakeError<PreviewFileError>(std::string(text)); }

// The cause under the HTTP client's URL-level wrapper.
base::Error withoutURLError(const base::Error& err) {
  // Only the outermost layer is examined; a wrapper with nothing beneath it is returned whole, so
  // the failure is not lost.
  if (dynamic_cast<const base::http::URLError*>(err.Value()) != nullptr) {
    if (base::Error inner = base::UnwrapOne(err)) return inner;
  }
  return err;
}

}  // namespace

std::shared_ptr<base::net::Reader> limitedFileReader(std::shared_ptr<base::fs::Fd> fd, int64_t limit) {
  return std::make_shared<fileReader>(std::move(fd), limit);
}

base::Result<previewFile> openPreviewFile(std::string_view path) {
  // Not blocking on open: a FIFO at the path would otherwise wait for a writer before it can be
  // refused. No effect on regular files.
  auto opened = base::fs::OpenAt(base::fs::kCwd, path, O_RDONLY | O_NONBLOCK, 0, base::fs::Follow::kYes);
  if (!opened) return std::unexpected(opened.error());
  auto fd = std::make_shared<base::fs::Fd>(std::move(*opened));
  auto st = base::fs::Fstat(fd->Get());
  if (!st) return std::unexpected(st.error());
  // The figures come from the open descriptor, not from the path, so they describe the very file
  // that will be read. A directory can be opened read-only and is refused here.
  if (!S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > kMaxPreviewFileSize) {
    return std::unexpected(fileError(kPreviewFileSizeMessage));
  }
  const int64_t size = st->st_size;

  std::array<uint8_t, 512> head{};
  size_t got = 0;
  // A single read may return less than asked, so this goes on until 512 bytes are in or the file
  // ends.
  while (got < head.size()) {
    auto n = base::fs::Read(fd->Get(), std::span(head).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Only the bytes really read are sniffed; the zeros that fill the rest of head for a short file
  // are not content.
  const std::string_view type = sniffPreviewMediaType(std::span(head).first(got));
  if (type.empty()) return std::unexpected(fileError(kPreviewFileTypeMessage));
  if (type.starts_with("image/") && type != "image/gif" && size > kMaxPreviewStillSize) {
    return std::unexpected(fileError(kPreviewStillSizeMessage));
  }
  // Sniffing moved the offset and limitedFileReader starts at the current one. Without the rewind
  // a 2,000-byte file would start at byte 512 and run out 512 bytes early.
  if (::lseek(fd->Get(), 0, SEEK_SET) != 0) {
    return std::unexpected(base::MakeError<base::PathError>("seek", std::string(path), base::Errno(errno)));
  }
  return previewFile{std::move(fd), size, std::string(type)};
}

base::Error sendPreviewUpload(const base::Context& ctx, base::http::Doer& doer, std::string_view url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::shared_ptr<base::net::Reader> body, int64_t size) {
  auto u = base::http::Parse(url);
  if (!u || u->Scheme != "https" || u->Host.empty() || u->User || !u->Fragment.empty()) {
    return base::NewError("invalid preview upload address");
  }
  // The limit covers the request and the reading of the answer, so cancel waits until the body is
  // done. Each way out from here on has to call it.
  auto [bounded, cancel] = base::WithTimeout(ctx, kPreviewUploadTimeout);
  auto built = base::http::NewRequest(bounded, "PUT", url);
  if (!built) {
    cancel();
    return base::NewError("invalid preview upload address");
  }
  base::http::Request req = std::move(*built);
  req.Body = std::move(body);
  req.ContentLength = size;
  for (const auto& [name, value] : headers) req.Header.Set(name, value);

  auto sent = doer.Do(req);
  // The store may have received everything before the failure, hence the advice to check the
  // status and not simply repeat.
  if (!sent) {
    cancel();
    return base::Errorf("preview upload failed; check preview status before trying again: %w",
                        withoutURLError(sent.error()));
  }
  if (sent->Body) {
    std::array<uint8_t, 1024> sink{};
    size_t read = 0;
    while (read < kPreviewUploadAnswerLimit) {
      // The slice shrinks near the limit: after 4,000 bytes at most 96 more are asked for. A read
      // error just ends the loop, since the status alone decides the outcome.
      auto n = sent->Body->Read(std::span(sink).first(std::min(sink.size(), kPreviewUploadAnswerLimit - read)));
      if (!n) break;
      read += *n;
    }
    (void)sent->Body->Close();
  }
  cancel();
  if (sent->StatusCode < 200 || sent->StatusCode > 299) {
    return base::Errorf("preview upload failed (HTTP %d); check preview status before trying again", sent->StatusCode);
  }
  return {};
}

Preview mapPreview(const sdk::zarn::ResourcePreview& preview) {
  Preview out;
  out.Revision = preview.Revision;
  out.Name = preview.Name;
  out.Description = preview.Description;
  if (!preview.Media.empty()) {
    out.Media.emplace();
    for (const sdk::zarn::PreviewMedia& m : preview.Media) out.Media->push_back({m.ID, m.Kind, m.Alt, m.Width, m.Height});
  }
  if (!preview.Uploads.empty()) {
    out.Uploads.emplace();
    for (const sdk::zarn::PreviewUpload& u : preview.Uploads) out.Uploads->push_back({u.ID, u.Status, u.Alt, u.ExpiresAt});
  }
  return out;
}

base::Error sendPreviewFile(const base::Context& ctx, base::http::Doer& doer, const sdk::zarn::PreviewUploadForm& form,
                            std::shared_ptr<base::net::Reader> body, int64_t size) {
  std::vector<std::pair<std::string, std::string>> headers(form.Headers.begin(), form.Headers.end());
  return sendPreviewUpload(ctx, doer, form.URL, headers, std::move(body), size);
}

base::Result<api::Preview> client::Preview(const base::Context& ctx, std::string_view crid) {
  auto got = sdk_->Preview(ctx, crid);
  if (!got) return std::unexpected(mapError(got.error()));
  return mapPreview(*got);
}

// Optional members are passed on as they are, so an empty media list stays distinct from an absent
// one. The revision is the caller's own and is not refreshed here.
base::Result<api::Preview> client::UpdatePreview(const base::Context& ctx, std::string_view crid, const PreviewPatch& patch) {
  sdk::zarn::PreviewPatch p;
  p.Revision = patch.Revision;
  p.Name = patch.Name;
  p.Description = patch.Description;
  p.MediaIDs = patch.MediaIDs;
  auto got = sdk_->UpdatePreview(ctx, crid, p);
  if (!got) return std::unexpected(mapError(got.error()));
  return mapPreview(*got);
}

base::Result<api::Preview> client::UploadPreview(const base::Context& ctx, std::string_view crid, std::string_view path,
                                                 std::string_view alt, std::string_view replaceID) {
  // Comes first so that a file refused locally costs no request.
  auto file = openPreviewFile(path);
  if (!file) return std::unexpected(file.error());
  auto current = sdk_->Preview(ctx, crid);
  if (!current) return std::unexpected(mapError(current.error()));
  std::optional<std::string> replace;
  if (!replaceID.empty()) replace = std::string(replaceID);
  auto form = sdk_->CreatePreviewUpload(ctx, crid, current->Revision, file->contentType, file->size, alt, replace);
  if (!form) return std::unexpected(mapError(form.error()));

  // Without an injected doer, a client is made for this one upload, with the same time limit as
  // the transfer.
  std::shared_ptr<base::http::Doer> doer = upload_;
  if (!doer) {
    auto fresh = std::make_shared<base::http::Client>();
    fresh->Timeout = kPreviewUploadTimeout;
    doer = std::move(fresh);
  }
  // By now the upload is registered; a failed transfer returns the error and does not withdraw the
  // registration.
  if (base::Error err = sendPreviewFile(ctx, *doer, *form, limitedFileReader(file->fd, file->size), file->size)) {
    return std::unexpected(err);
  }
  // This is the preview as it stood at registration, before the bytes were sent; it is not read
  // again.
  return mapPreview(form->Preview);
}

base::Result<api::Publisher> client::Publisher(const base::Context& ctx) {
  auto got = sdk_->Publisher(ctx);
  if (!got) return std::unexpected(mapError(got.error()));
  return api::Publisher{got->Name, got->Verified};
}

base::Result<api::Publisher> client::SetPublisherName(const base::Context& ctx, std::string_view name) {
  auto got = sdk_->SetPublisherName(ctx, name);
  if (!got) return std::unexpected(mapError(got.error()));
  return api::Publisher{got->Name, got->Verified};
}

// The sentinel is tested first, so a service error of another kind gives "" even when it has a
// detail to show.
std::string PublisherNameReason(const base::Error& err) {
  if (!base::Is(err, sdk::zarn::ErrInvalidPublisherName)) return "";
  if (const auto* refused = base::As<Error>(err)) {
    if (!refused->Detail.empty()) return refused->Detail;
    return refused->Title;
  }
  const std::string text = err.Message();
  const std::string prefix = std::string(sdk::zarn::ErrInvalidPublisherName.Text()) + ": ";
  // Searched for anywhere, because callers may have put their own text in front. The bare sentinel
  // lacks the colon and space, is not found, and gives "".
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + prefix.size());
}

}  // namespace cli::api
