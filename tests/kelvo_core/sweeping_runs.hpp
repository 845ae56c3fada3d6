#pragma once
// Test-only: the real install and the real repair of an installable setup, each ending early on
// its own (the install cancelled before it starts, the repair with no game data kept to repair
// from), after the sweep of what stopped work left that both run first. The runtime is stood in
// for in this process.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "kelvo_base/cancel.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/repair.hpp"
#include "kelvo_core/install/sources.hpp"
#include "stage_services.hpp"
#include "support/installable_package.hpp"

namespace kelvo_core_test {

inline void cancelled_install(const kelvo_test::InstallableSetup& s) {
  kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::from_path(s.dumps / "game.3ds"),
                                              s.package.root, s.data, kelvo_core::install::InstallTarget::desktop(),
                                              std::nullopt};
  const core_test::StageServices services;
  const kelvo_base::CancelToken cancel;
  cancel.cancel();
  auto installed = kelvo_core::install::install_private_title_with(
      std::move(request), kelvo_core::publish::HudLayout::Keep, services, {}, cancel);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, kelvo_base::ErrorKind::Cancelled) << installed.error().message;
}

inline void repair_with_nothing_kept(const kelvo_test::InstallableSetup& s) {
  kelvo_core::repair::RepairRequest request;
  request.package_root = s.package.root;
  request.data_root = s.data;
  const core_test::StageServices services;
  auto repaired = kelvo_core::repair::repair_installation(request, services, {}, kelvo_base::CancelToken());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().message, "The game data kept from your ROM is missing");
}

struct SweepingRun {
  const char* name;
  void (*run)(const kelvo_test::InstallableSetup&);
};
inline const std::vector<SweepingRun> kSweepingRuns = {{"install", &cancelled_install},
                                                       {"repair", &repair_with_nothing_kept}};

}  // namespace kelvo_core_test
