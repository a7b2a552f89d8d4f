// The firmware image itself, run on the host: the PE32+ image of preset
// "image" is placed by our own loader and its code called directly, so the
// firmware build of the core is shown to compute what the host build computes.
// Without a built image the tests are skipped; DRIVER_IMAGE_REQUIRED in the
// environment (scripts/test.sh sets it whenever it built the image) makes that
// a failure.
#include <cpuid.h>
#include <openssl/sha.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "firmware/hardware.h"
#include "firmware/pi_smm.h"
#include "firmware/uefi_services.h"
#include "firmware/tcg_service_state.h"
#include "pe_image.h"
#include "sim/machine.h"
#include "smm/buffer_validation.h"
#include "smm/range_search.h"
#include "support/bytes.h"
#include "tcg_log/event_log.h"

namespace {

using namespace image_test;

using Sha1InitFn = int(IMAGE_ABI *)(SHA_CTX *);
using Sha1UpdateFn = int(IMAGE_ABI *)(SHA_CTX *, const void *, size_t);
using Sha1FinalFn = int(IMAGE_ABI *)(unsigned char *, SHA_CTX *);
using BufferTestFn = BOOLEAN(IMAGE_ABI *)(EFI_PHYSICAL_ADDRESS, UINT64);
using FindLastEventFn = VOID(IMAGE_ABI *)();
using AppendEventFn = EFI_STATUS(IMAGE_ABI *)(const TCG_PCR_EVENT_HDR *, const UINT8 *);
using CpuidFn = VOID(IMAGE_ABI *)(UINT32, UINT32 *, UINT32 *, UINT32 *, UINT32 *);
using SetJumpFn = UINTN(IMAGE_ABI *)(BASE_LIBRARY_JUMP_BUFFER *);
using LongJumpFn = VOID(IMAGE_ABI *)(BASE_LIBRARY_JUMP_BUFFER *, UINTN);
using MmioReadFn = UINT32(IMAGE_ABI *)(UINTN);
using MmioWriteFn = VOID(IMAGE_ABI *)(UINTN, UINT32);

std::string ImagePath() {
  const char *path = std::getenv("DRIVER_IMAGE");
  return path != nullptr ? path : DRIVER_IMAGE_DEFAULT;
}

// A file that cannot be opened gives an empty string, just as an empty file does. SetUp relies on
// this to detect an image that has not been built.
std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Two lowercase digits per byte with the leading zero kept, so 0x0A becomes "0a" and the result
// compares directly with the digests written in the tests.
std::string Hex(const unsigned char *bytes, size_t length) {
  std::string text;
  // Two digits and the terminator that snprintf writes.
  char digit[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digit, sizeof(digit), "%02x", bytes[i]);
    text += digit;
  }
  return text;
}

// The reference digest, computed in one call by the OpenSSL linked into the test program and not
// by the image's copy.
std::string HostSha1(const std::string &message) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest);
  return Hex(digest, sizeof(digest));
}

// Loads the image and its link map anew for each test, so that variables one test changes in the
// image do not carry over to the next. Tests obtain addresses through Find and call or write them
// directly.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = ImagePath();
    const std::string file = ReadFile(path);
    // Both macros return from SetUp and keep the test body from running, so the bodies may use
    // image_ and map_ without a check. DRIVER_IMAGE_REQUIRED counts as set even when its value is
    // empty.
    if (file.empty()) {
      if (std::getenv("DRIVER_IMAGE_REQUIRED") != nullptr) GTEST_FAIL() << "no firmware image at " << path;
      GTEST_SKIP() << "no firmware image at " << path << "; scripts/image.sh builds it";
    }
    file_size_ = file.size();
    std::string error;
    image_ = LoadedImage::Load(std::vector<uint8_t>(file.begin(), file.end()), error);
    ASSERT_NE(image_, nullptr) << path << ": " << error;
    // The map shares the image's name up to the last dot: "out/driver.efi" leads to
    // "out/driver.map".
    const std::string map_path = path.substr(0, path.rfind('.')) + ".map";
    map_ = LinkMap::Parse(ReadFile(map_path), error);
    ASSERT_TRUE(map_) << map_path << ": " << error;
  }

  // Skips a test of code the entry does not reach yet (the measuring
  // functions are stubs until their handlers land).
  bool Reached(const char *name) { return map_->Rva(name).has_value(); }

  // A function or variable of the image, by its name in the source.
  template <class T>
  ::testing::AssertionResult Find(const char *name, T &out) {
    // T is deduced from the caller's variable, so one template serves function pointers and
    // pointers to variables alike. The map holds no types: a T that does not match the symbol goes
    // unnoticed here. On failure `out` is left as it was.
    const std::optional<uint32_t> rva = map_->Rva(name);
    if (!rva) return ::testing::AssertionFailure() << name << " is not in the image's map";
    out = image_->At<T>(*rva);
    return ::testing::AssertionSuccess();
  }

  // The image's SHA-1 of a message fed in the given pieces (the rest at the end).
  std::string ImageSha1(const std::string &message, const std::vector<size_t> &pieces = {}) {
    Sha1InitFn init;
    Sha1UpdateFn update;
    Sha1FinalFn final;
    // The word is no hexadecimal digest, so a comparison with an expected digest fails instead of
    // the test calling through an unset pointer.
    if (!Find("SHA1_Init", init) || !Find("SHA1_Update", update) || !Find("SHA1_Final", final)) return "missing";
    // The host allocates the context and the image's code fills it, so both must be built with the
    // same SHA_CTX layout.
    SHA_CTX context;
    unsigned char digest[SHA_DIGEST_LENGTH];
    EXPECT_EQ(init(&context), 1);
    size_t offset = 0;
    for (size_t piece : pieces) {
      // Pieces may add up to more than the message. With 100 bytes and pieces of 70 and 50, the
      // second is cut to 30; further pieces become zero-length updates, and the subtraction cannot
      // wrap because offset never passes the size.
      piece = std::min(piece, message.size() - offset);
      EXPECT_EQ(update(&context, message.data() + offset, piece), 1);
      offset += piece;
    }
    // The length is zero when the pieces already covered the message, and for an empty message, so
    // the image's SHA1_Update must accept an update of nothing.
    EXPECT_EQ(update(&context, message.data() + offset, message.size() - offset), 1);
    EXPECT_EQ(final(digest, &context), 1);
    return Hex(digest, sizeof(digest));
  }

  sim::Machine machine_;  // a freshly loaded host driver, to compare with
  size_t file_size_ = 0;
  std::unique_ptr<LoadedImage> image_;
  std::optional<LinkMap> map_;
};

