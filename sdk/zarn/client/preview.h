// Previews: the public name, description and media that recipients of a CRID's links see, with
// the uploads the service processes before they replace visible media. The SDK moves no media
// bytes: Client::CreatePreviewUpload hands out a one-time upload form (an https address and its
// headers) that the caller sends the file to itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sdk::zarn {

struct PreviewMedia {
  std::string ID;        // "id"
  std::string Kind;      // "kind"
  std::string Alt;       // "alt"
  int64_t Width = 0;     // "width"
  int64_t Height = 0;    // "height"
  std::string Cover;     // "cover", when non-empty
  std::string Fallback;  // "fallback", when non-empty
  std::string Image;     // "image", when non-empty
  std::string Clip;      // "clip", when non-empty
};

// An upload registered with the preview and its processing status.
struct PreviewUpload {
  std::string ID;         // "id"
  std::string Status;     // "status"
  std::string Alt;        // "alt"
  int64_t ExpiresAt = 0;  // "expires_at", as the service sends it
};

struct PreviewCard {
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::vector<PreviewMedia> Media;  // "media"
};

struct ResourcePreview {
  int64_t Revision = 0;  // "revision": grows with every change
  std::string Name;
  std::string Description;
  std::vector<PreviewMedia> Media;
  std::vector<PreviewUpload> Uploads;
  std::optional<PreviewCard> Card;
};

// A change to a preview: absent members stay as they are.
struct PreviewPatch {
  int64_t Revision = 0;  // the revision the caller last read; always sent
  std::optional<std::string> Name;
  std::optional<std::string> Description;  // an empty text removes the description
  // When present, the visible media become exactly these ids in this order ([] removes all).
  std::optional<std::vector<std::string>> MediaIDs;
};

struct PreviewUploadRequest {
  int64_t Revision = 0;
  std::string ContentType;  // a media type such as "image/png"
  int64_t Size = 0;         // bytes
  std::string Alt;
  std::optional<std::string> ReplaceID;  // the media the upload replaces once processed
};

struct PreviewUploadForm {
  ResourcePreview Preview;  // after registering the upload
  std::string UploadID;
  std::string URL;  // where to PUT the bytes (https)
  std::map<std::string, std::string> Headers;
};

}  // namespace sdk::zarn
