/*
 * Prints the box for a new KEY, holds the console before an exit, and runs the first-run flow.
 * GenerateAndSave gets the KEY through a temporary Launcher, updates the caller's settings in
 * memory, shows the box and only then writes the file, so a failed save still leaves the KEY on
 * screen.
 */
#include "internal/launcher/ui.h"

#include "base/format.h"
#include "base/strings.h"
#include "internal/launcher/console.h"

namespace qev::launcher {
namespace {

constexpr int kBoxInner = 67;

std::string Rule(const char* left, const char* right) {
  std::string out = left;
  // The line character takes several bytes in UTF-8, so it is appended as a string.
  for (int i = 0; i < kBoxInner; i++) out += "═";
  return out + right + "\n";
}

// Pads by characters, not bytes: 20 characters get 47 spaces. A text over 67 gets none, since a
// negative count must not reach the string constructor.
std::string Row(const std::string& text) {
  int pad = kBoxInner - static_cast<int>(base::RuneCount(text));
  return "║" + text + std::string(pad > 0 ? pad : 0, ' ') + "║\n";
}

}  // namespace

void printKeyBox(const std::string& key, const std::string& website_url, Console& console) {
  std::string box = Rule("╔", "╗");
  // 24 + 19 + 24 = 67, the inner width.
  box += "║" + std::string(24, ' ') + "QEV CLIENT LAUNCHER" + std::string(24, ' ') + "║\n";
  box += Rule("╠", "╣");
  box += Row("  NEW KEY GENERATED:");
  box += Row("  " + key);
  box += Rule("╠", "╣");
  box += Row("  1. In the dashboard press C to copy the full KEY");
  box += Row("  2. Press O to open the Corvanta website");
  box += Row("  3. Sign in, open Tunnels > New, paste KEY, then connect");
  box += Row("  4. Confirm the KEY to create the tunnel; qevc starts");
  box += Row("  5. Website: " + website_url);
  box += Rule("╚", "╝");
  console.Print(box);
}

bool Pause(Console& console, const base::Context& ctx) {
  const Desktop& desktop = console.desktop();
  if (!desktop.is_console || !desktop.is_console()) return true;
  console.Print("\nPress Enter to exit...");
  return console.ReadLine(ctx).has_value();
}

base::Error GenerateAndSave(Config& config, const std::string& path, FileConfig& stored,
                            const Env& env, const base::Context& ctx) {
  Launcher generator(config, env);
  Launcher::KeyResult r = generator.generateKey(ctx);
  // A KEY that arrives after the interrupt is neither shown nor saved.
  if (base::Error err = ctx.Err()) return err;
  if (r.err) return base::Errorf("failed to generate KEY: %w", r.err);
  config.Key = r.response.Key;
  // An empty or zero field in the answer keeps the value in force.
  if (!r.response.ServerAddr.empty()) config.QEVSAddr = r.response.ServerAddr;
  if (r.response.ServerPort != 0) config.QEVSPort = r.response.ServerPort;
  if (r.response.Auth && !r.response.Auth->Token.empty()) config.Token = r.response.Auth->Token;
  printKeyBox(config.Key, env.settings.WebsiteNewTunnelURL, *env.console);
  // Only the KEY is put into `stored`; the address, port and token change just `config`.
  stored.Key = config.Key;
  if (base::Error err = Save(path, stored)) {
    return base::Errorf("KEY was generated but could not be saved to %s: %w", path, err);
  }
  env.console->Print(base::Sprintf("KEY saved to %s\n\n", path));
  return {};
}

}  // namespace qev::launcher