TEST_F(ImageTest, IsAPe32PlusRuntimeDriverThatImportsNothing) {
  EXPECT_EQ(image_->machine, PE_MACHINE_X64);
  EXPECT_EQ(image_->magic, PE32_PLUS_MAGIC);
  EXPECT_EQ(image_->subsystem, SUBSYSTEM_EFI_RUNTIME_DRIVER);
  // Firmware does not bind a driver to other modules' symbols, so a table in one of these slots
  // would mean that the link pulled in something from outside.
  for (const auto &[slot, name] : {std::pair{DIRECTORY_IMPORT, "import"}, {DIRECTORY_IAT, "import address"},
                                   {DIRECTORY_DELAY_IMPORT, "delay import"}, {DIRECTORY_EXPORT, "export"}}) {
    EXPECT_EQ(image_->directories[slot].size, 0u) << "the image has a " << name << " table";
  }
  EXPECT_GT(image_->relocations_applied, 0u) << "no DIR64 base relocation";

  // The header's entry point and the map's symbol come from two different files. Their agreement
  // also gives some assurance that the map describes this image, on which every Find depends.
  const std::optional<uint32_t> entry = map_->Rva("ImageEntry");
  ASSERT_TRUE(entry);
  EXPECT_EQ(image_->entry_rva, *entry);

  // Totals by section kind: what is executable counts as text and everything else, read-only
  // sections included, as data. The sizes are those in memory, not in the file.
  uint64_t text = 0, data = 0;
  std::ostringstream sections;
  for (const Section &section : image_->sections) {
    const bool executable = (section.characteristics & SECTION_EXECUTE) != 0;
    EXPECT_FALSE(executable && (section.characteristics & SECTION_WRITE) != 0) << section.name << " is W+X";
    (executable ? text : data) += section.virtual_size;
    sections << " " << section.name << " " << section.virtual_size;
  }
  // Each section is written with a space before it; substr(1) drops the first one.
  std::cout << "[ image    ] " << ImagePath() << ": " << file_size_ << " bytes in the file, " << image_->size_of_image
            << " mapped; text " << text << ", data " << data << " (" << sections.str().substr(1) << ")\n";
  RecordProperty("file_bytes", static_cast<int>(file_size_));
  RecordProperty("text_bytes", static_cast<int>(text));
  RecordProperty("data_bytes", static_cast<int>(data));
}

// Firmware services for the image's own code, in its calling convention: an
// SMM system table whose SmmLocateProtocol finds a software-SMI dispatcher
// (when there is one) and an SMM CPU protocol.
struct ImageSmm {
  // The two callbacks receive no pointer to this object, so they reach it here. One object may
  // exist at a time: the destructor clears the pointer whichever object it refers to.
  static inline ImageSmm *current = nullptr;

