// The pinned input reader, the enrolment credential and the terms marker.
#include "apps/cli/connector/state/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

#include "apps/cli/auth/auth.h"
#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/fs_state.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace cli::local::state {
namespace {

// Reads what an operator supplies as files, the headless share configuration and the enrolment
// credential, and keeps a marker of the terms version already shown. Both inputs pass through
// readPinnedFile, which checks the path, its parent and the opened file before returning bounded
// content; the decoders then judge the text. The marker instead uses the record reader and atomic
// writer of the state directory. Failures come back as errors, and exceptions from the YAML
// library are caught in decodeHeadlessConfig.
constexpr std::string_view kTermsFile = "terms-notice-version";

bool ownerIsRootOrSelf(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == CurrentIdentity().euid;
}

base::Error validatePinnedFilePath(std::string_view path) {
  // The length 3 is given because a plain literal would end at its leading NUL and search for
  // nothing. The emptiness test must stay first, as front() needs at least one character.
  if (path.empty() || base::TrimSpace(path).size() != path.size() ||
      path.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos ||
      path.front() != '/' || base::http::CleanPath(path) != path) {
    return base::NewError("file path must be an absolute, clean path");
  }
  return {};
}

base::Error validatePinnedFileParent(std::string_view path) {
  size_t slash = path.rfind('/');
  // For /x the slash is at 0 and the parent is the root. A slash is always found, because
  // validatePinnedFilePath has already required a leading one.
  std::string parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
  base::Result<struct stat> st = base::fs::StatAt(base::fs::kCwd, parent);
  if (!st) return base::Errorf("inspect file parent directory: %w", st.error());
  if (!S_ISDIR(st->st_mode)) return base::NewError("file parent must be a non-symlink directory");
  if (!ownerIsRootOrSelf(*st))
    return base::NewError("file parent directory must be owned by root or the current user");
  // Whoever can write to the directory can exchange the file under its name. 0755 passes; 0775
  // leaves 020 under the mask and is refused.
  if ((st->st_mode & 022) != 0)
    return base::NewError("file parent directory must not be writable by another local user");
  return {};
}

// Works out access from owner, group and mode bits. A root-owned 0640 file passes when its group
// is the process's effective or supplementary group; a root-owned 0400 file passes only if the
// process itself runs as root.
bool sensitiveFileReadableByProcess(const struct stat& st) {
  ProcessIdentity id = CurrentIdentity();
  if (!ownerIsRootOrSelf(st)) return false;
  if ((st.st_mode & 0400) != 0 && st.st_uid == id.euid) return true;
  if ((st.st_mode & 0040) == 0) return false;
  if (st.st_gid == id.egid) return true;
  return std::find(id.groups.begin(), id.groups.end(), st.st_gid) != id.groups.end();
}

std::string fileExceeds(size_t cap) { return base::Sprintf("file exceeds %d bytes", cap); }

}  // namespace

