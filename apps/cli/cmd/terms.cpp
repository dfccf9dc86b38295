/*
 * Prepares the publishing terms notice once per options object and stops it from returning after
 * its version is recorded in the share state directory. For text output it is written to standard
 * error and then recorded. For JSON output the text and the recording step are stored in
 * pendingTermsNotice and saveTermsNotice, so recording waits until that callback is run.
 */
#include <memory>

#include "apps/cli/cmd/options.h"
#include "sdk/zarn/client/client.h"

namespace cli::cmd {
namespace {

constexpr std::string_view kTermsVersion = "2.0";

std::string termsNotice() {
  return "By publishing you agree to the Ombrix Terms: " + std::string(sdk::zarn::kTermsPageURL) +
         "\nYou are letting the people you approve reach this app on your computer. You choose who.";
}

}  // namespace

void globalOpts::beginTermsNotice() {
  if (termsNoticeHandled) return;
  termsNoticeHandled = true;

  // A failure to resolve, read or write only means the notice may appear again.
  auto failure = std::make_shared<base::Error>();
  std::string dir;
  if (base::Result<std::string> d = resolveShareStateDir(""); !d) {
    *failure = d.error();
  } else {
    dir = *d;
    base::Result<bool> shown = neighbours.TermsNoticeShown(dir, std::string(kTermsVersion));
    if (!shown) {
      *failure = shown.error();
    } else if (*shown) {
      return;
    }
  }
  std::function<void()> record = [this, dir, failure] {
    // An earlier failure skips the mark, since dir may still be empty. The callback captures this,
    // so the options object must outlive it.
    if (!*failure) *failure = neighbours.MarkTermsNoticeShown(dir, std::string(kTermsVersion));
    if (*failure) debugf("Terms notice state is unavailable; the notice can appear again");
  };

  if (resolvedFormat == output::kFormatJSON) {
    pendingTermsNotice = termsNotice();
    saveTermsNotice = std::move(record);
    return;
  }
  // Shown even with --quiet.
  if (streams.Err == nullptr || streams.Err->Write(termsNotice() + "\n")) return;
  // Reached only after a successful write, so an unwritten notice is not marked as shown.
  record();
}

}  // namespace cli::cmd