  static EFI_STATUS IMAGE_ABI Locate(const EFI_GUID *guid, VOID *, VOID **interface) {
    static constexpr EFI_GUID kSwDispatch = {0x18A3C6DC, 0x5EEA, 0x48C8, {0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99}};
    static constexpr EFI_GUID kCpu = {0xEB346B97, 0x975F, 0x4A9F, {0x8B, 0x22, 0xF8, 0xE9, 0x2B, 0xB3, 0xD5, 0x69}};
    *interface = nullptr;
    // The output starts as null and is set on a match alone, so the returned status follows from
    // it. Without a dispatcher the software-SMI GUID gives EFI_NOT_FOUND, while the CPU protocol
    // is still found.
    if (current->has_dispatcher && std::memcmp(guid, &kSwDispatch, sizeof(EFI_GUID)) == 0) *interface = &current->dispatch;
    if (std::memcmp(guid, &kCpu, sizeof(EFI_GUID)) == 0) *interface = &current->cpu;
    return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  static EFI_STATUS IMAGE_ABI Register(const EFI_SMM_SW_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 handler,
                                       EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *handle) {
    // The requested value must be read before the assignment below replaces it with the one handed
    // out. Value and handle are filled in even when register_status is an error, so the caller has
    // to go by the status.
    current->asked_value = context->SwSmiInputValue;
    current->handler = reinterpret_cast<void *>(handler);
    context->SwSmiInputValue = 0x1A5;
    *handle = reinterpret_cast<EFI_HANDLE>(1);
    return current->register_status;
  }

  explicit ImageSmm(bool with_dispatcher, EFI_STATUS status) : has_dispatcher(with_dispatcher), register_status(status) {
    current = this;
    // The casts are needed because the functions carry the image's calling convention in their
    // type. These slots are meant for code inside the image, not for calls from the host.
    smst.SmmLocateProtocol = reinterpret_cast<EFI_LOCATE_PROTOCOL>(&Locate);
    dispatch.Register = reinterpret_cast<decltype(dispatch.Register)>(&Register);
  }
  ~ImageSmm() { current = nullptr; }

  bool has_dispatcher;
  EFI_STATUS register_status;
  // Zeroed apart from SmmLocateProtocol, so the driver entry can use no other service of the table
  // in this test. The dispatcher likewise offers nothing but Register.
  EFI_SMM_SYSTEM_TABLE2 smst{};
  EFI_SMM_SW_DISPATCH2_PROTOCOL dispatch{};
  EFI_SMM_CPU_PROTOCOL cpu{};
  UINTN asked_value = 0;
  void *handler = nullptr;
};

// The driver's own entry in the image, past the constructors (their port
// accesses cannot run on the host): outside SMM, as the OVMF check starts
// it, no software-SMI dispatcher is found; with one, Register's result rules.
TEST_F(ImageTest, DriverEntryRegistersThroughTheSmmSystemTableItFinds) {
  using DriverEntryFn = EFI_STATUS(IMAGE_ABI *)();
  DriverEntryFn driver_entry = nullptr;
  // Find yields the address of a variable, and this variable is itself a pointer, hence the double
  // indirection: writing *smst sets the table the image will use.
  EFI_SMM_SYSTEM_TABLE2 **smst = nullptr;
  EFI_SMM_CPU_PROTOCOL **smm_cpu = nullptr;
  void *smi_handler = nullptr;
  ASSERT_TRUE(Find("TcgLegacySmmEntry", driver_entry));
  ASSERT_TRUE(Find("Smst", smst));
  ASSERT_TRUE(Find("SmmCpu", smm_cpu));
  ASSERT_TRUE(Find("LegacyTcgSmiHandler", smi_handler));

  // This has to be the first call, while the image's Smst still has the value it was loaded with.
  EXPECT_EQ(driver_entry(), EFI_NOT_FOUND) << "no SMM system table at all";
  {
    // The block ends this object before the next one is built, which keeps ImageSmm::current
    // right. Smst dangles in between, but it is set again before the entry is next called.
    ImageSmm smm(false, EFI_SUCCESS);
    *smst = &smm.smst;
    EXPECT_EQ(driver_entry(), EFI_NOT_FOUND) << "no software-SMI dispatcher";
  }
  {
    ImageSmm smm(true, EFI_OUT_OF_RESOURCES);
    *smst = &smm.smst;
    EXPECT_EQ(driver_entry(), EFI_OUT_OF_RESOURCES);
    // Locate would have supplied the CPU protocol here, so a null pointer shows that the entry did
    // not store it on this path.
    EXPECT_EQ(*smm_cpu, nullptr) << "nothing after a failed Register";
  }
  ImageSmm smm(true, EFI_SUCCESS);
  *smst = &smm.smst;
  EXPECT_EQ(driver_entry(), EFI_SUCCESS);
  EXPECT_EQ(smm.asked_value, ~UINTN{0}) << "the dispatcher chooses the value";
  // Compares the address given to Register with the map's address of the handler, so the right
  // function is registered and not merely some function.
  EXPECT_EQ(smm.handler, smi_handler);
  EXPECT_EQ(*smm_cpu, &smm.cpu);
  *smst = nullptr;
}

// The capability vector of OpenSSL's x86-64 SHA-1 in the image, and the
// paths it selects (word 1 bit 9 SSSE3, word 2 bit 29 SHA extensions).
constexpr uint32_t kSsse3 = 1u << 9, kShaExtensions = 1u << 29;

struct Sha1Path {
  const char *name;       // the test's name for it
  const char *needs;      // the processor feature it takes, or null
  uint32_t ssse3, sha;    // the bits kept of what the processor has
};
constexpr Sha1Path kSha1Paths[] = {
    {"ShaExtensions", "SHA extensions", kSsse3, kShaExtensions},
    {"Ssse3", "SSSE3", kSsse3, 0},
    {"GeneralRegisters", nullptr, 0, 0},
};

// `reg` counts EAX, EBX, ECX, EDX from 0, so HostHas(7, 1, bit) looks at EBX of leaf 7, subleaf 0.
// The maximum is checked first because some processors answer a leaf beyond it with data of
// another leaf.
bool HostHas(unsigned leaf, int reg, uint32_t bit) {
  unsigned r[4] = {};
  if (__get_cpuid_max(0, nullptr) < leaf) return false;
  __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
  return (r[reg] & bit) != 0;
}

class ImageSha1Test : public ImageTest {};

// One path of the image's SHA-1, chosen by masking the capability vector
// that start-up selected; a path the processor lacks is skipped, saying
// which feature it lacks. The C build has the one path of general registers.
class ImageSha1PathTest : public ImageTest, public ::testing::WithParamInterface<Sha1Path> {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Sha1Path &path = GetParam();
    if (!Reached("OPENSSL_ia32cap_P")) {
      if (path.needs != nullptr) GTEST_SKIP() << "the image has OpenSSL's C SHA-1 alone";
      return;
    }
    using SelectFn = VOID(IMAGE_ABI *)();
    SelectFn select = nullptr;
    ASSERT_TRUE(Find("Sha1SelectPaths", select));
    ASSERT_TRUE(Find("OPENSSL_ia32cap_P", vector_));
    select();
    std::copy(vector_, vector_ + 4, selected_);
    if ((path.sha != 0 && (selected_[2] & kShaExtensions) == 0) ||
        (path.ssse3 != 0 && (selected_[1] & kSsse3) == 0)) {
      GTEST_SKIP() << "this processor has no " << path.needs;
    }
    vector_[1] = selected_[1] & path.ssse3;
    vector_[2] = selected_[2] & path.sha;
  }
  void TearDown() override {
    if (vector_ != nullptr) std::copy(selected_, selected_ + 4, vector_);
  }