// Judges the path and its parent first, then the opened descriptor, and at last whether the path
// still leads to that descriptor's file. The cap is in bytes, and credential adds the stricter
// rules on who may read the file.
base::Result<std::string> readPinnedFile(std::string_view path, size_t cap, bool credential) {
  if (base::Error err = validatePinnedFilePath(path)) return std::unexpected(err);
  if (base::Error err = validatePinnedFileParent(path)) return std::unexpected(err);
  base::Result<struct stat> first = base::fs::StatAt(base::fs::kCwd, path);
  if (!first) return std::unexpected(first.error());
  // A symlink is let through here because projected secrets are mounted that way; what it leads to
  // is judged on the descriptor after the open.
  if (!S_ISREG(first->st_mode) && !S_ISLNK(first->st_mode)) {
    return std::unexpected(
        base::NewError("file must be a regular file or projected-secret symlink"));
  }
  // Non-blocking so that a FIFO planted behind a link cannot hold the open; cleared before reading.
  base::Result<base::fs::Fd> fd =
      base::fs::OpenAt(base::fs::kCwd, path, O_RDONLY | O_NONBLOCK, 0, base::fs::Follow::kYes);
  if (!fd) return std::unexpected(fd.error());
  base::Result<struct stat> opened = base::fs::Fstat(fd->Get());
  if (!opened) return std::unexpected(opened.error());
  // Asked of the descriptor rather than the path, so the answer is about the very file that will
  // be read.
  if (!S_ISREG(opened->st_mode) || !ownerIsRootOrSelf(*opened) || (opened->st_mode & 022) != 0) {
    return std::unexpected(
        base::NewError("resolved file must be regular and not writable by group or other users"));
  }
  // The mask 0137 leaves room for owner read and write and group read. 0600 and 0640 pass; 0644
  // leaves 004 and 0700 leaves 0100, so both are refused.
  if (credential && ((opened->st_mode & 0137) != 0 || !sensitiveFileReadableByProcess(*opened))) {
    return std::unexpected(
        base::NewError("resolved enrollment credential must be readable only by its owner or a "
                       "dedicated process group"));
  }
  // Refuses a large file before reading it. The read below applies the cap again, since the file
  // may grow after this look at its size.
  if (static_cast<size_t>(opened->st_size) > cap)
    return std::unexpected(base::NewError(fileExceeds(cap)));
  // Follows the link a second time, so a link switched to another file during the open is noticed.
  base::Result<struct stat> again = base::fs::StatAt(base::fs::kCwd, path, base::fs::Follow::kYes);
  if (!again || !S_ISREG(again->st_mode) || !base::fs::SameFile(*again, *opened)) {
    return std::unexpected(base::NewError("file changed while it was opened"));
  }
  // The current flags are fetched first so that only the non-blocking one is cleared and the
  // others stay as they are.
  if (int flags = fcntl(fd->Get(), F_GETFL);
      flags < 0 || fcntl(fd->Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(base::MakePathError("fcntl", std::string(path), errno));
  }
  base::Result<std::string> data = base::fs::ReadAll(fd->Get(), cap);
  if (!data) {
    if (base::Is(data.error(), base::fs::ErrTooLarge))
      return std::unexpected(base::NewError(fileExceeds(cap)));
    return std::unexpected(data.error());
  }
  return data;
}

namespace {

// A mapping whose keys are distinct scalars, all among the declared ones.
base::Error checkMapping(const YAML::Node& node, std::initializer_list<std::string_view> declared) {
  if (!node.IsMap()) return base::NewError("expected a mapping");
  std::set<std::string, std::less<>> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) return base::NewError("mapping key is not a scalar");
    std::string key = it->first.Scalar();
    // The field reader below looks up only the names it is asked for, so a misspelt field would be
    // dropped silently without this check.
    if (std::find(declared.begin(), declared.end(), key) == declared.end()) {
      return base::Errorf("field %s not found", key);
    }
    if (!seen.insert(key).second) return base::Errorf("mapping key %q already defined", key);
  }
  return {};
}

// Leaves the target at its default when the key is missing or null. It throws when the value is
// not a scalar or does not convert to T, so it has to run inside the try block of
// decodeHeadlessConfig.
template <class T>
void scalar(const YAML::Node& map, const char* key, T* out) {
  if (YAML::Node v = map[key]; v.IsDefined() && !v.IsNull()) {
    if (!v.IsScalar())
      throw YAML::Exception(v.Mark(), std::string("field ") + key + " is not a scalar");
    *out = v.as<T>();
  }
}

