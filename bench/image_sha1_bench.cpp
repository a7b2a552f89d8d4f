// The firmware image's own SHA-1 beside the host's libcrypto, on the same
// buffer: the image placed and relocated by the image tests' loader, its
// SHA1_Init/Update/Final called in the UEFI calling convention, its paths
// chosen by its own Sha1SelectPaths. Under OPENSSL_ia32cap, which masks the
// host's SHA extensions and AVX when scripts/bench.sh runs this program for
// them (their figures come into the table's run as --figure=masked:NAME=VALUE),
// the image's vector loses its SHA-extension bit too (it never has an AVX
// bit), so both sides take their SSSE3 path. Then the largest HashAll and
// HashLogExtendEvent that the image's speed fits into the SMM budget.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/smi_board.h"
#include "bench/table.h"
#include "tests/image/pe_image.h"

namespace bench {
namespace {

using Sha1InitFn = int(IMAGE_ABI *)(SHA_CTX *);
using Sha1UpdateFn = int(IMAGE_ABI *)(SHA_CTX *, const void *, size_t);
using Sha1FinalFn = int(IMAGE_ABI *)(unsigned char *, SHA_CTX *);
using SelectFn = void(IMAGE_ABI *)();

constexpr uint32_t kShaExtensions = 1u << 29;  // word 2 of the capability vector

struct ImageSha1 {
  std::unique_ptr<image_test::LoadedImage> image;
  Sha1InitFn init = nullptr;
  Sha1UpdateFn update = nullptr;
  Sha1FinalFn final = nullptr;
  SelectFn select = nullptr;
  uint32_t *vector = nullptr;
  std::string error;
};

std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

ImageSha1 LoadImageSha1() {
  ImageSha1 loaded;
  const char *given = std::getenv("DRIVER_IMAGE");
  const std::string path = given != nullptr ? given : DRIVER_IMAGE_DEFAULT;
  const std::string file = ReadFile(path);
  if (file.empty()) {
    loaded.error = "no firmware image at " + path;
    return loaded;
  }
  loaded.image = image_test::LoadedImage::Load(std::vector<uint8_t>(file.begin(), file.end()), loaded.error);
  if (loaded.image == nullptr) return loaded;
  const std::optional<image_test::LinkMap> map =
      image_test::LinkMap::Parse(ReadFile(path.substr(0, path.rfind('.')) + ".map"), loaded.error);
  if (!map) return loaded;
  const auto find = [&](const char *name, auto &out) {
    const std::optional<uint32_t> rva = map->Rva(name);
    if (rva) out = loaded.image->At<std::remove_reference_t<decltype(out)>>(*rva);
    return rva.has_value();
  };
  if (!find("SHA1_Init", loaded.init) || !find("SHA1_Update", loaded.update) || !find("SHA1_Final", loaded.final)) {
    loaded.error = "the image's map names no SHA1_Init, SHA1_Update, SHA1_Final";
  } else if (find("Sha1SelectPaths", loaded.select) && find("OPENSSL_ia32cap_P", loaded.vector)) {
    loaded.select();
  }
  return loaded;
}

ImageSha1 &Image() {
  static ImageSha1 loaded = LoadImageSha1();
  return loaded;
}

// One buffer for both sides.
const std::vector<uint8_t> &Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(16 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
  }();
  return buffer;
}

void ImageDigest(ImageSha1 &image, size_t length, unsigned char *digest) {
  SHA_CTX context;
  image.init(&context);
  image.update(&context, Buffer().data(), length);
  image.final(digest, &context);
}

void BM_ImageSha1(benchmark::State &state) {
  ImageSha1 &image = Image();
  if (!image.error.empty()) {
    state.SkipWithError(image.error.c_str());
    return;
  }
  const auto length = static_cast<size_t>(state.range(0));
  const bool masked = std::getenv("OPENSSL_ia32cap") != nullptr;
  if (image.vector != nullptr) {
    image.select();
    if (!masked && (image.vector[2] & kShaExtensions) == 0) {
      state.SkipWithError("the processor has no SHA extensions");
      return;
    }
    if (masked) image.vector[2] &= ~kShaExtensions;
  }
  unsigned char digest[SHA_DIGEST_LENGTH], expected[SHA_DIGEST_LENGTH];
  SHA1(Buffer().data(), length, expected);
  ImageDigest(image, length, digest);
  if (std::memcmp(digest, expected, sizeof(digest)) != 0) {
    state.SkipWithError("the image's digest is not the buffer's SHA-1");
  } else {
    for (auto _ : state) {
      ImageDigest(image, length, digest);
      benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
  }
  if (image.vector != nullptr) image.select();
}

void BM_HostSha1(benchmark::State &state) {
  const auto length = static_cast<size_t>(state.range(0));
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(Buffer().data(), length, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

constexpr int64_t kSizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20};
constexpr const char *kSizeNames[] = {"4 KiB", "64 KiB", "1 MiB", "16 MiB"};
BENCHMARK(BM_ImageSha1)->ArgName("bytes")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3]);
BENCHMARK(BM_HostSha1)->ArgName("bytes")->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3]);

std::string ImageRun(int64_t size) { return "BM_ImageSha1/bytes:" + std::to_string(size); }
std::string HostRun(int64_t size) { return "BM_HostSha1/bytes:" + std::to_string(size); }

// The image's SHA-1 of 16 MiB, in bytes per microsecond.
const Value kImageBytesPerUs = Quotient(Fixed(static_cast<double>(kSizes[3])), TimeOf(ImageRun(kSizes[3])));

// What the image's SHA-1 hashes in the SMM budget left after a call's fixed cost, in KiB.
Value LargestInBudget(Value fixed_microseconds) {
  return Scaled(Product(Growth(Fixed(kSmmBudgetMicroseconds), std::move(fixed_microseconds), 1), kImageBytesPerUs),
                1.0 / 1024);
}

const bool kRows = [] {
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    const double bytes = static_cast<double>(kSizes[i]);
    AddRows({{1, std::string("image SHA-1, ") + kSizeNames[i], Throughput(bytes, TimeOf(ImageRun(kSizes[i]))), "GB/s",
              "host libcrypto", Throughput(bytes, TimeOf(HostRun(kSizes[i])))}});
  }
  // Shown when this run measured the image's SHA-1 of that size too.
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    const double bytes = static_cast<double>(kSizes[i]);
    AddRows({{1, std::string("image SHA-1, ") + kSizeNames[i] + ", SHA ext. and AVX masked",
              Throughput(bytes, Gated(TimeOf(ImageRun(kSizes[i])), External("masked:" + ImageRun(kSizes[i])))), "GB/s",
              "host, masked the same", Throughput(bytes, External("masked:" + HostRun(kSizes[i])))}});
  }
  AddRows({
      {1, "largest HashAll in the SMM budget at the image's speed",
       LargestInBudget(TimeOf(HashAll16Run(1, kBoardDescriptors))), "KiB", "", nullptr},
      {1, "largest HashLogExtendEvent data at the image's speed", LargestInBudget(TimeOf("BM_HashLogExtendEvent")),
       "KiB", "", nullptr},
  });
  return true;
}();

}  // namespace
}  // namespace bench
