// Test support: fills every field of a configuration record through its field table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/config/v1/client.h"

namespace tunnel::config::v1 {

// Sets every field of a record to a distinct non-empty value, keeping "type" keys (the records'
// type names) as they are.
struct Fill {
  int n = 0;

  template <class M>
  void operator()(std::string_view key, M& m, jsonx::Omit) {
    if (key == "type") return;
    set(m);
  }

  void set(std::string& s) { s = "s" + std::to_string(++n); }
  void set(bool& b) { b = !b; }
  void set(int64_t& i) { i = ++n; }
  void set(std::optional<bool>& b) { b = b.has_value() ? !*b : false; }
  void set(types::BandwidthQuantity& q) {
    ASSERT_EQ(q.UnmarshalString(q.String() == "1.5MB" ? "2KB" : "1.5MB").Message(), "");
  }
  // An https2http plugin; one that is there already is changed in place.
  void set(TypedClientPluginOptions& p) {
    if (!p.Options) {
      p.Type = PluginHTTPS2HTTP;
      p.Options = NewClientPluginOptionsByType(PluginHTTPS2HTTP);
    }
    auto* opts = dynamic_cast<HTTPS2HTTPPluginOptions*>(p.Options.get());
    ASSERT_NE(opts, nullptr);
    HTTPS2HTTPPluginOptions::JSONFields(*opts, *this);
  }
  void set(TypedVisitorPluginOptions& p) {
    if (!p.Options) {
      p.Type = VisitorPluginVirtualNet;
      p.Options = NewVisitorPluginOptionsByType(VisitorPluginVirtualNet);
    }
    auto* opts = dynamic_cast<VirtualNetVisitorPluginOptions*>(p.Options.get());
    ASSERT_NE(opts, nullptr);
    VirtualNetVisitorPluginOptions::JSONFields(*opts, *this);
  }
  template <class T>
  void set(std::optional<T>& o) {
    if (!o) o.emplace();
    set(*o);
  }
  template <class T>
  void set(std::vector<T>& v) {
    v.resize(2);
    for (T& item : v) set(item);
  }
  // Two new entries; entries already there stay.
  template <class T>
  void set(std::map<std::string, T>& m) {
    for (int i = 0; i < 2; ++i) {
      T value{};
      set(value);
      m["k" + std::to_string(++n)] = value;
    }
  }
  template <jsonx::FieldTable T>
  void set(T& rec) {
    T::JSONFields(rec, *this);
  }
};

// A new record of type T named by type, every field set when full.
template <class T, class Interface>
std::shared_ptr<Interface> makeRecord(std::string_view type, bool full) {
  auto rec = std::make_shared<T>();
  rec->Type = type;
  if (full) {
    Fill fill;
    T::JSONFields(*rec, fill);
  }
  return rec;
}

}  // namespace tunnel::config::v1