base::Result<HeadlessConfig> decodeFirstDocument(const YAML::Node& root) {
  HeadlessConfig c;
  // Has to come first: the lookups below rely on the root being a mapping.
  if (base::Error err = checkMapping(root, {"version", "owner_id", "shares"}))
    return std::unexpected(err);
  scalar(root, "version", &c.Version);
  scalar(root, "owner_id", &c.OwnerID);
  // A missing or null list leaves Shares empty, which decodeHeadlessConfig later refuses because
  // it wants exactly one share.
  if (YAML::Node shares = root["shares"]; shares.IsDefined() && !shares.IsNull()) {
    if (!shares.IsSequence()) return std::unexpected(base::NewError("shares is not a list"));
    for (const YAML::Node& n : shares) {
      if (base::Error err = checkMapping(
              n, {"crid", "resource_id", "connector_id", "connector_routing_id",
                  "knock_resource_id", "target_url", "local_ip", "local_port", "local_socket_path",
                  "local_pipe_name", "desired_state", "serving_epoch"})) {
        return std::unexpected(err);
      }
      LocalShare s;
      scalar(n, "crid", &s.CRID);
      scalar(n, "resource_id", &s.ResourceID);
      scalar(n, "connector_id", &s.ConnectorID);
      scalar(n, "connector_routing_id", &s.ConnectorRoutingID);
      scalar(n, "knock_resource_id", &s.KnockResourceID);
      scalar(n, "target_url", &s.TargetURL);
      scalar(n, "local_ip", &s.LocalIP);
      scalar(n, "local_port", &s.LocalPort);
      scalar(n, "local_socket_path", &s.LocalSocketPath);
      scalar(n, "local_pipe_name", &s.LocalPipeName);
      scalar(n, "desired_state", &s.DesiredState);
      scalar(n, "serving_epoch", &s.ServingEpoch);
      c.Shares.push_back(std::move(s));
    }
  }
  return c;
}

// Reads documents only until `want` of them have been seen. Loading every document instead can
// run without end on some malformed input (the parser keeps producing empty documents), so the
// count is bounded rather than taken from a whole load.
bool yamlDocumentsAtLeast(std::string_view data, int want) {
  // Discards every event: the parser needs a handler, but the count of documents comes from the
  // return values of HandleNextDocument.
  struct Ignore : YAML::EventHandler {
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
  } ignore;
  std::istringstream in{std::string(data)};
  YAML::Parser parser(in);
  // With want at 2, a text of three documents stops the loop after the second, and a text of one
  // ends it with seen at 1 and the answer false.
  int seen = 0;
  while (seen < want && parser.HandleNextDocument(ignore)) seen++;
  return seen >= want;
}

}  // namespace

// Decodes the first document, then makes sure that no second one follows, and only then judges the
// values. The result therefore has version 2, a valid owner and exactly one valid share whose
// desired state is on.
base::Result<HeadlessConfig> decodeHeadlessConfig(std::string_view data) {
  if (!base::unicode::ValidString(data))
    return std::unexpected(base::NewError("headless share config is not valid UTF-8"));
  base::Result<HeadlessConfig> c = std::unexpected(base::NewError("empty document"));
  try {
    YAML::Node root = YAML::Load(std::string(data));  // the first document only
    if (!root.IsDefined() || root.IsNull()) {
      c = std::unexpected(base::NewError("EOF"));
    } else {
      c = decodeFirstDocument(root);
    }
  } catch (const std::exception& e) {
    c = std::unexpected(base::NewError(e.what()));
  }
  if (!c) return std::unexpected(base::Errorf("decode headless share config: %w", c.error()));
  try {
    // A second pass over the same text, because the load above stops after the first document and
    // would ignore what follows. Its own try block lets an error in the trailing text be reported
    // as such.
    if (yamlDocumentsAtLeast(data, 2)) {
      return std::unexpected(
          base::NewError("headless share config contains more than one YAML document"));
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        base::Errorf("decode trailing headless share config: %w", base::NewError(e.what())));
  }
  if (c->Version != 2)
    return std::unexpected(
        base::Errorf("headless share config version %d is unsupported", c->Version));
  if (!validLocalOwnerID(c->OwnerID))
    return std::unexpected(base::NewError("headless share config account owner is invalid"));
  if (c->Shares.size() != 1)
    return std::unexpected(base::NewError("headless share config requires exactly one share"));
  if (base::Error err = ValidateLocalShareDefinition(c->Shares[0])) {
    return std::unexpected(base::Errorf("headless share config shares[%d]: %w", 0, err));
  }
  if (c->Shares[0].DesiredState != "on") {
    return std::unexpected(
        base::Errorf("headless share config shares[%d] must have desired_state on", 0));
  }
  return c;
}

