// preview: read and edit one CRID's public preview; publisher: show, set and clear the publisher
// name shown with every CRID of the account.
#include <memory>

#include "apps/cli/api/client.h"
#include "apps/cli/api/preview.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/exitcode/exitcode.h"
#include "sdk/zarn/errors.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// The endpoint has no publisher routes (it answered 404).
class publisherUnsupportedError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  // The text shown is fixed, while the 404 is kept as the cause, so code further up can still find
  // the service error through Unwrap.
  explicit publisherUnsupportedError(base::Error cause) : cause(std::move(cause)) {}
  std::string Message() const override { return std::string(kText); }
  std::string UserMessage() const override { return std::string(kText); }
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  static constexpr std::string_view kText =
      "this Zarn endpoint doesn't support publisher names yet. Until it does, your CRIDs show \"no name provided\"";
  base::Error cause;
};

// Turns a 404 into the "not supported yet" message and passes other errors on unchanged. It suits
// the publisher routes only, because a 404 on a CRID route can mean something else.
base::Error publisherRouteError(const base::Error& err) {
  const api::Error* problem = base::As<api::Error>(err);
  if (problem != nullptr && problem->StatusCode == 404) return base::MakeError<publisherUnsupportedError>(err);
  return err;
}

// Shared by set and clear. An error other than a refused name goes to publisherRouteError. For a
// refusal, the service's reason is put into format, which must hold exactly one %s; when no reason
// is left after p.ServiceReason, plain is used instead.
base::Error publisherRefusal(const output::Printer& p, const base::Error& err, std::string_view plain,
                             std::string_view format) {
  if (!base::Is(err, sdk::zarn::ErrInvalidPublisherName)) return publisherRouteError(err);
  std::string reason = p.ServiceReason(api::PublisherNameReason(err));
  std::string message = reason.empty() ? std::string(plain) : base::Sprintf(format, reason);
  // The original error goes along as the cause, behind the friendlier message.
  return base::MakeError<exitcode::invalidInputError>(message, err);
}

// Wording for a refused set. The length rule is repeated in kPublisherSetLong, so keep the two in
// step.
base::Error publisherNameError(const output::Printer& p, const base::Error& err) {
  return publisherRefusal(p, err,
                          "that publisher name can't be used. Names are 1 to 64 characters: letters, digits, single "
                          "spaces, and common punctuation",
                          "that publisher name can't be used: %s");
}

// Clearing goes through the same service call as setting, with an empty name, and can meet the
// same refusal. It needs its own words, since rules about letters and digits would not help
// someone who gave no name.
base::Error publisherClearError(const output::Printer& p, const base::Error& err) {
  return publisherRefusal(p, err,
                          "the publisher name can't be removed. Run `zarn publisher` to see the name shown with your "
                          "CRIDs",
                          "the publisher name can't be removed: %s");
}

// Reads the result without checking it, so callers have to return the error first, unlike with
// printPreview.
base::Error printPublisherProfile(const globalOpts& opts, const base::Result<api::Publisher>& publisher,
                                  output::PublisherChange mode) {
  return opts.printer().PublisherProfile(&*publisher, mode);
}

// Takes the whole result so that a command can pass a service call straight in; a failed call is
// returned as its error and nothing is printed.
base::Error printPreview(const globalOpts& opts, const base::Result<api::Preview>& preview) {
  if (!preview) return preview.error();
  return opts.printer().Preview(&*preview);
}

constexpr std::string_view kPublisherLong =
    "Show or change the publisher name shown with your CRIDs.\n\n"
    "Anyone who requests a link for one of your CRIDs with zarn share or zarn get is shown who\n"
    "published it: the name set here, or \"no name provided\". The name is optional and\n"
    "self-declared; setting it does not verify anyone. \"verified by Ombrix\" is shown only when\n"
    "the service reports that status; otherwise the name is marked UNVERIFIED. The same name is\n"
    "shown on every CRID you publish, including the ones already published.\n\n"
    "With --quiet, only the name is printed, and nothing when none is set.";
// These rules are for the reader only. The CLI itself refuses just the empty name and leaves the
// rest to the service.
constexpr std::string_view kPublisherSetLong =
    "Set the publisher name shown with your CRIDs.\n\n"
    "A name is 1 to 64 characters of letters, digits, single spaces and common punctuation. It\n"
    "cannot spell \"verified\", Ombrix or Zarn, even split by spaces or punctuation. The service\n"
    "checks the name and says why it refuses one. Quote a name that has spaces. Setting a name\n"
    "replaces the previous one.";

}  // namespace

