/*
 * Takes a client configuration from a path to one merged result. LoadClientConfigResult first
 * checks the raw file for the legacy INI form; any other text is rendered, turned into JSON text
 * by PrepareContent and handed to a single JSON decoder, so TOML, YAML and JSON share its key and
 * type checks. Proxies and visitors of included files are appended afterwards, then the common
 * part is completed and names are compared last, over the merged lists. Failures travel as
 * returned errors; exceptions of the TOML and YAML parsers are caught where those parsers are
 * called.
 */
#include "tunnel/config/load.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <optional>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tunnel/config/legacy/ini.h"
#include "tunnel/config/legacy/legacy.h"
#include "tunnel/config/template.h"
#include "tunnel/util/util.h"

namespace tunnel::config {

namespace {

constexpr size_t kMaxFileSize = size_t{16} << 20;
// A separate cap from the one on file size, because YAML aliases let a small file expand into a
// very large document.
constexpr size_t kMaxConvertedSize = size_t{16} << 20;
// Shared by the TOML and YAML converters, which recurse once per nesting level. Depth starts at 0
// and the test is "greater than", so level 1000 is still accepted and level 1001 is refused.
constexpr int kMaxDepth = 1000;

base::Result<std::string> readFile(std::string_view path) {
  return base::fs::ReadFileAt(base::fs::kCwd, path, kMaxFileSize, base::fs::Follow::kYes);
}

// ----- template functions

base::Result<std::vector<int64_t>> rangeArg(std::span<const tmpl::Value> args, size_t i) {
  // The index is not checked here: callers compare args.size() with the expected count before they
  // ask for an argument.
  const std::string* s = args[i].AsString();
  if (s == nullptr)
    return std::unexpected(
        base::Errorf("wrong type for value; expected string; got %s", args[i].TypeName()));
  auto [numbers, err] = util::ParseRangeNumbers(*s);
  if (err) return std::unexpected(err);
  // numbers is a structured binding, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(numbers);
}

base::Result<tmpl::Value> parseNumberRange(std::span<const tmpl::Value> args) {
  if (args.size() != 1)
    return std::unexpected(base::Errorf("wrong number of args: want 1 got %d", args.size()));
  auto numbers = rangeArg(args, 0);
  if (!numbers) return std::unexpected(numbers.error());
  tmpl::List out;
  for (int64_t n : *numbers) out.emplace_back(n);
  return tmpl::Value(std::move(out));
}

// Zips two ranges by position: "6000-6001" with "7000-7001" gives the records {6000, 7000} and
// {6001, 7001}. Ranges of different length are an error instead of being cut to the shorter one.
base::Result<tmpl::Value> parseNumberRangePair(std::span<const tmpl::Value> args) {
  if (args.size() != 2)
    return std::unexpected(base::Errorf("wrong number of args: want 2 got %d", args.size()));
  auto first = rangeArg(args, 0);
  if (!first) return std::unexpected(first.error());
  auto second = rangeArg(args, 1);
  if (!second) return std::unexpected(second.error());
  if (first->size() != second->size())
    return std::unexpected(base::Errorf("first and second range numbers are not in pairs"));
  tmpl::List out;
  for (size_t i = 0; i < first->size(); ++i) {
    tmpl::Record r;
    // The field names are what templates select on, as in $p.First and $p.Second, so renaming them
    // breaks users' configuration files.
    r.type_name = "config.NumberPair";
    r.fields.emplace_back("First", tmpl::Value((*first)[i]));
    r.fields.emplace_back("Second", tmpl::Value((*second)[i]));
    out.emplace_back(std::move(r));
  }
  return tmpl::Value(std::move(out));
}

// ----- TOML

base::Error tomlToJSON(const toml::node& node, base::json::Writer& w, int depth) {
  // On this or any later error the writer is left with objects or arrays still open, so the caller
  // must drop it without calling Finish.
  if (depth > kMaxDepth) return base::Errorf("toml: nesting too deep");
  if (const toml::table* t = node.as_table()) {
    w.BeginObject();
    for (const auto& [k, v] : *t) {
      w.Key(k.str());
      if (base::Error err = tomlToJSON(v, w, depth + 1)) return err;
    }
    w.EndObject();
  } else if (const toml::array* a = node.as_array()) {
    w.BeginArray();
    for (const toml::node& v : *a)
      if (base::Error err = tomlToJSON(v, w, depth + 1)) return err;
    w.EndArray();
  } else if (auto s = node.as_string()) {
    w.String(s->get());
  } else if (auto i = node.as_integer()) {
    w.Int(i->get());
  } else if (auto f = node.as_floating_point()) {
    double d = f->get();
    // JSON numbers cannot express NaN or infinity, so the whole conversion fails here instead of
    // writing a substitute.
    if (!std::isfinite(d)) return base::Errorf("toml: %v has no JSON form", d);
    w.Double(d);
  } else if (auto b = node.as_boolean()) {
    w.Bool(b->get());
  } else {
    // What remains are TOML's date and time kinds. JSON has no such type, so they are written as
    // strings, and the decoder sees them as ordinary text.
    auto date = [](const toml::date& d) {
      return base::Sprintf("%04d-%02d-%02d", int(d.year), int(d.month), int(d.day));
    };
    auto time = [](const toml::time& t) {
      std::string s = base::Sprintf("%02d:%02d:%02d", int(t.hour), int(t.minute), int(t.second));
      if (t.nanosecond != 0) {
        // Padding to nine digits keeps the leading zeros of the fraction before trailing ones are
        // cut: 500000000 ns becomes ".5", and 5000000 ns becomes "005000000" and then ".005".
        std::string frac = base::Sprintf("%09d", int64_t(t.nanosecond));
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
      }
      return s;
    };
    if (auto d = node.as_date()) {
      w.String(date(d->get()));
    } else if (auto t = node.as_time()) {
      w.String(time(t->get()));
    } else if (auto dt = node.as_date_time()) {
      const toml::date_time& v = dt->get();
      std::string s = date(v.date) + "T" + time(v.time);
      // A local date-time has no offset and gets no suffix, which keeps it distinct from one in
      // UTC, written with "Z".
      if (v.offset) {
        int minutes = v.offset->minutes;
        if (minutes == 0) {
          s += "Z";
        } else {
          // The sign must be taken before the absolute value and apart from the hours: an offset
          // of -30 minutes has zero whole hours and would lose its sign in the division. An offset
          // of -420 gives "-07:00".
          s += minutes < 0 ? "-" : "+";
          minutes = std::abs(minutes);
          s += base::Sprintf("%02d:%02d", minutes / 60, minutes % 60);
        }
      }
      w.String(s);
    } else {
      w.Null();
    }
  }
  return {};
}

// ----- YAML

class YAMLConverter {
 public:
  // Appends the JSON form of node to out. A container met again through an alias is written
  // from the text made the first time; the output as a whole stays under the cap.
  base::Error Convert(const YAML::Node& node, std::string& out, int depth) {
    // This also ends the recursion for a container that holds an alias to itself: the cache cannot
    // help there, since an entry is stored only once its container is finished.
    if (depth > kMaxDepth) return base::Errorf("yaml: nesting too deep");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return append(out, "null");
      case YAML::NodeType::Scalar:
        return scalar(node, out);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    const YAML::Mark mark = node.Mark();
    // An alias yields the same node as its anchor, hence the same source position, and so finds
    // the stored text. The last element keeps the root apart from nested containers, because only
    // the root may have its dot keys dropped and its text can therefore differ.
    auto key = std::make_tuple(mark.pos, static_cast<int>(node.Type()), node.size(), depth == 0);
    if (auto it = cache_.find(key); it != cache_.end()) return append(out, it->second);
    // Children are written into a local string, not into out, so that the finished text can be
    // both appended to the parent and kept for later aliases.
    std::string text;
    if (node.IsSequence()) {
      text += '[';
      bool first = true;
      for (const YAML::Node& item : node) {
        if (!first) text += ',';
        first = false;
        if (base::Error err = Convert(item, text, depth + 1)) return err;
      }
      text += ']';
    } else {
      std::vector<std::pair<std::string, YAML::Node>> members;
      std::set<std::string> seen;
      if (base::Error err = collect(node, &members, &seen, depth)) return err;
      text += '{';
      bool first = true;
      for (const auto& [k, v] : members) {
        // Skipping comes before the comma logic, so a dropped first member leaves no stray comma.
        // Aliases into a dropped fragment still work, since they were resolved when the document
        // was parsed.
        if (drop_dot_keys_ && depth == 0 && base::HasPrefix(k, ".")) continue;
        if (!first) text += ',';
        first = false;
        if (base::Error err = appendString(text, k)) return err;
        text += ':';
        if (base::Error err = Convert(v, text, depth + 1)) return err;
      }
      text += '}';
    }
    // The append has to come first: the next line moves text into the cache and leaves it
    // unusable.
    if (base::Error err = append(out, text)) return err;
    cache_.emplace(key, std::move(text));
    return {};
  }