  uint32_t *vector_ = nullptr;
  uint32_t selected_[4] = {};
};

// The vector holds what the processor has of SSSE3 and the SHA extensions
// and nothing else: no AVX, AVX2 or AVX-512 bit could select a path that
// uses VEX encodings.
TEST_F(ImageSha1Test, StartUpSelectsOnlyTheProcessorsLegacySsePaths) {
  if (!Reached("OPENSSL_ia32cap_P")) GTEST_SKIP() << "the image has OpenSSL's C SHA-1";
  using SelectFn = VOID(IMAGE_ABI *)();
  SelectFn select = nullptr;
  uint32_t *vector = nullptr;
  ASSERT_TRUE(Find("Sha1SelectPaths", select));
  ASSERT_TRUE(Find("OPENSSL_ia32cap_P", vector));
  // Starts with every bit set, so a word that the function leaves alone or merely ORs into shows
  // up below. A processor with both features must end with 0, 0x200, 0x20000000, 0.
  std::fill(vector, vector + 4, ~0u);
  select();
  EXPECT_EQ(vector[0], 0u);
  EXPECT_EQ(vector[1], HostHas(1, 2, kSsse3) ? kSsse3 : 0u);
  EXPECT_EQ(vector[2], HostHas(7, 1, kShaExtensions) ? kShaExtensions : 0u);
  EXPECT_EQ(vector[3], 0u);
}

TEST_P(ImageSha1PathTest, MatchesTheStandardVectors) {
  const struct {
    const char *name;
    std::string message;
    std::vector<size_t> pieces;
    const char *digest;
  } cases[] = {
      {"abc", "abc", {}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"empty", "", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"two blocks",
       "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {},
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a million 'a' in pieces of 1000", std::string(1000000, 'a'), std::vector<size_t>(999, 1000),
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"a million 'a' at once", std::string(1000000, 'a'), {}, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageSha1(c.message, c.pieces), c.digest);
  }
}

TEST_P(ImageSha1PathTest, AgreesWithTheHostOnAnySplitOfTheInput) {
  std::mt19937 random(20240517);
  for (int round = 0; round < 200; ++round) {
    // Up to 40 blocks, so that every path runs its multi-block loop.
    std::string message(random() % 2600, '\0');
    for (char &byte : message) byte = static_cast<char>(random());
    std::vector<size_t> pieces(random() % 6);
    for (size_t &piece : pieces) piece = random() % 700;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(message.size()) + " bytes");
    EXPECT_EQ(ImageSha1(message, pieces), HostSha1(message));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ImageSha1PathTest, ::testing::ValuesIn(kSha1Paths),
                         [](const ::testing::TestParamInfo<Sha1Path> &info) { return std::string(info.param.name); });

// The buffer test's inputs, in the host build or in the image.
struct BufferTestState {
  // The fields hold addresses of the variables, not their values, so that one routine can set up
  // either build.
  EFI_SMRAM_DESCRIPTOR **smram_ranges;
  UINT64 *smram_range_count;
  UINT64 *max_physical_address;
  UINT8 *smm_locked;
  UINT8 **captured_memory_map;
  UINT64 *captured_memory_map_count;
  UINT64 *captured_descriptor_size;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR **untested_reserved_ranges;
  UINT64 *untested_reserved_count;
  EFI_MEMORY_ATTRIBUTES_TABLE **memory_attributes_table_copy;
};

