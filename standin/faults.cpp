/*
 * Turns a JSON description into a Fault, keeps the armed ones in a list and builds the altered
 * bodies they call for. ParseFault fills and checks a Fault, FaultSet holds faults in the order
 * they were added behind one mutex, and Take hands out a copy while counting down the stored
 * entry. FaultBody and PatchAnswerData work only on their arguments and need no lock. A patch is
 * merged by a recursive walk that writes straight to a JSON writer and leaves the parsed documents
 * as they are.
 */
#include "standin/faults.h"

#include "base/json.h"

namespace standin {

// An unknown member is an error, so a misspelt switch is reported instead of silently doing
// nothing. Members left out keep the defaults of Fault, such as status 500.
base::Result<Fault> ParseFault(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->IsObject()) return std::unexpected(base::NewError("fault: want a JSON object"));
  Fault f;
  for (const auto& m : doc->Members()) {
    const auto& v = m.value;
    auto needString = [&]() -> base::Error {
      return v.IsString() ? base::Error() : base::Errorf("fault: %q must be a string", m.key);
    };
    auto needInt = [&](int64_t* out) -> base::Error {
      auto n = v.Int64();
      if (!n) return base::Errorf("fault: %q must be an integer", m.key);
      *out = *n;
      return {};
    };
    int64_t n = 0;
    base::Error err;
    if (m.key == "method") {
      // The assignment inside the condition keeps the error for the check after the chain; the
      // field is set only when there is none.
      if (!(err = needString())) f.method = std::string(v.Text());
    } else if (m.key == "path") {
      if (!(err = needString())) f.path = std::string(v.Text());
    } else if (m.key == "count") {
      if (!(err = needInt(&n))) f.count = static_cast<int>(n);
    } else if (m.key == "status") {
      if (!(err = needInt(&n))) f.status = static_cast<int>(n);
    } else if (m.key == "body") {
      if (!(err = needString())) f.body = std::string(v.Text());
    } else if (m.key == "body_size") {
      if (!(err = needInt(&n))) f.body_size = n;
    } else if (m.key == "headers") {
      if (!v.IsObject()) err = base::NewError("fault: \"headers\" must be an object");
      for (const auto& h : v.Members()) f.headers.emplace_back(h.key, std::string(h.value.Text()));
    } else if (m.key == "content_length") {
      if (!v.IsArray()) err = base::NewError("fault: \"content_length\" must be an array");
      // Lengths are kept as text, not numbers, so malformed or conflicting ones can be sent too.
      for (const auto& e : v.Elements()) f.content_lengths.emplace_back(e.Text());
    } else if (m.key == "chunked") {
      f.chunked = v.Bool();
    } else if (m.key == "gzip") {
      f.gzip = v.Bool();
    } else if (m.key == "truncate_at") {
      if (!(err = needInt(&n))) f.truncate_at = n;
    } else if (m.key == "stall_ms") {
      if (!(err = needInt(&n))) f.stall = base::kMillisecond * n;
    } else if (m.key == "data_patch") {
      if (!v.IsObject()) err = base::NewError("fault: \"data_patch\" must be an object");
      // Kept as source text; PatchAnswerData parses it again when it merges.
      f.data_patch = std::string(v.Raw());
    } else if (m.key == "apply_first") {
      f.apply_first = v.Bool();
    } else if (m.key == "stall_after_headers") {
      f.stall_after_headers = v.Bool();
    } else {
      err = base::Errorf("fault: unknown member %q", m.key);
    }
    if (err) return std::unexpected(err);
  }
  if (f.path.empty()) return std::unexpected(base::NewError("fault: \"path\" is required"));
  // A count of zero or less is raised to 1 rather than refused, so a parsed fault fires at least
  // once.
  if (f.count < 1) f.count = 1;
  if (f.status < 100 || f.status > 999) return std::unexpected(base::NewError("fault: bad status"));
  return f;
}

std::string FaultBody(const Fault& f) {
  if (f.body_size < 0) return f.body;
  constexpr std::string_view kHead = "{\"data\":\"";
  constexpr std::string_view kTail = "\"}";
  const size_t size = static_cast<size_t>(f.body_size);
  // The frame takes 9 + 2 = 11 bytes. A smaller size cannot hold it, so size 10 gives ten spaces:
  // no longer JSON, but still the exact length.
  if (size < kHead.size() + kTail.size()) return std::string(size, ' ');
  std::string out(kHead);
  // Size 20 gets 20 - 9 - 2 = 9 filler bytes.
  out.append(size - kHead.size() - kTail.size(), 'x');
  out += kTail;
  return out;
}

void FaultSet::Add(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultSet::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

// The earliest added match wins, so faults for the same request are used up one after another.
std::optional<Fault> FaultSet::Take(std::string_view method, std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != method)) continue;
    // Copied first, because the erase below destroys the entry. With count 2, the first call
    // leaves 1 behind and the second removes the fault.
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

namespace {

// RFC 7396: members of patch replace those of target (recursively for objects), null removes.
void writeMerged(base::json::Writer& w, const base::json::Value* target, const base::json::Value& patch) {
  // A patch that is not an object replaces the target whole; arrays are not merged element by
  // element.
  if (!patch.IsObject()) {
    w.Tree(patch);
    return;
  }
  w.BeginObject();
  if (target != nullptr && target->IsObject()) {
    // The first pass keeps the target's member order. Target {"a":1,"b":2} with patch
    // {"b":null,"c":3} writes "a" here, drops "b", and leaves "c" to the second pass.
    for (const base::json::Member& m : target->Members()) {
      const base::json::Value* p = patch.Find(m.key);
      if (p == nullptr) {
        w.Key(m.key).Tree(m.value);
      } else if (!p->IsNull()) {
        w.Key(m.key);
        writeMerged(w, &m.value, *p);
      }
    }
  }
  for (const base::json::Member& m : patch.Members()) {
    // Members the target has were settled by the first pass, and writing them again would
    // duplicate keys. A null for an absent member has nothing to remove.
    if (m.value.IsNull() || (target != nullptr && target->IsObject() && target->Find(m.key) != nullptr)) continue;
    w.Key(m.key);
    // Recursing with no target, instead of copying the tree, strips nulls inside new objects:
    // {"a":{"b":null}} becomes {"a":{}}.
    writeMerged(w, nullptr, m.value);
  }
  w.EndObject();
}

}  // namespace

std::string PatchAnswerData(std::string_view body, std::string_view patch) {
  auto doc = base::json::Parse(body);
  auto p = base::json::Parse(patch);
  if (!doc || !p || !doc->IsObject()) return std::string(body);
  const base::json::Value* data = doc->Find("data");
  if (data == nullptr) return std::string(body);
  const base::json::Value* resource = data->IsObject() ? data->Find("resource") : nullptr;
  // A "resource" that is null, a string or an array does not count; the patch then applies to
  // "data" itself.
  const bool intoResource = resource != nullptr && resource->IsObject();
  base::json::Writer w;
  w.BeginObject();
  for (const base::json::Member& m : doc->Members()) {
    w.Key(m.key);
    if (m.key != "data") {
      w.Tree(m.value);
    } else if (!intoResource) {
      writeMerged(w, &m.value, *p);
    } else {
      w.BeginObject();
      for (const base::json::Member& d : m.value.Members()) {
        w.Key(d.key);
        if (d.key == "resource") {
          writeMerged(w, &d.value, *p);
        } else {
          w.Tree(d.value);
        }
      }
      w.EndObject();
    }
  }
  w.EndObject();
  return w.Finish().value_or(std::string(body));
}

}  // namespace standin