  bool drop_dot_keys_ = false;

 private:
  static bool isMergeKey(const YAML::Node& k) {
    // yaml-cpp gives quoted scalars the tag "!", so a quoted "<<" is an ordinary key and only the
    // plain form merges.
    return k.IsScalar() && k.Tag() != "!" && k.Scalar() == "<<";
  }

  static std::string keyText(const YAML::Node& k) {
    if (k.IsScalar()) return k.Scalar();
    if (k.IsNull()) return "";
    // JSON keys must be strings, so a sequence or mapping used as a key is emitted in flow style
    // and that text becomes the key. The return builds a std::string from the buffer before the
    // emitter is destroyed.
    YAML::Emitter e;
    e.SetMapFormat(YAML::Flow);
    e.SetSeqFormat(YAML::Flow);
    e << k;
    return e.c_str();
  }

  // The members of a mapping with its merge keys applied: own keys first, then merged ones
  // that are not present yet.
  base::Error collect(const YAML::Node& node, std::vector<std::pair<std::string, YAML::Node>>* out,
                      std::set<std::string>* seen, int depth) {
    // Merge chains recurse through collect without passing through Convert, so the depth has to be
    // tested here as well.
    if (depth > kMaxDepth) return base::Errorf("yaml: nesting too deep");
    // Merge values are set aside until all own keys are recorded, so an own key wins even when it
    // is written after "<<". With localPort 0x10 in the merged mapping and localPort 22 beside the
    // merge key, the result is 22.
    std::vector<YAML::Node> merges;
    for (const auto& kv : node) {
      if (isMergeKey(kv.first)) {
        merges.push_back(kv.second);
        continue;
      }
      std::string k = keyText(kv.first);
      seen->insert(k);
      out->emplace_back(std::move(k), kv.second);
    }
    for (const YAML::Node& m : merges) {
      std::vector<YAML::Node> sources;
      if (m.IsMap()) {
        sources.push_back(m);
      } else if (m.IsSequence()) {
        for (const YAML::Node& item : m) {
          if (!item.IsMap())
            return base::Errorf("yaml: map merge requires map or sequence of maps as the value");
          sources.push_back(item);
        }
      } else {
        return base::Errorf("yaml: map merge requires map or sequence of maps as the value");
      }
      for (const YAML::Node& src : sources) {
        // Each source is resolved with its own set, so its own keys and nested merges are settled
        // by the same precedence before it meets the outer mapping.
        std::vector<std::pair<std::string, YAML::Node>> inner;
        std::set<std::string> inner_seen;
        if (base::Error err = collect(src, &inner, &inner_seen, depth + 1)) return err;
        for (auto& [k, v] : inner) {
          // The first insertion wins, so among several sources the earlier one takes precedence.
          // insert copies k, which leaves it intact for the move that follows.
          if (seen->insert(k).second) out->emplace_back(std::move(k), std::move(v));
        }
      }
    }
    return {};
  }

