/*
 * Converts between the admin API's definitions and the configuration records, and checks
 * definitions before they are converted. A definition carries its type twice, as text and as the
 * one block that is present, and validation makes the two agree. Conversion to a record copies the
 * block and stamps the outer name and type on it; conversion back finds the block by the record's
 * class. The two directions share small templates, so proxies and visitors follow the same rules.
 */
#include "tunnel/client/http/model.h"

#include <array>
#include <typeinfo>

#include "base/strings.h"

namespace tunnel::client::http {

namespace v1 = config::v1;

namespace {

// These texts must equal the ones presentBlocks returns, because validation compares the two
// directly. A new type needs an entry here, in presentBlocks and in both conversions.
constexpr std::array<std::string_view, 8> kProxyTypes = {"tcp", "udp", "http", "https", "tcpmux", "stcp", "sudp", "xtcp"};
constexpr std::array<std::string_view, 3> kVisitorTypes = {"stcp", "sudp", "xtcp"};

// The comparison is exact, so "TCP" is not accepted for "tcp".
template <class Array>
bool oneOf(const Array& types, std::string_view t) {
  for (std::string_view x : types) {
    if (x == t) return true;
  }
  return false;
}

// The keys of the blocks present, in declaration order.
std::vector<std::string_view> presentBlocks(const ProxyDefinition& d) {
  // The views point at string literals, so they remain valid after the definition is gone.
  std::vector<std::string_view> out;
  if (d.TCP) out.push_back("tcp");
  if (d.UDP) out.push_back("udp");
  if (d.HTTP) out.push_back("http");
  if (d.HTTPS) out.push_back("https");
  if (d.TCPMux) out.push_back("tcpmux");
  if (d.STCP) out.push_back("stcp");
  if (d.SUDP) out.push_back("sudp");
  if (d.XTCP) out.push_back("xtcp");
  return out;
}

std::vector<std::string_view> presentBlocks(const VisitorDefinition& d) {
  std::vector<std::string_view> out;
  if (d.STCP) out.push_back("stcp");
  if (d.SUDP) out.push_back("sudp");
  if (d.XTCP) out.push_back("xtcp");
  return out;
}

template <class Def, class Array>
base::Error validateDefinition(const Def& d, std::string_view pathName, bool compare, std::string_view what,
                               const Array& types) {
  // Trimming serves only this test. A name such as " web " passes, keeps its spaces and must match
  // the path with them.
  if (base::TrimSpace(d.Name).empty()) return base::Errorf("%s name is required", what);
  if (!oneOf(types, d.Type)) return base::Errorf("invalid %s type: %s", what, d.Type);
  if (compare && !pathName.empty() && pathName != d.Name) {
    return base::Errorf("%s name in URL must match name in body", what);
  }
  std::vector<std::string_view> blocks = presentBlocks(d);
  // Also protects the blocks[0] below, which needs at least one entry. A type "tcp" with a lone
  // udp block passes here and fails on the next line as a mismatch.
  if (blocks.size() != 1) return base::Errorf("exactly one %s type block is required", what);
  if (blocks[0] != d.Type) return base::Errorf("%s type block %q does not match type %q", what, blocks[0], d.Type);
  return {};
}

// Copies the block into a new record, so later changes to the record leave the definition alone.
// Without a block it returns false and does not touch out.
template <class Record, class Ptr>
bool takeBlock(const std::optional<Record>& block, const std::string& name, const std::string& type, Ptr* out) {
  if (!block) return false;
  auto rec = std::make_shared<Record>(*block);
  // The outer name and type replace whatever the block itself held, so the record has one source
  // for both.
  rec->GetBaseConfig().Name = name;
  rec->GetBaseConfig().Type = type;
  *out = std::move(rec);
  return true;
}

template <class Record, class Base>
bool putBlock(const Base& p, std::optional<Record>* block) {
  // Casting a pointer gives null for another class, where casting a reference would throw. The
  // caller can then simply try the next block.
  const auto* rec = dynamic_cast<const Record*>(&p);
  if (rec == nullptr) return false;
  *block = *rec;
  return true;
}

}  // namespace

base::Error ProxyDefinition::Validate(std::string_view pathName, bool compare) const {
  return validateDefinition(*this, pathName, compare, "proxy", kProxyTypes);
}

base::Result<configmgmt::ProxyPtr> ProxyDefinition::ToConfigurer() const {
  configmgmt::ProxyPtr out;
  // The chain stops at the first block present, so out is set at most once. After a successful
  // Validate exactly one block exists and the order has no effect.
  if (takeBlock(XTCP, Name, Type, &out) || takeBlock(SUDP, Name, Type, &out) || takeBlock(STCP, Name, Type, &out) ||
      takeBlock(TCPMux, Name, Type, &out) || takeBlock(HTTPS, Name, Type, &out) ||
      takeBlock(HTTP, Name, Type, &out) || takeBlock(UDP, Name, Type, &out) || takeBlock(TCP, Name, Type, &out)) {
    return out;
  }
  // Reached only when no block is present; several blocks do not cause this error, which is why
  // Validate has to come first.
  return std::unexpected(base::Errorf("exactly one proxy type block is required"));
}

base::Error VisitorDefinition::Validate(std::string_view pathName, bool compare) const {
  return validateDefinition(*this, pathName, compare, "visitor", kVisitorTypes);
}

base::Result<configmgmt::VisitorPtr> VisitorDefinition::ToConfigurer() const {
  configmgmt::VisitorPtr out;
  if (takeBlock(XTCP, Name, Type, &out) || takeBlock(SUDP, Name, Type, &out) || takeBlock(STCP, Name, Type, &out)) {
    return out;
  }
  return std::unexpected(base::Errorf("exactly one visitor type block is required"));
}

base::Result<ProxyDefinition> ProxyDefinitionFromConfigurer(const configmgmt::ProxyPtr& p) {
  if (!p) return std::unexpected(base::Errorf("proxy config is nil"));
  ProxyDefinition d;
  d.Name = p->GetBaseConfig().Name;
  // The type text is copied as the record holds it, while the block is chosen by the record's
  // class.
  d.Type = p->GetBaseConfig().Type;
  if (putBlock(*p, &d.TCP) || putBlock(*p, &d.UDP) || putBlock(*p, &d.HTTP) || putBlock(*p, &d.HTTPS) ||
      putBlock(*p, &d.TCPMux) || putBlock(*p, &d.STCP) || putBlock(*p, &d.SUDP) || putBlock(*p, &d.XTCP)) {
    return d;
  }
  // Applied to a reference to a polymorphic object, typeid names the class the record really has,
  // not the interface. The star in front shows it as a pointer type.
  const v1::ProxyConfigurer& rec = *p;
  return std::unexpected(base::Errorf("unsupported proxy configurer type %s", "*" + base::DynamicTypeName(typeid(rec))));
}

// A null record is refused before anything is read from it. The filled block is a copy, so the
// definition does not depend on the record's lifetime.
base::Result<VisitorDefinition> VisitorDefinitionFromConfigurer(const configmgmt::VisitorPtr& v) {
  if (!v) return std::unexpected(base::Errorf("visitor config is nil"));
  VisitorDefinition d;
  d.Name = v->GetBaseConfig().Name;
  d.Type = v->GetBaseConfig().Type;
  if (putBlock(*v, &d.STCP) || putBlock(*v, &d.SUDP) || putBlock(*v, &d.XTCP)) return d;
  const v1::VisitorConfigurer& rec = *v;
  return std::unexpected(base::Errorf("unsupported visitor configurer type %s", "*" + base::DynamicTypeName(typeid(rec))));
}

}  // namespace tunnel::client::http
