// Share links: a short-lived access link that the service mints for one of the publisher's
// resources, named by its CRID (Client::ShareResource).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/publisher.h"

namespace sdk::zarn {

struct ShareResourceOptions {
  // The link's lifetime; zero lets the service choose. Not negative, whole seconds.
  base::Duration TTL;
  // How long a session opened through the link may last; zero lets the service choose.
  // Otherwise at least one second, whole seconds.
  base::Duration SessionDuration;
};

struct ShareLink {
  std::string Link;  // as answered (not trimmed)
  std::string ZARNID;
  std::string CRID;  // the CRID that was asked for
  std::string Type;
  base::Time ExpiresAt;  // zero when the answer had none
  int64_t ExpiresInSeconds = 0;
  bool SingleUse = false;
  std::optional<base::Time> ResourceCreatedAt;  // absent when none or the zero time
  zarn::Publisher Publisher;

  // Whether the link's CRID belongs to publicKey (the resource's SubjectPublicKeyInfo).
  base::Error VerifyCRID(std::span<const uint8_t> publicKey) const;
};

// The answer's "data" as read.
struct shareResourceResponse {
  std::string ZARN;
  std::string ZARNID;
  std::string CRID;
  std::string Type;
  std::optional<base::Time> ExpiresAt;
  int64_t ExpiresInSeconds = 0;
  bool SingleUse = false;
  std::optional<base::Time> ResourceCreatedAt;
  zarn::Publisher Publisher;

  base::Result<ShareLink> shareLink() const;
};

}  // namespace sdk::zarn
