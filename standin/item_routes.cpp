// A generic resource for client tests: create with idempotency keys, paged lists, reads, updates
// that must name the version they read, deletes.
#include <charconv>

#include "base/format.h"
#include "standin/families.h"

namespace standin {

namespace {

// The version starts at 1 and goes up by one with each accepted update; clients send it back to
// prove which state they read.
struct Item {
  std::string id;
  std::string name;
  int64_t version = 1;
};

// All state of the resource, kept in one section of the backend's store and used under the store's
// mutex. byID and order must hold the same ids, so creates and deletes change both. The separate
// order is needed because the map sorts by text, which puts "item_10" before "item_2". next is
// never lowered, so the id of a deleted item is not given out again.
struct Items {
  uint64_t next = 1;
  std::map<std::string, Item> byID;
  std::vector<std::string> order;  // creation order
  struct Replay {
    std::string requestBody;
    Answer answer;
  };
  // Holds successful creates alone: a refused request leaves no entry, so its key can be used
  // again with a corrected body.
  std::map<std::string, Replay> idempotency;
};

void itemJSON(base::json::Writer& w, const Item& it) {
  w.BeginObject().Member("id", it.id).Member("name", it.name).Member("version", it.version).EndObject();
}

Answer createItem(const RestRequest& req, Backend& b) {
  const std::string key = req.Header("Idempotency-Key");
  // Held from the key lookup to the last insert, so two concurrent requests with one key cannot
  // both create an item.
  std::lock_guard lock(b.store.mu);
  Items& items = b.store.Section<Items>();
  if (!key.empty()) {
    auto it = items.idempotency.find(key);
    if (it != items.idempotency.end()) {
      // The bodies are compared as raw text, so the same JSON with different spacing counts as
      // another request.
      if (it->second.requestBody != req.body) {
        return ProblemAnswer(409, "idempotency_key_reused", "Conflict", "the idempotency key was used with another request",
                             req);
      }
      // The stored 201 goes out again without touching the items, even if the item has since been
      // updated or deleted.
      return it->second.answer;
    }
  }
  auto doc = base::json::Parse(req.body);
  const base::json::Value* name = doc && doc->IsObject() ? doc->Find("name") : nullptr;
  if (name == nullptr || !name->IsString() || name->Text().empty()) {
    return ProblemAnswer(400, "name_required", "Bad Request", "name is required", req);
  }
  // Runs after validation, so a refused request uses up no number. The first item is "item_1".
  Item item{base::Sprintf("item_%d", items.next++), std::string(name->Text()), 1};
  items.byID[item.id] = item;
  items.order.push_back(item.id);
  Answer a = DataAnswer(201, [&](base::json::Writer& w) { itemJSON(w, item); });
  if (!key.empty()) items.idempotency[key] = Items::Replay{req.body, a};
  return a;
}

// The cursor is a position in the creation order, written in decimal. With 120 items and the
// default limit of 50, the pages start at 0, 50 and 100; the first two answers carry the cursors
// "50" and "100", the third an empty one.
Answer listItems(const RestRequest& req, Backend& b) {
  std::lock_guard lock(b.store.mu);
  Items& items = b.store.Section<Items>();
  size_t limit = 50;
  if (auto l = req.Query("limit"); !l.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    // Comparing p with the end refuses trailing text such as "10x", which from_chars would
    // otherwise accept as 10.
    if (ec != std::errc() || p != l.data() + l.size() || n == 0 || n > 100) {
      return ProblemAnswer(400, "invalid_limit", "Bad Request", "limit must be 1..100", req);
    }
    limit = n;
  }
  size_t start = 0;
  if (auto c = req.Query("cursor"); !c.empty()) {
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), start);
    // A cursor equal to the item count is valid and gives an empty page with has_more false; a
    // larger one would start the range past its end.
    if (ec != std::errc() || p != c.data() + c.size() || start > items.order.size()) {
      return ProblemAnswer(400, "invalid_cursor", "Bad Request", "unknown cursor", req);
    }
  }
  const size_t end = std::min(items.order.size(), start + limit);
  base::json::Writer w;
  w.BeginObject().Key("data").BeginArray();
  for (size_t i = start; i < end; ++i) itemJSON(w, items.byID[items.order[i]]);
  w.EndArray()
      .Key("meta")
      .BeginObject()
      .Member("request_id", req.request_id)
      .Member("next_cursor", end < items.order.size() ? std::to_string(end) : std::string())
      .Member("has_more", end < items.order.size())
      .EndObject()
      .EndObject();
  return JSONAnswer(200, w.Finish().value_or("{}"));
}

// Runs fn on the item the path names, or answers 404.
Answer withItem(const RestRequest& req, Backend& b, const std::function<Answer(Items&, Item&)>& fn) {
  // The lock stays held while fn runs, so an update's version check and its write are one step,
  // and the Item reference stays valid unless fn itself erases it.
  std::lock_guard lock(b.store.mu);
  Items& items = b.store.Section<Items>();
  auto it = items.byID.find(req.Param("id"));
  if (it == items.byID.end()) return ProblemAnswer(404, "not_found", "Not Found", "no such item", req);
  return fn(items, it->second);
}

}  // namespace

void RegisterItemRoutes(Router& r) {
  (void)r.Handle("POST /v1/items", "create {\"name\": ...}; \"Idempotency-Key\" replays the first answer", createItem);
  (void)r.Handle("GET /v1/items", "paged list (?limit=, ?cursor=)", listItems);
  (void)r.Handle("GET /v1/items/{id}", "read an item", [](const RestRequest& req, Backend& b) {
    return withItem(req, b, [](Items&, Item& it) { return DataAnswer(200, [&](base::json::Writer& w) { itemJSON(w, it); }); });
  });
  (void)r.Handle("PATCH /v1/items/{id}", "update {\"name\", \"version\"}; the version must match",
                 [](const RestRequest& req, Backend& b) {
                   return withItem(req, b, [&](Items&, Item& it) {
                     auto doc = base::json::Parse(req.body);
                     const base::json::Value* name = doc && doc->IsObject() ? doc->Find("name") : nullptr;
                     const base::json::Value* version = doc && doc->IsObject() ? doc->Find("version") : nullptr;
                     // A missing or non-integer version is answered like a stale one. If two
                     // clients both read version 3, the first update makes it 4 and the second,
                     // still naming 3, gets the 409.
                     if (version == nullptr || !version->Int64() || *version->Int64() != it.version) {
                       return ProblemAnswer(409, "version_conflict", "Conflict", "the item changed since it was read", req);
                     }
                     // The name is optional: without a string here the old name stays, but the
                     // version still goes up.
                     if (name != nullptr && name->IsString()) it.name = std::string(name->Text());
                     ++it.version;
                     return DataAnswer(200, [&](base::json::Writer& w) { itemJSON(w, it); });
                   });
                 });
  (void)r.Handle("DELETE /v1/items/{id}", "delete an item", [](const RestRequest& req, Backend& b) {
    return withItem(req, b, [&](Items& items, Item& it) {
      // Copied first because it refers into the map node that the erase destroys, and the id is
      // still needed to clean up the order list.
      const std::string id = it.id;
      items.byID.erase(id);
      std::erase(items.order, id);
      return NoContentAnswer();
    });
  });
}

}  // namespace standin
