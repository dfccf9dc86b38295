// Previews and publisher names as the command line sees them: the client's preview and publisher
// records, and the lenient reader of the "publisher" member that resource and sharing rows carry
// (a malformed member reads as no publisher and never fails its row).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/http/header.h"
#include "base/http/http.h"
#include "sdk/zarn/client/preview.h"

namespace cli::api {

struct Publisher {
  std::string Name;
  bool Verified = false;
};

struct PreviewMedia {
  std::string ID;
  std::string Kind;
  std::string Alt;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct PreviewUpload {
  std::string ID;
  std::string Status;
  std::string Alt;
  int64_t ExpiresAt = 0;  // as the service sent it
};

// What people see before they open a link. Absent lists differ from empty ones.
struct Preview {
  int64_t Revision = 0;
  std::string Name;
  std::string Description;
  std::optional<std::vector<PreviewMedia>> Media;
  std::optional<std::vector<PreviewUpload>> Uploads;
};

// A change to a preview; absent members stay as they are, a present media list (even empty)
// replaces the visible media.
struct PreviewPatch {
  int64_t Revision = 0;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> MediaIDs;
};

// A publisher as read from a row's "publisher" member.
struct publisherWire {
  std::string name;
  bool verified = false;
};

// Walks the top-level members of the one JSON object that raw holds, in document order, handing
// each name and its raw value to visit. False when raw is not exactly one well-formed object
// (white space around it aside).
bool objectMembers(std::string_view raw, const std::function<void(std::string_view name, std::string_view value)>& visit);

// One "publisher" member: "name" when it is a text given once, "verified" only when it is the
// literal true given once. Anything malformed reads as the empty publisher.
publisherWire parsePublisherWire(std::string_view raw);

// The "publisher" member of a row object: read only when the row has exactly one.
publisherWire publisherMember(std::string_view rawRow);

// A local preview file that cannot be uploaded; its text is the whole message.
class PreviewFileError final : public base::ErrorValue {
 public:
  explicit PreviewFileError(std::string text) : text(std::move(text)) {}
  std::string Message() const override { return text; }
  std::string text;
};

inline constexpr std::string_view kPreviewFileSizeMessage =
    "preview file must be a nonempty regular file of at most 25 MB";
inline constexpr std::string_view kPreviewFileTypeMessage = "choose a JPEG, PNG, WebP, GIF, MP4 or WebM file";
inline constexpr std::string_view kPreviewStillSizeMessage = "still images must be at most 10 MB";

// Any preview file: 1 to 25,000,000 bytes; still images (every accepted image type but GIF) at
// most 10,000,000.
inline constexpr int64_t kMaxPreviewFileSize = 25000000;
inline constexpr int64_t kMaxPreviewStillSize = 10000000;
// The transfer's time limit, and how much of the store's answer is read.
inline constexpr base::Duration kPreviewUploadTimeout = base::kSecond * 300;
inline constexpr size_t kPreviewUploadAnswerLimit = 4096;

// A local file that passed every check, open at its start.
struct previewFile {
  std::shared_ptr<base::fs::Fd> fd;
  int64_t size = 0;
  std::string contentType;
};

// Opens path read-only and checks it before anything is sent: a regular file of 1 to 25,000,000
// bytes whose first 512 bytes sniff as one of the six accepted types, a still image at most
// 10,000,000 bytes. System errors come back unchanged; refusals are PreviewFileErrors.
base::Result<previewFile> openPreviewFile(std::string_view path);

// Sends size bytes of body (never more, and a body that ends early fails the transfer) with a PUT
// to url with exactly these headers, through doer, and reads at most 4,096 bytes of the answer.
// url must be https with a host and no user information or fragment. Failures say to check the
// preview's state before trying again.
base::Error sendPreviewUpload(const base::Context& ctx, base::http::Doer& doer, std::string_view url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::shared_ptr<base::net::Reader> body, int64_t size);

// The client's preview record of an SDK preview (the card and the media's references left out;
// an empty list is an absent one).
Preview mapPreview(const sdk::zarn::ResourcePreview& preview);

// sendPreviewUpload to the form's address with the form's headers.
base::Error sendPreviewFile(const base::Context& ctx, base::http::Doer& doer, const sdk::zarn::PreviewUploadForm& form,
                            std::shared_ptr<base::net::Reader> body, int64_t size);

// A reader of at most limit bytes of an open file from its current offset; the file ending
// earlier is ErrUnexpectedEOF.
std::shared_ptr<base::net::Reader> limitedFileReader(std::shared_ptr<base::fs::Fd> fd, int64_t limit);

// The reason to show for a refused publisher name: the service's detail (else its title) when it
// refused the name, the text after "zarn: invalid publisher name: " when this program did, and ""
// when err is no name refusal.
std::string PublisherNameReason(const base::Error& err);

}  // namespace cli::api
