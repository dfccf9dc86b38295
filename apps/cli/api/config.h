// What the command line's service clients are built from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/time.h"

namespace cli::api {

struct Config {
  // The account owner id, sent in the owner header when not empty.
  std::string OwnerID;
  // The service's API origin; required.
  std::string BaseURL;
  // The account API key (account clients only).
  std::string APIKey;
  // The program version, for the User-Agent.
  std::string Version;
  // A product token that prefixes the User-Agent when ValidClientProduct accepts it.
  std::string ClientProduct;
  // Receives each trace line of the transport, already formatted and redacted. Optional.
  std::function<void(const std::string& line)> Verbose;
  // Replaces the wait between attempts. Optional.
  std::function<void(base::Duration)> Sleep;
  // Produces request ids. Optional.
  std::function<std::string()> NewRequestID;
  // The client's clock for publishing. Optional (Clock's reading, else the system clock).
  std::function<base::Time()> Now;
  // Sends the exchanges in place of the default HTTPS client (which never follows
  // redirects). Optional.
  std::shared_ptr<base::http::Doer> HTTPClient;
  // The time limit of one exchange, body included; 0 means 30 s.
  base::Duration HTTPTimeout;
  // Sends preview media to the upload address the service names, in place of a fresh HTTPS
  // client with the system's roots. It gets no credentials, headers or retries of the service's
  // transport and must not follow redirects; each transfer is bounded by 300 s. Optional.
  std::shared_ptr<base::http::Doer> UploadHTTPClient;
  // What waits between attempts run on (when Sleep is not set), and the time read when Now is not
  // set. Optional (the real clock).
  base::Clock* Clock = nullptr;
};

}  // namespace cli::api