// The configuration is not read as a credential, so a file that others can read, such as 0644, is
// accepted as long as group and others cannot write it.
base::Result<HeadlessConfig> LoadHeadlessConfig(std::string_view path) {
  base::Result<std::string> data = readPinnedFile(path, kHeadlessConfigMaxBytes, false);
  if (!data) return std::unexpected(base::Errorf("read headless share config: %w", data.error()));
  return decodeHeadlessConfig(*data);
}

base::Result<std::string> ReadEnrollmentCredential(std::string_view path) {
  base::Result<std::string> data = readPinnedFile(path, kEnrollmentCredentialMaxBytes, true);
  if (!data) return std::unexpected(base::Errorf("read enrollment credential: %w", data.error()));
  std::string_view token;
  const auth::EnrollmentTokenFault fault = auth::DecodeEnrollmentToken(*data, &token);
  // Copied before the wipe, since the token is a view that may point into the data about to be
  // cleared.
  std::string out = fault == auth::EnrollmentTokenFault::kNone ? std::string(token) : std::string();
  // Wiped ahead of the switch, so the text that was read is cleared on the failing paths too.
  base::WipeString(*data);
  switch (fault) {
    case auth::EnrollmentTokenFault::kNone:
      return out;
    case auth::EnrollmentTokenFault::kInvalidUTF8:
      return std::unexpected(base::NewError("enrollment credential is not valid UTF-8"));
    case auth::EnrollmentTokenFault::kEmpty:
      return std::unexpected(base::NewError("enrollment credential is empty"));
    case auth::EnrollmentTokenFault::kSpace:
      return std::unexpected(base::NewError("enrollment credential contains whitespace"));
    // Leaves the switch for the return at the end, which reports the control character.
    case auth::EnrollmentTokenFault::kControl:
      break;
  }
  return std::unexpected(base::NewError("enrollment credential contains a control character"));
}

base::Result<bool> TermsNoticeShown(std::string_view dir, std::string_view version) {
  if (base::Error err = EnsureDirMode(dir)) return std::unexpected(err);
  std::string path = std::string(dir) + "/" + std::string(kTermsFile);
  auto check = [&](const struct stat& st) -> base::Error {
    if (!S_ISREG(st.st_mode))
      return base::NewError("terms notice state must be a regular non-symlink file");
    return validateConnectorResourceFile(path, st);
  };
  // MarkTermsNoticeShown accepts versions of up to 63 characters, which makes 64 bytes with the
  // newline, so a marker it wrote fits within the 65.
  auto content = readBoundedRecord(path, 65, check);
  if (!content) {
    const RecordReadError& f = content.error();
    switch (f.step) {
      case RecordStep::kInspectOpened:
      case RecordStep::kReinspect:
      case RecordStep::kBecameSymlink:
      // The file was exchanged or vanished during the read; these steps share one message, and the
      // answer is an error rather than "not shown".
      case RecordStep::kChanged:
        return std::unexpected(base::NewError("terms notice state changed while opening"));
      case RecordStep::kExceeds:
        return false;  // longer than any marker: not this version
      default:
        return std::unexpected(f.err);
    }
  }
  if (content->absent) return false;
  // The comparison includes the newline, so a marker cut short before it does not count as shown.
  return content->data == std::string(version) + "\n";
}

base::Error MarkTermsNoticeShown(std::string_view dir, std::string_view version) {
  // Line breaks are refused so that the marker stays a single line, and the length limit keeps it
  // within what TermsNoticeShown reads.
  if (version.empty() || version.size() >= 64 ||
      version.find_first_of("\r\n") != std::string_view::npos) {
    return base::NewError("invalid Terms version");
  }
  base::Result<bool> shown = TermsNoticeShown(dir, version);
  // A marker that cannot be read or has the wrong owner or mode stops here and is not overwritten.
  if (!shown) return shown.error();
  // Marking the same version again writes nothing.
  if (*shown) return {};
  return replaceConnectorResources(dir, std::string(dir) + "/" + std::string(kTermsFile),
                                   std::string(version) + "\n");
}

}  // namespace cli::local::state
