/*
 * Turns the raw data of one log event into JSON fields and a summary line. DecodeEventData picks a
 * decoder by event type; each decoder checks the lengths against the data before reading its
 * fields and answers null on a mismatch. Image load events pass their path bytes to
 * DevicePathText, which walks the nodes and has NodeText print each one. The integers are read
 * with the little-endian helpers of the log decoder, which check no bounds, so the size tests here
 * must come first.
 */
#include "tools/log/event_data.h"

#include <cstdio>
#include <cstring>

#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

namespace {

using nlohmann::json;

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// UTF-16LE characters as UTF-8, a surrogate pair as its one character and a
// lone surrogate as U+FFFD: valid UTF-8 whatever the log holds.
std::string Utf16ToUtf8(const std::vector<uint8_t> &b, size_t at, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = Le16(b, at + 2 * i);
    if (c == 0) break;
    const uint32_t next = i + 1 < chars ? Le16(b, at + 2 * (i + 1)) : 0;
    // The pair test must precede the lone surrogate test, whose range also covers the first half
    // of a pair. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F
    // 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      // The second half is used up here as well, or the next turn would report it as a lone
      // surrogate.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t> &b, size_t at, size_t length) {
  return std::vector<uint8_t>(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
}

// UEFI_VARIABLE_DATA: GUID, name length (characters), data length, name, data.
json VariableEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 32) return nullptr;
  const uint64_t name_chars = Le64(data, 16), data_length = Le64(data, 24);
  // Dividing the room by two, rather than doubling the untrusted count, keeps a huge name length
  // from wrapping; only then is the subtraction sound. A 4-character name with 1 byte of data
  // needs exactly 32 + 8 + 1 = 41 bytes.
  if (name_chars > (data.size() - 32) / 2 || data_length != data.size() - 32 - 2 * name_chars) return nullptr;
  const std::string name = Utf16ToUtf8(data, 32, name_chars);
  json out = {{"variable_guid", GuidText(data.data())},
              {"variable_name", name},
              {"variable_data_size", data_length},
              {"variable_data", Hex(Slice(data, 32 + 2 * name_chars, data_length))}};
  out["summary"] = name + " " + out["variable_guid"].get<std::string>() + " (" + std::to_string(data_length) +
                   (data_length == 1 ? " byte)" : " bytes)");
  return out;
}

// UEFI_IMAGE_LOAD_EVENT: where the image is, its length, its link-time address, its device path.
json ImageLoadEvent(const std::vector<uint8_t> &data) {
  if (data.size() < 32) return nullptr;
  const uint64_t path_length = Le64(data, 24);
  if (path_length != data.size() - 32) return nullptr;
  json out = {{"image_address", Address(Le64(data, 0))},
              {"image_length", Le64(data, 8)},
              {"image_link_time_address", Address(Le64(data, 16))},
              {"device_path", Hex(Slice(data, 32, path_length))}};
  const std::string path = DevicePathText(Slice(data, 32, path_length));
  // The hex form is always present; the text is added only when the path parses, so a malformed
  // path does not cost the other fields.
  if (!path.empty()) out["device_path_text"] = path;
  out["summary"] = "image at " + Address(Le64(data, 0)) + ", " + std::to_string(Le64(data, 8)) + " bytes" +
                   (path.empty() ? "" : ", " + path);
  return out;
}

// UEFI_PLATFORM_FIRMWARE_BLOB: base and length.
json FirmwareBlobEvent(const std::vector<uint8_t> &data) {
  if (data.size() != 16) return nullptr;
  // The JSON library turns a braced list of pairs that each begin with a string into an object.
  return {{"blob_address", Address(Le64(data, 0))},
          {"blob_length", Le64(data, 8)},
          {"summary", "blob at " + Address(Le64(data, 0)) + ", " + std::to_string(Le64(data, 8)) + " bytes"}};
}

// The crypto-agile log's EV_NO_ACTION events, known by their signature.
json NoActionEvent(const std::vector<uint8_t> &data) {
  if (data.size() >= 16 && std::memcmp(data.data(), kHeaderEventSignature, 16) == 0)
    return {{"signature", kHeaderEventSignature}, {"summary", "header event (the log's banks)"}};
  // The 16 compared bytes include the NUL, which leaves the locality as the seventeenth and last
  // byte.
  if (data.size() == 17 && std::memcmp(data.data(), kStartupLocalitySignature, 16) == 0)
    return {{"signature", kStartupLocalitySignature},
            {"startup_locality", data[16]},
            {"summary", "startup locality " + std::to_string(data[16])}};
  return nullptr;
}

