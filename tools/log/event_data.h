// What the event data of common UEFI and TCG events says: variable events
// with their name and GUID, image load events with their address, length and
// device path, firmware blobs, and the crypto-agile log's own NO_ACTION events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tcgsim {

// The fields of the data, with "summary" a one-line account for people;
// null when the type has no layout of its own or the data does not follow it.
nlohmann::json DecodeEventData(uint32_t event_type, const std::vector<uint8_t> &data);

// "8be4df61-93ca-11d2-aa0d-00e098032b8c", from the 16 bytes of an EFI_GUID.
std::string GuidText(const uint8_t *bytes);

// A UEFI device path as text ("PciRoot(0x0)/Pci(0x1,0x1)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI");
// empty when the nodes are malformed.
std::string DevicePathText(const std::vector<uint8_t> &path);

}  // namespace tcgsim