  base::Error append(std::string& out, std::string_view text) {
    // Counts bytes copied, not bytes of final output: nested text is charged again at each level
    // it is copied into, and so is text from the cache. For [[1]] the charges are 1, 3 and 5, a
    // total of 9 for 5 bytes of output. Brackets and commas are charged when their finished
    // container is appended.
    size_ += text.size();
    if (size_ > kMaxConvertedSize)
      return base::Errorf("yaml: document expands beyond %d bytes", kMaxConvertedSize);
    out += text;
    return {};
  }

  base::Error appendString(std::string& out, std::string_view s) {
    // The JSON writer does the quoting and escaping, so keys and string values follow the same
    // rules as the TOML road.
    base::json::Writer w;
    w.String(s);
    auto text = w.Finish();
    if (!text) return text.error();
    return append(out, *text);
  }

  // Plain scalars by the YAML 1.2 core schema; quoted ones and "!!str" are strings.
  base::Error scalar(const YAML::Node& node, std::string& out) {
    const std::string& s = node.Scalar();
    const std::string& tag = node.Tag();
    // Comes before all other tests, so a quoted '007' or "true" is never taken for a number or a
    // boolean.
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return appendString(out, s);
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL")
      return append(out, "null");
    // Only these spellings are booleans; words such as yes and on fall through to the end and stay
    // strings.
    if (s == "true" || s == "True" || s == "TRUE") return append(out, "true");
    if (s == "false" || s == "False" || s == "FALSE") return append(out, "false");
    if (auto n = base::ParseInt(s)) return append(out, std::to_string(*n));
    if (s.size() > 2 && (s.starts_with("0x") || s.starts_with("0o"))) {
      int base_n = s[1] == 'x' ? 16 : 8;
      // strtoull sets errno on overflow but never clears it, so an old value would look like a
      // failure.
      errno = 0;
      char* end = nullptr;
      unsigned long long v = std::strtoull(s.c_str() + 2, &end, base_n);
      // Accepts 0x10 as 16 and 0o17 as 15. strtoull itself would take a sign after the prefix,
      // which the tests on s[2] rule out, and the end pointer refuses trailing characters. A value
      // above INT64_MAX is not converted and ends up as a string.
      if (errno == 0 && end == s.c_str() + s.size() && s[2] != '-' && s[2] != '+' &&
          v <= static_cast<unsigned long long>(INT64_MAX))
        return append(out, std::to_string(v));
    }
    static const std::set<std::string> kSpecial = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                   "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                   "-.INF", ".nan",  ".NaN",  ".NAN"};
    if (kSpecial.contains(s)) return base::Errorf("yaml: %s has no JSON form", s);
    // The digits are passed on as text instead of going through a double, so nothing is rounded
    // here. A run of digits that ParseInt turned down also takes this way.
    if (isFloat(s)) return append(out, jsonNumber(s));
    return appendString(out, s);
  }

  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  static bool isFloat(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    }
    // At least one digit is required on either side of the point: "1." and ".5" are floats, while
    // "." and "-" are not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
      size_t exp = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
      if (exp == 0) return false;
    }
    return i == s.size();
  }

