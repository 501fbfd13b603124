#pragma once
// The model name of a PCI graphics device as the registry gives it: the names of the PCI ID
// list (pci.ids of hwdata or pciutils) where the system has one, else the maker's short name,
// the kernel driver and the IDs ("Intel i915 [8086:5912]").
#include <string>

namespace telvo::registry {

// `vendor`, `device`: the four hex digits of the IDs ("8086"); `driver`: the kernel driver's
// name, empty when none is bound.
std::string graphicsDeviceName(const std::string& vendor, const std::string& device, const std::string& driver);

}  // namespace telvo::registry
