#pragma once
// Test-only: a title installed end to end into a fixture package (the package's runtime is the
// fake program), for the tests that repair or refresh it afterwards, with the progress
// reports of the operation under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job_runs.hpp"
#include "kelvo_base/os/environment.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/refresh.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/installation/active_title.hpp"
#include "kelvo_core/installation/layout.hpp"
#include "kelvo_native/desktop.hpp"
#include "support/installable_package.hpp"

namespace kelvo_core_test {

struct StageReport {
  std::string stage;
  std::string message;
  friend bool operator==(const StageReport&, const StageReport&) = default;
};

struct InstalledTitle : kelvo_test::InstallableSetup {
  using kelvo_test::InstallableSetup::InstallableSetup;
  kelvo_native::desktop::DesktopServices services;
  kelvo_base::CancelToken cancel;
  std::vector<StageReport> reports;
  kelvo_base::JsonValue last_install;  // the result of the last install()

  // Installs from the extracted folder, keeping its reports and its result in `last_install`; the
  // test stops when that fails.
  void install() {
    kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::directory(dumps / "extracted"),
                                                package.root, data, kelvo_core::install::InstallTarget::desktop(),
                                                std::nullopt};
    reports.clear();
    auto result = kelvo_core::install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Keep,
                                                                  services, progress(), cancel);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    last_install = std::move(*result);
  }

  // The text of a job request for this installation: the job, its package and data folders,
  // then `extra` members (each starting with ", ").
  std::string job_request(const std::string& job, const std::string& extra = "") const {
    return R"({"format": "ostrelin_kelvo_request_v1", "job": )" + quoted(job) + R"(, "package_root": )" +
           quoted(kelvo_base::os::path_to_utf8(package.root)) + R"(, "data_root": )" +
           quoted(kelvo_base::os::path_to_utf8(data)) + extra + "}";
  }

  kelvo_core::repair::RepairRequest request() const {
    kelvo_core::repair::RepairRequest r;
    r.package_root = package.root;
    r.data_root = data;
    return r;
  }

  kelvo_core::repair::Progress progress() {
    return [this](std::string_view stage, std::string_view message) {
      reports.push_back(StageReport{std::string(stage), std::string(message)});
    };
  }

  kelvo_base::Result<kelvo_base::JsonValue> repair(const kelvo_core::repair::RepairRequest& r) {
    reports.clear();
    return kelvo_core::repair::repair_installation(r, services, progress(), cancel);
  }
  kelvo_base::Result<kelvo_base::JsonValue> refresh(const kelvo_core::repair::RepairRequest& r) {
    reports.clear();
    return kelvo_core::refresh::refresh_installation(r, services, progress(), cancel);
  }

  // Where the package's lock files and activation journal live on this host.
  std::filesystem::path activation_root() const {
    auto found = kelvo_core::layout::for_package(package.root, kelvo_base::os::EnvLookup::process(),
                                                 kelvo_core::layout::current_host());
    EXPECT_TRUE(found.has_value());
    return found ? found->activation_root : std::filesystem::path();
  }

  // The active title's prepared title folder, or empty.
  std::filesystem::path prepared_title() const {
    auto active = kelvo_core::active_title::load_active_title(data / "active-title.json");
    return active ? active->directory : std::filesystem::path();
  }

  // Reports of one stage, in order.
  std::vector<std::string> messages_of(std::string_view stage) const {
    std::vector<std::string> out;
    for (const StageReport& r : reports)
      if (r.stage == stage) out.push_back(r.message);
    return out;
  }
};

}  // namespace kelvo_core_test