  // The same number in JSON's grammar: no "+", a digit on both sides of the point.
  static std::string jsonNumber(std::string_view s) {
    std::string out;
    // Relies on isFloat having accepted s: a digit or a point always follows the sign, so front()
    // is never called on an empty view.
    if (s.front() == '+') s.remove_prefix(1);
    if (s.front() == '-') {
      out += '-';
      s.remove_prefix(1);
    }
    if (s.front() == '.') out += '0';
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      // "1." becomes "1.0" and "1.e5" becomes "1.0e5".
      if (s[i] == '.' && (i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))))
        out += '0';
    }
    // Leading zeros of the integer part ("007.5").
    size_t start = out[0] == '-' ? 1 : 0;
    // A zero is removed only while another digit follows it, so "-007.5" becomes "-7.5", but "00"
    // keeps one zero and "0.5" is left alone.
    while (out.size() > start + 1 && out[start] == '0' &&
           std::isdigit(static_cast<unsigned char>(out[start + 1])))
      out.erase(start, 1);
    return out;
  }

  // Both members live as long as the converter, so one instance serves one document: positions in
  // another document could match stored keys, and its size would add to the old total.
  size_t size_ = 0;
  std::map<std::tuple<size_t, int, size_t, bool>, std::string> cache_;
};

base::Result<std::string> yamlToJSON(std::string_view content, bool drop_dot_keys) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("yaml: %s", e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("yaml: %s", e.what()));
  }
  YAMLConverter conv;
  conv.drop_dot_keys_ = drop_dot_keys;
  std::string out;
  // Walking the nodes can throw as parsing can, so the conversion has its own handler.
  try {
    if (base::Error err = conv.Convert(root, out, 0)) return std::unexpected(err);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("yaml: %s", e.what()));
  }
  return out;
}

