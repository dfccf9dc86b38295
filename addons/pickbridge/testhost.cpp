// Test calls of the pickbridge test host module, beside `register`: they set the scripted
// platform and play the application delivering a service request.
//
//   setPlatform({mainThread, application, frontmost, bookmarkSize, failThreadsafeFunction})
//   share([{file, host, path}, ...]) -> null when queued, else the message for the user
//   liveSelections() -> selections not yet freed
//   services() -> {installed, sandboxed, updates, providers}
#include <string>
#include <vector>

#include "addons/pickbridge/pickbridge.h"
#include "addons/pickbridge/platform_scripted.h"

namespace pickbridge::testhost {

// Good for one failure: CreateCallback clears it when it acts on it, so the next `register` can
// succeed without another setPlatform call.
bool failThreadsafeFunction = false;

namespace {

// The null goes straight back to Node, which raises the pending exception in the calling script.
napi_value Throw(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

// False when the property is absent or undefined, which lets callers keep the value they had. Null
// counts as present, so callers that care look at `type`.
bool Property(napi_env env, napi_value object, const char* name, napi_value* value,
              napi_valuetype* type) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return false;
  if (napi_get_named_property(env, object, name, value) != napi_ok) return false;
  napi_typeof(env, *value, type);
  return *type != napi_undefined;
}

bool String(napi_env env, napi_value value, std::string* out) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  // The first call only measured the string. Node-API also writes a terminating NUL, so the buffer
  // is one byte longer than the text until the final resize cuts it off.
  out->assign(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, out->data(), length + 1, &length) != napi_ok) {
    return false;
  }
  out->resize(length);
  return true;
}

// Changes only the properties that are given. Earlier settings stay in force and the counters are
// not reset, so a test that needs other defaults must set them itself.
napi_value SetPlatform(napi_env env, napi_callback_info info) {
  napi_value options;
  size_t argc = 1;
  napi_get_cb_info(env, info, &argc, &options, nullptr, nullptr);
  // `argc` went in as the room in the array and came back as the number of arguments passed, so a
  // call with too many is refused as well.
  if (argc != 1) return Throw(env, "setPlatform(options)");
  scripted::Platform& p = scripted::platform();
  napi_value v;
  napi_valuetype t;
  if (Property(env, options, "mainThread", &v, &t)) napi_get_value_bool(env, v, &p.mainThread);
  if (Property(env, options, "application", &v, &t)) napi_get_value_bool(env, v, &p.application);
  if (Property(env, options, "frontmost", &v, &t)) {
    // Cleared first, so null or another non-string value means that no application is in front.
    p.frontmost.clear();
    if (t == napi_string) String(env, v, &p.frontmost);
  }
  if (Property(env, options, "bookmarkSize", &v, &t)) {
    // Stays -1 when the value is not a number, which makes bookmark creation fail.
    int64_t size = -1;
    napi_get_value_int64(env, v, &size);
    p.bookmarkSize = static_cast<long>(size);
  }
  if (Property(env, options, "failThreadsafeFunction", &v, &t)) {
    napi_get_value_bool(env, v, &failThreadsafeFunction);
  }
  napi_value result;
  napi_get_undefined(env, &result);
  return result;
}

// Uses the callback and sandbox flag stored in the installed provider, so a request sees what
// `register` was given. It runs on the JavaScript thread, where queued selections are delivered
// only after the script yields: of 17 acceptable shares made in one go, 16 are queued and the last
// gets kBusy.
napi_value Share(napi_env env, napi_callback_info info) {
  napi_value list;
  size_t argc = 1;
  napi_get_cb_info(env, info, &argc, &list, nullptr, nullptr);
  bool isArray = false;
  if (argc != 1 || napi_is_array(env, list, &isArray) != napi_ok || !isArray) {
    return Throw(env, "share(urls)");
  }
  scripted::Provider* provider = scripted::servicesProvider();
  if (provider == nullptr) return Throw(env, "no services provider is installed");

  uint32_t count = 0;
  napi_get_array_length(env, list, &count);
  std::vector<FileURL> urls(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value entry, v;
    napi_valuetype t;
    napi_get_element(env, list, i, &entry);
    FileURL& url = urls[i];
    // FileURL itself defaults to false; here an entry is a file URL unless it says otherwise, so
    // ordinary cases need only a path.
    url.isFileURL = true;
    if (Property(env, entry, "file", &v, &t)) napi_get_value_bool(env, v, &url.isFileURL);
    if (Property(env, entry, "host", &v, &t)) String(env, v, &url.host);
    // With a missing, null or non-string path the optional stays empty, which is how a test plays
    // a URL without a UTF-8 form.
    if (Property(env, entry, "path", &v, &t) && t == napi_string) {
      std::string path;
      String(env, v, &path);
      url.path = std::move(path);
    }
  }
  const char* message = ShareWithZARN(provider->callback, provider->sandboxed, urls);
  napi_value result;
  if (message == nullptr) {
    napi_get_null(env, &result);
  } else {
    napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &result);
  }
  return result;
}

// A selection lives until Deliver returns, so a call made from inside the JavaScript callback
// still counts the one being delivered.
napi_value LiveSelections(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_int64(env, Selection::live.load(), &result);
  return result;
}

napi_value Services(napi_env env, napi_callback_info) {
  napi_value result, installed, sandboxed, updates, providers;
  scripted::Provider* provider = scripted::servicesProvider();
  napi_create_object(env, &result);
  napi_get_boolean(env, provider != nullptr, &installed);
  // The null test comes first, so without a provider this reads false instead of following a null
  // pointer.
  napi_get_boolean(env, provider != nullptr && provider->sandboxed, &sandboxed);
  napi_create_int32(env, scripted::platform().servicesUpdates, &updates);
  // Counted apart from `installed`, so a test can see a provider that was cleared but not
  // released, or one left over from a refused registration.
  napi_create_int32(env, scripted::liveProviders(), &providers);
  napi_set_named_property(env, result, "installed", installed);
  napi_set_named_property(env, result, "sandboxed", sandboxed);
  napi_set_named_property(env, result, "updates", updates);
  napi_set_named_property(env, result, "providers", providers);
  return result;
}

}  // namespace

// The module's own Init calls this after it has set `register` and returns the result as its own,
// so `exports` must come back here.
napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor calls[] = {
      {"setPlatform", nullptr, SetPlatform, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"share", nullptr, Share, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"liveSelections", nullptr, LiveSelections, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"services", nullptr, Services, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, exports, sizeof calls / sizeof calls[0], calls) != napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace pickbridge::testhost