TEST_F(ImageTest, BufferTestAgreesWithTheHostBuild) {
  BufferTestState in_image{};
  BufferTestFn image_test = nullptr;
  ASSERT_TRUE(Find("IsBufferOutsideSmramValid", image_test));
  ASSERT_TRUE(Find("SmramRanges", in_image.smram_ranges));
  ASSERT_TRUE(Find("SmramRangeCount", in_image.smram_range_count));
  ASSERT_TRUE(Find("MaxPhysicalAddress", in_image.max_physical_address));
  ASSERT_TRUE(Find("SmmLocked", in_image.smm_locked));
  ASSERT_TRUE(Find("CapturedMemoryMap", in_image.captured_memory_map));
  ASSERT_TRUE(Find("CapturedMemoryMapCount", in_image.captured_memory_map_count));
  ASSERT_TRUE(Find("CapturedDescriptorSize", in_image.captured_descriptor_size));
  ASSERT_TRUE(Find("UntestedReservedRanges", in_image.untested_reserved_ranges));
  ASSERT_TRUE(Find("UntestedReservedCount", in_image.untested_reserved_count));
  ASSERT_TRUE(Find("MemoryAttributesTableCopy", in_image.memory_attributes_table_copy));
  const BufferTestState on_host{&SmramRanges,           &SmramRangeCount,       &MaxPhysicalAddress,
                                &SmmLocked,             &CapturedMemoryMap,     &CapturedMemoryMapCount,
                                &CapturedDescriptorSize, &UntestedReservedRanges, &UntestedReservedCount,
                                &MemoryAttributesTableCopy};

  constexpr UINT64 SMRAM = 0x7F000000, SMRAM_SIZE = 0x800000, MAX = (UINT64{1} << 39) - 1;
  constexpr UINT64 RESERVED = 0x12000000, RUNTIME = 0x10000000, UNTESTED = 0x12800000;
  EFI_SMRAM_DESCRIPTOR smram{SMRAM, SMRAM, SMRAM_SIZE, 0};
  // Descriptors 48 bytes apart, as firmware may hand them out.
  constexpr UINT64 DESCRIPTOR_SIZE = 41;  // UEFI sets only a minimum: records at any byte address
  std::vector<UINT8> memory_map(2 * DESCRIPTOR_SIZE);
  const EFI_MEMORY_DESCRIPTOR reserved{EfiReservedMemoryType, 0, RESERVED, 0, 0x1000, 0};
  const EFI_MEMORY_DESCRIPTOR runtime{EfiRuntimeServicesCode, 0, RUNTIME, 0, 0x100, 0};
  std::memcpy(memory_map.data(), &reserved, sizeof(reserved));
  std::memcpy(memory_map.data() + DESCRIPTOR_SIZE, &runtime, sizeof(runtime));
  // As the capture leaves them, for both: sorted for the search.
  const UINT64 descriptors = SortMemoryMapForSearch(memory_map.data(), 2, DESCRIPTOR_SIZE);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR untested{UNTESTED, 0x1000, 0, 0, EfiGcdMemoryTypeReserved, 0, nullptr, nullptr};
  struct {
    EFI_MEMORY_ATTRIBUTES_TABLE header{1, 1, sizeof(EFI_MEMORY_DESCRIPTOR), 0};
    EFI_MEMORY_DESCRIPTOR read_only{EfiRuntimeServicesCode, 0, RUNTIME, 0, 0x10, EFI_MEMORY_RO};
  } attributes;
  SortAttributesTableForSearch(&attributes.header);

  const auto prepare = [&](const BufferTestState &state, UINT8 locked) {
    *state.smram_ranges = &smram;
    *state.smram_range_count = 1;
    *state.max_physical_address = MAX;
    *state.smm_locked = locked;
    *state.captured_memory_map = memory_map.data();
    *state.captured_memory_map_count = descriptors;
    *state.captured_descriptor_size = DESCRIPTOR_SIZE;
    *state.untested_reserved_ranges = &untested;
    *state.untested_reserved_count = 1;
    *state.memory_attributes_table_copy = &attributes.header;
  };
  const struct {
    const char *name;
    UINT64 buffer, length;
  } ranges[] = {
      {"below SMRAM", 0x100000, 0x1000},          {"ends where SMRAM starts", SMRAM - 0x10, 0x10},
      {"crosses into SMRAM", SMRAM - 0x10, 0x11}, {"inside SMRAM", SMRAM + 0x1000, 4},
      {"empty at SMRAM", SMRAM, 0},               {"crosses SMRAM's end", SMRAM + SMRAM_SIZE - 1, 2},
      {"just past SMRAM", SMRAM + SMRAM_SIZE, 8}, {"covers SMRAM", SMRAM - 1, SMRAM_SIZE + 2},
      {"last byte", MAX, 1},                      {"past the last byte", MAX, 2},
      {"wraps around", ~UINT64{0} - 4, 16},       {"reserved memory", RESERVED + 0x100, 0x100},
      {"reserved's last page", RESERVED + 0xFFF000, 0x1000}, {"crosses reserved's end", RESERVED + 0xFFFFF0, 0x20},
      {"untested reserved", UNTESTED, 1},        {"read-only runtime code", RUNTIME + 0x8000, 8},
      {"writable runtime", RUNTIME + 0x10000, 8},
  };
  for (UINT8 locked : {0, 1}) {
    prepare(on_host, locked);
    prepare(in_image, locked);
    for (const auto &range : ranges) {
      SCOPED_TRACE(std::string(range.name) + (locked ? ", locked" : ", not locked"));
      EXPECT_EQ(image_test(range.buffer, range.length), IsBufferOutsideSmramValid(range.buffer, range.length));
    }
  }
  prepare(in_image, 1);
  EXPECT_FALSE(image_test(SMRAM + 0x1000, 4));
  EXPECT_TRUE(image_test(RESERVED + 0x100, 0x100));
  EXPECT_FALSE(image_test(0x100000, 0x1000)) << "conventional memory after the lock";
}

