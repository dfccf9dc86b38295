/*
 * Runs the shared JSON structure walk with a nesting limit and translates each kind of structural
 * failure into the error wording used for envelopes.
 */
#include "sdk/zarn/agentstate/json_fields.h"

#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"

namespace sdk::zarn {

base::Error rejectDuplicateJSONFields(std::string_view data) {
  jsonStructureOptions options;
  options.maxValueDepth = kMaxEnvelopeJSONDepth;
  auto walked = walkJSONStructure(data, options);
  if (walked) return {};
  const base::Error& err = walked.error();
  const auto* s = base::As<jsonStructureError>(err);
  // An error of any other type carries no kind to translate, so it goes back unchanged.
  if (s == nullptr) return err;
  switch (s->kind()) {
    case jsonStructureKind::kKeyNotString:
      return base::NewError("JSON object key is not a string");
    case jsonStructureKind::kDuplicateKey:
      return base::Errorf("%w %q", errDuplicateSealedEnvelopeField, s->key());
    case jsonStructureKind::kTooDeep:
      return errSealedEnvelopeNesting;
    case jsonStructureKind::kUnclosedObject:
      return base::NewError("unterminated JSON object");
    case jsonStructureKind::kUnclosedArray:
      return base::NewError("unterminated JSON array");
    case jsonStructureKind::kUnexpectedClose:
      return base::NewError("invalid JSON delimiter");
    case jsonStructureKind::kTrailingData:
      return base::NewError("expected end of JSON input");
    default:
      // Kinds without their own wording report the underlying cause. The walk's error stands in
      // when there is none, because an empty error would read as success.
      return s->cause() ? s->cause() : err;
  }
}

}  // namespace sdk::zarn