// Strict YAML: top-level keys beginning with "." hold shared fragments and are dropped.
base::Result<std::string> parseYAMLWithDotFieldsHandling(std::string_view content) {
  return yamlToJSON(content, true);
}

// The position of a TOML syntax error, 1-based, from the start of its source region.
base::Error formatTOMLError(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return base::Errorf("toml: line %d, column %d: %s", int64_t(where.line), int64_t(where.column),
                      e.description());
}

// The 1-based line of the key of path in content, or none.
std::optional<int> findFieldLineInContent(std::string_view content, std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string_view key = path;
  // Only the last part of the path is searched for: "transport.tls.enable" looks for "enable".
  if (size_t dot = key.rfind('.'); dot != std::string_view::npos) key = key.substr(dot + 1);
  int line_no = 0;
  for (std::string_view raw : base::Split(content, "\n")) {
    ++line_no;
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, key)) {
      std::string_view rest = base::TrimSpace(line.substr(key.size()));
      // Requiring "=" right after the key, blanks aside, keeps longer names out: for "serverPort",
      // the line "serverPortX = 1" leaves "X = 1" and does not match.
      if (base::HasPrefix(rest, "=")) return line_no;
    }
    // An array of tables has no "=" line, so its "[[key]]" header stands for it.
    if (base::Contains(line, "[[" + std::string(key) + "]]")) return line_no;
  }
  return std::nullopt;
}

base::Error validateNoDuplicateNames(const ClientConfigLoadResult& r) {
  std::set<std::string> names;
  for (const auto& p : r.Proxies) {
    const std::string& name = p->GetBaseConfig().Name;
    if (!names.insert(name).second) return base::Errorf("proxy name [%s] is duplicated", name);
  }
  // Proxies and visitors are separate name spaces, so a proxy and a visitor may share a name.
  names.clear();
  for (const auto& v : r.Visitors) {
    const std::string& name = v->GetBaseConfig().Name;
    if (!names.insert(name).second) return base::Errorf("visitor name [%s] is duplicated", name);
  }
  return {};
}

}  // namespace

Values GetValues() { return Values{tmpl::EnvironmentSnapshot()}; }

base::Result<std::string> RenderWithTemplate(std::string_view content, const Values& values) {
  static const tmpl::FuncMap funcs = {{"parseNumberRange", parseNumberRange},
                                      {"parseNumberRangePair", parseNumberRangePair}};
  // The template name shows up in error messages, for example "template: kiv:1: unclosed action".
  return tmpl::Render("kiv", content, tmpl::EnvsRoot(values.Envs), funcs);
}

