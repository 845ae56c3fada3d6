#pragma once
// A NativeServices whose runtime answers are given by the test, for the checks that judge
// those answers; the real runs are tested with DesktopServices and the fake program.
#include <optional>
#include <string>
#include <vector>

#include "kelvo_native/services.hpp"

namespace kelvo_test {

class ScriptedServices final : public kelvo_native::services::NativeServices {
 public:
  using Output = kelvo_native::services::NativeOutput;
  using Path = kelvo_native::services::Path;
  template <class T>
  using Result = kelvo_base::Result<T>;

  // The answer of every runtime query that follows.
  Result<Output> answer = Output{};
  // What was asked: the runtime and the plugin of product queries, the query of language ones.
  mutable std::vector<std::pair<Path, std::optional<Path>>> product_calls;
  mutable std::vector<std::pair<Path, kelvo_native::services::LanguageQuery>> language_calls;

  static Output output(std::string out, std::string err = "", std::int64_t code = 0) {
    Output o;
    o.stdout_text = std::move(out);
    o.stderr_text = std::move(err);
    o.returncode = code;
    return o;
  }

  Result<Output> product_info(const Path& runtime, const std::optional<Path>& plugin) const override {
    product_calls.emplace_back(runtime, plugin);
    return answer;
  }
  Result<Output> game_language_info(const Path& runtime,
                                    const kelvo_native::services::LanguageQuery& query) const override {
    language_calls.emplace_back(runtime, query);
    return answer;
  }
  Result<Output> prebuild_interior_sun(const kelvo_native::services::InteriorSunRequest&,
                                       const kelvo_base::CancelToken&) const override {
    return unused();
  }
  Result<Output> prepare_renderer_passes(const kelvo_native::services::RendererPassRequest&) const override {
    return unused();
  }
  Result<Output> import_transferable_shaders(const kelvo_native::services::TransferableImport&) const override {
    return unused();
  }
  Result<Output> compile_portable_shaders(const kelvo_native::services::PortableCompile&) const override {
    return unused();
  }
  Result<std::int64_t> prepare_device_pipelines(const kelvo_native::services::DeviceJob&,
                                                const kelvo_base::CancelToken&,
                                                const kelvo_native::services::ProgressFn&) const override {
    return kelvo_base::fail(kelvo_base::KelvoError::internal("not scripted"));
  }

 private:
  static Result<Output> unused() { return kelvo_base::fail(kelvo_base::KelvoError::internal("not scripted")); }
};

}  // namespace kelvo_test
