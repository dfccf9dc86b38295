// JSON: one tokenizer under every reader, a read-only tree, record readers and a writer.
//
// Reading. `Tokenizer` is a pull parser: each `Next()` yields one token (a delimiter, a key, a
// string, a number kept as its source text, or a literal) with its raw source span, its depth
// and, on request, a mark for a key repeated in its object. `Parse` builds a `Value` tree on it
// that keeps member order and duplicates. A record is read from a tree with `ObjectReader`:
//
//   json::ObjectReader r(value, json::Mode::kStrict);
//   r.Required("id", &rec.id);
//   r.Optional("note", &rec.note);            // std::optional<std::string>: absent or null
//   r.Required("cell", [&](json::ObjectReader& c) { c.Required("name", &rec.cell_name); });
//   if (auto err = r.Finish()) return err;
//
// Writing. `Writer` writes members in call order, compact or indented by two spaces:
//
//   json::Writer w;
//   w.BeginObject().Member("id", rec.id).MemberOmitEmpty("note", rec.note).EndObject();
//   auto text = w.Finish();
//
// Errors are `DecodeError`s (or `Writer` misuse errors) that match the parts' kinds with
// base::Is; their texts name the member path, as in `json: null not allowed at "cell.name"`.
//
// The parts, for a file that needs only one: base/json_tokenizer.h (error kinds, Tokenizer,
// number texts), base/json_value.h (Value, Parse, Compact), base/json_reader.h (ObjectReader,
// ReadObject) and base/json_writer.h (Writer).
#pragma once

#include "base/json_reader.h"     // IWYU pragma: export
#include "base/json_tokenizer.h"  // IWYU pragma: export
#include "base/json_value.h"      // IWYU pragma: export
#include "base/json_writer.h"     // IWYU pragma: export