base::Result<std::string> LoadFileContentWithTemplate(std::string_view path, const Values& values) {
  auto content = readFile(path);
  if (!content) return std::unexpected(content.error());
  return RenderWithTemplate(*content, values);
}

bool DetectLegacyINIFormat(std::string_view content) {
  auto file = legacy::ParseIni(content);
  return file && file->Find("common") != nullptr;
}

bool DetectLegacyINIFormatFromFile(std::string_view path) {
  auto content = readFile(path);
  return content && DetectLegacyINIFormat(*content);
}

namespace detail {

std::string detectFormatFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "dir.toml/b" has no extension and yields
  // the empty word.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = base::ToLowerASCII(path.substr(dot));
  if (ext == ".toml") return "toml";
  if (ext == ".json") return "json";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  return "";
}

base::Result<Prepared> PrepareContent(std::string_view content, bool strict,
                                      std::string_view format) {
  Prepared p;
  p.strict = strict;
  std::string text(content);
  try {
    // TOML is tried first whatever the format word says. Empty content is valid TOML and becomes
    // an object without members, so it never reaches the YAML road.
    toml::table table = toml::parse(content);
    base::json::Writer w;
    // Once the content has parsed as TOML, a value JSON cannot hold is final; YAML is not tried
    // after it.
    if (base::Error err = tomlToJSON(table, w, 0)) return std::unexpected(err);
    auto json = w.Finish();
    if (!json) return std::unexpected(json.error());
    text = std::move(*json);
    p.is_toml = true;
  } catch (const toml::parse_error& e) {
    // Without the "toml" word the syntax error is dropped and text still holds the original
    // content for the tests below.
    if (format == "toml") {
      return std::unexpected(formatTOMLError(e));
    }
  }
  std::string_view trimmed = base::TrimSpace(text);
  // Converted TOML is an object and leaves here together with JSON input. JSON is not checked at
  // this point; its syntax errors come from the decoder.
  if (base::HasPrefix(trimmed, "{")) {
    p.json = std::move(text);
    return p;
  }
  auto json = strict ? parseYAMLWithDotFieldsHandling(text) : yamlToJSON(text, false);
  if (!json) return std::unexpected(json.error());
  p.json = std::move(*json);
  // Lenient YAML keeps the decoder's own wording for type mismatches, whereas TOML and JSON keep
  // the default of true.
  p.reword = strict;
  return p;
}

base::Error enhanceDecodeError(base::Error err, std::string_view content, bool is_toml) {
  // Other kinds of error, and mismatches at the root with an empty path, are returned unchanged.
  const util::jsonx::TypeMismatchError* tm = base::As<util::jsonx::TypeMismatchError>(err);
  if (tm == nullptr || tm->Path().empty()) return err;
  if (is_toml) {
    // The line counts in the rendered text, so a template that adds or removes lines shifts it
    // from the line in the file.
    if (auto line = findFieldLineInContent(content, tm->Path()))
      return base::Errorf("line %d: field \"%s\": cannot unmarshal %s into %s", *line, tm->Path(),
                          tm->Found(), tm->Expected());
  }
  return base::Errorf("field \"%s\": cannot unmarshal %s into %s", tm->Path(), tm->Found(),
                      tm->Expected());
}

base::Error decodeJSONContent(const Prepared& p, v1::ClientConfig* target) {
  // Decodes into a fresh value and assigns only on success, so a failure leaves target untouched
  // and a success replaces it completely. The generic branch of LoadConfigure differs: it starts
  // from a copy of target and keeps members the content leaves out.
  auto cfg = v1::DecodeClientConfigJSON(p.json, util::jsonx::Options{.Strict = p.strict});
  if (!cfg) return cfg.error();
  *target = std::move(*cfg);
  return {};
}

}  // namespace detail

base::Result<std::pair<std::vector<std::shared_ptr<v1::ProxyConfigurer>>,
                       std::vector<std::shared_ptr<v1::VisitorConfigurer>>>>