// One node's text in the UEFI device path text form; the generic form for the rest.
std::string NodeText(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &n) {
  // `n` is the node without its 4-byte header. Each branch tests the size along with the type,
  // which keeps its fixed offsets in bounds and sends a node of unexpected length to the generic
  // form at the end.
  char text[160];
  const size_t size = n.size();
  if (type == 1 && subtype == 1 && size == 2) {
    // The function is stored before the device but printed after it: bytes 02 1F give
    // Pci(0x1F,0x2).
    std::snprintf(text, sizeof(text), "Pci(0x%X,0x%X)", n[1], n[0]);
    return text;
  }
  if (type == 2 && subtype == 1 && size == 8) {
    const uint32_t hid = Le32(n, 0), uid = Le32(n, 4);
    if (hid == 0x0A0341D0) std::snprintf(text, sizeof(text), "PciRoot(0x%X)", uid);
    else if (hid == 0x0A0841D0) std::snprintf(text, sizeof(text), "PcieRoot(0x%X)", uid);
    else std::snprintf(text, sizeof(text), "Acpi(0x%08X,0x%X)", hid, uid);
    return text;
  }
  if (type == 3 && subtype == 18 && size == 6) {
    std::snprintf(text, sizeof(text), "Sata(0x%X,0x%X,0x%X)", Le16(n, 0), Le16(n, 2), Le16(n, 4));
    return text;
  }
  if (type == 3 && subtype == 23 && size == 12) {
    std::snprintf(text, sizeof(text), "NVMe(0x%X,%s)", Le32(n, 0), Hex(Slice(n, 4, 8)).c_str());
    return text;
  }
  if (type == 3 && subtype == 5 && size == 2) {
    std::snprintf(text, sizeof(text), "USB(0x%X,0x%X)", n[0], n[1]);
    return text;
  }
  if (type == 4 && subtype == 1 && size == 38) {
    const uint32_t partition = Le32(n, 0);
    const uint64_t start = Le64(n, 4), length = Le64(n, 12);
    // Byte 37 tells how to read the signature field at offset 20: 2 means a whole GUID, and other
    // values are printed as a 32-bit MBR signature.
    if (n[37] == 2)
      std::snprintf(text, sizeof(text), "HD(%u,GPT,%s,0x%llX,0x%llX)", partition, GuidText(n.data() + 20).c_str(),
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    else
      std::snprintf(text, sizeof(text), "HD(%u,MBR,0x%08X,0x%llX,0x%llX)", partition, Le32(n, 20),
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    return text;
  }
  if (type == 4 && subtype == 4 && size % 2 == 0) return Utf16ToUtf8(n, 0, size / 2);
  if (type == 4 && (subtype == 6 || subtype == 7) && size == 16)
    return std::string(subtype == 6 ? "FvFile(" : "Fv(") + GuidText(n.data()) + ")";
  if (type == 4 && subtype == 8 && size == 20)
    return "Offset(" + Hex64(Le64(n, 4)) + "," + Hex64(Le64(n, 12)) + ")";
  if (type == 1 && subtype == 4 && size >= 16)
    return "VenHw(" + GuidText(n.data()) + (size > 16 ? "," + Hex(Slice(n, 16, size - 16)) : "") + ")";
  // Only the short prefix goes through the buffer; the hex is appended as a string, so a long node
  // is not cut. Type 5, subtype 1 with the byte AB gives Path(5,1,ab).
  std::snprintf(text, sizeof(text), "Path(%u,%u,", type, subtype);
  return text + Hex(n) + ")";
}

}  // namespace

// The first three fields are stored little-endian and so printed in reverse, the last eight bytes
// in order: 61 DF E4 8B opens as 8be4df61. The caller must supply 16 readable bytes.
std::string GuidText(const uint8_t *b) {
  char text[40];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string DevicePathText(const std::vector<uint8_t> &path) {
  std::string text;
  size_t at = 0;
  while (at + 4 <= path.size()) {
    const uint8_t type = path[at], subtype = path[at + 1];
    const uint16_t length = Le16(path, at + 2);
    // The length includes the 4-byte header. A smaller one would wrap the payload size below, and
    // zero would never advance the loop.
    if (length < 4 || length > path.size() - at) return "";
    if (type == 0x7F) {
      // The end node must close the data exactly; bytes after it make the whole path malformed. A
      // 12-byte PciRoot node and a 4-byte end node fill 16 bytes and give "PciRoot(0x0)" for UID
      // 0.
      if (subtype == 0xFF) return at + length == path.size() ? text : "";
      text += ",";  // the end of one instance
    } else {
      // No slash at the start of the text or right after the comma that separates two instances.
      if (!text.empty() && text.back() != ',') text += "/";
      text += NodeText(type, subtype, Slice(path, at + 4, length - 4u));
    }
    at += length;
  }
  return "";  // no end node
}

json DecodeEventData(uint32_t event_type, const std::vector<uint8_t> &data) {
  switch (event_type) {
    case kEvNoAction:
      return NoActionEvent(data);
    case 0x80000001:  // EV_EFI_VARIABLE_DRIVER_CONFIG
    case 0x80000002:  // EV_EFI_VARIABLE_BOOT
    case 0x800000E0:  // EV_EFI_VARIABLE_AUTHORITY
      return VariableEvent(data);
    case 0x80000003:  // EV_EFI_BOOT_SERVICES_APPLICATION
    case 0x80000004:  // EV_EFI_BOOT_SERVICES_DRIVER
    case 0x80000005:  // EV_EFI_RUNTIME_SERVICES_DRIVER
      return ImageLoadEvent(data);
    case 0x80000008:  // EV_EFI_PLATFORM_FIRMWARE_BLOB
      return FirmwareBlobEvent(data);
    default:
      return nullptr;
  }
}

}  // namespace tcgsim
