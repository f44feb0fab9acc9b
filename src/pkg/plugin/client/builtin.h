// The start-up function of the client plugin registry: the one place that registers every client
// plugin kind of the program. A static library drops self-registering objects nobody references,
// so the registrations are calls made from here.
#pragma once

namespace qev::plugin::client {

// Registers the program's client plugin kinds the first time it is called; later calls do
// nothing. The proxy manager calls it, so the registry is filled before the first proxy starts.
void RegisterBuiltinPlugins();

}  // namespace qev::plugin::client