LoadAdditionalClientConfigs(const std::vector<std::string>& paths, bool /*isLegacyFormat*/,
                            bool strict, const Values& values) {
  std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies;
  std::vector<std::shared_ptr<v1::VisitorConfigurer>> visitors;
  for (const std::string& pattern : paths) {
    auto files = legacy::MatchIncludeFiles(pattern);
    if (!files) return std::unexpected(files.error());
    for (const std::string& file : *files) {
      v1::ClientConfig cfg;
      if (base::Error err = LoadConfigureFromFile(file, &cfg, strict, values))
        return std::unexpected(base::Errorf("load additional config from %s error: %v", file, err));
      // Only proxies and visitors are taken over. Common settings of an included file, its own
      // include list among them, are ignored, so includes do not nest.
      for (const auto& p : cfg.Proxies) proxies.push_back(p.Config);
      for (const auto& v : cfg.Visitors) visitors.push_back(v.Config);
    }
  }
  return std::make_pair(std::move(proxies), std::move(visitors));
}

// Changes the shared objects in place, and the elements must not be null. The loader does not call
// this itself, so callers complete proxies and visitors after loading.
void CompleteProxyConfigurers(const std::vector<std::shared_ptr<v1::ProxyConfigurer>>& proxies) {
  for (const auto& p : proxies) p->Complete();
}

void CompleteVisitorConfigurers(
    const std::vector<std::shared_ptr<v1::VisitorConfigurer>>& visitors) {
  for (const auto& v : visitors) v->Complete();
}

base::Result<ClientConfigLoadResult> LoadClientConfigResult(std::string_view path, bool strict,
                                                            const Values& values,
                                                            std::ostream& warnings) {
  ClientConfigLoadResult r;
  // Decided on the raw text before any rendering, and whatever the file's extension. A file that
  // cannot be read counts as not legacy, so its read error is reported by the other branch.
  if (DetectLegacyINIFormatFromFile(path)) {
    auto cfg = legacy::ParseClientConfig(path, legacy::Values{values.Envs}, warnings);
    if (!cfg) return std::unexpected(cfg.error());
    r.Common = legacy::Convert_ClientCommonConf_To_v1(cfg->Common);
    for (const auto& [k, p] : cfg->Proxies)
      if (auto c = legacy::Convert_ProxyConf_To_v1(*p)) r.Proxies.push_back(std::move(c));
    for (const auto& [k, v] : cfg->Visitors)
      if (auto c = legacy::Convert_VisitorConf_To_v1(*v)) r.Visitors.push_back(std::move(c));
    r.IsLegacyFormat = true;
  } else {
    v1::ClientConfig cfg;
    if (base::Error err = LoadConfigureFromFile(path, &cfg, strict, values))
      return std::unexpected(err);
    // The cast copies only the common part out of the derived configuration; proxies and visitors
    // are collected separately below.
    r.Common = static_cast<const v1::ClientCommonConfig&>(cfg);
    for (const auto& p : cfg.Proxies)
      if (p.Config) r.Proxies.push_back(p.Config);
    for (const auto& v : cfg.Visitors)
      if (v.Config) r.Visitors.push_back(v.Config);
  }
  if (!r.Common.IncludeConfigFiles.empty() && !r.IsLegacyFormat) {
    auto extra =
        LoadAdditionalClientConfigs(r.Common.IncludeConfigFiles, r.IsLegacyFormat, strict, values);
    if (!extra) return std::unexpected(extra.error());
    r.Proxies.insert(r.Proxies.end(), extra->first.begin(), extra->first.end());
    r.Visitors.insert(r.Visitors.end(), extra->second.begin(), extra->second.end());
  }
  if (base::Error err = r.Common.Complete()) return std::unexpected(err);
  // Must follow the includes so that clashes between files are caught. Names are compared as
  // loaded, before proxies and visitors are completed.
  if (base::Error err = validateNoDuplicateNames(r)) return std::unexpected(err);
  return r;
}

}  // namespace tunnel::config