// Builds the preview command from five subcommands. set, remove and clear share one pattern: read
// the current preview, copy its Revision into a patch, fill in only the fields to change, and send
// it. The Revision ties the edit to the state it was based on.
std::unique_ptr<Command> previewCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("preview", "Show or edit one CRID's public preview metadata");

  auto get = std::make_unique<Command>("get <CRID>", "Show description, media and processing state");
  get->args = exactArgs(1);
  get->run = [&opts](Command& c, const Args& args) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    return printPreview(opts, (*client)->Preview(c.Context(), args[0]));
  };
  cmd->AddCommand(std::move(get));

  auto set = std::make_unique<Command>(
      "set <CRID>", "Set a public name (up to 100 characters) or description (up to 500 characters)");
  set->args = exactArgs(1);
  // The flag set holds raw pointers to these strings and the run function shares their ownership,
  // so they outlive this function.
  auto name = std::make_shared<std::string>();
  auto description = std::make_shared<std::string>();
  set->Flags().StringVar(name.get(), "name", "", "public name recipients see, up to 100 characters; it cannot be removed");
  set->Flags().StringVar(description.get(), "description", "", "public preview text; empty removes it");
  set->run = [&opts, name, description](Command& c, const Args& args) -> base::Error {
    // Changed tells a flag that was left out from one given as empty. That matters for the
    // description, where an empty value means removal and a missing flag means no change.
    bool nameGiven = c.Flags().Changed("name"), descriptionGiven = c.Flags().Changed("description");
    if (!nameGiven && !descriptionGiven) {
      return exitcode::UsageError(base::NewError("provide --name or --description; an empty --description removes it"));
    }
    api::PreviewPatch patch;
    if (nameGiven) {
      // The name is checked before any request is made, and the patch takes the value the check
      // returns, not the raw flag.
      base::Result<std::string> checked = checkPublicName(*name);
      if (!checked) return checked.error();
      patch.Name = std::move(*checked);
    }
    if (descriptionGiven) patch.Description = *description;
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    // Read for its Revision alone; the other fields of the current preview are not copied into the
    // patch.
    base::Result<api::Preview> current = (*client)->Preview(c.Context(), args[0]);
    if (!current) return current.error();
    patch.Revision = current->Revision;
    return printPreview(opts, (*client)->UpdatePreview(c.Context(), args[0], patch));
  };
  cmd->AddCommand(std::move(set));

  auto upload = std::make_unique<Command>("upload <CRID> <file>",
                                          "Upload an image, GIF or short clip (verified publishers only)");
  upload->args = exactArgs(2);
  auto alt = std::make_shared<std::string>();
  auto replace = std::make_shared<std::string>();
  upload->Flags().StringVar(alt.get(), "alt", "", "description for people who cannot see the image or clip");
  upload->Flags().StringVar(replace.get(), "replace", "", "media ID to replace after processing succeeds");
  upload->run = [&opts, alt, replace](Command& c, const Args& args) -> base::Error {
    // The flag defaults to empty, so this refuses both a missing --alt and an empty one, before
    // the file is touched.
    if (alt->empty()) return exitcode::UsageError(base::NewError("provide --alt to describe the image or clip"));
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::Preview> uploaded = (*client)->UploadPreview(c.Context(), args[0], args[1], *alt, *replace);
    if (!uploaded) {
      // A problem with the file itself is reported as invalid input with its own message, keeping
      // the original as the cause. Other failures, such as those from the service, pass through as
      // they are.
      if (const auto* refused = base::As<api::PreviewFileError>(uploaded.error())) {
        return base::MakeError<exitcode::invalidInputError>(refused->Message(), uploaded.error());
      }
      return uploaded.error();
    }
    output::Printer p = opts.printer();
    // The hint is for people reading the terminal, so it is left out in quiet and JSON output.
    if (!p.quiet && !p.json()) {
      p.Notef("File uploaded. Processing keeps current media visible. Check with zarn preview get %s.", args[0]);
    }
    return p.Preview(&*uploaded);
  };
  cmd->AddCommand(std::move(upload));

  auto remove = std::make_unique<Command>("remove <CRID> <media-id>", "Remove one media item");
  remove->args = exactArgs(2);
  // Removal is sent as the list of media to keep. With items a, b and c, removing b sends a and c
  // in their present order.
  remove->run = [&opts](Command& c, const Args& args) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::Preview> current = (*client)->Preview(c.Context(), args[0]);
    if (!current) return current.error();
    std::vector<std::string> keep;
    bool matched = false;
    // The media list may be absent; then nothing matches and the command ends in the error below.
    if (current->Media) {
      for (const api::PreviewMedia& m : *current->Media) {
        if (m.ID == args[1]) {
          matched = true;
        } else {
          keep.push_back(m.ID);
        }
      }
    }
    // Without this check, an unknown ID would send an update that changes nothing and looks like
    // success.
    if (!matched) return exitcode::UsageError(base::NewError("media ID not found; read zarn preview get first"));
    api::PreviewPatch patch;
    patch.Revision = current->Revision;
    // Removing the only item leaves this list empty but set, the same form clear uses to drop all
    // media.
    patch.MediaIDs = std::move(keep);
    return printPreview(opts, (*client)->UpdatePreview(c.Context(), args[0], patch));
  };
  cmd->AddCommand(std::move(remove));

  auto clear = std::make_unique<Command>("clear <CRID>",
                                         "Remove description and media and cancel pending uploads; the name stays");
  clear->args = exactArgs(1);
  clear->run = [&opts](Command& c, const Args& args) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::Preview> current = (*client)->Preview(c.Context(), args[0]);
    if (!current) return current.error();
    api::PreviewPatch patch;
    patch.Revision = current->Revision;
    // Set but empty asks for removal, whereas an unset field is left alone. Name is deliberately
    // not filled in, so it stays.
    patch.Description = std::string();
    patch.MediaIDs = std::vector<std::string>();
    return printPreview(opts, (*client)->UpdatePreview(c.Context(), args[0], patch));
  };
  cmd->AddCommand(std::move(clear));
  return cmd;
}

