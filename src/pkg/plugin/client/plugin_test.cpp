/*
 * Checks the plugin registry through `Register` and `Create`, with small constructors that the
 * tests register themselves. The registry lasts as long as the process and these functions remove
 * nothing, so each test registers type names of its own.
 */
#include "pkg/plugin/client/plugin.h"

#include <gtest/gtest.h>

namespace qev::plugin::client {
namespace {

// Keeps the proxy name from the context, so that a test can see that `Create` passed the context
// on.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string owner) : owner_(std::move(owner)) {}
  base::Error Close() override { return {}; }
  // nothing to do if closing fails
  void Handle(const base::Context&, ConnectionInfo info) override { (void)info.Conn->Close(); }
  std::string Name() const override { return "test_named"; }
  const std::string& owner() const { return owner_; }

 private:
  std::string owner_;
};

TEST(Registry, CreateCallsTheRegisteredConstructor) {
  std::shared_ptr<config::v1::ClientPluginOptions> seen;
  Register("test_named", [&](const PluginContext& ctx, const auto& options) {
    seen = options;
    return CreateResult{std::make_shared<NamedPlugin>(ctx.Name), {}};
  });
  auto options = std::make_shared<config::v1::Socks5PluginOptions>();
  CreateResult r = Create("test_named", PluginContext{.Name = "web"}, options);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.plugin->Name(), "test_named");
  // The cast holds because the constructor registered above makes nothing but a `NamedPlugin`.
  EXPECT_EQ(static_cast<NamedPlugin&>(*r.plugin).owner(), "web");
  // Compares pointers: the constructor gets the caller's own record, not a copy.
  EXPECT_EQ(seen, options);
}

TEST(Registry, ConstructorErrorsAndUnknownTypes) {
  Register("test_failing", [](const PluginContext&, const auto&) {
    return CreateResult{nullptr, base::NewError("bad options")};
  });
  // The constructor's error comes back without a prefix. The null record reaches the constructor,
  // so checking the options is its job.
  EXPECT_EQ(Create("test_failing", {}, nullptr).err.Text(), "bad options");
  CreateResult r = Create("ftp", {}, nullptr);
  EXPECT_EQ(r.err.Text(), "plugin [ftp] is not registered");
  EXPECT_EQ(r.plugin, nullptr);
}

TEST(RegistryDeathTest, DuplicateNameEndsTheProgram) {
  auto creator = [](const PluginContext&, const auto&) { return CreateResult{}; };
  // The block runs in a child process, so the name does not stay registered in this one. The
  // brackets are escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        Register("test_twice", creator);
        Register("test_twice", creator);
      },
      "plugin \\[test_twice\\] is already registered");
}

}  // namespace
}  // namespace qev::plugin::client
