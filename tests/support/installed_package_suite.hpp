#pragma once
// A test suite whose tests share one package installed end to end from the synthetic card image
// (installed once per suite: an install takes seconds). `Suite` gives each suite its own package.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/cancel.hpp"
#include "kelvo_base/os/files.hpp"
#include "kelvo_core/install/install.hpp"
#include "kelvo_core/install/sources.hpp"
#include "kelvo_native/desktop.hpp"
#include "support/installable_package.hpp"

namespace kelvo_test {

// Installs the setup's card image into its package as a desktop install with the default data
// root, keeping the HUD layout.
inline auto install_card(const InstallableSetup& setup) {
  kelvo_core::install::InstallRequest request{kelvo_core::install::InstallSource::rom(setup.dumps / "game.3ds"),
                                              setup.package.root, std::nullopt,
                                              kelvo_core::install::InstallTarget::desktop(), std::nullopt};
  const kelvo_native::desktop::DesktopServices services;
  return kelvo_core::install::install_private_title_with(std::move(request), kelvo_core::publish::HudLayout::Keep,
                                                         services, [](std::string_view, std::string_view) {},
                                                         kelvo_base::CancelToken());
}

template <class Suite>
class InstalledPackageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_ = new InstallableSetup();
    auto installed = install_card(*setup_);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
  }
  static void TearDownTestSuite() {
    delete setup_;
    setup_ = nullptr;
  }
  static std::string package_text() { return kelvo_base::os::path_to_utf8(setup_->package.root); }

  static inline InstallableSetup* setup_ = nullptr;
};

}  // namespace kelvo_test
