// The start-up function of the visitor plugin registry (pkg/plugin/visitor): the one place that
// registers every visitor plugin kind of the program. A static library drops self-registering
// objects nobody references, so the registrations are calls made from here.
#pragma once

namespace qev::client::visitor {

// Registers the program's visitor plugin kinds the first time it is called; later calls do
// nothing. `NewManager` calls it, so the registry is filled before the first visitor is built.
void RegisterPlugins();

}  // namespace qev::client::visitor
