// A scripted Doer for the transport's and the REST calls' tests: it records every request it
// is handed (with the body it read from it) and answers from a script, one entry per call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/net/io.h"

namespace cli::api::testing {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::Error err;  // a transport error instead of an answer
};

inline Answer Reply(int status, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}
inline Answer Failure(base::Error err) {
  Answer a;
  a.err = std::move(err);
  return a;
}

// A body that remembers whether it was closed.
class TrackedBody final : public base::net::ReadCloser {
 public:
  TrackedBody(std::string data, std::shared_ptr<bool> closed)
      : inner_(std::move(data)), closed_(std::move(closed)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_.Read(buf); }
  base::Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  base::net::StringReader inner_;
  std::shared_ptr<bool> closed_;
};

class FakeDoer final : public base::http::Doer {
 public:
  explicit FakeDoer(std::vector<Answer> script) : script_(std::move(script)) {}

  base::Result<base::http::Response> Do(const base::http::Request& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests.push_back(req);
    // What a server would receive: the body, read as the real client reads it.
    std::string body;
    if (req.Body && req.ContentLength != 0) {
      auto all = base::net::ReadAll(*req.Body);
      body = all ? *all : "<read error: " + all.error().Message() + ">";
    }
    bodies.push_back(std::move(body));
    const Answer& a = script_.at(std::min(next_++, script_.size() - 1));
    if (onDo) onDo(req);
    if (a.err) return std::unexpected(a.err);
    base::http::Response resp;
    resp.StatusCode = a.status;
    for (const auto& [k, v] : a.headers) resp.Header.Add(k, v);
    auto closed = std::make_shared<bool>(false);
    bodiesClosed.push_back(closed);
    resp.Body = std::make_unique<TrackedBody>(a.body, closed);
    return resp;
  }

  std::vector<base::http::Request> requests;
  std::vector<std::string> bodies;
  std::vector<std::shared_ptr<bool>> bodiesClosed;
  std::function<void(const base::http::Request&)> onDo;

 private:
  std::mutex mu_;
  std::vector<Answer> script_;
  size_t next_ = 0;
};

}  // namespace cli::api::testing
