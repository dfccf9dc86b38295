/*
 * Turns test parameters into a deployment, the deployment into JSON text, and the text into a
 * file. NewDeployment encodes the raw keys, so the later steps handle only strings and ports. The
 * hub and the CRID link are optional and are left out of the document when unset.
 */
#include "standin/deployment_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/json_writer.h"

namespace standin {

sdk::zarn::Deployment NewDeployment(const DeploymentParams& params) {
  sdk::zarn::Deployment d;
  for (const Issuer* issuer : params.issuers) {
    // Issuer keys use unpadded base64url, while cell and hub keys below use the encoder's default
    // form; a reader must decode each accordingly.
    d.Issuers.push_back({issuer->Kid(), base::EncodeBase64(issuer->PublicKeyDER(), base::Base64::kRawURL)});
  }
  for (const DeploymentParams::Cell& c : params.cells) {
    d.Cells.push_back({c.id, c.host, 443, base::EncodeBase64(c.public_key)});
  }
  if (params.hub) {
    d.Hub = sdk::zarn::HubBootstrap{params.hub->host, 443, base::EncodeBase64(params.hub->public_key)};
  }
  d.RelayAllowlist = params.relay_allowlist;
  // Either setting is enough to create the link; the other is then written as an empty string.
  if (!params.crid_link_relay_url.empty() || !params.crid_link_origin.empty()) {
    d.CRIDLink = sdk::zarn::DeploymentCRIDLink{params.crid_link_relay_url, params.crid_link_origin};
  }
  return d;
}

std::string DeploymentJSON(const sdk::zarn::Deployment& d) {
  base::json::Writer w({.indent = true, .escape_html = true, .final_newline = true});
  w.BeginObject();
  w.Key("issuers").BeginArray();
  for (const auto& i : d.Issuers) {
    w.BeginObject().Member("kid", i.Kid).Member("spki_der_b64", i.SPKIDERB64).EndObject();
  }
  w.EndArray();
  w.Key("cells").BeginArray();
  for (const auto& c : d.Cells) {
    w.BeginObject()
        .Member("cell_id", c.CellID)
        .Member("host", c.Host)
        .Member("port", c.Port)
        .Member("server_public_key_b64", c.ServerPublicKeyB64)
        .EndObject();
  }
  w.EndArray();
  // Written even when the list is empty, unlike the hub and link below.
  w.Member("relay_allowlist", d.RelayAllowlist);
  if (d.Hub) {
    w.Key("hub")
        .BeginObject()
        .Member("host", d.Hub->Host)
        .Member("port", d.Hub->Port)
        .Member("server_public_key_b64", d.Hub->ServerPublicKeyB64)
        .EndObject();
  }
  if (d.CRIDLink) {
    w.Key("crid_link")
        .BeginObject()
        .Member("relay_url", d.CRIDLink->RelayURL)
        .Member("link_origin", d.CRIDLink->LinkOrigin)
        .EndObject();
  }
  w.EndObject();
  return w.Finish().value();
}

base::Error WriteDeployment(const std::string& path, const sdk::zarn::Deployment& d) {
  std::string text = DeploymentJSON(d);
  // O_NOFOLLOW makes the open fail if path itself is a symbolic link. An existing file is emptied
  // at once, so a later write error leaves it incomplete.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::MakePathError("open", path, errno);
  size_t off = 0;
  // write may take only part of the text, so off tracks what is done.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return base::MakePathError("write", path, code);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return base::MakePathError("close", path, errno);
  return {};
}

}  // namespace standin
