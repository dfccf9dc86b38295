// pickbridge: hands a file chosen through the Services menu to the desktop application's
// JavaScript as (path, bookmark, fromFinder).
//
// `register` installs a services provider whose requests cross to the JavaScript thread through
// a thread-safe function (at most 16 waiting, never blocking the thread that delivers service
// requests). The environment's clean-up hook takes it all down again.

#include "addons/pickbridge/pickbridge.h"

#include <memory>
#include <new>
#include <optional>

#include "addons/pickbridge/selection.h"

namespace pickbridge {
namespace {

constexpr size_t kMaxQueuedSelections = 16;
constexpr char kResourceName[] = "Zarn Finder share";

struct Provider {
  napi_threadsafe_function callback = nullptr;
  bool sandboxed = false;
  platform::NativeProvider native = nullptr;
};

// The one provider of this process, from a successful `register` until `Cleanup`.
std::unique_ptr<Provider> provider;

napi_value Fail(napi_env env) {
  napi_throw_error(env, nullptr, kRegistrationError);
  return nullptr;
}

void Deliver(napi_env env, napi_value jsCallback, void*, void* data) {
  std::unique_ptr<Selection> selection(static_cast<Selection*>(data));
  // Both are absent while the function is torn down; then the selection is only freed.
  if (env == nullptr || jsCallback == nullptr) return;
  napi_value args[3];
  napi_value self = nullptr;
  if (napi_create_string_utf8(env, selection->path.data(), selection->path.size(), &args[0]) !=
          napi_ok ||
      napi_create_string_utf8(env, selection->bookmark.data(), selection->bookmark.size(),
                              &args[1]) != napi_ok ||
      napi_get_boolean(env, selection->fromFinder, &args[2]) != napi_ok ||
      napi_get_undefined(env, &self) != napi_ok) {
    return;
  }
  napi_call_function(env, self, jsCallback, 3, args, nullptr);
}

void Cleanup(void*) {
  if (!provider) return;
  platform::ClearServicesProviderIfCurrent(provider->native);
  // Waiting selections are not delivered; Deliver frees them without an environment.
  napi_release_threadsafe_function(provider->callback, napi_tsfn_abort);
  platform::ReleaseProvider(provider->native);
  provider.reset();
}

napi_status CreateCallback(napi_env env, napi_value function, napi_threadsafe_function* result) {
#ifdef PICKBRIDGE_TEST_HOST
  if (testhost::failThreadsafeFunction) {
    testhost::failThreadsafeFunction = false;
    return napi_generic_failure;
  }
#endif
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) return status;
  return napi_create_threadsafe_function(env, function, nullptr, name, kMaxQueuedSelections, 1,
                                         nullptr, nullptr, nullptr, Deliver, result);
}

napi_value Register(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  size_t argc = 3;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc != 2) {
    return Fail(env);
  }
  napi_valuetype callbackType, sandboxedType;
  bool sandboxed = false;
  if (napi_typeof(env, argv[0], &callbackType) != napi_ok || callbackType != napi_function ||
      napi_typeof(env, argv[1], &sandboxedType) != napi_ok || sandboxedType != napi_boolean ||
      napi_get_value_bool(env, argv[1], &sandboxed) != napi_ok) {
    return Fail(env);
  }
  if (!platform::IsMainThread() || !platform::HasApplication() || provider) return Fail(env);

  // A provider that could never deliver would let the application believe sharing works: a
  // function that cannot be made is a refused registration like any other.
  napi_threadsafe_function callback = nullptr;
  if (CreateCallback(env, argv[0], &callback) != napi_ok) return Fail(env);
  napi_unref_threadsafe_function(env, callback);

  std::unique_ptr<Provider> created(new (std::nothrow) Provider);
  platform::NativeProvider native =
      created ? platform::CreateProvider(callback, sandboxed) : nullptr;
  if (native == nullptr) {
    napi_release_threadsafe_function(callback, napi_tsfn_abort);
    return Fail(env);
  }
  created->callback = callback;
  created->sandboxed = sandboxed;
  created->native = native;
  provider = std::move(created);
  if (napi_add_env_cleanup_hook(env, Cleanup, nullptr) != napi_ok) {
    Cleanup(nullptr);
    return Fail(env);
  }
  platform::InstallServicesProvider(native);
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_value function = nullptr;
  if (napi_create_function(env, "register", NAPI_AUTO_LENGTH, Register, nullptr, &function) !=
          napi_ok ||
      napi_set_named_property(env, exports, "register", function) != napi_ok) {
    return nullptr;
  }
#ifdef PICKBRIDGE_TEST_HOST
  return testhost::Init(env, exports);
#else
  return exports;
#endif
}

}  // namespace

const char* ShareWithZARN(napi_threadsafe_function callback, bool sandboxed,
                          const std::vector<FileURL>& urls) noexcept {
  try {
    const char* error = nullptr;
    std::optional<SelectionDictionary> found = ZARNFinderSelection(urls, sandboxed, &error);
    if (!found) return error;
    auto selection = std::make_unique<Selection>();
    selection->path = std::move(found->path);
    if (found->bookmark) selection->bookmark = std::move(*found->bookmark);
    selection->fromFinder = platform::FrontmostBundleID() == kFinderBundleID;
    if (napi_call_threadsafe_function(callback, selection.get(), napi_tsfn_nonblocking) !=
        napi_ok) {
      return kBusy;  // queue full, or the function is closing; the selection is freed here
    }
    selection.release();  // the queued call owns it now
    return nullptr;
  } catch (const std::bad_alloc&) {
    return kBusy;
  }
}

}  // namespace pickbridge

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  return pickbridge::Init(env, exports);
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"