// Without a subcommand this shows the current name; set and clear change it. Both changes call
// SetPublisherName and differ in the argument, the error wording and the change reported to the
// printer.
std::unique_ptr<Command> publisherCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("publisher", "Show or change the publisher name shown with your CRIDs");
  cmd->long_help = std::string(kPublisherLong);
  cmd->example =
      "  zarn publisher\n  zarn publisher set \"Acme Research\"\n  zarn publisher clear\n  zarn publisher -o json";
  cmd->args = noArgs();
  cmd->run = [&opts](Command& c, const Args&) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::Publisher> publisher = (*client)->Publisher(c.Context());
    // A plain read submits no name that could be refused, so only the missing-route case needs
    // translating.
    if (!publisher) return publisherRouteError(publisher.error());
    return printPublisherProfile(opts, publisher, output::PublisherChange::kShown);
  };

  auto set = std::make_unique<Command>("set <name>", "Set the publisher name shown with your CRIDs");
  set->long_help = std::string(kPublisherSetLong);
  set->example = "  zarn publisher set \"Acme Research\"\n  zarn publisher set Acme -o json";
  set->args = exactArgs(1);
  set->run = [&opts](Command& c, const Args& args) -> base::Error {
    // An empty name is what clear sends to remove the name. Without this check, a script passing
    // an unset variable to set would silently delete it.
    if (args[0].empty()) {
      return exitcode::UsageError(
          base::NewError("a publisher name can't be empty \u2014 run `zarn publisher clear` to remove the name"));
    }
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    base::Result<api::Publisher> publisher = (*client)->SetPublisherName(c.Context(), args[0]);
    // Has to come before the print call, which reads the result unchecked.
    if (!publisher) return publisherNameError(opts.printer(), publisher.error());
    return printPublisherProfile(opts, publisher, output::PublisherChange::kSet);
  };
  cmd->AddCommand(std::move(set));

  auto clear = std::make_unique<Command>("clear", "Remove the publisher name shown with your CRIDs");
  clear->long_help =
      "Remove the publisher name. People who request a link for one of your\n"
      "CRIDs are then shown \"no name provided\", still marked UNVERIFIED.";
  clear->example = "  zarn publisher clear";
  clear->args = noArgs();
  clear->run = [&opts](Command& c, const Args&) -> base::Error {
    auto client = opts.newClient(c.Context());
    if (!client) return client.error();
    // The empty string is the request to remove the name; there is no separate call for it.
    base::Result<api::Publisher> publisher = (*client)->SetPublisherName(c.Context(), "");
    if (!publisher) return publisherClearError(opts.printer(), publisher.error());
    return printPublisherProfile(opts, publisher, output::PublisherChange::kCleared);
  };
  cmd->AddCommand(std::move(clear));
  return cmd;
}

}  // namespace cli::cmd