TEST_F(ImageTest, EventLogAgreesWithTheHostBuild) {
  FindLastEventFn image_find = nullptr;
  AppendEventFn image_append = nullptr;
  TCG_SERVICE_STATE *image_state = nullptr;
  ASSERT_TRUE(Find("TcgLogFindLastEvent", image_find));
  ASSERT_TRUE(Find("TcgLogAppendEvent", image_append));
  ASSERT_TRUE(Find("TcgServiceState", image_state));

  constexpr size_t AREA = 0x100;
  const std::vector<uint8_t> first = test::EventRecord(0, 8, 0x5A, std::vector<uint8_t>(8, 0x33));
  // Each build gets its own area with the same content: one record, then 0xFF to the end. The
  // search has to stop right after that record.
  std::vector<uint8_t> host_area(AREA, 0xFF), image_area(AREA, 0xFF);
  std::copy(first.begin(), first.end(), host_area.begin());
  std::copy(first.begin(), first.end(), image_area.begin());
  // Each state is cleared and pointed at its own area, so the builds cannot see each other's
  // writes.
  for (auto [state, area] : {std::pair{&TcgServiceState, &host_area}, {image_state, &image_area}}) {
    *state = {};
    state->TcpaTable.Lasa = reinterpret_cast<UINT64>(area->data());
    state->TcpaTable.Laml = AREA;
  }

  const std::vector<uint8_t> data(16, 0x77);
  TCG_PCR_EVENT_HDR event{4, 0x0D, {}, static_cast<UINT32>(data.size())};
  std::fill(std::begin(event.Digest), std::end(event.Digest), 0x11);
  // The claimed 256 bytes equal the whole area, part of which is already used, while `data` holds
  // 16. The append must refuse by the size before it reads the data.
  TCG_PCR_EVENT_HDR too_large = event;
  too_large.EventSize = AREA;

  // The search must run before the append, since it establishes where the log ends and the new
  // record goes.
  TcgLogFindLastEvent();
  image_find();
  EXPECT_EQ(image_append(&event, data.data()), EFI_SUCCESS);
  EXPECT_EQ(TcgLogAppendEvent(&event, data.data()), EFI_SUCCESS);
  EXPECT_EQ(image_append(&too_large, data.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(TcgLogAppendEvent(&too_large, data.data()), EFI_OUT_OF_RESOURCES);

  // Compares the whole area after the refused appends, so stray bytes behind the second record
  // would show as well.
  EXPECT_EQ(image_area, host_area);
  const std::vector<uint8_t> second = test::EventRecord(4, 0x0D, 0x11, data);
  // Checks the record against one built independently. With 32-byte headers the records take 40
  // and 48 bytes, so LogBytesUsed must be 88.
  EXPECT_TRUE(std::equal(second.begin(), second.end(), image_area.begin() + first.size()));
  EXPECT_EQ(image_state->LogBytesUsed, first.size() + second.size());
  EXPECT_EQ(image_state->LogBytesUsed, TcgServiceState.LogBytesUsed);
  // The areas lie at different addresses, so this field is checked against the image's own area
  // and not against the host's state.
  EXPECT_EQ(image_state->LastEventAddress, reinterpret_cast<UINT64>(image_area.data()) + first.size());
}

TEST_F(ImageTest, RegisterAccessTouchesExactlyItsWidth) {
  const struct {
    const char *read, *write;
    unsigned width;
  } widths[] = {{"MmioRead8", "MmioWrite8", 1}, {"MmioRead16", "MmioWrite16", 2}, {"MmioRead32", "MmioWrite32", 4}};
  // Leaves four guard bytes in front of the register and at least four behind it, which reveal an
  // access that is too wide or misplaced.
  constexpr size_t OFFSET = 4;
  // Four different bytes, none equal to the 0xA5 filler. A 16-bit write must leave BB AA at
  // offsets 4 and 5 and nothing else.
  constexpr uint32_t VALUE = 0x8899AABB;
  for (const auto &w : widths) {
    SCOPED_TRACE(w.write);
    MmioReadFn read = nullptr;
    MmioWriteFn write = nullptr;
    ASSERT_TRUE(Find(w.read, read));
    ASSERT_TRUE(Find(w.write, write));
    std::vector<uint8_t> registers(12, 0xA5);
    const auto address = reinterpret_cast<UINTN>(registers.data() + OFFSET);
    write(address, VALUE);
    std::vector<uint8_t> expected(12, 0xA5);
    for (unsigned i = 0; i < w.width; ++i) expected[OFFSET + i] = static_cast<uint8_t>(VALUE >> (8 * i));
    EXPECT_EQ(registers, expected);
    // The narrow reads are called through a type returning 32 bits, and the convention leaves the
    // upper bits of the register undefined, so they are masked off. Width 4 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = w.width == 4 ? ~0u : (1u << (8 * w.width)) - 1;
    EXPECT_EQ(read(address) & mask, VALUE & mask);
  }
}

TEST_F(ImageTest, CpuidAnswersAsTheProcessorDoes) {
  CpuidFn cpuid = nullptr;
  ASSERT_TRUE(Find("AsmCpuid", cpuid));
  // These leaves do not depend on the core that executes them. Leaf 1, for one, includes the APIC
  // ID and could differ if the thread moved between the two calls.
  for (UINT32 leaf : {0x0u, 0x80000000u, 0x80000008u}) {
    SCOPED_TRACE(leaf);
    unsigned a, b, c, d;
    __cpuid_count(leaf, 0, a, b, c, d);
    UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
    cpuid(leaf, &eax, &ebx, &ecx, &edx);
    EXPECT_EQ((std::array<unsigned, 4>{eax, ebx, ecx, edx}), (std::array<unsigned, 4>{a, b, c, d}));
    UINT32 only_eax = 0;
    // The output pointers are optional, and the image's function has to skip the null ones.
    cpuid(leaf, &only_eax, nullptr, nullptr, nullptr);
    EXPECT_EQ(only_eax, a);
  }
}

// The registers the UEFI calling convention keeps across a call: RBX, RBP,
// RDI, RSI, R12 to R15, XMM6 to XMM15, MXCSR and the x87 control word.
struct CalleeSaved {
  uint64_t gpr[8];  // RBX, RBP, RDI, RSI, R12, R13, R14, R15
  // Index 0 is XMM6 and index 9 is XMM15.
  uint8_t xmm[10][16];
  uint32_t mxcsr;
  uint16_t fpu_control;
  uint16_t unused;
  uint64_t rsp_moved;  // RSP after the jump minus RSP at SetJump's call
  uint64_t returned;   // SetJump's second result
};
// JumpProbe addresses this structure by number, so a change of its layout must be made in the
// assembly too. The 8 registers end at 64 and the 10 vectors of 16 bytes at 224.
static_assert(offsetof(CalleeSaved, xmm) == 64 && offsetof(CalleeSaved, mxcsr) == 224 &&
              offsetof(CalleeSaved, fpu_control) == 228 && offsetof(CalleeSaved, rsp_moved) == 232 &&
              offsetof(CalleeSaved, returned) == 240);

// The assembly reads these members at offsets 0, 8 and 16, so their order is fixed.
struct JumpTarget {
  SetJumpFn set_jump;
  LongJumpFn long_jump;
  BASE_LIBRARY_JUMP_BUFFER *buffer;
};

// JumpProbe(target, in, out), System V: loads every register of `in`, calls
// the image's SetJump, then sets each of them to another value (the host's
// MXCSR and x87 control word, zeros elsewhere) and calls LongJump with
// 0x5A5AA5A5F00DCAFE; back at SetJump's return it stores what it finds in
// `out`, restores the host's floating-point control and returns.
extern "C" void JumpProbe(const JumpTarget *target, const CalleeSaved *in, CalleeSaved *out);
// Six pushes and 0x48 bytes leave RSP 16-byte aligned at the calls. Pointers and the host's
// control words stay on the stack, because the test overwrites the registers that could hold them.
// The image takes its arguments in RCX and RDX. SetJump returns twice: zero leads on to the
// clearing and LongJump, nonzero to label 1. The ud2 traps if LongJump ever returns. At label 1
// only RAX and R11 serve as scratch until the rest is stored. RDI, RSI and XMM6 to XMM15 need no
// restoring, as System V lets a function change them.
asm(R"(
  .text
  .p2align 4
JumpProbe:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  sub $0x48, %rsp                 # 0x00..0x1F: the shadow space of the image functions called
  mov %rdi, 0x20(%rsp)
  mov %rdx, 0x30(%rsp)
  stmxcsr 0x38(%rsp)
  fnstcw 0x3C(%rsp)
  mov %rsp, 0x40(%rsp)
  mov %rsi, %rax
  mov 0(%rax), %rbx
  mov 8(%rax), %rbp
  mov 16(%rax), %rdi
  mov 24(%rax), %rsi
  mov 32(%rax), %r12
  mov 40(%rax), %r13
  mov 48(%rax), %r14
  mov 56(%rax), %r15
  movdqu 64(%rax), %xmm6
  movdqu 80(%rax), %xmm7
  movdqu 96(%rax), %xmm8
  movdqu 112(%rax), %xmm9
  movdqu 128(%rax), %xmm10
  movdqu 144(%rax), %xmm11
  movdqu 160(%rax), %xmm12
  movdqu 176(%rax), %xmm13
  movdqu 192(%rax), %xmm14
  movdqu 208(%rax), %xmm15
  ldmxcsr 224(%rax)
  fldcw 228(%rax)
  mov 0x20(%rsp), %r11
  mov 16(%r11), %rcx
  call *0(%r11)
  test %rax, %rax
  jnz 1f
  xor %ebx, %ebx
  xor %ebp, %ebp
  xor %edi, %edi
  xor %esi, %esi
  xor %r12d, %r12d
  xor %r13d, %r13d
  xor %r14d, %r14d
  xor %r15d, %r15d
  pxor %xmm6, %xmm6
  pxor %xmm7, %xmm7
  pxor %xmm8, %xmm8
  pxor %xmm9, %xmm9
  pxor %xmm10, %xmm10
  pxor %xmm11, %xmm11
  pxor %xmm12, %xmm12
  pxor %xmm13, %xmm13
  pxor %xmm14, %xmm14
  pxor %xmm15, %xmm15
  ldmxcsr 0x38(%rsp)
  fldcw 0x3C(%rsp)
  mov 0x20(%rsp), %r11
  mov 16(%r11), %rcx
  movabs $0x5A5AA5A5F00DCAFE, %rdx
  call *8(%r11)
  ud2
1:
  mov %rax, %r11
  mov 0x30(%rsp), %rax
  mov %rbx, 0(%rax)
  mov %rbp, 8(%rax)
  mov %rdi, 16(%rax)
  mov %rsi, 24(%rax)
  mov %r12, 32(%rax)
  mov %r13, 40(%rax)
  mov %r14, 48(%rax)
  mov %r15, 56(%rax)
  movdqu %xmm6, 64(%rax)
  movdqu %xmm7, 80(%rax)
  movdqu %xmm8, 96(%rax)
  movdqu %xmm9, 112(%rax)
  movdqu %xmm10, 128(%rax)
  movdqu %xmm11, 144(%rax)
  movdqu %xmm12, 160(%rax)
  movdqu %xmm13, 176(%rax)
  movdqu %xmm14, 192(%rax)
  movdqu %xmm15, 208(%rax)
  stmxcsr 224(%rax)
  fnstcw 228(%rax)
  mov %r11, 240(%rax)
  mov %rsp, %r11
  sub 0x40(%rsp), %r11
  mov %r11, 232(%rax)
  ldmxcsr 0x38(%rsp)
  fldcw 0x3C(%rsp)
  add $0x48, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
)");

TEST_F(ImageTest, LongJumpRestoresEveryCalleeSavedRegister) {
  JumpTarget target{};
  ASSERT_TRUE(Find("SetJump", target.set_jump));
  ASSERT_TRUE(Find("LongJump", target.long_jump));
  BASE_LIBRARY_JUMP_BUFFER buffer{};
  target.buffer = &buffer;
  CalleeSaved in{};
  // Distinct and nonzero, so swapped or cleared registers show: RBX gets 0x8101010101010101 and
  // R15 0x8808080808080808. Upper halves are filled too, which exposes a 32-bit save.
  for (int i = 0; i < 8; ++i) in.gpr[i] = 0x0101010101010101ull * (i + 1) ^ 0x8000000000000000ull;
  // The 160 bytes run from 0x01 to 0xA0 without repetition, so a swapped register or a lost upper
  // half is noticed.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 16; ++j) in.xmm[i][j] = static_cast<uint8_t>(0x10 * i + j + 1);
  // The exceptions stay masked, as in the usual 0x1F80, so the odd modes cannot raise a fault. The
  // result, 0xBFC0, differs from that default, which the probe normally loads before the jump.
  in.mxcsr = 0x1F80 | 0x8000 | 0x2000 | 0x0040;  // flush to zero, round down, denormals are zero
  in.fpu_control = 0x0E7F;                        // double precision, round toward zero
  CalleeSaved out{};
  JumpProbe(&target, &in, &out);

  // Both halves of the value are nonzero, so a result cut to 32 bits would fail.
  EXPECT_EQ(out.returned, 0x5A5AA5A5F00DCAFEull);
  // Zero means that LongJump left the stack pointer exactly where SetJump's ordinary return had
  // put it.
  EXPECT_EQ(out.rsp_moved, 0u) << "RSP";
  const char *names[8] = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.gpr[i], in.gpr[i]) << names[i];
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(std::memcmp(out.xmm[i], in.xmm[i], 16), 0) << "XMM" << i + 6;
  EXPECT_EQ(out.mxcsr, in.mxcsr) << "MXCSR";
  EXPECT_EQ(out.fpu_control, in.fpu_control) << "x87 control word";
}

}  // namespace
